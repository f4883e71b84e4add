// The file-system operation of a run besides the line files: changing
// directory.
#pragma once

#include <string>

namespace peldron {

// Makes `name` the current directory, exactly as given. Raises 75 when
// access is refused and 76 for any other failure, an empty name included.
// A run that has given up root may no longer be let into `name` when it
// is the home directory held by holdHomeDirectory(): the change then
// succeeds when the held directory still exists, and the run stays where
// it is (the process ends right after, so where it ends matters to no one).
void changeDirectory(const std::string& name);

// Holds the directory `name` open (when it is one) for the change back to
// it at the end of a run that is about to give up root. Never raises.
void holdHomeDirectory(const std::string& name);
// Lets go of the held directory. Never raises.
void releaseHomeDirectory();

}  // namespace peldron
