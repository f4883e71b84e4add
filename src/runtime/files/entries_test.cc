#include "runtime/files/entries.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "runtime/files/dir_files.h"
#include "test_support.h"

namespace peldron {
namespace {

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
  EXPECT_NE(read.reason.find("can be written by every user (mode 0666)"), std::string::npos)
      << read.reason;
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

// An access ACL in the kernel's binary form: version 2, then tag,
// permission and id per entry, little-endian.
std::string aclBytes(const std::vector<std::array<uint32_t, 3>>& entries) {
  std::string bytes = {2, 0, 0, 0};
  for (const auto& [tag, perm, id] : entries) {
    for (uint32_t value : {tag, tag >> 8, perm, perm >> 8}) {
      bytes += static_cast<char>(value & 0xFF);
    }
    for (int shift = 0; shift < 32; shift += 8) {
      bytes += static_cast<char>((id >> shift) & 0xFF);
    }
  }
  return bytes;
}

// Who may write by the ACL: named users and groups whose entry keeps write
// under the mask; the owner's, the owning group's and others' entries are
// the mode's. Anything that is no such ACL leaves the writers unknown.
TEST(EntriesTest, AclWritersAreTheNamedEntriesThatKeepWriteUnderTheMask) {
  constexpr uint32_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kGroup = 0x08, kMask = 0x10,
                     kOther = 0x20;
  const std::vector<std::array<uint32_t, 3>> base = {
      {kUserObj, 6, 0}, {kGroupObj, 6, 0}, {kOther, 6, 0}};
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

}  // namespace
}  // namespace peldron
