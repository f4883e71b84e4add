// The error state, the three trap routines, and every way a run ends.
//
// A raised error (an ErrorRaised exception) is taken by the active trap at
// the nearest trapped() boundary. A trap routine either ends the run or
// calls retryFailed(), which runs the failed operation again. An error
// raised while a trap routine runs ends the run with the fatal report.
#pragma once

#include <cstdint>
#include <functional>

#include "runtime/error.h"

namespace peldron {

enum class Trap { kGeneral, kBackupOpen, kRestore };

struct ErrorState {
  uint16_t currentError = 0;
  Trap activeTrap = Trap::kGeneral;
  bool trapRunning = false;
  Site failedSite = kSiteUnknown;
};

// Thrown once the run has ended; runPeldron() catches it and returns 0.
struct RunEnded {};

uint16_t currentError();
const ErrorState& errorState();
void resetErrorState();

// Runs `operation`. An error it raises goes to the active trap; when that
// trap retries, `operation` runs again from its start. Returns once
// `operation` has succeeded; every other outcome ends the run. A standard
// library exception counts as an error raised (7, 57 or 5, see traps.cc).
void trapped(const std::function<void()>& operation);

// Makes `trap` active, runs `operation` under trapped(), and once it has
// succeeded makes the general trap active again. The only way to change
// the active trap from outside the trap routines.
void withTrap(Trap trap, const std::function<void()>& operation);

// For a trap routine only: clears the error, leaves the routine and runs
// the failed operation again.
[[noreturn]] void retryFailed();

// Close the last file number obtained, return to homeDir, end.
[[noreturn]] void exitTail();
// The normal ending: the closing sweep, "DONE! Returning to system",
// homeDir, end.
[[noreturn]] void normalEnding();
// Files closed, speaker off, terminal restored; the run is over.
[[noreturn]] void endRun();
// Reports `error`, which no trap may take, and ends the run.
[[noreturn]] void fatalReport(const ErrorRaised& error);

}  // namespace peldron
