// Who holds a flock, as far as /proc tells: for the line a waiting run
// writes, its reason when it gives up, and the finding of --check.
//
// The look has a budget of its own, in time and in descriptor links read,
// so that what the machine holds open (millions of descriptors are cheap
// dup()s for any user) never delays the waiting line, the wait's bound or
// --check by more than that budget.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace peldron {

// The budget of one look: at most kHolderLookNs of the monotonic clock, at
// most kHolderLinksRead descriptor links read over all processes and
// kHolderLinksPerProcess in any one of them (a holder's descriptor of the
// lock is almost always among its first), at most kHolderLocksBytes of
// /proc/locks, and at most kHolderNamesShown holders named. A link read
// costs about 2 to 10 us, so the links alone stay within the time budget
// on an idle machine; the clock bounds it on a busy one.
inline constexpr int64_t kHolderLookNs = 250'000'000;
inline constexpr int kHolderLinksRead = 20'000;
inline constexpr int kHolderLinksPerProcess = 1'000;
inline constexpr size_t kHolderLocksBytes = size_t{1} << 20;
inline constexpr size_t kHolderNamesShown = 8;
// How many of the processes nearest the taker are asked for their parent,
// so that its parent and children are looked at first.
inline constexpr size_t kHolderKinLooks = 256;

// The time and links one look may spend. Every run and --check keep to the
// constants above; a unit test whose finding must not depend on what else
// the machine runs widens them in its own process, and no input of the
// program can.
struct HolderLookBudget {
  int64_t ns = kHolderLookNs;
  int linksRead = kHolderLinksRead;
  int linksPerProcess = kHolderLinksPerProcess;
};
extern HolderLookBudget holderLookBudget;

struct LockHolders {
  std::vector<pid_t> pids;
  // The look was cut by its budget (or a listing of /proc failed), so
  // others may hold the lock too.
  bool more = false;
};

// The processes that hold the flock on the file open as `fd`, as far as
// /proc tells within the budget above. A flock belongs to an open file,
// not to a process: the one /proc/locks names took it, but may have ended
// or handed the open file on, as flock(1) does to the command it starts
// and a shell does to the commands it runs. So the holders are that
// process while it still has the file open, and the other processes that
// have it open, except this one and peldron runs waiting for the lock;
// those are looked at the taker's parent and children first, then nearest
// pid first, since a holder is most often the taker's kin, and a shell
// that ran a taker which has ended came just before it. A process has the file open when one of its
// descriptors names the same path as `fd` does in /proc (a bind mount
// elsewhere is not seen). No pid and not `more` when no lock on the file
// is listed, or /proc does not tell.
LockHolders lockHoldersOf(int fd);

// The command name of process `pid` as /proc/PID/comm gives it, without
// its line end; empty when /proc does not tell.
std::string commandName(pid_t pid);

// "process 4242 (flock)", "processes 4242 (flock) and 4243 (sleep)",
// "process 4242 (flock) and others", with the names /proc gives, or
// "another process" when none is known.
std::string describeLockHolders(const LockHolders& holders);

}  // namespace peldron
