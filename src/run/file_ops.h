// The two file-system operations of a run besides the line files.
#pragma once

#include <string>

namespace peldron {

// Makes `name` the current directory, exactly as given. Raises 75 when
// access is refused and 76 for any other failure, an empty name included.
void changeDirectory(const std::string& name);

// Gives the file `oldName` the name `newName`; both are normalised as
// openFile() does. Never replaces an existing file. Raises 64 for a bad
// name, 55 when either is open, 53 when the old one is missing, 76 when
// the directory is, 58 when the new one exists or the rename is refused,
// 74 across file systems and 5 for any other failure.
void renameFile(const std::string& oldName, const std::string& newName);

}  // namespace peldron
