// A /proc of the test's making, behind the system-call table: the look for
// a lock's holders then sees these processes and descriptors and no others,
// so a test takes the same time whatever the machine runs. /proc/self and
// /proc/thread-self stay the real ones (the look reads its own descriptor
// and mount there).
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

#include "runtime/files/lock_holders.h"
#include "test_support.h"

namespace peldron::test {

struct FakeProcess {
  pid_t pid = 0;
  std::string comm;
  // Descriptors 0 .. fdCount - 1; each names "/dev/null" but where `links`
  // says otherwise.
  int fdCount = 3;
  std::map<int, std::string> links;
  char state = 'S';  // as /proc/PID/stat gives it: 'T' for stopped
  pid_t parent = 1;
};

// Installs the fake over the table's open, close, getdents64 and
// readlinkat for as long as it lives, and puts the entries it found back
// when it goes.
struct FakeProc {
  FakeProc();
  ~FakeProc();
  FakeProc(const FakeProc&) = delete;
  FakeProc& operator=(const FakeProc&) = delete;

  std::string locks;  // what /proc/locks reads
  std::vector<FakeProcess> processes;
  // The listing of /proc fails with this errno after its first batch of
  // names (0: it never fails).
  int procListingError = 0;
  // What the look did.
  long linksRead = 0;
};

// For as long as it lives, a look for a lock's holders in this process
// keeps to no budget: it reads every descriptor of every process, so that
// what it finds never depends on what else the machine runs, only how long
// it takes does. For a test of what a look finds on the real /proc, where
// the budget is not what it tests.
struct WholeHolderLook {
  WholeHolderLook();
  ~WholeHolderLook();
  WholeHolderLook(const WholeHolderLook&) = delete;
  WholeHolderLook& operator=(const WholeHolderLook&) = delete;
  HolderLookBudget saved;
};

// `said` as `expected`, where the holder `named` ("process 4242 (flock)")
// may be followed by "and others": the look for the holders keeps to a
// budget of time and descriptors read, and the machine's other work (a slow
// sanitizer build, a crowd of descriptors) may use it up after the holder is
// found. For the system tests that show the holder is named, where whether
// the look saw everything else is the budget's business.
testing::AssertionResult namesTheHolder(const std::string& said, const std::string& expected,
                                        const std::string& named);

// The "MAJ:MIN:INODE" by which the real /proc/locks names the file open as
// `fd`, which this process must hold a flock on; empty when it is not
// listed (then the test cannot build a fake line and should skip).
std::string realLockName(int fd);
// The same for the file `path`, whichever process holds its flock.
std::string realLockNameOf(const std::string& path);

// A /proc for the program peldron_fake_proc runs (see
// tests/fake_proc_main.cc), as a directory: `locks`, and for each process
// added its comm, stat and descriptor links.
struct FakeProcDir {
  FakeProcDir();
  void setLocks(const std::string& text) const;
  void add(const FakeProcess& process) const;
  // The environment entry that points the program at this /proc.
  std::string environment() const;
  TempDir dir;
};

// The program a test with a FakeProcDir runs: peldron_fake_proc, or the
// binary PELDRON_TEST_BINARY names (which sees the real /proc, within the
// budget of its look).
std::string fakeProcBinary();

// The program a test runs where what --check finds of a lock's holders must
// not depend on what else the machine runs: peldron_whole_look (see
// tests/whole_look_main.cc), or the binary PELDRON_TEST_BINARY names (whose
// look keeps to its budget).
std::string wholeLookBinary();

// A /proc/locks line of a FLOCK WRITE lock of `pid` on `name`.
std::string locksLine(pid_t pid, const std::string& name);

// The path /proc gives for the file open as `fd`.
std::string descriptorPath(int fd);

}  // namespace peldron::test
