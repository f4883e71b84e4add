// Who holds the language directory's lock, as --check tells it: a PELDRON
// run at work is a note; a stopped one, one older than any run, or another
// program is a mistake. The holder is a child process that takes a real
// flock under the name it is given; only the clock can be moved on.
#include "check/lock_check.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <ostream>
#include <string>
#include <string_view>

#include "fake_proc.h"
#include "runtime/files/dir_files.h"
#include "runtime/os.h"
#include "test_support.h"

namespace peldron {
namespace {

// A child named `name` that holds the lock of `dir` (the flock of its lock
// file) until it is killed.
struct Holder {
  pid_t pid = -1;
  Holder(const std::string& dir, const char* name) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
      return;
    }
    const std::string lockFile = dir + "/" + kLockFileName;
    pid = ::fork();
    if (pid == 0) {
      // Only calls that are safe after fork in a process with threads.
      ::prctl(PR_SET_NAME, name, 0, 0, 0);
      int fd = ::open(lockFile.c_str(), O_RDONLY | O_CREAT, 0600);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) {
        ::_exit(1);
      }
      char byte = 'x';
      if (::write(ready[1], &byte, 1) != 1) {
        ::_exit(1);
      }
      for (;;) {
        ::pause();
      }
    }
    ::close(ready[1]);
    char byte = 0;
    if (pid < 0 || ::read(ready[0], &byte, 1) != 1) {
      pid = -1;
    }
    ::close(ready[0]);
  }
  ~Holder() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  Holder(const Holder&) = delete;
  Holder& operator=(const Holder&) = delete;
};

// The boot-time clock moved on by an hour: every process looks an hour
// older.
OsCalls saved;
int anHourLater(clockid_t clock, struct timespec* ts) {
  int rc = saved.clockGettime(clock, ts);
  if (rc == 0 && clock == CLOCK_BOOTTIME) {
    ts->tv_sec += 3600;
  }
  return rc;
}

struct HolderCase {
  const char* name;
  const char* command;  // the holder's name
  bool stop;            // the holder is stopped
  bool later;           // the clock is an hour on
  bool mistake;
  std::string words;  // in the finding
};

void PrintTo(const HolderCase& c, std::ostream* out) {
  *out << c.name;
}

class LockHolder : public ::testing::TestWithParam<HolderCase> {};

TEST_P(LockHolder, ARunAtWorkIsNoMistake) {
  const HolderCase& c = GetParam();
  test::TempDir dir;
  Holder holder(dir.path, c.command);
  ASSERT_GT(holder.pid, 0) << "the holder did not take the lock";
  if (c.stop) {
    ASSERT_EQ(::kill(holder.pid, SIGSTOP), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(holder.pid, &status, WUNTRACED), holder.pid);
    ASSERT_TRUE(WIFSTOPPED(status));
  }
  test::OsOverride restore;
  // The look reads all of /proc, however slow the machine (a sanitizer
  // build beside other work) and whatever else holds descriptors, so that
  // the finding depends on the holder alone.
  test::WholeHolderLook whole;
  saved = os;
  if (c.later) {
    os.clockGettime = anHourLater;
  }
  int fd = ::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  LockFinding finding = lockFinding(fd, dir.path);
  ::close(fd);
  EXPECT_TRUE(finding.held);
  EXPECT_EQ(finding.mistake, c.mistake) << finding.text;
  const std::string pid = std::to_string(holder.pid);
  EXPECT_NE(finding.text.find("process " + pid + " (" + c.command + ")"), std::string::npos)
      << finding.text;
  EXPECT_NE(finding.text.find(c.words), std::string::npos) << finding.text;
}

INSTANTIATE_TEST_SUITE_P(
    Holders, LockHolder,
    ::testing::Values(HolderCase{"RunAtWork", "peldron", false, false, false,
                                 "run in progress: the language directory is locked by process "},
                      HolderCase{"StoppedRun", "peldron", true, false, true,
                                 "it is stopped; let it go on with kill -CONT"},
                      HolderCase{"RunOlderThanAnyRun", "peldron", false, true, true,
                                 "longer than a run can take (600 s): "},
                      HolderCase{"AnotherProgram", "sleep", false, false, true, "then gives up"}),
    [](const ::testing::TestParamInfo<HolderCase>& info) { return std::string(info.param.name); });

TEST(LockHolder, AFreeLockIsNoFinding) {
  test::TempDir dir;
  int fd = ::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  LockFinding finding = lockFinding(fd, dir.path);
  ::close(fd);
  EXPECT_FALSE(finding.held);
  EXPECT_EQ(finding.text, "");
}

// What the run's guard tells without refusing is the finding too: an
// entry a run removes is told; a lock that keeps no one out is a mistake,
// as the run says so on standard error. FAT is as fstatfs tells it, and
// root's /run a directory that others may write.
std::string openRun;
TEST(LockHolder, WhatTheGuardTellsIsTheFinding) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root, whose place of its own is under /run";
  }
  test::TempDir dir;
  test::TempDir run;
  ASSERT_EQ(::chmod(run.path.c_str(), 0777), 0);
  openRun = run.path;
  test::OsOverride restore;
  ASSERT_EQ(::symlink("ELSEWHERE", (dir / kLockFileName).c_str()), 0);
  int fd = ::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  LockFinding removed = lockFinding(fd, dir.path);
  EXPECT_TRUE(removed.held);
  EXPECT_FALSE(removed.mistake);
  EXPECT_NE(
      removed.text.find("a symbolic link, so not a lock file a run made; it belongs to uid 0: "
                        "a run removes it and makes its own"),
      std::string::npos)
      << removed.text;

  ASSERT_EQ(::unlink((dir / kLockFileName).c_str()), 0);
  test::writeFile(dir / kLockFileName, "");
  os.flock = [](int, int) {
    errno = ENOLCK;
    return -1;
  };
  LockFinding noLocks = lockFinding(fd, dir.path);
  EXPECT_TRUE(noLocks.held);
  EXPECT_TRUE(noLocks.mistake);
  EXPECT_NE(noLocks.text.find("the file system takes no locks (No locks available)"),
            std::string::npos)
      << noLocks.text;
  restoreOsCalls();

  os.fstatfs = [](int, struct statfs* fs) {
    *fs = {};
    fs->f_type = 0x4d44;
    return 0;
  };
  os.open = [](const char* path, int flags, mode_t mode) {
    return ::open(std::string_view(path) == "/run" ? openRun.c_str() : path, flags, mode);
  };
  LockFinding unguarded = lockFinding(fd, dir.path);
  ::close(fd);
  EXPECT_TRUE(unguarded.held);
  EXPECT_TRUE(unguarded.mistake);
  EXPECT_NE(unguarded.text.find("has no directory of its own to lock in instead"),
            std::string::npos)
      << unguarded.text;
}

TEST(ProcessAge, IsTheTimeSinceTheProcessStarted) {
  long age = processAgeSeconds(::getpid());
  ASSERT_GE(age, 0) << "/proc does not tell";
  test::OsOverride restore;
  saved = os;
  os.clockGettime = anHourLater;
  EXPECT_GE(processAgeSeconds(::getpid()), age + 3600);
  EXPECT_LT(processAgeSeconds(::getpid()), age + 3600 + 60);
}

}  // namespace
}  // namespace peldron
