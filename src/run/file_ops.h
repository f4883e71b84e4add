// The file-system operation of a run besides the line files: changing
// directory.
#pragma once

#include <string>

namespace peldron {

// Makes `name` the current directory, exactly as given. Raises 75 when
// access is refused and 76 for any other failure, an empty name included.
void changeDirectory(const std::string& name);

}  // namespace peldron
