#include "runtime/files/entries.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/files/dir_files.h"
#include "runtime/files/line_file.h"
#include "test_support.h"

namespace peldron {
namespace {

// Every report names a kind by these words; the permission and set-id
// bits beside the type change nothing.
TEST(EntriesTest, EachFileTypeHasItsOwnWords) {
  struct KindCase {
    mode_t mode;
    std::string_view words;
  };
  const KindCase cases[] = {
      {S_IFREG | 0644, "regular file"},  {S_IFDIR | S_ISVTX | 0777, "directory"},
      {S_IFLNK | 0777, "symbolic link"}, {S_IFIFO | 0600, "FIFO"},
      {S_IFSOCK | 0755, "socket"},       {S_IFCHR | 0666, "character device"},
      {S_IFBLK | 0660, "block device"},  {S_ISUID | 0755, "special file"},
  };
  for (const KindCase& c : cases) {
    EXPECT_EQ(entryKind(c.mode), c.words) << std::oct << c.mode;
  }
}

// A link that is neither the run's nor root's: made by root and handed to
// a third user (the cases that need one are left out when not root).
void foreignLink(const std::string& target, const std::string& path) {
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
  ASSERT_EQ(lchown(path.c_str(), 65533, 65533), 0);
}

// The walk to a language directory: real directories and trusted links
// lead there; a link of anyone else, a file on the way and a loop do not.
struct WalkCase {
  const char* what;
  std::function<void(const std::string& root)> arrange;
  std::string path;  // under the root; relative to it when `relative`
  int result;        // 0, kRefusedEntry, or -1 with `err`
  int err;
  std::string resolved;  // under the root, for a result of 0
  bool relative = false;
};

// A chain of `count` of the run's own links, link1 -> link2 -> ... ->
// the directory a/b, each one relative.
void linkChain(const std::string& root, int count) {
  for (int i = 1; i <= count; ++i) {
    std::string target = i == count ? "a/b" : "link" + std::to_string(i + 1);
    ASSERT_EQ(symlink(target.c_str(), (root + "/link" + std::to_string(i)).c_str()), 0);
  }
}

// The run's own link "dots" to a/b by way of `count` names "." first.
void dotsLink(const std::string& root, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    text += "./";
  }
  ASSERT_EQ(symlink((text + "a/b").c_str(), (root + "/dots").c_str()), 0);
}

void PrintTo(const WalkCase& c, std::ostream* out) {
  *out << c.what;
}

class DirectoryWalk : public testing::TestWithParam<WalkCase> {};

TEST_P(DirectoryWalk, FollowsOnlyTrustedLinks) {
  const WalkCase& c = GetParam();
  if (c.result == kRefusedEntry && geteuid() != 0) {
    GTEST_SKIP() << "no link of a third user can be made without root";
  }
  test::CurrentTempDir root;
  test::makeDirectory(root / "a");
  test::makeDirectory(root / "a/b");
  if (c.arrange) {
    c.arrange(root.path);
  }
  std::string resolved;
  std::string refused;
  struct stat st {};
  errno = 0;
  int rc = resolveDirectoryPath(c.relative ? c.path : root / c.path, &resolved, &st, &refused);
  int err = errno;
  EXPECT_EQ(rc, c.result);
  if (c.result == -1) {
    EXPECT_EQ(err, c.err);
  }
  if (c.result == 0) {
    struct stat want {};
    ASSERT_EQ(::stat((root / c.resolved).c_str(), &want), 0);
    EXPECT_EQ(st.st_ino, want.st_ino);
    struct stat there {};
    ASSERT_EQ(::lstat(resolved.c_str(), &there), 0);
    EXPECT_EQ(there.st_ino, want.st_ino) << resolved;
  }
  if (c.result == kRefusedEntry) {
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_NE(refused.find("other"), std::string::npos) << refused;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Entries, DirectoryWalk,
    testing::Values(WalkCase{"plain directories", nullptr, "a/b", 0, 0, "a/b"},
                    WalkCase{"a doubled slash and a dot", nullptr, "a//./b/", 0, 0, "a/b"},
                    WalkCase{"the run's own relative link",
                             [](const std::string& r) {
                               ASSERT_EQ(symlink("a/b", (r + "/own").c_str()), 0);
                             },
                             "own", 0, 0, "a/b"},
                    // lang -> /data/bbs/lang, named relative to the start directory:
                    // the walk goes on from the root of the file system.
                    WalkCase{"a relative name of a link with an absolute target",
                             [](const std::string& r) {
                               ASSERT_EQ(symlink((r + "/a/b").c_str(), (r + "/abs").c_str()), 0);
                             },
                             "abs", 0, 0, "a/b", true},
                    WalkCase{"an absolute name of a link with an absolute target",
                             [](const std::string& r) {
                               ASSERT_EQ(symlink((r + "/a/b").c_str(), (r + "/abs").c_str()), 0);
                             },
                             "abs", 0, 0, "a/b"},
                    WalkCase{"exactly as many links as the kernel follows",
                             [](const std::string& r) { linkChain(r, 40); }, "link1", 0, 0, "a/b"},
                    WalkCase{"one link more", [](const std::string& r) { linkChain(r, 41); },
                             "link1", -1, ELOOP, ""},
                    WalkCase{"a link of another user",
                             [](const std::string& r) { foreignLink("a/b", r + "/other"); },
                             "other/", kRefusedEntry, 0, ""},
                    WalkCase{"another user's link deeper down",
                             [](const std::string& r) { foreignLink("b", r + "/a/other"); },
                             "a/other", kRefusedEntry, 0, ""},
                    WalkCase{"a file on the way",
                             [](const std::string& r) { test::writeFile(r + "/a/file", "x"); },
                             "a/file/c", -1, ENOTDIR, ""},
                    WalkCase{"nothing there", nullptr, "a/none", -1, ENOENT, ""},
                    WalkCase{"as many names as a walk takes",
                             [](const std::string& r) { dotsLink(r, kMaxLinkWayComponents - 3); },
                             "dots", 0, 0, "a/b", true},
                    WalkCase{"one name more",
                             [](const std::string& r) { dotsLink(r, kMaxLinkWayComponents - 2); },
                             "dots", -1, ENAMETOOLONG, "", true},
                    WalkCase{"a loop of links",
                             [](const std::string& r) {
                               ASSERT_EQ(symlink("loop2", (r + "/loop1").c_str()), 0);
                               ASSERT_EQ(symlink("loop1", (r + "/loop2").c_str()), 0);
                             },
                             "loop1", -1, ELOOP, ""}),
    [](const auto& info) { return test::caseName(info.param.what); });

// The one entry rule, for each use: what a name may be, how far a link is
// followed, and the reason of each refusal.
struct RuleCase {
  const char* what;
  std::function<void(const std::string& dir)> make;  // makes dir/NAME
  // Per use (read, replace, backup source, inspect): the refusal, or
  // kNone with `err` 0 for a name that may be used.
  EntryRefusal refusal[4];
  int err = 0;             // the system's answer, for every use
  const char* words = "";  // a piece of the reason
  bool viaLink = false;
};

constexpr EntryUse kUses[] = {EntryUse::kRead, EntryUse::kReplace, EntryUse::kBackupSource,
                              EntryUse::kInspect};
constexpr EntryRefusal kNoRefusal = EntryRefusal::kNone;

// A link made by the run's own user that the rule must not trust: as root
// it is handed to a third user, otherwise the run's uid comes through the
// seam as another one.
void untrustedLink(const std::string& target, const std::string& path) {
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
  if (geteuid() == 0) {
    ASSERT_EQ(lchown(path.c_str(), 65533, 65533), 0);
  }
}

void PrintTo(const RuleCase& c, std::ostream* out) {
  *out << c.what;
}

class EntryRule : public testing::TestWithParam<RuleCase> {};

TEST_P(EntryRule, DecidesEachUseAndSaysWhy) {
  const RuleCase& c = GetParam();
  test::CurrentTempDir dir;
  test::writeFile(dir / "FILE", "x");
  c.make(dir.path);
  test::OsOverride keep;
  if (geteuid() != 0) {
    // The run's user is someone else than the maker of the untrusted link.
    uid_t maker = geteuid();
    struct stat st {};
    if (lstat("NAME", &st) == 0 && S_ISLNK(st.st_mode) &&
        c.refusal[0] == EntryRefusal::kForeignLink) {
      ASSERT_EQ(st.st_uid, maker);
      os.geteuid = [] { return static_cast<uid_t>(4242); };
    }
  }
  for (size_t u = 0; u < std::size(kUses); ++u) {
    SCOPED_TRACE(static_cast<int>(u));
    for (const std::string& name : {std::string("NAME"), dir / "NAME"}) {
      EntryVerdict verdict = lookUpEntry(name, kUses[u]);
      EXPECT_EQ(verdict.err, c.err) << name;
      EXPECT_EQ(verdict.refusal, c.refusal[u]) << verdict.reason;
      EXPECT_EQ(verdict.viaLink, c.viaLink);
      if (c.refusal[u] != kNoRefusal) {
        EXPECT_NE(verdict.reason.find(c.words), std::string::npos) << verdict.reason;
      }
      if (verdict.usable()) {
        EXPECT_TRUE(S_ISREG(verdict.st.st_mode)) << "what is used is the file itself";
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Entries, EntryRule,
    testing::Values(
        RuleCase{"a regular file",
                 [](const std::string& d) { test::writeFile(d + "/NAME", "x"); },
                 {kNoRefusal, kNoRefusal, kNoRefusal, kNoRefusal}},
        RuleCase{"nothing",
                 [](const std::string&) {},
                 {kNoRefusal, kNoRefusal, kNoRefusal, kNoRefusal},
                 ENOENT},
        RuleCase{"the run's own link to a file",
                 [](const std::string& d) { ASSERT_EQ(symlink("FILE", (d + "/NAME").c_str()), 0); },
                 {kNoRefusal, kNoRefusal, kNoRefusal, kNoRefusal},
                 0,
                 "",
                 true},
        RuleCase{"the run's own link with an absolute target",
                 [](const std::string& d) {
                   ASSERT_EQ(symlink((d + "/FILE").c_str(), (d + "/NAME").c_str()), 0);
                 },
                 {kNoRefusal, kNoRefusal, kNoRefusal, kNoRefusal},
                 0,
                 "",
                 true},
        RuleCase{"the run's own link to nothing",
                 [](const std::string& d) { ASSERT_EQ(symlink("GONE", (d + "/NAME").c_str()), 0); },
                 {kNoRefusal, kNoRefusal, kNoRefusal, kNoRefusal},
                 ENOENT,
                 "",
                 true},
        RuleCase{"a link to a link to a file",
                 [](const std::string& d) {
                   ASSERT_EQ(symlink("FILE", (d + "/ONE").c_str()), 0);
                   ASSERT_EQ(symlink("ONE", (d + "/NAME").c_str()), 0);
                 },
                 {EntryRefusal::kLinkToLink, EntryRefusal::kLinkToLink, EntryRefusal::kLinkToLink,
                  EntryRefusal::kLinkToLink},
                 0,
                 "a link to a link",
                 true},
        RuleCase{"a link to a directory",
                 [](const std::string& d) {
                   test::makeDirectory(d + "/D");
                   ASSERT_EQ(symlink("D", (d + "/NAME").c_str()), 0);
                 },
                 {EntryRefusal::kNotRegular, EntryRefusal::kNotRegular, EntryRefusal::kNotRegular,
                  EntryRefusal::kNotRegular},
                 0,
                 "a directory; a run reads and replaces only regular files",
                 true},
        RuleCase{"a FIFO",
                 [](const std::string& d) { ASSERT_EQ(mkfifo((d + "/NAME").c_str(), 0600), 0); },
                 {EntryRefusal::kNotRegular, EntryRefusal::kNotRegular, EntryRefusal::kNotRegular,
                  EntryRefusal::kNotRegular},
                 0,
                 "a FIFO; a run reads"},
        RuleCase{"another user's link",
                 [](const std::string& d) { untrustedLink("FILE", d + "/NAME"); },
                 {EntryRefusal::kForeignLink, EntryRefusal::kForeignLink,
                  EntryRefusal::kForeignLink, EntryRefusal::kForeignLink},
                 0,
                 "a run follows only links of its own user"},
        RuleCase{
            "a file one byte larger than a run reads",
            [](const std::string& d) {
              test::writeFile(d + "/NAME", "");
              ASSERT_EQ(truncate((d + "/NAME").c_str(), kMaxFileBytes + 1), 0);
            },
            {EntryRefusal::kTooLarge, kNoRefusal, EntryRefusal::kTooLarge, EntryRefusal::kTooLarge},
            0,
            "larger than 4294967295 bytes"}),
    [](const auto& info) { return test::caseName(info.param.what); });

// While a root run reads its start directory, a file others can write is
// refused for reading, and only for reading.
TEST(EntryRule, AReadOfTheStartDirectoryDemandsAFileOnlyRootCanWrite) {
  test::CurrentTempDir dir;
  test::writeFile(dir / "NAME", "x");
  ASSERT_EQ(chmod("NAME", 0666), 0);
  setRootWritableReads(true);
  EntryVerdict read = lookUpEntry("NAME", EntryUse::kRead);
  EntryVerdict replace = lookUpEntry("NAME", EntryUse::kReplace);
  setRootWritableReads(false);
  EXPECT_EQ(read.refusal, EntryRefusal::kOthersCanWrite);
  // Its owner and group are named too where the suite runs as a user.
  EXPECT_TRUE(read.reason.starts_with("can be written by ")) << read.reason;
  EXPECT_NE(read.reason.find("every user (mode 0666)"), std::string::npos) << read.reason;
  EXPECT_TRUE(replace.usable());
  EXPECT_TRUE(lookUpEntry("NAME", EntryUse::kRead).usable());
}

// Who besides root can write an entry, and in what words.
struct WritersCase {
  const char* what;
  uid_t uid;
  gid_t gid;
  mode_t mode;
  std::string writers;
};

void PrintTo(const WritersCase& c, std::ostream* out) {
  *out << c.what;
}

class EntryWriters : public testing::TestWithParam<WritersCase> {};

TEST_P(EntryWriters, OtherThanRootAreNamed) {
  const WritersCase& c = GetParam();
  struct stat st {};
  st.st_uid = c.uid;
  st.st_gid = c.gid;
  st.st_mode = S_IFDIR | c.mode;
  EXPECT_EQ(nonRootWriters(st), c.writers);
  EXPECT_EQ(writableByNonRoot(st), !c.writers.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Modes, EntryWriters,
    testing::Values(WritersCase{"root's 0755", 0, 0, 0755, ""},
                    WritersCase{"root's own group", 0, 0, 0775, ""},
                    WritersCase{"group 100", 0, 100, 0775, "group 100"},
                    WritersCase{"sticky for everyone", 0, 0, 01777, "every user"},
                    WritersCase{"its owner", 1000, 0, 0644, "uid 1000 (its owner)"},
                    WritersCase{"owner, group and everyone", 1000, 100, 0666,
                                "uid 1000 (its owner), group 100, every user"}),
    [](const auto& info) { return test::caseName(info.param.what); });

TEST(EntriesTest, AFileLargerThanTheLimitIsRefusedForReading) {
  struct stat huge {};
  huge.st_mode = S_IFREG | 0644;
  huge.st_size = kMaxFileBytes;
  EXPECT_EQ(readRefusal(huge), "");
  huge.st_size = kMaxFileBytes + 1;
  EXPECT_EQ(readRefusal(huge), kTooLargeReason);
}

// Whether someone besides the run's user (uid 1000) and root can write a
// directory: what decides if a backup of a third user is trusted there.
struct OthersCase {
  const char* what;
  uid_t owner;
  mode_t mode;
  bool others;
};

void PrintTo(const OthersCase& c, std::ostream* out) {
  *out << c.what;
}

class DirectoryOthers : public testing::TestWithParam<OthersCase> {};

TEST_P(DirectoryOthers, WriteADirectoryOfAnotherOwnerOrWithGroupOrOtherWrite) {
  const OthersCase& c = GetParam();
  struct stat st {};
  st.st_uid = c.owner;
  st.st_gid = 1000;
  st.st_mode = S_IFDIR | c.mode;
  EXPECT_EQ(writableByOthers(st, 1000), c.others) << c.owner << " " << std::oct << c.mode;
}

INSTANTIATE_TEST_SUITE_P(Directories, DirectoryOthers,
                         testing::Values(OthersCase{"the run's own directory", 1000, 0755, false},
                                         OthersCase{"root's", 0, 0755, false},
                                         OthersCase{"a third user's", 1001, 0755, true},
                                         OthersCase{"its group may write", 1000, 0775, true},
                                         OthersCase{"everyone may", 1000, 0757, true},
                                         OthersCase{"the shared sticky directory", 0, 01777, true}),
                         [](const auto& info) { return test::caseName(info.param.what); });

// The way from a trusted link to its target: what each directory and link
// on it must be. The link NAME, root's own, lies in the root of the case;
// safe/sub/FILE there is root's all the way. Both followers, the look of
// lookUpEntry() and the open of openForReading(), walk it alike.
struct WayCase {
  const char* what;
  std::function<void(const std::string& root)> arrange;
  // The link's text; a leading "@" stands for the root of the case.
  std::string text;
  int err = 0;             // the system's answer, 0 when it was seen
  const char* words = "";  // a piece of the refusal's reason; "" when usable
  // The name whose access ACL cannot be read (EIO, through the seam).
  const char* unreadableAcl = "";
  // The link's own directory cannot be looked at (EACCES, through the
  // seam), as for a user without search access to it.
  bool linkDirectoryUnseen = false;
  // Not -1: the length the text of the link "hop" on the way reads as
  // (through the seam), one that no link on Linux can have; -2: the text
  // cannot be read.
  ssize_t hopTextLength = -1;
  EntryRefusal refusal = EntryRefusal::kForeignLink;  // what `words` come with
};

void PrintTo(const WayCase& c, std::ostream* out) {
  *out << c.what;
}

constexpr uid_t kWayUser = 4301;  // someone other than the run's user and root
constexpr gid_t kWayGroup = 4300;

void ownedDirectory(const std::string& path, uid_t uid, gid_t gid, mode_t mode) {
  test::makeDirectory(path);
  ASSERT_EQ(chown(path.c_str(), uid, gid), 0);
  ASSERT_EQ(chmod(path.c_str(), mode), 0);
}

void wayFile(const std::string& path, uid_t uid) {
  test::writeFile(path, "the prompts");
  ASSERT_EQ(chown(path.c_str(), uid, uid), 0);
}

// `count` links of root's, hop1 -> hop2 -> ... -> safe/sub.
void wayChain(const std::string& root, int count) {
  for (int i = 1; i <= count; ++i) {
    std::string target = i == count ? "safe/sub" : "hop" + std::to_string(i + 1);
    ASSERT_EQ(symlink(target.c_str(), (root + "/hop" + std::to_string(i)).c_str()), 0);
  }
}

std::string_view unreadableAclName;
ssize_t (*systemLgetxattr)(const char*, const char*, void*, size_t) = nullptr;

ssize_t lgetxattrFailingFor(const char* path, const char* name, void* value, size_t size) {
  std::string_view seen(path);
  if (!unreadableAclName.empty() && seen.ends_with(unreadableAclName)) {
    errno = EIO;
    return -1;
  }
  return systemLgetxattr(path, name, value, size);
}

ssize_t hopTextLength = -1;

// A text of slashes alone: were it taken, it would name the root
// directory. -2 stands for a link whose text cannot be read (EIO).
ssize_t readlinkatWithHop(int dirFd, const char* path, char* buf, size_t size) {
  if (hopTextLength != -1 && std::string_view(path).ends_with("hop")) {
    if (hopTextLength == -2) {
      errno = EIO;
      return -1;
    }
    std::memset(buf, '/', std::min(size, static_cast<size_t>(hopTextLength)));
    return hopTextLength;
  }
  return ::readlinkat(dirFd, path, buf, size);
}

int lstatMissingLinkDirectory(const char* path, struct stat* st) {
  std::string_view seen(path);
  if (seen == "." || seen.ends_with("/case/")) {
    errno = EACCES;
    return -1;
  }
  return ::lstat(path, st);
}

// `count` names "." and then safe/sub/FILE.
std::string dotsThen(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    text += "./";
  }
  return text + "safe/sub/FILE";
}

class LinkWay : public testing::TestWithParam<WayCase> {};

TEST_P(LinkWay, PassesOnlyWhatNoOneElseCanChange) {
  const WayCase& c = GetParam();
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to hand directories and links to another user";
  }
  test::TempDir top;
  ASSERT_EQ(chmod(top.path.c_str(), 0755), 0);
  const std::string root = top / "case";
  ownedDirectory(root, 0, 0, 0755);
  ownedDirectory(root + "/safe", 0, 0, 0755);
  ownedDirectory(root + "/safe/sub", 0, 0, 0755);
  wayFile(root + "/safe/sub/FILE", 0);
  if (c.arrange) {
    c.arrange(root);
  }
  std::string text = c.text;
  if (text.starts_with('@')) {
    text = root + text.substr(1);
  }
  ASSERT_EQ(symlink(text.c_str(), (root + "/NAME").c_str()), 0);
  test::OsOverride restore;
  unreadableAclName = c.unreadableAcl;
  systemLgetxattr = os.lgetxattr;
  os.lgetxattr = lgetxattrFailingFor;
  if (c.linkDirectoryUnseen) {
    os.lstat = lstatMissingLinkDirectory;
  }
  hopTextLength = c.hopTextLength;
  os.readlinkat = readlinkatWithHop;
  const bool refused = *c.words != '\0';
  for (const std::string& name : {root + "/NAME", std::string("NAME")}) {
    SCOPED_TRACE(name);
    std::string previous;
    if (name == "NAME") {
      char here[4096];
      ASSERT_NE(getcwd(here, sizeof here), nullptr);
      previous = here;
      ASSERT_EQ(chdir(root.c_str()), 0);
    }
    EntryVerdict looked = lookUpEntry(name, EntryUse::kRead);
    EntryVerdict opened;
    errno = 0;
    int fd = openForReading(name.c_str(), &opened);
    int err = errno;
    if (!previous.empty()) {
      ASSERT_EQ(chdir(previous.c_str()), 0);
    }
    EXPECT_EQ(looked.err, c.err) << looked.reason;
    EXPECT_TRUE(looked.viaLink);
    if (refused) {
      EXPECT_EQ(looked.refusal, c.refusal);
      EXPECT_NE(looked.reason.find(c.words), std::string::npos) << looked.reason;
      EXPECT_EQ(fd, kRefusedEntry);
      EXPECT_EQ(opened.refusal, c.refusal);
      EXPECT_EQ(opened.reason, looked.reason);
    } else if (c.err != 0) {
      EXPECT_EQ(fd, -1);
      EXPECT_EQ(err, c.err);
    } else {
      EXPECT_TRUE(looked.usable()) << looked.reason;
      EXPECT_TRUE(S_ISREG(looked.st.st_mode));
      ASSERT_GE(fd, 0) << opened.reason;
      EXPECT_EQ(test::readToEnd(fd), "the prompts");
      close(fd);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Entries, LinkWay,
    testing::Values(
        WayCase{"root's own directories all the way", nullptr, "@/safe/sub/FILE"},
        WayCase{"a relative way", nullptr, "safe/sub/FILE"},
        WayCase{"a file beside the link", [](const std::string& r) { wayFile(r + "/F", 0); }, "F"},
        // What lies beside the link is judged by the rules for the names
        // of its directory, the link's own.
        WayCase{"a file beside the link in a directory others can write",
                [](const std::string& r) {
                  wayFile(r + "/F", 0);
                  ASSERT_EQ(chmod(r.c_str(), 0777), 0);
                },
                "./F"},
        WayCase{"the link's own directory out of sight, on the way down", nullptr, "safe/sub/FILE",
                EACCES, "", "", true},
        WayCase{
            "a trusted link on the way",
            [](const std::string& r) { ASSERT_EQ(symlink("safe/sub", (r + "/hop").c_str()), 0); },
            "hop/FILE"},
        WayCase{"as many links on the way as the kernel follows",
                [](const std::string& r) { wayChain(r, 40); }, "hop1/FILE"},
        WayCase{"one link more", [](const std::string& r) { wayChain(r, 41); }, "hop1/FILE", ELOOP},
        WayCase{"as many names as a way may have", nullptr, dotsThen(1024 - 3)},
        WayCase{"one name more", nullptr, dotsThen(1024 - 2), ENAMETOOLONG},
        WayCase{"a directory of another user on the way",
                [](const std::string& r) {
                  ownedDirectory(r + "/user", kWayUser, kWayUser, 0755);
                  wayFile(r + "/user/FILE", 0);
                },
                "@/user/FILE", 0, "/user on its way belongs to uid 4301"},
        // A user swaps its directory for a link to a root-only one: the way
        // is refused at the user's directory, whatever lies beyond.
        WayCase{"a user's directory holding a link to root's secrets",
                [](const std::string& r) {
                  ownedDirectory(r + "/secret", 0, 0, 0700);
                  wayFile(r + "/secret/FILE", 0);
                  ownedDirectory(r + "/home", kWayUser, kWayUser, 0755);
                  ASSERT_EQ(symlink((r + "/secret").c_str(), (r + "/home/host").c_str()), 0);
                  ASSERT_EQ(lchown((r + "/home/host").c_str(), kWayUser, kWayUser), 0);
                },
                "@/home/host/FILE", 0, "/home on its way belongs to uid 4301"},
        WayCase{"another user's link on the way",
                [](const std::string& r) {
                  ASSERT_EQ(symlink("safe/sub", (r + "/hop").c_str()), 0);
                  ASSERT_EQ(lchown((r + "/hop").c_str(), kWayUser, kWayUser), 0);
                },
                "hop/FILE", 0, "hop on its way belongs to uid 4301"},
        WayCase{"a directory everyone may write",
                [](const std::string& r) {
                  ownedDirectory(r + "/open", 0, 0, 0777);
                  wayFile(r + "/open/FILE", 0);
                },
                "open/FILE", 0, "open on its way (mode 0777)"},
        WayCase{"a directory its group may write",
                [](const std::string& r) {
                  ownedDirectory(r + "/group", 0, kWayGroup, 0775);
                  wayFile(r + "/group/FILE", 0);
                },
                "group/FILE", 0, "group on its way (mode 0775)"},
        WayCase{"a directory whose ACL cannot be read", nullptr, "safe/sub/FILE", 0,
                "safe on its way (mode 0755)", "safe"},
        WayCase{"the link's own directory open to others, on the way down",
                [](const std::string& r) { ASSERT_EQ(chmod(r.c_str(), 0777), 0); }, "safe/sub/FILE",
                0, "others can write the directory"},
        WayCase{"a sticky directory others can write, root's entries in it",
                [](const std::string& r) {
                  ownedDirectory(r + "/shared", 0, 0, 01777);
                  ownedDirectory(r + "/shared/sub", 0, 0, 0755);
                  wayFile(r + "/shared/sub/FILE", 0);
                },
                "shared/sub/FILE"},
        WayCase{"a sticky directory others can write, a file of root's in it",
                [](const std::string& r) {
                  ownedDirectory(r + "/shared", 0, 0, 01777);
                  wayFile(r + "/shared/FILE", 0);
                },
                "shared/FILE"},
        WayCase{"a sticky directory, a file of another user in it",
                [](const std::string& r) {
                  ownedDirectory(r + "/shared", 0, 0, 01777);
                  wayFile(r + "/shared/FILE", kWayUser);
                },
                "shared/FILE", 0, "shared/FILE belongs to uid 4301 in "},
        WayCase{"a sticky directory, a directory of another user in it",
                [](const std::string& r) {
                  ownedDirectory(r + "/shared", 0, 0, 01777);
                  ownedDirectory(r + "/shared/sub", kWayUser, kWayUser, 0755);
                  wayFile(r + "/shared/sub/FILE", 0);
                },
                "shared/sub/FILE", 0, "shared/sub belongs to uid 4301"},
        WayCase{"a sticky directory of another user",
                [](const std::string& r) {
                  ownedDirectory(r + "/shared", kWayUser, kWayUser, 01777);
                  wayFile(r + "/shared/FILE", 0);
                },
                "shared/FILE", 0, "shared on its way belongs to uid 4301"},
        WayCase{"a directory missing on the way", nullptr, "safe/none/FILE", ENOENT},
        WayCase{"a link on the way with an empty text",
                // Taken as no text at all, it would leave FILE beside the link.
                [](const std::string& r) {
                  ASSERT_EQ(symlink("safe/sub", (r + "/hop").c_str()), 0);
                  wayFile(r + "/FILE", 0);
                },
                "hop/FILE", ENOENT, "", "", false, 0},
        WayCase{
            "a link on the way whose text cannot be read",
            [](const std::string& r) { ASSERT_EQ(symlink("safe/sub", (r + "/hop").c_str()), 0); },
            "hop/FILE", EIO, "", "", false, -2},
        WayCase{
            "a link on the way with a text too long",
            [](const std::string& r) { ASSERT_EQ(symlink("safe/sub", (r + "/hop").c_str()), 0); },
            "hop/FILE", ENAMETOOLONG, "", "", false, 4096},
        // Back beside the link by a link: the name is taken from the
        // sticky directory again, and judged there.
        WayCase{"a stranger's file in the link's sticky directory, by way of a link",
                [](const std::string& r) {
                  ASSERT_EQ(chmod(r.c_str(), 01777), 0);
                  wayFile(r + "/F", kWayUser);
                  ASSERT_EQ(symlink(".", (r + "/hop").c_str()), 0);
                },
                "hop/F", 0, "F belongs to uid 4301 in "},
        WayCase{"a link to the root directory", nullptr, "/", 0, "a directory; a run reads", "",
                false, -1, EntryRefusal::kNotRegular},
        WayCase{"a file on the way", nullptr, "safe/sub/FILE/more", ENOTDIR},
        WayCase{"a loop of links on the way",
                [](const std::string& r) {
                  ASSERT_EQ(symlink("loop2", (r + "/loop1").c_str()), 0);
                  ASSERT_EQ(symlink("loop1", (r + "/loop2").c_str()), 0);
                },
                "loop1/FILE", ELOOP}),
    [](const auto& info) { return test::caseName(info.param.what); });

// A rewrite gives the new file the owner of the file it replaces. Where
// the system refuses that owner with EPERM, the new file would be the run
// user's with the mode that owner chose: a refusal, unless the file
// system keeps no owners at all (FAT: the new file has the owner every
// file there has) or what is replaced is a link, whose target keeps its
// owner anyway.
struct ChownCase {
  const char* what;
  uid_t owner;       // of the file at LANGUAGE.001 (or the link's target)
  int err;           // what fchown answers
  bool throughLink;  // LANGUAGE.001 is root's link to the file
  uint16_t raised;   // 0: rewritten
};

void PrintTo(const ChownCase& c, std::ostream* out) {
  *out << c.what;
}

constexpr uid_t kChownRunUser = 4301;
int chownAnswer = 0;

class ReplacedOwner : public testing::TestWithParam<ChownCase> {};

TEST_P(ReplacedOwner, ARefusedOwnerIsARefusalWhereTheFileSystemKeepsOwners) {
  const ChownCase& c = GetParam();
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to give files to other users";
  }
  test::CurrentTempDir dir;
  test::QuietProcess quiet;
  ASSERT_EQ(chown(".", kChownRunUser, kChownRunUser), 0);
  const std::string file = c.throughLink ? "TARGET" : "LANGUAGE.001";
  test::writeFile(file, "old\r\n");
  ASSERT_EQ(chown(file.c_str(), c.owner, c.owner), 0);
  ASSERT_EQ(chmod(file.c_str(), 0666), 0);
  if (c.throughLink) {
    ASSERT_EQ(symlink("TARGET", "LANGUAGE.001"), 0);
  }
  lineFilesReset();
  os.geteuid = [] { return kChownRunUser; };
  os.getegid = [] { return static_cast<gid_t>(kChownRunUser); };
  chownAnswer = c.err;
  os.fchown = [](int, uid_t, gid_t) {
    errno = chownAnswer;
    return -1;
  };
  ErrorRaised raised = test::outcome([] {
    openFile("LANGUAGE.001", 1, FileMode::kWrite);
    writeLine(1, "new");
    closeFile(1);
  });
  lineFilesReset();
  EXPECT_EQ(raised.number, c.raised) << raised.subject << " " << raised.osError;
  if (c.raised != 0) {
    EXPECT_EQ(raised.osError, c.err);
    EXPECT_EQ(test::readFile("LANGUAGE.001"), std::optional<std::string>("old\r\n"));
    const std::vector<std::string> names = test::listDirectory(".");
    EXPECT_EQ(names.size(), c.throughLink ? 2u : 1u) << "a temporary was left";
  } else {
    EXPECT_EQ(test::readFile("LANGUAGE.001"), std::optional<std::string>("new\r\n"));
  }
}

INSTANTIATE_TEST_SUITE_P(
    Entries, ReplacedOwner,
    testing::Values(ChownCase{"another user's file", 4302, EPERM, false, kPathFileAccessError},
                    // FAT: every file, the new one too, has the mount's owner (here
                    // root, who makes the files of this test).
                    ChownCase{"a file system that gives every file one owner", 0, EPERM, false, 0},
                    ChownCase{"a file system that stores no owners", 4302, EOPNOTSUPP, false, 0},
                    ChownCase{"another user's file reached through root's link", 4302, EPERM, true,
                              0},
                    ChownCase{"another refusal", 4302, EIO, false, kDeviceIoError}),
    [](const auto& info) { return test::caseName(info.param.what); });

// Which texts name an entry beside the link itself.
TEST(EntriesTest, ATargetBesideTheLinkIsOneNameInItsOwnDirectory) {
  const struct {
    const char* text;
    bool beside;
  } cases[] = {{"NAME", true},      {"./NAME", true},   {".//./NAME", true}, {"/NAME", false},
               {"sub/NAME", false}, {"../NAME", false}, {"NAME/.", false},   {".", false}};
  for (const auto& c : cases) {
    EXPECT_EQ(targetBesideLink(c.text), c.beside) << c.text;
  }
}

using test::aclBytes;

// Who may write by the ACL: named users and groups whose entry keeps write
// under the mask; the owner's, the owning group's and others' entries are
// the mode's. Anything that is no such ACL leaves the writers unknown.
TEST(EntriesTest, AclWritersAreTheNamedEntriesThatKeepWriteUnderTheMask) {
  constexpr uint32_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kGroup = 0x08, kMask = 0x10,
                     kOther = 0x20;
  const std::vector<std::array<uint32_t, 3>> base = {
      {kUserObj, 6, 0}, {kGroupObj, 4, 0}, {kOther, 6, 0}};
  auto with = [&base](std::vector<std::array<uint32_t, 3>> more) {
    more.insert(more.begin(), base.begin(), base.end());
    return aclBytes(more);
  };
  AclWriters minimal = parseAclWriters(aclBytes(base));
  EXPECT_TRUE(minimal.users.empty() && minimal.groups.empty() && !minimal.unknown);
  AclWriters named =
      parseAclWriters(with({{kUser, 6, 65533}, {kUser, 4, 1000}, {kGroup, 2, 100}, {kMask, 7, 0}}));
  EXPECT_EQ(named.users, std::vector<uid_t>{65533});
  EXPECT_EQ(named.groups, std::vector<gid_t>{100});
  AclWriters masked = parseAclWriters(with({{kUser, 6, 65533}, {kGroup, 7, 100}, {kMask, 5, 0}}));
  EXPECT_TRUE(masked.users.empty() && masked.groups.empty()) << "the mask takes write away";
  EXPECT_TRUE(parseAclWriters("").unknown);
  EXPECT_TRUE(parseAclWriters(std::string("\1\0\0\0", 4)).unknown) << "another version";
  EXPECT_TRUE(parseAclWriters(aclBytes(base).substr(0, 9)).unknown) << "a cut entry";

  struct stat st {};
  st.st_uid = 0;
  st.st_gid = 0;
  st.st_mode = S_IFREG | 0644;
  EXPECT_TRUE(writableByNonRoot(st, named));
  EXPECT_EQ(nonRootWriters(st, named), "uid 65533 (by its ACL), group 100 (by its ACL)");
  AclWriters roots = parseAclWriters(with({{kUser, 6, 0}, {kGroup, 6, 0}, {kMask, 7, 0}}));
  EXPECT_FALSE(writableByNonRoot(st, roots)) << "uid 0 and group 0 are root's";
  EXPECT_TRUE(writableByOthers(st, 1000, roots)) << "a group may hold others than the user";
  AclWriters own = parseAclWriters(with({{kUser, 6, 1000}, {kMask, 7, 0}}));
  st.st_uid = 1000;
  EXPECT_FALSE(writableByOthers(st, 1000, own));
  EXPECT_TRUE(writableByOthers(st, 1001, own));
}

constexpr uint32_t kTagUserObj = 0x01, kTagUser = 0x02, kTagGroupObj = 0x04, kTagGroup = 0x08,
                   kTagMask = 0x10, kTagOther = 0x20;

// The owning group's right read as the kernel reads it: with a mask, its
// own entry under the mask, and the mode's group bits (the mask) are no
// one's right; without one, the mode's group bits.
struct OwningGroupCase {
  const char* what;
  std::vector<std::array<uint32_t, 3>> acl;  // empty: no ACL at all
  mode_t mode;                               // as the kernel shows it beside that ACL
  std::string writers;                       // for a file of root:4
};

void PrintTo(const OwningGroupCase& c, std::ostream* out) {
  *out << c.what;
}

class OwningGroup : public testing::TestWithParam<OwningGroupCase> {};

TEST_P(OwningGroup, WritesByItsOwnEntryUnderTheMask) {
  const OwningGroupCase& c = GetParam();
  AclWriters acl = c.acl.empty() ? AclWriters{} : parseAclWriters(aclBytes(c.acl));
  ASSERT_FALSE(acl.unknown);
  struct stat st {};
  st.st_uid = 0;
  st.st_gid = 4;
  st.st_mode = S_IFREG | c.mode;
  EXPECT_EQ(nonRootWriters(st, acl), c.writers);
  EXPECT_EQ(writableByNonRoot(st, acl), !c.writers.empty());
  EXPECT_EQ(owningGroupWrites(st, acl), c.writers.find("group 4") != std::string::npos);
  // A directory of the run's user (uid 4) with that group: others can
  // write it exactly when its group can.
  st.st_uid = 4;
  st.st_mode = S_IFDIR | c.mode;
  EXPECT_EQ(writableByOthers(st, 4, acl), !c.writers.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Acls, OwningGroup,
    testing::Values(
        OwningGroupCase{"no ACL, group write in the mode", {}, 0664, "group 4"},
        OwningGroupCase{"an ACL of the mode alone",
                        {{kTagUserObj, 6, 0}, {kTagGroupObj, 6, 0}, {kTagOther, 4, 0}},
                        0664,
                        "group 4"},
        // setfacl -m u:root:rw on a root:adm 0644 file: the mask shows as
        // group write.
        OwningGroupCase{"the mask lends write, the group's own entry reads",
                        {{kTagUserObj, 6, 0},
                         {kTagUser, 6, 0},
                         {kTagGroupObj, 4, 0},
                         {kTagMask, 6, 0},
                         {kTagOther, 4, 0}},
                        0664,
                        ""},
        OwningGroupCase{"the group's own entry has nothing, the mask lends write",
                        {{kTagUserObj, 6, 0},
                         {kTagUser, 6, 0},
                         {kTagGroupObj, 0, 0},
                         {kTagMask, 6, 0},
                         {kTagOther, 4, 0}},
                        0664,
                        ""},
        OwningGroupCase{
            "the group's own entry writes, under a mask that lets it",
            {{kTagUserObj, 6, 0}, {kTagGroupObj, 6, 0}, {kTagMask, 6, 0}, {kTagOther, 4, 0}},
            0664,
            "group 4"},
        OwningGroupCase{
            "the group's own entry writes, the mask takes it away",
            {{kTagUserObj, 6, 0}, {kTagGroupObj, 6, 0}, {kTagMask, 4, 0}, {kTagOther, 4, 0}},
            0644,
            ""},
        OwningGroupCase{"a named user writes, the owning group does not",
                        {{kTagUserObj, 6, 0},
                         {kTagUser, 6, 1},
                         {kTagGroupObj, 4, 0},
                         {kTagMask, 6, 0},
                         {kTagOther, 4, 0}},
                        0664,
                        "uid 1 (by its ACL)"},
        OwningGroupCase{"a named group and the owning group write",
                        {{kTagUserObj, 6, 0},
                         {kTagGroupObj, 6, 0},
                         {kTagGroup, 6, 100},
                         {kTagMask, 6, 0},
                         {kTagOther, 4, 0}},
                        0664,
                        "group 4, group 100 (by its ACL)"}),
    [](const auto& info) { return test::caseName(info.param.what); });

// What the ACL read through the table answers, whatever lgetxattr says.
struct FakeAcl {
  static inline std::string bytes;
  static inline int err = 0;  // when not 0, every call fails with it
  static inline int calls = 0;
  static ssize_t get(const char*, const char* name, void* value, size_t size) {
    ++calls;
    if (std::string_view(name) != "system.posix_acl_access") {
      errno = ENODATA;
      return -1;
    }
    if (err != 0) {
      errno = err;
      return -1;
    }
    if (size == 0) {
      return static_cast<ssize_t>(bytes.size());
    }
    if (size < bytes.size()) {
      errno = ERANGE;
      return -1;
    }
    std::memcpy(value, bytes.data(), bytes.size());
    return static_cast<ssize_t>(bytes.size());
  }
};

// An ACL larger than a first read takes is read again at its full size:
// 130 named users that may only read, 1,076 bytes in all, says nobody else may
// write; one of them that may write is found past the first kilobyte.
TEST(EntriesTest, AnAclLargerThanTheFirstReadIsReadWhole) {
  test::OsOverride keep;
  std::vector<std::array<uint32_t, 3>> entries = {{kTagUserObj, 6, 0}, {kTagGroupObj, 4, 0}};
  for (uint32_t uid = 1000; uid < 1130; ++uid) {
    entries.push_back({kTagUser, 4, uid});
  }
  entries.push_back({kTagMask, 6, 0});
  entries.push_back({kTagOther, 4, 0});
  FakeAcl::bytes = aclBytes(entries);
  ASSERT_GT(FakeAcl::bytes.size(), 1024u);
  FakeAcl::err = 0;
  FakeAcl::calls = 0;
  os.lgetxattr = FakeAcl::get;
  AclWriters readers = aclWritersAt("PELDRON.CFG");
  EXPECT_FALSE(readers.unknown);
  EXPECT_TRUE(readers.users.empty());
  EXPECT_EQ(FakeAcl::calls, 3) << "a first read, the size, the whole";

  entries[entries.size() - 3] = {kTagUser, 6, 1129};
  FakeAcl::bytes = aclBytes(entries);
  AclWriters writer = aclWritersAt("PELDRON.CFG");
  EXPECT_FALSE(writer.unknown);
  EXPECT_EQ(writer.users, std::vector<uid_t>{1129});
}

// Why an ACL could not be read decides whether anyone might be named in
// it: no ACL, no ACLs on the file system or no entry any more (the
// caller's own look meets that) name no one; any other failure leaves the
// writers unknown.
TEST(EntriesTest, AnAclThatCannotBeReadIsUnknownUnlessThereIsNone) {
  test::OsOverride keep;
  os.lgetxattr = FakeAcl::get;
  const std::vector<std::pair<int, bool>> cases = {
      {ENODATA, false}, {ENOTSUP, false}, {ENOSYS, false}, {ENOENT, false},
      {EIO, true},      {EACCES, true},   {ENOMEM, true},  {ERANGE, true}};
  for (const auto& [err, unknown] : cases) {
    SCOPED_TRACE(std::strerror(err));
    FakeAcl::err = err;
    EXPECT_EQ(aclWritersAt("LANGBACK.1").unknown, unknown);
  }
  FakeAcl::err = 0;
}

}  // namespace
}  // namespace peldron
