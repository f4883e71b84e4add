#include "config/config.h"

#include "config/number.h"
#include "runtime/console/console.h"
#include "runtime/console/tones.h"
#include "runtime/error.h"
#include "runtime/files/line_file.h"
#include "runtime/string_store.h"

namespace peldron {

RunConfig runConfig;

void resetConfiguration() {
  runConfig = RunConfig{};
}

std::string configLineName(int line) {
  return std::string(kConfigFileName) + " line " + std::to_string(line);
}

namespace {

// Runs `step` on configuration line `line`; an error it raises is raised
// again naming that line, so that the operator is told where to look.
template <typename Step>
auto onLine(int line, Step step) {
  try {
    return step();
  } catch (const ErrorRaised& error) {
    raiseError(error.number, error.site, configLineName(line), error.osError);
  }
}

int16_t lineValue(int line, const std::string& text) {
  return onLine(line, [&] { return toInteger16(numericValue(text)); });
}

}  // namespace

bool readConfiguration() {
  int number = availableFileNumber();
  openFile(kConfigFileName, number, FileMode::kRead);
  confirmBeep();
  // All four lines are read before any is used: a short file fails while
  // homeDir is still empty.
  std::string lines[4];
  for (int i = 0; i < 4; ++i) {
    lines[i] = onLine(i + 1, [&] { return readLine(number); });
  }
  storeTrimTrailingSpaces(lines[0]);
  storeTrimTrailingSpaces(lines[1]);
  storeReplace(runConfig.homeDir, std::move(lines[0]));
  storeReplace(runConfig.languageDir, std::move(lines[1]));
  runConfig.hintCount = lineValue(3, lines[2]);
  storeDrop(lines[2]);
  runConfig.languageFileCount = lineValue(4, lines[3]);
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
