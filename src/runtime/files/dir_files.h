// The directory a run works in: its lock, its temporary files, and the
// rename that never replaces a file.
//
// Runs over one language directory take turns: each holds an exclusive
// flock on the lock file PELDRON.LCK there from before it touches a file
// there until it ends. The lock file is the run's user's own (made 0600
// with O_EXCL, never followed, refused when it has a second name or no
// name left), so that a user who can only read the directory cannot open
// it, and so cannot hold a run up as a flock on the directory itself would
// let anyone who can open the directory do. Whatever else stands at its
// name (a stranger's file, FIFO, directory or link in a directory others
// can write) was never made by a run: it is removed where the run's user
// may, as a foreign temporary is, so that planting it stops no run. A lock
// file that the run's user cannot open stops the run with its remedy
// rather than let it go on without taking turns. It stays between runs:
// removing it would let a run lock a name that another has just unlinked.
// On a file system whose modes say nothing of who may open a file (FAT,
// exFAT, FUSE) the turns are taken on a lock file of the run's user's own
// elsewhere (openModelessLock()). A run with no language file to rebuild
// takes no lock and makes none.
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

#include "runtime/error.h"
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

// What the lock guard of a run finds at the lock file's name: nothing to
// say; a note, where the run goes on without taking turns (the file system
// takes no locks, or the lock file cannot be opened for a fault of the
// system); or a refusal, which the run raises before it touches a file and
// --check prints.
struct LockVerdict {
  // The error a refusal raises; 0 when the run goes on.
  uint16_t number = 0;
  std::string subject;  // the lock file, as DIR/PELDRON.LCK from the start directory
  int osError = 0;      // the system's reason, where it gave one
  std::string reason;   // the run's own reason, in words
  // The one change that lets a run lock, as a command typed in the start
  // directory (and who must type it).
  std::string remedy;
  // What keeps the run from taking turns where it goes on all the same,
  // in words: the run says it at its end, and --check calls it a mistake.
  std::string note;
  // With `create` false: an entry that a run removes before it makes its
  // lock file, which --check tells. A run removes it without a word, as it
  // does a leftover temporary.
  std::string found;

  bool refused() const { return number != 0; }
  // The refusal as the run raises it: its reason, then its remedy.
  ErrorRaised error() const;
};

// The lock file as a run of `runUser` meets it in the directory open as
// `dirFd`, shown as `shownDir` (from the start directory). A regular file
// of the run's user, of root or of the directory's owner, with exactly one
// name, is a lock file; its descriptor goes to `fd`. An entry that is no
// lock file a run made (a link, a FIFO, a directory, a second name, a file
// of another user) is removed where the run's user may remove it, as a
// foreign temporary is, and the lock file then made exclusively, 0600.
// With `create` false (--check) nothing is
// changed: what a run would remove is only told. Refused: an entry the run
// may not remove; a lock file the run's user cannot open (a lock that
// keeps no one out would let runs overlap in silence); one left with no
// name once opened. The run's own lock file that others may open is made
// 0600 again; where that does not stick (FAT), the note says so. No entry and none made
// (with `create` false, or where the run's user cannot write the directory,
// so that its first write fails anyway): no verdict and no descriptor.
LockVerdict judgeLockFile(int dirFd, std::string_view shownDir, uid_t runUser, bool create,
                          int* fd);

// What openModelessLock() returns where the file system keeps no modes
// and the run's user has no lock file of its own elsewhere.
inline constexpr int kNoPrivatePlace = -2;

// On a file system that keeps no modes of its own (FAT, exFAT, FUSE),
// whoever may open the directory's files may open PELDRON.LCK and hold
// every run up. There the turns are taken on a lock file that only the
// run's user can open: in a directory of its own on a file system that
// keeps modes, /run/peldron for root and /run/user/UID/peldron for
// another user (made 0700 when `create`), named by the language
// directory's device and inode (LANG-MAJOR-MINOR-INODE.LCK), so that
// every run of that user over that directory meets the same one. Returns
// its descriptor; -1 where the file system of `dirFd` keeps modes (the
// lock file in the directory is the one to take); or kNoPrivatePlace,
// with `note` saying why, where there is no such lock file to be had (and
// with `create` false, no note when it is merely not made yet).
int openModelessLock(int dirFd, uid_t runUser, bool create, std::string* note);

// The note for a lock file whose flock failed with `err`, an error that
// says the file system takes no locks.
std::string noLocksNote(int err);

// Takes the lock of the current directory, waiting at most kLockWaitSeconds
// while another process holds it, and then removes what killed runs left
// there. `notice`, when given, hears of a wait that lasts. A lock still held
// at the end of the wait raises 70 (a lock violation) naming `shownName`,
// with nothing in the directory touched. A refusal of judgeLockFile() is
// raised as it stands, also with nothing touched. Returns the verdict when
// the run goes on: its note tells why it takes no turns (a file system with
// no locks), and then it leaves every leftover alone, since it might belong
// to a run at work. No lock file at
// all (none can be made, or the directory cannot be opened) is no note:
// the run can then change nothing there, and its first write says why.
LockVerdict lockCurrentDirectory(std::string_view shownName = ".", LockWaitNotice notice = nullptr);

// The holders a run's last wait for the lock saw.
const LockHolders& lastLockHolders();

// Why the entry `st` at the lock file's name of the directory `dir` is no
// lock file a run of `runUser` made, in words; empty when it is one. It
// must be a regular file of the run's user, root or the directory's owner
// (who can do anything in the directory anyway, and owns every file on a
// file system without owners, such as FAT), with one name, and root's only
// when no one else may open it.
std::string lockFileRefusal(const struct stat& st, const struct stat& dir, uid_t runUser);

// Gives the lock back; the kernel does the same for a run that is killed.
void unlockCurrentDirectory();

// Whether a run holds the lock of the directory it works in.
bool directoryLocked();

// Whether the run went on without the lock, as its note said (a file
// system without locks, a lock file the system would not open), so that
// other runs may work beside it.
bool runsUnguarded();

// Gives the lock back and forgets the holders the last wait saw (start of
// a run, tests).
void resetDirectoryLock();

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

}  // namespace peldron
