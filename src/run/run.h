#pragma once

namespace peldron {

// One whole run in the current directory. Always returns 0, the exit
// status of every ending.
int runPeldron();

// Puts everything a run keeps back to where a new run starts: no file open,
// an empty string store, no configuration, hints or prompts, the error
// state cleared and the random source at its start state. runPeldron()
// does this first; tests that drive parts of a run in one process do it
// around each case.
void resetRun();

}  // namespace peldron
