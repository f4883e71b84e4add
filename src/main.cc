#include <string_view>

#include "check/check.h"
#include "run/diagnostic.h"
#include "run/options.h"
#include "run/run.h"
#include "runtime/environment.h"
#include "runtime/os.h"

int main(int argc, char** argv) {
  using peldron::Command;
  // Before ncurses or the C library read a variable a user may have left
  // in root's environment.
  peldron::keepToSystemFiles();
  // Before any file is opened: a closed standard stream must not become a
  // file of the run.
  peldron::openMissingStandardStreams();
  Command command = peldron::chooseCommand(argc, argv);
  // A run clears the terminal, which would wipe a warning written there
  // before it: on a terminal the warnings follow the run instead.
  bool deferred = command == Command::kRun && peldron::os.isatty(2) == 1;
  for (std::string_view argument : peldron::unknownOptions(argc, argv)) {
    peldron::sayWarning(peldron::unknownOptionLine(argument), deferred);
  }
  switch (command) {
    case Command::kVersion:
      return peldron::writeOut(peldron::versionText());
    case Command::kHelp:
      return peldron::writeOut(peldron::helpText());
    case Command::kCheck:
      return peldron::runCheck();
    case Command::kRun:
      break;
  }
  int status = peldron::runPeldron();
  // Only when asked: the host's start scripts rely on a run exiting 0.
  if (peldron::statusRequested(argc, argv) && peldron::runFailed()) {
    return peldron::kFailedRunStatus;
  }
  return status;
}
