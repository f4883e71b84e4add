// Who holds a lock, as the look through a fake /proc finds it: the taker
// /proc/locks names while it still has the file open, the processes it
// handed the file on to, never a lock of another file with the same inode
// number, and a look cut by its budget or a failed listing says so.
#include "runtime/files/lock_holders.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <utility>

#include "fake_proc.h"
#include "test_support.h"

namespace peldron {
namespace {

constexpr pid_t kTaker = 3'000'000;

// What a case's machine is built from: the real name /proc/locks gives
// the locked file ("MAJ:MIN:INODE") and the path its descriptors name.
struct Machine {
  test::FakeProc& proc;
  std::string lockName;
  std::string path;
};

test::FakeProcess process(pid_t pid, const std::string& comm, std::map<int, std::string> links,
                          int fdCount = 10, pid_t parent = 1) {
  return test::FakeProcess{pid, comm, fdCount, std::move(links), 'S', parent};
}

// `name` on another device: with `swapped` its major and minor numbers
// trade places, else the major is one more.
std::string otherDevice(const std::string& name, bool swapped) {
  unsigned devMajor = 0;
  unsigned devMinor = 0;
  unsigned long long inode = 0;
  std::sscanf(name.c_str(), "%x:%x:%llu", &devMajor, &devMinor, &inode);
  if (!swapped) {
    ++devMajor;
  } else {
    std::swap(devMajor, devMinor);
  }
  char text[64];
  std::snprintf(text, sizeof text, "%02x:%02x:%llu", devMajor, devMinor, inode);
  return text;
}

struct HolderCase {
  const char* name;
  std::function<void(Machine&)> build;
  std::string said;                   // with TAKER for kTaker's number
  bool needsDistinctNumbers = false;  // the device's major and minor differ
};

void PrintTo(const HolderCase& c, std::ostream* out) {
  *out << c.name;
}

std::string withTaker(std::string text) {
  for (int offset : {-1, 1, 0}) {
    std::string mark = offset == 0 ? "TAKER" : offset < 0 ? "TAKER-1" : "TAKER+1";
    for (size_t at; (at = text.find(mark)) != std::string::npos;) {
      text.replace(at, mark.size(), std::to_string(kTaker + offset));
    }
  }
  return text;
}

class LockHoldersTest : public ::testing::TestWithParam<HolderCase> {};

TEST_P(LockHoldersTest, AreNamedAsFarAsTheLookGoes) {
  const HolderCase& c = GetParam();
  test::TempDir dir;
  const std::string file = dir / "PELDRON.LCK";
  int held = ::open(file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  int look = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(look, 0);
  std::string lockName = test::realLockName(held);
  if (lockName.empty()) {
    ::close(look);
    ::close(held);
    GTEST_SKIP() << "/proc/locks does not list this process's lock";
  }
  unsigned devMajor = 0;
  unsigned devMinor = 0;
  std::sscanf(lockName.c_str(), "%x:%x", &devMajor, &devMinor);
  if (c.needsDistinctNumbers && devMajor == devMinor) {
    ::close(look);
    ::close(held);
    GTEST_SKIP() << "the device's major and minor number are the same here";
  }
  std::string said;
  long linksRead = 0;
  {
    test::FakeProc proc;
    Machine machine{proc, lockName, test::descriptorPath(look)};
    c.build(machine);
    said = describeLockHolders(lockHoldersOf(look));
    linksRead = proc.linksRead;
  }
  ::close(look);
  ::close(held);
  EXPECT_EQ(said, withTaker(c.said));
  EXPECT_LE(linksRead, kHolderLinksRead) << "the look keeps to its budget";
}

INSTANTIATE_TEST_SUITE_P(
    Holders, LockHoldersTest,
    ::testing::Values(
        HolderCase{"TheTakerThatStillHoldsIt",
                   [](Machine& m) {
                     m.proc.locks = test::locksLine(kTaker, m.lockName);
                     m.proc.processes = {process(kTaker, "flock", {{3, m.path}})};
                   },
                   "process TAKER (flock)"},
        // flock(1) hands the open file on to the command it starts.
        HolderCase{"TheTakerAndTheChildItHandedTheFileTo",
                   [](Machine& m) {
                     m.proc.locks = test::locksLine(kTaker, m.lockName);
                     m.proc.processes = {process(kTaker - 5, "bash", {}),
                                         process(kTaker, "flock", {{3, m.path}}),
                                         process(kTaker + 1, "sleep", {{3, m.path}})};
                   },
                   "processes TAKER (flock) and TAKER+1 (sleep)"},
        // `exec 9<file; flock 9`: flock(1) took the lock and ended; the
        // shell that opened the file holds it.
        HolderCase{"TheShellOfATakerThatEnded",
                   [](Machine& m) {
                     m.proc.locks = test::locksLine(kTaker, m.lockName);
                     m.proc.processes = {process(kTaker - 1, "sh", {{9, m.path}})};
                   },
                   "process TAKER-1 (sh)"},
        HolderCase{"NotATakerThatClosedIt",
                   [](Machine& m) {
                     m.proc.locks = test::locksLine(kTaker, m.lockName);
                     m.proc.processes = {process(kTaker, "flock", {}),
                                         process(kTaker + 1, "sleep", {{4, m.path}})};
                   },
                   "process TAKER+1 (sleep)"},
        HolderCase{"NotARunThatWaitsForIt",
                   [](Machine& m) {
                     m.proc.locks = test::locksLine(kTaker, m.lockName);
                     m.proc.processes = {process(kTaker, "flock", {{3, m.path}}),
                                         process(kTaker + 1, "peldron", {{4, m.path}})};
                   },
                   "process TAKER (flock)"},
        // The same inode number on another file system is another file,
        // however the device's numbers are mixed up.
        HolderCase{"NotALockOfTheSameInodeWithMajorAndMinorSwapped",
                   [](Machine& m) {
                     m.proc.locks = test::locksLine(kTaker, otherDevice(m.lockName, true));
                     m.proc.processes = {process(kTaker, "flock", {{3, m.path}})};
                   },
                   "another process", true},
        HolderCase{"NotALockOfTheSameInodeOnAnotherDevice",
                   [](Machine& m) {
                     m.proc.locks = test::locksLine(kTaker, otherDevice(m.lockName, false));
                     m.proc.processes = {process(kTaker, "flock", {{3, m.path}})};
                   },
                   "another process"},
        HolderCase{"TheRightOneAmongLocksOfOtherDevices",
                   [](Machine& m) {
                     m.proc.locks = test::locksLine(kTaker + 1, otherDevice(m.lockName, false)) +
                                    test::locksLine(kTaker, m.lockName) +
                                    test::locksLine(kTaker - 1, otherDevice(m.lockName, true));
                     m.proc.processes = {process(kTaker - 1, "other", {}),
                                         process(kTaker, "flock", {{3, m.path}}),
                                         process(kTaker + 1, "other", {})};
                   },
                   "process TAKER (flock)"},
        // Two hundred processes of 5,000 descriptors each: the look reads
        // what its budget allows, nearest first, and says it was cut.
        HolderCase{"ACrowdOfDescriptorsIsCutAndSaid",
                   [](Machine& m) {
                     m.proc.locks = test::locksLine(kTaker, m.lockName);
                     m.proc.processes = {process(kTaker, "flock", {{3, m.path}})};
                     for (int i = 1; i <= 200; ++i) {
                       m.proc.processes.push_back(process(kTaker + i, "crowd", {}, 5'000));
                     }
                     m.proc.processes.push_back(process(kTaker + 1000, "far", {{3, m.path}}));
                   },
                   "process TAKER (flock) and others"},
        // The child flock(1) started, beyond a crowd whose pids came
        // between: kin is looked at first.
        HolderCase{
            "TheTakersChildBeyondACrowd",
            [](Machine& m) {
              m.proc.locks = test::locksLine(kTaker, m.lockName);
              m.proc.processes = {process(kTaker, "flock", {{3, m.path}})};
              for (int i = 1; i <= 60; ++i) {
                m.proc.processes.push_back(process(kTaker + i, "crowd", {}, 5'000));
              }
              m.proc.processes.push_back(process(kTaker + 100, "sleep", {{3, m.path}}, 10, kTaker));
            },
            "processes TAKER (flock), 3000100 (sleep) and others"},
        // Two processes of 19,000 descriptors each before another holder:
        // each is read only in part, so they cannot use up the whole look
        // before it.
        HolderCase{"AHolderBeyondTwoProcessesOfManyDescriptors",
                   [](Machine& m) {
                     m.proc.locks = test::locksLine(kTaker, m.lockName);
                     m.proc.processes = {process(kTaker, "flock", {{3, m.path}}),
                                         process(kTaker + 1, "crowd", {}, 19'000),
                                         process(kTaker + 2, "crowd", {}, 19'000),
                                         process(kTaker + 3, "sleep", {{3, m.path}})};
                   },
                   "processes TAKER (flock), 3000003 (sleep) and others"},
        // A taker whose descriptor of the lock lies past the part of its
        // descriptors the look reads is still the one /proc/locks names.
        HolderCase{"ATakerOfTwentyThousandDescriptors",
                   [](Machine& m) {
                     m.proc.locks = test::locksLine(kTaker, m.lockName);
                     m.proc.processes = {process(kTaker, "flock", {{19'000, m.path}}, 19'900)};
                   },
                   "process TAKER (flock)"},
        // A lock /proc/locks gives as pid 0 was taken outside this pid
        // namespace: no taker to look near, so the look still starts at
        // the taker it can name, and the holder nearest that one comes
        // first.
        HolderCase{"ATakerOutsideThisNamespaceListedFirst",
                   [](Machine& m) {
                     m.proc.locks =
                         test::locksLine(0, m.lockName) + test::locksLine(kTaker, m.lockName);
                     m.proc.processes = {process(100, "early", {{3, m.path}}),
                                         process(kTaker - 1, "sh", {{9, m.path}})};
                   },
                   "processes TAKER-1 (sh) and 100 (early)"},
        // A listing of /proc that fails is no whole listing.
        HolderCase{"AFailedListingOfProc",
                   [](Machine& m) {
                     m.proc.locks = test::locksLine(kTaker, m.lockName);
                     m.proc.procListingError = EIO;
                     m.proc.processes = {process(kTaker - 1, "sh", {{9, m.path}})};
                     for (int i = 1; i <= 100; ++i) {
                       m.proc.processes.push_back(process(kTaker + i, "idle", {}));
                     }
                   },
                   "process TAKER-1 (sh) and others"}),
    [](const ::testing::TestParamInfo<HolderCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace peldron
