// Backups: the pristine copy LANGBACK.n of each language file.
#pragma once

#include <string>

namespace peldron {

// Opens the backup of currentNames for reading and returns its file
// number. A missing backup is first made from the language file (through
// the backup-open trap) and the open retried under the same number.
int openBackup();

// Makes `backupName` a pristine copy of `languageName` without removing or
// changing the language file: a hard link, or where the file system has
// none a synced copy moved into place. Never replaces an existing file.
// Both names are normalised as openFile() does. Raises as renameFile()
// does: 64, 55, 53 when the language file is missing, 58 when the backup
// exists or the link is refused, 76, 74, 5; a failed copy raises the write
// errors (61, 57, ...), and leaves no temporary behind.
void makeBackup(const std::string& languageName, const std::string& backupName);

}  // namespace peldron
