#pragma once

namespace peldron {

// One whole run in the current directory. Always returns 0, the exit
// status of every ending.
int runPeldron();

// Puts everything a run keeps back to where a new run starts: no file open
// and no lock held, an empty string store, no configuration, hints or
// prompts, no language file being handled, the error state and the noted
// failure cleared, no file for an ending signal to remove, no owner's
// rights taken or home directory held, the random source at its start
// state. Warnings deferred to the end of the run stay (they are written
// before it starts). The one place that resets run state: runPeldron()
// does this first, --check before and after its inspection, and tests
// that drive parts of a run in one process do it around each case.
//
// The console, the speaker and the tone player are not run state here:
// consoleStart() sets them up and every ending takes them down.
void resetRun();

}  // namespace peldron
