#include "run/traps.h"

#include <cerrno>
#include <cstdio>
#include <new>
#include <stdexcept>
#include <system_error>

#include "config/config.h"
#include "language/backup.h"
#include "language/names.h"
#include "run/diagnostic.h"
#include "run/file_ops.h"
#include "run/verdicts.h"
#include "runtime/console/console.h"
#include "runtime/console/tones.h"
#include "runtime/files/dir_sync.h"
#include "runtime/files/line_file.h"
#include "runtime/os.h"

namespace peldron {
namespace {

ErrorState state;

// Thrown by retryFailed() to the trapped() that ran the failed operation.
struct RetryRequest {};

constexpr const char* kUndefinedErrorLine =
    "UNDEFINED ERROR. PLEASE READ DOCUMENTATION AND CHECK .DAT AND .CFG FILES.";

void setTrap(Trap trap) {
  state.activeTrap = trap;
}

// A run that fails part-way first makes durable what it did: the files it
// put in place before the failure stay, whatever happens to the host next.
void syncBeforeFailing() {
  syncNotedChanges();
}

[[noreturn]] void restoreTrap() {
  syncBeforeFailing();
  if (state.currentError == kFileNotFound) {
    printText("UNABLE TO LOCATE ");
    printText(currentNames.language);
    printLine(".CHECK LINE TWO IN YOUR .CFG FILE.");
    exitTail();
  }
  // The backup could neither be made nor opened, so this language file and
  // every one after it are left as they were: say so instead of finishing
  // as if the run had succeeded.
  printLine(kUndefinedErrorLine);
  exitTail();
}

[[noreturn]] void backupOpenTrap() {
  setTrap(Trap::kRestore);
  if (state.currentError == kFileNotFound) {
    try {
      makeBackup(currentNames.language, currentNames.backup);
    } catch (const ErrorRaised& error) {
      // The one error a running trap routine hands on: the restore's own
      // failure goes to the restore trap, still inside this routine.
      state.currentError = error.number;
      state.failedSite = error.site;
      noteFailure(withRemedy(error));
      restoreTrap();
    }
    retryFailed();
  }
  syncBeforeFailing();
  printLine(kUndefinedErrorLine);
  exitTail();
}

[[noreturn]] void generalTrap() {
  syncBeforeFailing();
  if (state.currentError == kFileNotFound) {
    printLine("MAKE CERTAIN THAT YOU ARE RUNNING");
    printLine("PELDRON.EXE FROM THE SAME DIRRECTORY");
    printLine("THAT CONTAINS ALL PELDRON FILES");
  }
  exitTail();
}

// `error` is the one the failed operation raised: a standard library
// failure becomes an error without ever being raised, so nothing kept
// from an earlier raise may stand in for it.
[[noreturn]] void runTrapRoutine(const ErrorRaised& error) {
  // Looked at now, while the run still stands where the error was raised.
  noteFailure(withRemedy(error));
  switch (state.activeTrap) {
    case Trap::kGeneral:
      generalTrap();
    case Trap::kBackupOpen:
      backupOpenTrap();
    case Trap::kRestore:
      restoreTrap();
  }
  generalTrap();
}

void silenceEverything() {
  closeAllFiles();
  stopTones();
  tonesShutdown();
}

// The run's end, in the home directory of line 1. The change itself is
// the test, so a good run pays nothing more for its end; a refused one
// carries the remedy the home directory's verdict gives for that errno,
// the one --check prints.
void returnHome() {
  try {
    changeDirectory(runConfig.homeDir);
  } catch (ErrorRaised& refused) {
    if (refused.remedy.empty()) {
      refused.remedy = homeDirectoryRefusal(runConfig.homeDir, refused.osError).remedy;
    }
    throw;
  }
}

}  // namespace

uint16_t currentError() {
  return state.currentError;
}
const ErrorState& errorState() {
  return state;
}
void resetErrorState() {
  state = ErrorState{};
}

namespace {

// The standard library reports its failures by exception, and a run has
// no ending for an exception it cannot name: std::terminate would abort
// with the terminal still raw and no report. So each becomes an error
// number and takes the road every other error takes. Running out of
// memory, or of what a new thread needs, is 7 "Out of memory", the number
// the hint list and the file opens give for the same shortage. Any other
// failure the system reports is 57 "Device I/O error", the number for a
// system failure without one of its own. What is left is a call the
// library refused, which is what 5 "Illegal function call" means.
//
// Each carries its own words for the line on standard error: the text an
// error number stands for elsewhere (a full string space, a long line)
// would send the operator looking in the wrong place.
ErrorRaised raisedFor(const std::exception& failure) {
  if (dynamic_cast<const std::bad_alloc*>(&failure) != nullptr) {
    return ErrorRaised{kOutOfMemory, kSiteUnknown, {}, ENOMEM};
  }
  if (dynamic_cast<const std::length_error*>(&failure) != nullptr) {
    return ErrorRaised{
        kOutOfMemory, kSiteUnknown, {}, 0, "a size beyond what the standard library can hold"};
  }
  if (const auto* system = dynamic_cast<const std::system_error*>(&failure)) {
    const std::error_code& code = system->code();
    bool shortage =
        code == std::errc::not_enough_memory || code == std::errc::resource_unavailable_try_again;
    uint16_t number = shortage ? kOutOfMemory : kDeviceIoError;
    // Only these two categories count in errno values.
    if (code.category() == std::generic_category() || code.category() == std::system_category()) {
      return ErrorRaised{number, kSiteUnknown, {}, code.value()};
    }
    return ErrorRaised{number, kSiteUnknown, {}, 0, system->what()};
  }
  return ErrorRaised{kIllegalFunctionCall,
                     kSiteUnknown,
                     {},
                     0,
                     std::string("the standard library refused a call: ") + failure.what()};
}

}  // namespace

// A trap routine runs no operation under a boundary of its own, so an
// error it raises always reaches the inner handler below and the fatal
// report; no second trap routine can start while one runs.
void trapped(const std::function<void()>& operation) {
  for (;;) {
    try {
      try {
        operation();
      } catch (const std::exception& failure) {
        throw raisedFor(failure);
      }
      return;
    } catch (const ErrorRaised& error) {
      state.currentError = error.number;
      state.failedSite = error.site;
      state.trapRunning = true;
      try {
        try {
          runTrapRoutine(error);
        } catch (const std::exception& failure) {
          throw raisedFor(failure);
        }
      } catch (const RetryRequest&) {
        continue;
      } catch (const ErrorRaised& inner) {
        state.currentError = inner.number;
        state.failedSite = inner.site;
        fatalReport(inner);
      }
    }
  }
}

void withTrap(Trap trap, const std::function<void()>& operation) {
  setTrap(trap);
  trapped(operation);
  setTrap(Trap::kGeneral);
}

void retryFailed() {
  state.currentError = 0;
  state.trapRunning = false;
  throw RetryRequest{};
}

void exitTail() {
  abandonFile(lastFileNumber());
  returnHome();
  endRun();
}

void normalEnding() {
  closingSweep();
  closeFile(lastFileNumber());
  syncClosedFiles();
  printLine("DONE! Returning to system");
  returnHome();
  endRun();
}

void endRun() {
  silenceEverything();
  consoleFinish();
  reportDiagnostic(state.currentError != 0);
  state.currentError = 0;
  throw RunEnded{};
}

void fatalReport(const ErrorRaised& error) {
  syncBeforeFailing();
  char location[16];
  std::snprintf(location, sizeof location, "%04X:%04X", static_cast<unsigned>(error.site >> 16),
                static_cast<unsigned>(error.site & 0xFFFF));
  std::string report(errorText(error.number));
  report += " in line 0 of module PELDRON  at address ";
  report += location;
  consoleEndOfLine();
  consoleWrite(report);
  consoleEndOfLine();
  silenceEverything();
  if (consoleIsInteractive()) {
    consoleEndOfLine();
    consoleWrite("Hit any key to return to system");
    consoleWaitForKey();
    consoleEndOfLine();
  }
  consoleFinish();
  reportDiagnostic(true);
  throw RunEnded{};
}

}  // namespace peldron
