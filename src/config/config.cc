#include "config/config.h"

#include "config/number.h"
#include "runtime/console.h"
#include "runtime/line_file.h"
#include "runtime/string_store.h"
#include "runtime/tones.h"

namespace peldron {

RunConfig runConfig;

void resetConfiguration() {
  runConfig = RunConfig{};
}

bool readConfiguration() {
  int number = availableFileNumber();
  openFile(kConfigFileName, number, FileMode::kRead);
  confirmBeep();
  // All four lines are read before any is used: a short file fails while
  // homeDir is still empty.
  std::string lines[4];
  for (std::string& line : lines) {
    line = readLine(number);
  }
  storeTrimTrailingSpaces(lines[0]);
  storeTrimTrailingSpaces(lines[1]);
  storeReplace(runConfig.homeDir, std::move(lines[0]));
  storeReplace(runConfig.languageDir, std::move(lines[1]));
  runConfig.hintCount = toInteger16(numericValue(lines[2]));
  storeDrop(lines[2]);
  runConfig.languageFileCount = toInteger16(numericValue(lines[3]));
  storeDrop(lines[3]);
  if (runConfig.languageFileCount > kMaxLanguageFiles) {
    printLine("ERROR IN CONFIG...CHECK YOU DOCS!");
    closeFile(number);
    return false;
  }
  closeFile(number);
  return true;
}

}  // namespace peldron
