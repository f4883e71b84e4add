// Runs on file systems that lack what ext4 offers, and under limits that
// make an ordinary write fail: the old files always survive. And the same
// trees on ext4, xfs, btrfs, tmpfs and overlayfs, each mounted for the
// test: every right of the host's files carried over, runs that overlap
// taking turns, and an image's lower layer left as it shipped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ostream>
#include <thread>

#include "console_texts.h"
#include "rewrite_check.h"
#include "runtime/files/dir_files.h"
#include "test_support.h"

namespace peldron {
namespace test {

void PrintTo(FileSystemKind kind, std::ostream* out) {
  *out << fileSystemName(kind);
}

}  // namespace test
namespace {

using test::aclBytes;
using test::kDone;
using test::kUndefined;

const std::vector<std::string> kHints = {"Tip one", "Tip two", "Tip three"};
constexpr int kLanguages = 3;

std::string hostText(int n) {
  return test::crlf(test::promptLines("HOST" + std::to_string(n)));
}
std::string languageFile(int n) {
  return "LANGUAGE.00" + std::to_string(n);
}
std::string backupFile(int n) {
  return "LANGBACK." + std::to_string(n);
}

// Every language file a rewrite of its backup, every backup pristine, and
// nothing else in `dir`: no temporary, no second name differing in case.
void expectRewrittenFromPristineBackups(const std::string& dir) {
  std::vector<std::string> expected;
  for (int n = 1; n <= kLanguages; ++n) {
    SCOPED_TRACE(languageFile(n));
    expected.push_back(backupFile(n));
    expected.push_back(languageFile(n));
    EXPECT_EQ(test::readFile(dir + "/" + backupFile(n)), hostText(n));
    EXPECT_EQ(test::rewriteFault(test::readFile(dir + "/" + languageFile(n)).value_or(""),
                                 hostText(n), kHints),
              "");
  }
  // The lock file stays, as on any file system with locks.
  expected.push_back("PELDRON.LCK");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(test::listDirectory(dir), expected);
}

bool executable(const char* path) {
  return access(path, X_OK) == 0;
}

// A FAT image mounted through FUSE for as long as the object lives; the
// unmount happens even when an assertion ends the test early.
struct FatMount {
  std::string point;
  bool mounted = false;
  FatMount(const std::string& image, const std::string& mountPoint) : point(mountPoint) {
    mounted = test::runProgram({"/usr/bin/fusefat", "-o", "rw+", image, point}).status == 0;
  }
  ~FatMount() {
    if (!mounted) {
      return;
    }
    // The daemon may still be busy with the last close for a moment.
    for (int attempt = 0; attempt < 50; ++attempt) {
      if (test::runProgram({"/usr/bin/fusermount", "-u", point}).status == 0) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    test::runProgram({"/usr/bin/fusermount", "-u", "-z", point});
  }
  FatMount(const FatMount&) = delete;
  FatMount& operator=(const FatMount&) = delete;
};

// Every file in `dir`, by name.
std::map<std::string, std::string> contents(const std::string& dir) {
  std::map<std::string, std::string> files;
  for (const std::string& name : test::listDirectory(dir)) {
    std::string path = dir;
    path += '/';
    path += name;
    files[name] = test::readFile(path).value_or("");
  }
  return files;
}

// Fills the file system holding `dir` until a write is refused.
void fill(const std::string& dir) {
  int fd = ::open((dir + "/FILLER").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  std::string block(4096, 'f');
  while (::write(fd, block.data(), block.size()) > 0) {
  }
  // Whatever room a block could not use, bytes one at a time take.
  while (::write(fd, "f", 1) > 0) {
  }
  ::close(fd);
}

// FAT has no hard links (EPERM), no no-replace rename (EINVAL), no modes
// or owners (ENOSYS), and is case-insensitive.
TEST(FileSystems, FatImage) {
  const char* mkfs = executable("/usr/sbin/mkfs.fat") ? "/usr/sbin/mkfs.fat" : "/sbin/mkfs.fat";
  if (access("/dev/fuse", R_OK | W_OK) != 0 || !executable(mkfs) ||
      !executable("/usr/bin/fusefat") || !executable("/usr/bin/fusermount")) {
    GTEST_SKIP() << "needs /dev/fuse, mkfs.fat (dosfstools), fusefat and fusermount";
  }
  test::TempDir root;
  std::string image = root / "host.img";
  std::string lang = root / "fat";
  test::makeDirectory(lang);
  ASSERT_EQ(test::runProgram({mkfs, "-C", image, "1024"}).status, 0);
  FatMount mount(image, lang);
  ASSERT_TRUE(mount.mounted) << "fusefat could not mount the image";
  test::Tree tree = test::makeTree(root, static_cast<int>(kHints.size()), kLanguages, kHints, {});
  test::writeFile(
      tree.home + "/PELDRON.CFG",
      test::configText(tree.home, lang, std::to_string(kHints.size()), std::to_string(kLanguages)));
  for (int n = 1; n <= kLanguages; ++n) {
    test::writeFile(lang + "/" + languageFile(n), hostText(n));
  }

  {
    SCOPED_TRACE("first run: the backups are made by copying");
    auto result = test::runBinary(tree.home);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, kDone);
    expectRewrittenFromPristineBackups(lang);
  }
  {
    SCOPED_TRACE("second run: from the backups");
    auto result = test::runBinary(tree.home);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, kDone);
    expectRewrittenFromPristineBackups(lang);
  }
  {
    SCOPED_TRACE("a full image");
    fill(lang);
    std::map<std::string, std::string> before = contents(lang);
    auto result = test::runBinary(tree.home);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, "") << "the first rewrite finds the disk full";
    // A backup that must be copied finds it full too.
    ASSERT_EQ(::unlink((lang + "/" + backupFile(1)).c_str()), 0);
    fill(lang);
    before.erase(backupFile(1));
    before["FILLER"] = test::readFile(lang + "/FILLER").value_or("");
    auto copying = test::runBinary(tree.home);
    EXPECT_EQ(copying.status, 0);
    EXPECT_EQ(copying.output, kUndefined);
    EXPECT_TRUE(contents(lang) == before)
        << "the old files survive, and nothing is left beside them";
  }
}

// A file-size limit makes the write fail with EFBIG instead of killing the
// run: it ends as on a full disk.
TEST(FileSystems, FileSizeLimit) {
  test::TempDir root;
  std::map<std::string, std::string> files;
  for (int n = 1; n <= kLanguages; ++n) {
    files[languageFile(n)] = hostText(n);
  }
  test::Tree tree =
      test::makeTree(root, static_cast<int>(kHints.size()), kLanguages, kHints, files);
  auto result = test::runBinary(tree.home, {"/bin/bash", "-c", "ulimit -f 4; exec \"$0\""});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.output, "");
  for (int n = 1; n <= kLanguages; ++n) {
    EXPECT_EQ(test::readFile(tree.lang + "/" + languageFile(n)), hostText(n));
  }
  EXPECT_EQ(test::readFile(tree.lang + "/" + backupFile(1)), hostText(1));
  EXPECT_EQ(test::listDirectory(tree.lang),
            (std::vector<std::string>{backupFile(1), languageFile(1), languageFile(2),
                                      languageFile(3), "PELDRON.LCK"}))
      << "no temporary left";
}

// The tags of an access ACL's entries in the kernel's binary form
// (aclBytes()).
constexpr uint32_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kMask = 0x10, kOther = 0x20;
constexpr uint32_t kNoId = 0xFFFFFFFF;

// user::rw-, user:`named`:rw-, group::r--, mask::rw-, other::r--: the
// mode shows 0664, and the owning group may only read.
std::string namedWriterAcl(uint32_t named) {
  return aclBytes({{kUserObj, 6, kNoId},
                   {kUser, 6, named},
                   {kGroupObj, 4, kNoId},
                   {kMask, 6, kNoId},
                   {kOther, 4, kNoId}});
}

// The value of the extended attribute `name` of `path` (not followed), or
// why there is none.
std::string attributeOf(const std::string& path, const char* name) {
  std::string value(70000, '\0');
  ssize_t n = lgetxattr(path.c_str(), name, value.data(), value.size());
  if (n < 0) {
    return std::string("none: ") + std::strerror(errno);
  }
  value.resize(static_cast<size_t>(n));
  return value;
}

bool setAttribute(const std::string& path, const char* name, const std::string& value) {
  return lsetxattr(path.c_str(), name, value.data(), value.size(), 0) == 0;
}

// Everything of a file that a rewrite must keep: owner, group, mode and
// the extended attributes a run carries.
std::string rightsOf(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    return "missing";
  }
  char owner[64];
  std::snprintf(owner, sizeof owner, "%u:%u %04o", st.st_uid, st.st_gid, st.st_mode & 07777);
  std::string rights = owner;
  for (const char* name : {"system.posix_acl_access", "security.selinux", "user.host"}) {
    rights += "\n";
    rights += name;
    rights += "=";
    rights += attributeOf(path, name);
  }
  return rights;
}

// The tree of a root run on a mounted file system: start and language
// directory of root's, LANGUAGE.001 to .003 of the host texts.
test::Tree treeOn(const std::string& top) {
  test::Tree tree{top + "/home", top + "/lang"};
  test::makeDirectory(tree.home);
  test::makeDirectory(tree.lang);
  test::writeFile(tree.home + "/PELDRON.CFG",
                  test::configText(tree.home, tree.lang, std::to_string(kHints.size()),
                                   std::to_string(kLanguages)));
  test::writeFile(tree.home + "/PELDRON.DAT", test::crlf(kHints));
  for (int n = 1; n <= kLanguages; ++n) {
    test::writeFile(tree.lang + "/" + languageFile(n), hostText(n));
  }
  return tree;
}

// Each language file a rewrite of its backup, each backup pristine.
void expectRewritten(const std::string& lang) {
  for (int n = 1; n <= kLanguages; ++n) {
    SCOPED_TRACE(languageFile(n));
    EXPECT_EQ(test::readFile(lang + "/" + backupFile(n)), hostText(n));
    EXPECT_EQ(test::rewriteFault(test::readFile(lang + "/" + languageFile(n)).value_or(""),
                                 hostText(n), kHints),
              "");
  }
}

const test::FileSystemKind kKinds[] = {test::FileSystemKind::kExt4, test::FileSystemKind::kXfs,
                                       test::FileSystemKind::kBtrfs, test::FileSystemKind::kTmpfs,
                                       test::FileSystemKind::kOverlay};

class OnFileSystem : public testing::TestWithParam<test::FileSystemKind> {};

// The host's rights on its files stay through first use (backups by link
// and, for a file reached through root's link, by copy) and every later
// rewrite: an ACL whose mask lends write verbatim, so that neither the
// named user loses write nor the owning group gains it; a label; a user.
// attribute. In the start directory, the same ACLs are read as the kernel
// reads them: a mask that lends write is not the owning group's, and an
// ACL larger than a first read is read whole.
TEST_P(OnFileSystem, EveryRightSurvivesTheBackupAndEveryRewrite) {
  test::TempDir base;
  test::LoopFileSystem fs(base.path, GetParam());
  if (!fs.ok) {
    GTEST_SKIP() << fs.why;
  }
  const std::string name = test::fileSystemName(GetParam());
  test::Tree tree = treeOn(fs.point);
  const std::string one = tree.lang + "/" + languageFile(1);
  ASSERT_EQ(chmod(one.c_str(), 0644), 0);
  ASSERT_EQ(chown(one.c_str(), 0, 4), 0);
  if (!setAttribute(one, "system.posix_acl_access", namedWriterAcl(1))) {
    GTEST_SKIP() << "no ACLs on " << name << ": " << std::strerror(errno);
  }
  ASSERT_TRUE(setAttribute(one, "user.host", "the host's own tag")) << std::strerror(errno);
  // A label where the file system takes one; no security module needs
  // to know it for the run to carry it.
  const bool labelled = setAttribute(one, "security.selinux", "system_u:object_r:etc_t:s0");
  // LANGUAGE.002 is root's link to the host's file: its backup is a copy.
  const std::string hostTwo = tree.lang + "/HOST2";
  ASSERT_EQ(rename((tree.lang + "/" + languageFile(2)).c_str(), hostTwo.c_str()), 0);
  ASSERT_EQ(symlink("HOST2", (tree.lang + "/" + languageFile(2)).c_str()), 0);
  ASSERT_TRUE(setAttribute(hostTwo, "system.posix_acl_access", namedWriterAcl(2)));
  // A default ACL on the language directory lends every new file a
  // named writer: LANGUAGE.003, which has no ACL, must not get one.
  const std::string three = tree.lang + "/" + languageFile(3);
  const std::string wantThree = rightsOf(three);
  ASSERT_TRUE(setAttribute(tree.lang, "system.posix_acl_default", namedWriterAcl(65532)))
      << std::strerror(errno);
  const std::string wantOne = rightsOf(one);
  const std::string wantTwo = rightsOf(hostTwo);
  ASSERT_NE(wantOne.find("0664"), std::string::npos) << wantOne;
  ASSERT_EQ(labelled, wantOne.find("etc_t") != std::string::npos) << wantOne;

  // PELDRON.DAT of root:adm that root may write by a named entry: the mask
  // lends group write, which group 4's own entry does not have.
  const std::string dat = tree.home + "/PELDRON.DAT";
  ASSERT_EQ(chown(dat.c_str(), 0, 4), 0);
  ASSERT_TRUE(setAttribute(dat, "system.posix_acl_access", namedWriterAcl(0)));
  // PELDRON.CFG that 130 users may read, 1,076 bytes of ACL.
  std::vector<std::array<uint32_t, 3>> readers = {{kUserObj, 6, kNoId}};
  for (uint32_t uid = 1000; uid < 1130; ++uid) {
    readers.push_back({kUser, 4, uid});
  }
  readers.insert(readers.end(), {{kGroupObj, 4, kNoId}, {kMask, 4, kNoId}, {kOther, 4, kNoId}});
  const std::string cfg = tree.home + "/PELDRON.CFG";
  ASSERT_TRUE(setAttribute(cfg, "system.posix_acl_access", aclBytes(readers)))
      << std::strerror(errno);
  ASSERT_GT(attributeOf(cfg, "system.posix_acl_access").size(), 1024u);

  for (const char* round : {"first use", "a later run"}) {
    SCOPED_TRACE(round);
    test::ProgramOptions options;
    options.cwd = tree.home;
    options.ownSession = true;
    options.captureErrors = true;
    options.environment = std::vector<std::string>{"TERM=dumb"};
    test::RunResult result = test::runProgram({test::binaryPath()}, options);
    EXPECT_EQ(result.status, 0);
    ASSERT_EQ(result.output, kDone) << result.errors;
    expectRewritten(tree.lang);
    EXPECT_EQ(rightsOf(one), wantOne);
    EXPECT_EQ(rightsOf(tree.lang + "/" + backupFile(1)), wantOne);
    EXPECT_EQ(rightsOf(tree.lang + "/" + languageFile(2)), wantTwo) << "root's link replaced";
    EXPECT_EQ(rightsOf(tree.lang + "/" + backupFile(2)), wantTwo) << "the copy";
    EXPECT_EQ(rightsOf(hostTwo), wantTwo);
    EXPECT_EQ(rightsOf(three), wantThree) << "the directory's default ACL was lent";
  }

  // A named user that may write is refused by name, and the owning group
  // is not named beside it.
  ASSERT_TRUE(setAttribute(dat, "system.posix_acl_access", namedWriterAcl(65533)));
  test::ProgramOptions options;
  options.cwd = tree.home;
  options.ownSession = true;
  options.captureErrors = true;
  test::RunResult refused = test::runProgram({test::binaryPath()}, options);
  EXPECT_EQ(refused.output, "");
  EXPECT_NE(refused.errors.find("can be written by uid 65533 (by its ACL)"), std::string::npos)
      << refused.errors;
  EXPECT_EQ(refused.errors.find("group 4"), std::string::npos) << refused.errors;
}

// Runs that overlap on first use take turns through the lock file; each
// backup is the very file the host had (a hard link), and no temporary is
// left.
TEST_P(OnFileSystem, OverlappingRunsTakeTurnsAndLinkTheBackups) {
  test::TempDir base;
  test::LoopFileSystem fs(base.path, GetParam());
  if (!fs.ok) {
    GTEST_SKIP() << fs.why;
  }
  test::Tree tree = treeOn(fs.point);
  std::vector<ino_t> inodes;
  for (int n = 1; n <= kLanguages; ++n) {
    struct stat st {};
    ASSERT_EQ(stat((tree.lang + "/" + languageFile(n)).c_str(), &st), 0);
    inodes.push_back(st.st_ino);
  }
  test::ProgramOptions options;
  options.cwd = tree.home;
  options.ownSession = true;
  options.environment = std::vector<std::string>{"TERM=dumb"};
  std::vector<test::StartedProgram> runs;
  for (int i = 0; i < 4; ++i) {
    runs.push_back(test::startProgram({test::binaryPath()}, options));
    ASSERT_GT(runs.back().pid, 0);
  }
  for (test::StartedProgram& run : runs) {
    test::RunResult result = test::finishProgram(run);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, kDone) << result.errors;
  }
  expectRewrittenFromPristineBackups(tree.lang);
  for (int n = 1; n <= kLanguages; ++n) {
    struct stat st {};
    ASSERT_EQ(stat((tree.lang + "/" + backupFile(n)).c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, inodes[static_cast<size_t>(n - 1)]) << backupFile(n) << " is a copy";
  }
}

INSTANTIATE_TEST_SUITE_P(FileSystems, OnFileSystem, testing::ValuesIn(kKinds),
                         [](const auto& info) { return test::fileSystemName(info.param); });

// The container case: the language files ship in an image's lower layer.
// First use copies them up, with their ACL, and every later run works in
// the upper layer alone; the lower layer stays as it shipped.
TEST(FileSystems, OverlayLowerLayerStaysAsShipped) {
  test::TempDir base;
  std::string aclWhy;
  test::LoopFileSystem fs(base.path, test::FileSystemKind::kOverlay, [&](const std::string& lower) {
    test::Tree shipped = treeOn(lower);
    const std::string one = shipped.lang + "/" + languageFile(1);
    if (!setAttribute(one, "system.posix_acl_access", namedWriterAcl(1))) {
      aclWhy = std::strerror(errno);
    }
    // The configuration names the merged tree, where the run works.
    test::writeFile(shipped.home + "/PELDRON.CFG",
                    test::configText(base.path + "/mnt/home", base.path + "/mnt/lang",
                                     std::to_string(kHints.size()), std::to_string(kLanguages)));
  });
  if (!fs.ok) {
    GTEST_SKIP() << fs.why;
  }
  if (!aclWhy.empty()) {
    GTEST_SKIP() << "no ACLs on the lower layer: " << aclWhy;
  }
  const std::string shipped = test::snapshotTree(fs.lower);
  const std::string lowerAcl =
      attributeOf(fs.lower + "/lang/" + languageFile(1), "system.posix_acl_access");
  for (const char* round : {"first use", "a later run"}) {
    SCOPED_TRACE(round);
    auto result = test::runBinary(fs.point + "/home");
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, kDone);
    expectRewrittenFromPristineBackups(fs.point + "/lang");
    EXPECT_EQ(attributeOf(fs.point + "/lang/" + languageFile(1), "system.posix_acl_access"),
              lowerAcl);
    EXPECT_EQ(attributeOf(fs.point + "/lang/" + backupFile(1), "system.posix_acl_access"),
              lowerAcl);
    EXPECT_EQ(test::snapshotTree(fs.lower), shipped) << "the lower layer was written";
  }
}

}  // namespace
}  // namespace peldron
