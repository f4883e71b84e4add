#include "run/traps.h"

#include <cstdio>
#include <new>

#include "config/config.h"
#include "language/backup.h"
#include "language/names.h"
#include "run/diagnostic.h"
#include "run/file_ops.h"
#include "runtime/console.h"
#include "runtime/line_file.h"
#include "runtime/tones.h"

namespace peldron {
namespace {

ErrorState state;

// Thrown by retryFailed() to the trapped() that ran the failed operation.
struct RetryRequest {};

constexpr const char* kUndefinedErrorLine =
    "UNDEFINED ERROR. PLEASE READ DOCUMENTATION AND CHECK .DAT AND .CFG FILES.";

[[noreturn]] void restoreTrap() {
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
      noteFailure(error);
      restoreTrap();
    }
    retryFailed();
  }
  printLine(kUndefinedErrorLine);
  exitTail();
}

[[noreturn]] void generalTrap() {
  if (state.currentError == kFileNotFound) {
    printLine("MAKE CERTAIN THAT YOU ARE RUNNING");
    printLine("PELDRON.EXE FROM THE SAME DIRRECTORY");
    printLine("THAT CONTAINS ALL PELDRON FILES");
  }
  exitTail();
}

[[noreturn]] void runTrapRoutine() {
  // Nothing is raised between the throw and here, so the last error raised
  // is the one this routine handles.
  noteFailure(lastRaisedError());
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

}  // namespace

void setTrap(Trap trap) {
  state.activeTrap = trap;
}
uint16_t currentError() {
  return state.currentError;
}
const ErrorState& errorState() {
  return state;
}
void resetErrorState() {
  state = ErrorState{};
}

void trapped(const std::function<void()>& operation) {
  for (;;) {
    try {
      try {
        operation();
      } catch (const std::bad_alloc&) {
        raiseError(kOutOfMemory, kSiteUnknown);
      }
      return;
    } catch (const ErrorRaised& error) {
      state.currentError = error.number;
      state.failedSite = error.site;
      if (state.trapRunning) {
        fatalReport(error);
      }
      state.trapRunning = true;
      try {
        runTrapRoutine();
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

void retryFailed() {
  state.currentError = 0;
  state.trapRunning = false;
  throw RetryRequest{};
}

void exitTail() {
  abandonFile(lastFileNumber());
  changeDirectory(runConfig.homeDir);
  endRun();
}

void normalEnding() {
  closingSweep();
  closeFile(lastFileNumber());
  printLine("DONE! Returning to system");
  changeDirectory(runConfig.homeDir);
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
