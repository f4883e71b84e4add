// The directory a run works in: its lock, its temporary files, and the
// rename that never replaces a file.
//
// Runs over one language directory take turns: each holds an exclusive
// flock on the lock file PELDRON.LCK there from before it touches a file
// there until it ends. The lock file is the run's user's own (made 0600,
// never followed, refused when it is not a regular file or belongs to
// another user), so that a user who can only read the directory cannot
// open it, and so cannot hold a run up as a flock on the directory itself
// would let anyone who can open the directory do. It stays between runs:
// removing it would let a run lock a name that another has just unlinked.
// Each temporary file has a name of its own, PELD and 16 random characters
// from the system's random source (80 bits) and .TMP, made exclusively and
// never followed: no planted entry is ever written through, and no one can
// foresee a name to plant on.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/files/entries.h"
#include "runtime/files/lock_holders.h"

namespace peldron {

// How long a run waits at most for the language directory's lock: longer
// than the longest run (999 files take about two minutes, plus the disk),
// so a run that gives up has met a holder that is stuck, stopped or hostile
// rather than one that is busy.
inline constexpr int kLockWaitSeconds = 300;
// How long a run waits quietly before it says that it waits: the lock of a
// run that is just ending is no news.
inline constexpr int64_t kLockNoticeNs = 500'000'000;

// The lock file's name: 8.3, as the host's own tools show names, and no
// temporary's pattern, so that no version's removal of leftovers takes it.
inline constexpr char kLockFileName[] = "PELDRON.LCK";

// Called once when a run has waited kLockNoticeNs for the lock, with the
// name it was given and the holders (none when the system does not tell).
using LockWaitNotice = void (*)(std::string_view shownName, const LockHolders& holders);

// Takes the lock of the current directory, waiting at most kLockWaitSeconds
// while another process holds it, and then removes what killed runs left
// there. `notice`, when given, hears of a wait that lasts. A lock still held
// at the end of the wait raises 70 (a lock violation) naming `shownName`,
// with nothing in the directory touched. An entry at the lock file's name
// that a run may not take (see openLockFile()) raises 75 with its reason,
// naming it within `shownName`, also with nothing touched. Where the file
// system has no locks, or no lock file can be opened or made (a read-only
// file system, a directory the run's user cannot write, where a run can
// change nothing anyway; a lock file of root's or of the directory's owner
// that the run's user cannot read), or the directory cannot be opened, the
// run goes on without one and leaves every leftover alone, since it might
// belong to a run at work.
void lockCurrentDirectory(std::string_view shownName = ".", LockWaitNotice notice = nullptr);

// The holders a run's last wait for the lock saw.
const LockHolders& lastLockHolders();

// What openLockFile() returns when there is no lock file and none is made:
// errno tells why (ENOENT when none was to be made).
inline constexpr int kNoLockFile = -3;

// Why the entry `st`, open as the lock file of the directory `dir`, is
// not a lock that a run of `runUser` may take, in words; empty when it
// may. It must be a regular file of the run's user, root or the
// directory's owner (who can do anything in the directory anyway, and
// owns every file on a file system without owners, such as FAT), with no
// second name, and root's only when no one else may open it.
std::string lockFileRefusal(const struct stat& st, const struct stat& dir, uid_t runUser);

// Opens the lock file in the directory open as `dirFd` (the current one)
// for a flock, as `runUser` would take it: never through a symlink, without
// waiting on a FIFO, and when `create` and it is missing, made exclusively,
// 0600. Returns the descriptor; kRefusedEntry with `reason` set when the
// entry there is a symlink or one that lockFileRefusal() refuses, opened or
// not; or kNoLockFile when there is none to take (missing and not made, or
// not to be opened by `runUser`), with errno telling why.
int openLockFile(int dirFd, bool create, uid_t runUser, std::string* reason);

// Gives the lock back; the kernel does the same for a run that is killed.
void unlockCurrentDirectory();

// Whether a run holds the lock of the directory it works in.
bool directoryLocked();

// Gives the lock back and forgets the holders the last wait saw (start of
// a run, tests).
void resetDirectoryLock();

// What openForReading() returns for an entry the run may not read.
inline constexpr int kRefusedEntry = -2;

// Opens the name `path` for reading as every read of a run does, by the
// rule of entries.h for `use`: without waiting on a FIFO, following one
// symlink of the run's own user or root and no further, and only to a
// regular file of at most kMaxFileBytes. Returns the descriptor with
// `verdict` saying what was opened (its `st` the file's attributes); -1
// with errno set; or kRefusedEntry with `verdict` telling why.
// raiseRefusedEntry() turns that into the error.
int openForReading(const char* path, EntryVerdict* verdict, EntryUse use = EntryUse::kRead);

// Whether `name` is a temporary file of some run: the pattern of
// makeTemporary(), or those older versions used (four random characters,
// or one fixed name).
bool isTemporaryName(std::string_view name);

// Creates a new temporary file for writing in the current directory with
// `mode` (before the umask) and registers it for removal by an ending
// signal. Returns the descriptor and sets `name`; -1 with errno set (EEXIST
// only when every name tried was taken by the run's own user or root); or
// kRefusedEntry with `name` the name tried when another user's entry took
// it, which takenTemporaryReason() then tells.
int makeTemporary(mode_t mode, std::string* name);

// The same for the new text of `target`: named `target`.PELD...TMP where
// the target is a language file (LANGUAGE.nnn), so that a leftover says
// whose it was, else as makeTemporary() names it.
int makeTemporaryFor(std::string_view target, mode_t mode, std::string* name);

// Why the last makeTemporary() or makeTemporaryFor() that returned
// kRefusedEntry refused.
const std::string& takenTemporaryReason();

// A fresh name of the pattern of makeTemporary(), with nothing made under
// it: for a second name that a run gives its own temporary (a link that
// fails with EEXIST when the name is taken).
std::string freshTemporaryName();

// Drops the random bytes kept for further names, so that the next name
// asks the system afresh (start of a run, tests).
void forgetRandomBytes();

// Removes the temporary `name` and forgets it. Never raises.
void dropTemporary(const std::string& name);

// Renames the temporary `name` over `target` (replacing it) and forgets it.
// The new name is not durable yet: that takes a sync of the directory.
// Returns 0, or -1 with errno set and the temporary left in place.
int publishTemporary(const std::string& name, const std::string& target);

// Renames `from`, a file the run made, to `to` without ever replacing an
// existing `to`. Tries a
// no-replace rename; where the file system cannot do one, a hard link and
// the removal of the old name; where it has no links either, a plain rename
// once the name is seen to be free. That last check is only as good as the
// directory lock: it keeps out other runs, not other writers. Returns 0, or
// -1 with errno set (EEXIST when `to` exists).
int renameNoReplace(const char* from, const char* to);

// Errors of link() that say "this file system has no hard links here", as
// opposed to "no", for a file the run made itself. For any other file
// EPERM is also the answer of protected_hardlinks and of an immutable
// file: it tells nothing of the file system there. EMLINK is not one of
// them: the file system has links, and this file has as many as it may.
bool linksUnsupported(int err);

// Errors that say "this file system cannot store that" for a change of
// mode or owner, as opposed to "no".
bool attributesUnsupported(int err);

}  // namespace peldron
