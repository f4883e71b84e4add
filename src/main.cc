#include "run/check/check.h"
#include "run/options.h"
#include "run/run.h"

int main(int argc, char** argv) {
  using peldron::Command;
  switch (peldron::chooseCommand(argc, argv)) {
    case Command::kVersion:
      return peldron::writeOut(peldron::versionText());
    case Command::kHelp:
      return peldron::writeOut(peldron::helpText());
    case Command::kCheck:
      return peldron::runCheck();
    case Command::kRun:
      break;
  }
  return peldron::runPeldron();
}
