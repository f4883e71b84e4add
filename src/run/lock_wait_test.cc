// A run that meets the language directory locked by another process: it
// says so once the wait lasts, sleeps between its tries, takes the lock
// when it comes free, and gives up after its bound with nothing changed.
// The holder is this test process, on a real flock of the lock file; the
// clock is fake, so the five minutes of the bound pass at once, and so is
// /proc, so the machine's own processes cost the look for holders nothing.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/file.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "fake_proc.h"
#include "run/run.h"
#include "runtime/files/dir_files.h"
#include "runtime/files/lock_holders.h"
#include "runtime/os.h"
#include "test_support.h"

namespace peldron {
namespace {

using test::crlf;

// What the run did through the table while the test held the lock. Only
// the run's own thread counts, and only from its first try for the lock
// until it has the lock: tones sleep too.
struct Seen {
  pthread_t runThread{};
  std::vector<int64_t> sleeps;  // deadlines of the waiting sleeps
  int lockTries = 0;
  bool haveLock = false;
  std::string errors;  // what went to standard error
  int64_t firstErrorAt = -1;
  int releaseAfterSleeps = -1;  // -1: the holder never lets go
  int holderFd = -1;
};
Seen seen;
OsCalls saved;

bool onRunThread() {
  return pthread_equal(pthread_self(), seen.runThread) != 0;
}

int countedSleep(int64_t deadline) {
  if (onRunThread() && seen.lockTries > 0 && !seen.haveLock) {
    seen.sleeps.push_back(deadline);
    if (static_cast<int>(seen.sleeps.size()) == seen.releaseAfterSleeps) {
      ::flock(seen.holderFd, LOCK_UN);
    }
  }
  return saved.sleepUntil(deadline);
}

int countedFlock(int fd, int operation) {
  if (!onRunThread() || (operation & LOCK_EX) == 0) {
    return saved.flock(fd, operation);
  }
  ++seen.lockTries;
  int rc = saved.flock(fd, operation);
  seen.haveLock = rc == 0;
  return rc;
}

ssize_t capturedWrite(int fd, const void* buf, size_t count) {
  if (fd != 2) {
    return saved.write(fd, buf, count);
  }
  if (seen.firstErrorAt < 0) {
    seen.firstErrorAt = test::fakeMonotonicNs();
  }
  seen.errors.append(static_cast<const char*>(buf), count);
  return static_cast<ssize_t>(count);
}

struct WaitCase {
  const char* name;
  int releaseAfterSleeps;  // -1: held for good
  bool noticed;            // the waiting line is written
  // Beside the holder, the fake machine runs this many processes of
  // 19,900 descriptors each.
  int crowd = 0;
};

// Names the case in gtest's messages, instead of its bytes.
// A run keeps its state charged to the string store until the next run
// starts; a later test that empties the store alone would leave it charged
// to nothing. The reset runs with the real system calls, whatever a case
// faked for its run.
void forgetTheRun() {
  restoreOsCalls();
  resetRun();
}

void PrintTo(const WaitCase& c, std::ostream* out) {
  *out << c.name;
}

class LockWaitTest : public ::testing::TestWithParam<WaitCase> {
 protected:
  void TearDown() override { forgetTheRun(); }
};

TEST_P(LockWaitTest, TheWaitIsSaidSleepsAndEnds) {
  const WaitCase& c = GetParam();
  test::TempDir root;
  test::Tree tree = test::makeTree(root, 2, 2, {"ONE", "TWO"},
                                   {{"LANGUAGE.001", crlf(test::promptLines("A"))},
                                    {"LANGUAGE.002", crlf(test::promptLines("B"))}});
  test::writeFile(tree.lang + "/PELD0K1L.TMP", "left by a killed run");
  int holder =
      ::open((tree.lang + "/" + kLockFileName).c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  std::string before = test::snapshotTree(root.path);
  const std::string lockName = test::realLockName(holder);
  if (lockName.empty()) {
    ::close(holder);
    GTEST_SKIP() << "/proc/locks does not list this process's lock";
  }

  test::QuietProcess quiet;
  test::FakeProc proc;
  proc.locks = test::locksLine(::getpid(), lockName);
  proc.processes = {{::getpid(), "holder", holder + 1, {{holder, test::descriptorPath(holder)}}}};
  for (int i = 1; i <= c.crowd; ++i) {
    proc.processes.push_back({::getpid() + i, "crowd", 19'900, {}});
  }
  seen = Seen{};
  seen.runThread = pthread_self();
  seen.releaseAfterSleeps = c.releaseAfterSleeps;
  seen.holderFd = holder;
  saved = os;
  os.sleepUntil = countedSleep;
  os.flock = countedFlock;
  os.write = capturedWrite;
  const int64_t start = test::fakeMonotonicNs();
  test::InProcessResult result = test::runInProcess(tree.home);
  restoreOsCalls();
  ::close(holder);

  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.finalDirectory, tree.home);
  // Never a try without a sleep before it, each sleep a tenth of a second
  // after the one before.
  ASSERT_FALSE(seen.sleeps.empty());
  EXPECT_EQ(seen.lockTries, static_cast<int>(seen.sleeps.size()) + 1);
  for (size_t i = 1; i < seen.sleeps.size(); ++i) {
    ASSERT_EQ(seen.sleeps[i] - seen.sleeps[i - 1], 100'000'000) << "sleep " << i;
  }
  const std::string holderText =
      "process " + std::to_string(::getpid()) + " (holder)" + (c.crowd > 0 ? " and others" : "");
  const std::string waiting =
      "peldron: " + tree.lang + ": locked by " + holderText + "; waiting at most 300 s for it\n";
  EXPECT_LE(proc.linksRead, 2 * kHolderLinksRead) << "two looks, each within its budget";
  if (c.noticed) {
    ASSERT_EQ(seen.errors.substr(0, waiting.size()), waiting);
    EXPECT_GE(seen.firstErrorAt - start, kLockNoticeNs);
    EXPECT_LT(seen.firstErrorAt - start, 1'000'000'000) << "said within a second";
  }
  if (c.releaseAfterSleeps < 0) {
    // 300 s of steps and not one more; then error 70 and nothing touched,
    // not even the leftover temporary.
    EXPECT_EQ(seen.sleeps.size(), 3000u);
    EXPECT_GE(seen.sleeps.back() - start, int64_t{300} * 1'000'000'000);
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(seen.errors, waiting + "peldron: " + tree.lang + ": locked by " + holderText +
                               " for 300 s; gave up without changing a file (error 70, "
                               "Permission denied)\n");
    EXPECT_TRUE(test::snapshotTree(root.path) == before) << "a file changed";
  } else {
    EXPECT_EQ(seen.sleeps.size(), static_cast<size_t>(c.releaseAfterSleeps));
    EXPECT_EQ(result.output, "DONE! Returning to system\r\n");
    EXPECT_EQ(seen.errors, c.noticed ? waiting : "");
    EXPECT_TRUE(test::exists(tree.lang + "/LANGBACK.2"));
    EXPECT_FALSE(test::exists(tree.lang + "/PELD0K1L.TMP"));
  }
}

INSTANTIATE_TEST_SUITE_P(Holders, LockWaitTest,
                         ::testing::Values(
                             // A run that is just ending: no news, no line.
                             WaitCase{"ReleasedWithinHalfASecond", 3, false},
                             WaitCase{"ReleasedJustBeforeHalfASecond", 5, false},
                             // Half a second, to the tick of the clock, is a
                             // wait that lasts.
                             WaitCase{"ReleasedAfterSixTenths", 6, true},
                             // Millions of descriptors on the machine cut the
                             // look short, not the wait.
                             WaitCase{"HeldBesideACrowdOfDescriptors", 600, true, 300},
                             WaitCase{"NeverReleasedBesideACrowd", -1, true, 300},
                             WaitCase{"ReleasedAfterAMinute", 600, true},
                             // The last step of the bound still takes a lock that came free.
                             WaitCase{"ReleasedAtTheLastStep", 3000, true},
                             WaitCase{"NeverReleased", -1, true}),
                         [](const ::testing::TestParamInfo<WaitCase>& info) {
                           return std::string(info.param.name);
                         });

// Where the file system takes no locks, runs over one directory overlap.
// On a first day another run may make a backup between this run's look
// for it and its own link: this run then takes that backup, by the rules
// of every backup, instead of ending with 58. It says at its end that it
// took no turns. The other run is the link that finds its name taken.
struct OverlapCase {
  const char* name;
  bool linksRefused;  // the file system has no hard links: the backup is a copy
};

void PrintTo(const OverlapCase& c, std::ostream* out) {
  *out << c.name;
}

class UnguardedFirstDay : public ::testing::TestWithParam<OverlapCase> {
 protected:
  void TearDown() override { forgetTheRun(); }
};

int otherRunFirst(const char* from, const char* to) {
  // The other run's backup, made from the very language file.
  if (saved.link(from, to) != 0) {
    return -1;
  }
  errno = EEXIST;
  return -1;
}

int noLocksHere(int, int) {
  errno = ENOLCK;
  return -1;
}

int copiedByTheOtherRunFirst(int fromDir, const char* from, int toDir, const char* to,
                             unsigned flags) {
  if (std::string_view(to).starts_with("LANGBACK.") && ::access(to, F_OK) != 0) {
    test::writeFile(to, crlf(test::promptLines(std::string(to) == "LANGBACK.1" ? "A" : "B")));
  }
  return saved.renameat2(fromDir, from, toDir, to, flags);
}

TEST_P(UnguardedFirstDay, TakesTheBackupAnotherRunMadeFirst) {
  const OverlapCase& c = GetParam();
  test::TempDir root;
  test::Tree tree = test::makeTree(root, 2, 2, {"ONE", "TWO"},
                                   {{"LANGUAGE.001", crlf(test::promptLines("A"))},
                                    {"LANGUAGE.002", crlf(test::promptLines("B"))}});
  test::QuietProcess quiet;
  seen = Seen{};
  saved = os;
  os.flock = noLocksHere;
  os.write = capturedWrite;
  if (c.linksRefused) {
    os.link = [](const char*, const char*) {
      errno = EPERM;
      return -1;
    };
    os.renameat2 = copiedByTheOtherRunFirst;
  } else {
    os.link = otherRunFirst;
  }
  test::InProcessResult result = test::runInProcess(tree.home);
  restoreOsCalls();

  EXPECT_EQ(result.output, "DONE! Returning to system\r\n") << seen.errors;
  EXPECT_EQ(seen.errors, "peldron: " + tree.lang +
                             "/PELDRON.LCK: the file system takes no locks (No locks available), "
                             "so a run there takes no turns with other runs and leaves their "
                             "temporary files alone\n");
  EXPECT_EQ(test::readFile(tree.lang + "/LANGBACK.1"), crlf(test::promptLines("A")));
  EXPECT_EQ(test::readFile(tree.lang + "/LANGBACK.2"), crlf(test::promptLines("B")));
  EXPECT_NE(test::readFile(tree.lang + "/LANGUAGE.001"), crlf(test::promptLines("A")));
  for (const std::string& name : test::listDirectory(tree.lang)) {
    EXPECT_FALSE(isTemporaryName(name)) << name << " left behind";
  }
}

INSTANTIATE_TEST_SUITE_P(Overlaps, UnguardedFirstDay,
                         ::testing::Values(OverlapCase{"Linked", false},
                                           OverlapCase{"Copied", true}),
                         [](const ::testing::TestParamInfo<OverlapCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace peldron
