// Who a run acts as.
//
// A run as root works as the user whose files it works on, and as nobody
// more: in a start directory of another user it becomes that user before
// it opens PELDRON.CFG, and in a start directory of root's it becomes the
// owner of a language directory of another user before it enters it. Once
// it has become a user it has that user's uid, primary group and the
// groups the user database gives that user, and no other group: whatever
// an entry planted there points at, the run then reaches only what that
// user could, and the files it makes belong to that user by themselves.
// What only root may open (the terminal, the speaker) is opened before, at
// the start of the run. A run that stays root works only where root alone
// can write: a start directory, PELDRON.CFG, PELDRON.DAT or language
// directory that anyone else can write (by its mode or by its access ACL;
// write by group 0 is root's) is refused with a reason that says what to
// change, as logrotate refuses such a directory. A run that is not root
// keeps the rules every run follows.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>

#include "runtime/error.h"

namespace peldron {

// Before anything of the start directory is read. As root: in a start
// directory of another user, becomes that user (becomeUser()); in one of
// root's that anyone else can write, raises 75 "Path/File access error"
// with its reason; otherwise makes every read until the language directory
// is entered demand a file that root alone can write (rootWritableReads()).
// Does nothing for a run that is not root.
void guardStartDirectory();

// Makes the language directory `name` current, as the run's change to it:
// entered one component at a time, following no link that neither the
// run's user nor root owns (resolveDirectoryPath()). As root, a directory
// of another user makes the run that user first, and a directory of
// root's that others can write is refused (75 with the reason). `homeDir`
// is where the run returns at its end: before root is given up it is held
// open, as the end of the run will name it (from the language directory),
// so that the return goes to that very directory and does not depend on
// what the new user may pass through. Raises 76 for a name that is empty
// or leads nowhere, 75 for a refusal, and what a change of directory
// raises for the rest.
void enterLanguageDirectory(const std::string& name, const std::string& homeDir);

// Gives up root for good and becomes exactly `uid`: its uid, the primary
// group of its entry in the user database and the groups getgrouplist()
// gives it, nothing else. Then confirms it: getresuid(), getresgid() and
// getgroups() must give exactly what was set, and setuid(0) and setgid(0)
// must fail. Returns an empty string when all of that holds; otherwise
// the reason in words, with the process in an unknown state of rights: the
// caller must then touch no file. A `uid` with no entry in the user
// database is refused before anything changes (no group is guessed), with
// the setpriv command that runs PELDRON as that uid. Raises nothing and
// changes no run state, so that it can be called in a forked child.
std::string dropRootFor(uid_t uid);

// dropRootFor() for the run, with the deadline armed first (a run whose
// deadline cannot be set does not drop): raises 75 "Path/File access
// error" from `site` naming `subject` (the directory whose owner the run
// becomes) with the reason when it fails; afterwards
// actsAsDirectoryOwner() holds.
void becomeUser(uid_t uid, Site site, const std::string& subject);

// Forgets what the last run did (start of a run, tests), its deadline
// included.
void resetOwnerRights();

// The bound on a process that gave up root, the run's and --check's
// child's alike, counted from the drop (from the fork for the child). Its
// user may signal it, stop it with SIGSTOP among others, so the bound is
// kept by what that user cannot touch: timers the run makes while it is
// still root (only the process itself could disarm them), and for
// --check a parent that stays root. A run may wait kLockWaitSeconds (300)
// for its turn and then rebuild 999 files with three syncs each on slow
// storage: twice the lock wait leaves it that room, and ends a stopped
// run long before a daily or hourly timer starts the next one.
inline constexpr int kDroppedDeadlineSeconds = 600;
// The SIGTERM at the deadline lets a run that can still act end as a
// signal ends it (terminal and speaker put back, temporary removed); the
// SIGKILL this long after ends one that cannot: stopped, or started with
// SIGTERM ignored.
inline constexpr int kDeadlineKillGraceSeconds = 5;

// Makes the two timers of the deadline: SIGTERM after `endNs`, SIGKILL
// after `killNs` nanoseconds. Returns the reason when they cannot be had,
// with no timer left; empty when both are set. Replaces the timers of an
// earlier call.
std::string armDeadline(int64_t endNs, int64_t killNs);
// Deletes the timers of armDeadline(), if any.
void disarmDeadline();

}  // namespace peldron
