// Backups: the pristine copy LANGBACK.n of each language file.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "language/names.h"

namespace peldron {

// What a backup copy needs free beyond its data, rounded up to whole
// blocks: room for the blocks that map the data, so that a copy never
// takes the last of the space left for users.
inline constexpr uint64_t kCopyMargin = uint64_t{64} * 1024;

// Makes `backupName` a pristine copy of `languageName` without removing or
// changing the language file: a hard link, or a synced copy moved into
// place where the file system has no links or the language file is a link
// the run may follow (a backup must hold the bytes, never a second name for a link).
// Never replaces an existing file. Both names are normalised as openFile()
// does. Raises 64 for a bad name, 55 when either is open, 53 when the
// language file is missing, 58 when the backup exists or the link is
// refused, 76 when the directory is missing, 74 across file systems and 5
// for any other failure; 75 with the reason when the language file is not
// a regular file or a link of another user, when it is another user's file
// in a directory that others can write (nothing is made from it), and when
// the system refuses to link it where the file system has links; a failed
// copy raises the write errors (61, 57, ...), and leaves no temporary
// behind.
//
// The copy is the exception, made only where the file system has no hard
// links, or for a followed link. Whether it has links is learnt once per
// run, from a link of two temporaries of the run's own, never from the
// refusal to link a language file. It is bounded: at most the size the file
// had when opened, which is at most 4 GiB less one byte; holes stay holes;
// 61 "Disk full" when its data would not fit in the room left for users
// (the reserve stays untouched); 75 when the name no longer is the regular
// file that was looked at. Its temporary is the run's own, readable by the
// run alone, until it is complete and synced.
void makeBackup(const std::string& languageName, const std::string& backupName);

// The rule for the language file a backup is made from, kept here so that
// --check judges by the same words: in a directory that others can write
// (`openToOthers`), a run of `user` makes nothing from a file of `owner`
// unless that is `user` itself (root's file counts only in a run as
// root). Returns the reason a run gives, before its remedy; empty when it
// may use the file.
std::string foreignSourceReason(uid_t owner, uid_t user, bool openToOthers);

// Forgets what the last run learnt of the language directory's file system
// (start of a run, tests).
void resetBackups();

// After the backup of `names` was opened under `number`, before anything
// is read from it: in a directory that someone other than the run's user
// and root can write (or that cannot be looked at), only the run user's
// own files are read. The language file, where it is there, must be the
// run's user's (or a link the entry rule follows), whatever its backup;
// the backup must belong to the run's user or root, and a backup with a
// second name is trusted only when that name is the language file beside
// it (the same device and inode, two names in all). Otherwise closes the
// backup and raises 75 with a reason that names the owner or the names,
// so a file another user planted, or a second name of a file they could
// not read, never becomes the host's text.
void checkBackupOwner(const LanguageNames& names, int number);

// The rule of checkBackupOwner() on what was seen, kept apart so that
// --check can judge by the same words: `language` is the language name
// not followed (nullptr when nothing is there), `backup` the opened backup,
// `user` the run's user, in a directory that others can write. The
// subject is the name refused, before the reason; the reason is empty
// where the backup may be read.
struct BackupRefusal {
  std::string subject;
  std::string reason;
};
BackupRefusal backupRefusal(const LanguageNames& names, const struct stat* language,
                            const struct stat& backup, uid_t user);

}  // namespace peldron
