#include "run/run.h"

#include <csignal>

#include "config/config.h"
#include "config/hint_list.h"
#include "language/backup.h"
#include "language/names.h"
#include "language/prompts.h"
#include "run/file_ops.h"
#include "run/traps.h"
#include "runtime/console.h"
#include "runtime/line_file.h"
#include "runtime/random_source.h"
#include "runtime/string_store.h"

namespace peldron {
namespace {

// Everything a run keeps starts afresh, so that runs in one process (the
// tests) are as independent as runs of the program.
void resetRun() {
  lineFilesReset();
  resetPrompts();
  resetHintList();
  resetConfiguration();
  resetErrorState();
  storeReset();
  setRandomState(kRandomStartState);
  currentNames = LanguageNames{};
}

void runBody() {
  if (!readConfiguration()) {
    exitTail();
  }
  loadHintList(runConfig.hintCount);
  changeDirectory(runConfig.languageDir);
  for (int n = 1; n <= runConfig.languageFileCount; ++n) {
    setCurrentNames(n);
    int backup = openBackup();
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
  std::signal(SIGPIPE, SIG_IGN);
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
