// The file-system operation of a run besides the line files: changing
// directory.
#pragma once

#include <string>

namespace peldron {

// Makes `name` the current directory, exactly as given. Raises 75 when
// access is refused and 76 for any other failure, an empty name included.
// For the home directory held by holdHomeDirectory() the change goes by
// that directory's identity, not by its name: it enters the very
// directory held; and when the run, having given up root, may not enter it,
// the change succeeds as long as the held directory still exists, and the
// run stays where it is (the process ends right after, so where it ends
// matters to no one). A held directory that is gone leaves the change to
// the name.
void changeDirectory(const std::string& name);

// Holds the directory `name`, as seen from the directory open as `dirFd`
// (where the run will be when it returns), open for the change back to it
// at the end of a run that is about to give up root. Never raises.
void holdHomeDirectory(int dirFd, const std::string& name);
// Whether the change to `name` goes to the held home directory: it is the
// name held, and the directory still stands. Never raises.
bool holdsHomeDirectory(const std::string& name);
// Lets go of the held directory. Never raises.
void releaseHomeDirectory();

}  // namespace peldron
