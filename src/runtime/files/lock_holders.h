// Who holds a flock, as far as /proc tells: for the line a waiting run
// writes, its reason when it gives up, and the finding of --check.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace peldron {

// The processes that hold the flock on the file open as `fd`, as far as
// /proc tells. A flock belongs to an open file, not to a process: the one
// /proc/locks names took it, but may have ended or handed the open file
// on, as flock(1) does to the command it starts. So the holders are that
// process while it still has the file open, and every other process that
// has it open, except this one and peldron runs waiting for the lock. A
// process has it open when one of its descriptors names the same path as
// `fd` does in /proc (a bind mount elsewhere is not seen).
// Empty when no lock is listed, or /proc does not tell.
std::vector<pid_t> lockHoldersOf(int fd);

// "process 4242 (flock)", "processes 4242 (flock) and 4243 (sleep)", with
// the names /proc gives, or "another process" for none.
std::string describeLockHolders(const std::vector<pid_t>& holders);

}  // namespace peldron
