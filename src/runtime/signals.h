// The signals that end a run, and what must happen on the way out when one
// arrives.
#pragma once

#include <signal.h>

namespace peldron {

// Every signal that ends a run. The console restores the terminal and
// silences the speaker on each; the tone player's thread blocks them all so
// that they reach the run's own thread.
inline constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};

// Ctrl-Z and the continuing after a stop: the console puts the terminal
// back before the run stops and the run's state back when it goes on.
inline constexpr int kJobControlSignals[] = {SIGTSTP, SIGCONT};

// Names the file an ending signal must remove: `name` relative to the
// directory `dirFd` (AT_FDCWD for the current one), in place of the one
// named before. The name is copied. Returns true once it is registered;
// false, with nothing registered, only for a name of PATH_MAX bytes or
// more, which names no file the system would have made. Call with a null
// `name` once the file is published or gone.
bool setSignalCleanup(int dirFd, const char* name);

// Removes the registered file, if any. Async-signal-safe: for a signal
// handler.
void runSignalCleanup();

// Forgets the registered file, leaving it where it is (start of a run,
// tests).
void resetSignalCleanup();

}  // namespace peldron
