#include "run/run.h"

#include <signal.h>

#include <string>

#include "config/config.h"
#include "config/hint_list.h"
#include "language/backup.h"
#include "language/names.h"
#include "language/prompts.h"
#include "run/diagnostic.h"
#include "run/file_ops.h"
#include "run/owner_rights.h"
#include "run/traps.h"
#include "run/verdicts.h"
#include "runtime/console/console.h"
#include "runtime/console/tones.h"
#include "runtime/error.h"
#include "runtime/files/dir_files.h"
#include "runtime/files/line_file.h"
#include "runtime/os.h"
#include "runtime/random_source.h"
#include "runtime/signals.h"
#include "runtime/string_store.h"

namespace peldron {

namespace {

// Every module's reset of its run state, in the order they run: the files
// close (and their noted directory is synced) before the lock goes, and the
// texts give their string space back before the store is emptied. A module
// that keeps run state of its own adds its reset here.
constexpr void (*kRunStateResets[])() = {
    lineFilesReset,     resetDirectoryLock, resetSignalCleanup, resetPrompts,    resetHintList,
    resetConfiguration, resetCurrentNames,  resetErrorState,    resetDiagnostic, storeReset,
    resetRandomSource,  resetOwnerRights,   resetBackups,       resetVerdicts,
};

}  // namespace

void resetRun() {
  for (void (*reset)() : kRunStateResets) {
    reset();
  }
}

namespace {

// Opens the backup of `names` for reading and returns its file number. A
// missing backup is made from the language file by the backup-open trap,
// and the open retried under the same number.
int openBackup(const LanguageNames& names) {
  int number = availableFileNumber();
  withTrap(Trap::kBackupOpen, [number, &names] {
    openFile(names.backup, number, FileMode::kRead);
    checkBackupOwner(names, number);
  });
  confirmBeep();
  return number;
}

void ignoreSignal(int sig) {
  struct sigaction action {};
  action.sa_handler = SIG_IGN;
  sigemptyset(&action.sa_mask);
  os.sigaction(sig, &action, nullptr);
}

void runBody() {
  noteStartDirectory();
  guardStartDirectory();
  if (!readConfiguration()) {
    // No error is raised here, as ever; the line still carries the number
    // of a count out of range, as the hint count's does, so that every
    // failed run has one line that ends in "(error N, TEXT)".
    Verdict above = languageFileCountVerdict(runConfig.languageFileCount);
    noteEnding(above->subject, describeError(*above));
    exitTail();
  }
  loadHintList(runConfig.hintCount);
  enterLanguageDirectory(runConfig.languageDir, runConfig.homeDir);
  // From here on a remedy names a file there as line 2 leads to it.
  setShownDirectory(runConfig.languageDir);
  // A run with no language file to rebuild leaves the directory as it
  // found it: no lock file, no leftover removed.
  if (runConfig.languageFileCount >= 1) {
    // Before any file there is touched: one run at a time per directory.
    // Every ending gives the lock back (closeAllFiles). A wait that lasts
    // is said on standard error; one that outlasts any run ends this one.
    // A lock file the run may not take ends it here; what it did on its
    // own about the lock (or could not) is said at its end.
    LockVerdict lock = lockCurrentDirectory(runConfig.languageDir, sayLockWait);
    if (!lock.note.empty()) {
      sayWarning("peldron: " + lock.subject + ": " + lock.note, true);
    }
  }
  for (int n = 1; n <= runConfig.languageFileCount; ++n) {
    setCurrentNames(n);
    int backup = openBackup(currentNames);
    loadPrompts(backup);
    patchPrompts(runConfig.hintCount);
    writePrompts(currentNames.language);
  }
  normalEnding();
}

}  // namespace

int runPeldron() {
  // A reader that goes away must not end the run: console writes that fail
  // are ignored.
  ignoreSignal(SIGPIPE);
  // A file-size limit must not kill the run half-way through a write: the
  // write then fails with EFBIG, which ends the run as a full disk does.
  ignoreSignal(SIGXFSZ);
  resetRun();
  consoleStart();
  clearConsole();
  try {
    withTrap(Trap::kGeneral, runBody);
  } catch (const RunEnded&) {
  }
  return 0;
}

}  // namespace peldron
