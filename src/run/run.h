#pragma once

namespace peldron {

// One whole run in the current directory. Always returns 0, the exit
// status of every ending.
int runPeldron();

}  // namespace peldron
