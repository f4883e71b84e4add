// Who holds the language directory's lock, for --check: a run of PELDRON
// at work is no mistake, since a run started now waits for it and then
// does its whole job; a stopped run, a run that has held on longer than a
// run can take, or any other holder is one.
#pragma once

#include <sys/types.h>

#include <string>

#include "runtime/files/lock_holders.h"

namespace peldron {

// How old a PELDRON run that holds the lock may be and still be at work:
// its own wait for the lock (at most kLockWaitSeconds) and its run, which
// the wait is made to outlast.
inline constexpr int kLongestRunSeconds = 2 * 300;

struct LockFinding {
  bool held = false;     // there is something to tell: a holder, a refusal or a note
  bool mistake = false;  // a run started now would give up
  std::string text;      // the report line without "MISTAKE: ", empty when not held
};

// The lock of the directory open (for reading) as `dirFd`, `languageDir`
// from the start directory, as a run would meet it now: its lock file's
// flock, or the verdict a run's guard gives on the lock file itself
// (judgeLockFile()): a refusal is a mistake; a note (an entry a run
// removes, a file system without locks) is told. Nothing when there is no
// lock file yet (a run makes one).
LockFinding lockFinding(int dirFd, const std::string& languageDir);

// Seconds since process `pid` started, from /proc; -1 when /proc does not
// tell.
long processAgeSeconds(pid_t pid);

// Whether process `pid` is stopped (by a signal or a tracer).
bool processStopped(pid_t pid);

// When `holders` (lockHoldersOf()) hold the language directory's lock: the
// finding, with the holders and how long a run would wait, ending in the
// remedy.
std::string heldLockFinding(const LockHolders& holders);

}  // namespace peldron
