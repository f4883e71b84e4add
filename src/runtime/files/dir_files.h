// The directory a run works in: its lock, its temporary files, and the
// rename that never replaces a file.
//
// Runs over one language directory take turns: each holds an exclusive
// flock on the directory itself from before it touches a file there until
// it ends. Nothing is created for the lock, so there is nothing another
// user could plant or remove to block a run. Each temporary file has a name
// of its own, PELD and 16 random characters from the system's random source
// (80 bits) and .TMP, made exclusively and never followed: no planted entry
// is ever written through, and no one can foresee a name to plant on.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/files/entries.h"

namespace peldron {

// How long a run waits at most for the language directory's lock: longer
// than the longest run (999 files take about two minutes, plus the disk),
// so a run that gives up has met a holder that is stuck, stopped or hostile
// rather than one that is busy.
inline constexpr int kLockWaitSeconds = 300;
// How long a run waits quietly before it says that it waits: the lock of a
// run that is just ending is no news.
inline constexpr int64_t kLockNoticeNs = 500'000'000;

// Called once when a run has waited kLockNoticeNs for the lock, with the
// name it was given and the holders (none when the system does not tell).
using LockWaitNotice = void (*)(std::string_view shownName, const std::vector<pid_t>& holders);

// Takes the lock of the current directory, waiting at most kLockWaitSeconds
// while another process holds it, and then removes what killed runs left
// there. `notice`, when given, hears of a wait that lasts. A lock still held
// at the end of the wait raises 70 (a lock violation) naming `shownName`,
// with nothing in the directory touched. Where the file system has no
// locks (or the directory cannot be opened) the run goes on without one and
// leaves every leftover alone, since it might belong to a run at work.
void lockCurrentDirectory(std::string_view shownName = ".", LockWaitNotice notice = nullptr);

// The holders a run's last wait for the lock saw.
const std::vector<pid_t>& lastLockHolders();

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
