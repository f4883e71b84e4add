// What anyone who can write a language directory or its files can make a
// run read, and which temporary names they can take: a file that grows
// while it is read, allocated NUL bytes that no hole lets reading skip, and
// every name of a temporary planted beforehand. The run ends at once with a
// reason, or does its job; it never reads on for seconds or hours.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <thread>

#include "console_texts.h"
#include "runtime/files/dir_files.h"
#include "runtime/files/line_file.h"
#include "runtime/os.h"
#include "test_support.h"

namespace peldron {
namespace {

using test::kDone;

constexpr uid_t kHostUser = 65534;  // owns the language directory and its files
const std::vector<std::string> kHints = {"Tip one", "Tip two"};

std::string hostText(int n) {
  return test::crlf(test::promptLines("HOST" + std::to_string(n)));
}

// A tree of `languages` language files whose directory and files belong to
// the host's user, run by root (who then acts as that user).
struct Scene {
  test::TempDir root;
  test::Tree tree;
  std::string lang(const std::string& name) const { return tree.lang + "/" + name; }
};

void makeScene(Scene& s, int languages) {
  ASSERT_EQ(chmod(s.root.path.c_str(), 0755), 0);
  std::map<std::string, std::string> files;
  for (int n = 1; n <= languages; ++n) {
    char name[24];
    std::snprintf(name, sizeof name, "LANGUAGE.%03d", n);
    files[name] = hostText(n);
  }
  s.tree = test::makeTree(s.root, static_cast<int>(kHints.size()), languages, kHints, files);
  ASSERT_EQ(chmod(s.tree.home.c_str(), 0755), 0);
  ASSERT_EQ(chown(s.tree.lang.c_str(), kHostUser, kHostUser), 0);
  for (const auto& [name, bytes] : files) {
    ASSERT_EQ(chown(s.lang(name).c_str(), kHostUser, kHostUser), 0);
  }
}

test::RunResult run(const std::string& cwd, double* seconds) {
  test::ProgramOptions options;
  options.cwd = cwd;
  options.environment = std::vector<std::string>{"TERM=dumb", "PATH=/usr/bin:/bin"};
  options.ownSession = true;
  options.captureErrors = true;
  auto start = std::chrono::steady_clock::now();
  // Bounded, so that a run reading for hours fails the test instead.
  test::RunResult result =
      test::runProgram({"/usr/bin/timeout", "60", test::binaryPath()}, options);
  *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return result;
}

// A file of `head`, then `nuls` allocated NUL bytes, then `tail`, owned by
// the host. Returns false where the file system cannot allocate.
bool makeAllocatedNuls(const std::string& path, const std::string& head, off_t nuls,
                       const std::string& tail) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    return false;
  }
  bool ok = ::pwrite(fd, head.data(), head.size(), 0) == static_cast<ssize_t>(head.size()) &&
            ::posix_fallocate(fd, static_cast<off_t>(head.size()), nuls) == 0 &&
            ::pwrite(fd, tail.data(), tail.size(), static_cast<off_t>(head.size()) + nuls) ==
                static_cast<ssize_t>(tail.size());
  struct stat st {};
  // Allocated, not a hole: every byte has its block.
  ok = ok && ::fstat(fd, &st) == 0 && st.st_blocks * 512 >= st.st_size &&
       ::fchown(fd, kHostUser, kHostUser) == 0;
  return ::close(fd) == 0 && ok;
}

std::string budgetWords() {
  return std::string(kOverBudgetReason.substr(0, 40));
}

// Finding: a backup of 10 lines and 100 MiB of NULs with no line end,
// grown to 64 GiB the moment the run opens it, was read for minutes.
//
// The growth waits for the run's first read of the backup, not for its
// open: between the open and that read the run takes the file's size, and
// a growth that came first (as it does now and then on a busy machine)
// would meet the refusal of a file too large instead of the growth.
TEST(BoundedReads, ABackupGrownWhileTheRunReadsItEndsTheRunAtOnce) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root: the run as root acts as the directory's owner, uid 65534";
  }
  Scene s;
  makeScene(s, 1);
  std::string backup = s.lang("LANGBACK.1");
  if (!makeAllocatedNuls(backup, test::crlf(test::promptLines("TEN", 10)), off_t{100} << 20, "")) {
    GTEST_SKIP() << "this file system cannot allocate 100 MiB";
  }
  int watch = inotify_init1(IN_CLOEXEC);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, backup.c_str(), IN_ACCESS), 0);
  // Ends the grower's wait when the run is over, read or not.
  int runEnded[2];
  ASSERT_EQ(::pipe2(runEnded, O_CLOEXEC), 0);
  bool sawRead = false;
  off_t grownTo = 0;
  std::thread grower([&] {
    pollfd ready[2] = {{watch, POLLIN, 0}, {runEnded[0], POLLIN, 0}};
    int n = -1;
    do {
      n = ::poll(ready, 2, -1);
    } while (n < 0 && errno == EINTR);
    if (n <= 0 || (ready[0].revents & POLLIN) == 0) {
      return;
    }
    sawRead = true;
    // 64 GiB, or the most this file system holds.
    for (off_t size : {off_t{64} << 30, off_t{16} << 30, off_t{5} << 30}) {
      if (::truncate(backup.c_str(), size) == 0) {
        grownTo = size;
        break;
      }
    }
  });
  double seconds = 0;
  test::RunResult result = run(s.tree.home, &seconds);
  EXPECT_EQ(::close(runEnded[1]), 0);
  grower.join();
  ::close(runEnded[0]);
  ::close(watch);
  EXPECT_TRUE(sawRead) << "the run never read the backup";
  EXPECT_GT(grownTo, off_t{0}) << "the backup could not be grown";
  EXPECT_NE(result.status, 124) << "killed by the timeout: it read the growth";
  EXPECT_EQ(result.status, 0);
  EXPECT_LT(seconds, 10.0) << "it read the growth";
  EXPECT_EQ(result.output, "") << "ended while loading, as any failed read of a backup";
  // Grown after the run took its size, it is read as far as its budget.
  EXPECT_NE(result.errors.find(budgetWords()), std::string::npos) << result.errors;
  EXPECT_EQ(test::readFile(s.lang("LANGUAGE.001")), hostText(1));
}

// Finding: ten names of one file of "x", 1 GiB of allocated NULs and 511
// lines cost a run seconds each; 999 of them, hours.
TEST(BoundedReads, AllocatedNulBackupsAreRefusedAfterTheirBudget) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root: the run as root acts as the directory's owner, uid 65534";
  }
  Scene s;
  makeScene(s, 10);
  std::string first = s.lang("LANGBACK.1");
  if (!makeAllocatedNuls(first, "x", off_t{1} << 30,
                         "\r\n" + test::crlf(test::promptLines("REST", 511)))) {
    GTEST_SKIP() << "this file system cannot allocate 1 GiB";
  }
  for (int n = 2; n <= 10; ++n) {
    ASSERT_EQ(::link(first.c_str(), s.lang("LANGBACK." + std::to_string(n)).c_str()), 0);
  }
  double seconds = 0;
  test::RunResult result = run(s.tree.home, &seconds);
  EXPECT_EQ(result.status, 0);
  EXPECT_LT(seconds, 10.0) << "it read the NULs";
  EXPECT_EQ(result.output, "") << "ended while loading, as any failed read of a backup";
  EXPECT_NE(result.errors.find("LANGBACK.1"), std::string::npos) << result.errors;
  EXPECT_NE(result.errors.find(budgetWords()), std::string::npos) << result.errors;
  for (int n = 1; n <= 10; ++n) {
    char name[24];
    std::snprintf(name, sizeof name, "LANGUAGE.%03d", n);
    EXPECT_EQ(test::readFile(s.lang(name)), hostText(n)) << name << " was rewritten";
  }
}

// Finding: every name PELD????.TMP planted (as FIFOs, in a directory
// others can write) made every run fail with 67 "Too many files". Planted
// here through the system-call table, all 36^4 of them, as a directory
// would answer a run that tries them.
bool oldPatternName(const char* path) {
  std::string_view name(path);
  size_t slash = name.rfind('/');
  if (slash != std::string_view::npos) {
    name.remove_prefix(slash + 1);
  }
  return name.size() == 12 && name.starts_with("PELD") && name.ends_with(".TMP");
}
OsCalls planted;
int squattedOpen(const char* path, int flags, mode_t mode) {
  if ((flags & O_CREAT) != 0 && oldPatternName(path)) {
    errno = EEXIST;
    return -1;
  }
  return planted.open(path, flags, mode);
}
int squattedOpenat(int dirFd, const char* path, int flags, mode_t mode) {
  if ((flags & O_CREAT) != 0 && oldPatternName(path)) {
    errno = EEXIST;
    return -1;
  }
  return planted.openat(dirFd, path, flags, mode);
}

TEST(BoundedReads, EveryOldTemporaryNamePlantedLeavesTheRunItsOwn) {
  test::TempDir root;
  test::Tree tree = test::makeTree(root, static_cast<int>(kHints.size()), 2, kHints,
                                   {{"LANGUAGE.001", hostText(1)}, {"LANGUAGE.002", hostText(2)}});
  test::QuietProcess quiet;
  planted = os;
  os.open = squattedOpen;
  os.openat = squattedOpenat;
  // First use (backups made) and a steady run.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first use" : "steady");
    test::InProcessResult result = test::runInProcess(tree.home);
    EXPECT_EQ(result.output, kDone);
    for (int n = 1; n <= 2; ++n) {
      std::string text =
          test::readFile(tree.lang + "/LANGUAGE.00" + std::to_string(n)).value_or("");
      EXPECT_TRUE(text != hostText(n) && text.find("@CR@") != std::string::npos)
          << "LANGUAGE.00" << n << " was not rewritten";
    }
  }
  for (const std::string& name : test::listDirectory(tree.lang)) {
    EXPECT_FALSE(isTemporaryName(name)) << name << " left behind";
  }
}

}  // namespace
}  // namespace peldron
