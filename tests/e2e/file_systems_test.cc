// Runs on file systems that lack what ext4 offers, and under limits that
// make an ordinary write fail: the old files always survive.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "console_texts.h"
#include "rewrite_check.h"
#include "runtime/files/dir_files.h"
#include "test_support.h"

namespace peldron {
namespace {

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

}  // namespace
}  // namespace peldron
