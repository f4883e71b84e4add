// Backups: the pristine copy LANGBACK.n of each language file.
#pragma once

#include <string>

#include "language/names.h"

namespace peldron {

// Makes `backupName` a pristine copy of `languageName` without removing or
// changing the language file: a hard link, or a synced copy moved into
// place where links are refused or the language file is a link the run may
// follow (a backup must hold the bytes, never a second name for a link).
// Never replaces an existing file. Both names are normalised as openFile()
// does. Raises 64 for a bad name, 55 when either is open, 53 when the
// language file is missing, 58 when the backup exists or the link is
// refused, 76 when the directory is missing, 74 across file systems and 5
// for any other failure; 75 when the language file is not a regular file
// or a link of another user; a failed copy raises the write errors (61,
// 57, ...), and leaves no temporary behind.
void makeBackup(const std::string& languageName, const std::string& backupName);

}  // namespace peldron
