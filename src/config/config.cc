/*
 * Reads the four configuration lines into the shared runConfig and turns failures into errors that
 * name the line and a remedy. readConfiguration() drives it: readConfigLine() fetches each line,
 * configNumber() converts the last two, and languageFileCountVerdict() decides whether the run may
 * go on. A refused count comes back as false, while read and conversion failures leave as
 * exceptions.
 */
#include "config/config.h"

#include "config/hint_list.h"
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
  return lineSubject(kConfigFileName, line);
}

Verdict languageFileCountVerdict(int count) {
  if (count <= kMaxLanguageFiles) {
    return std::nullopt;
  }
  const std::string most = std::to_string(kMaxLanguageFiles);
  return ErrorRaised{kSubscriptOutOfRange,
                     kSiteToInteger,
                     configLineName(4),
                     0,
                     "language file count " + std::to_string(count) + " is above " + most,
                     "give the number of language files, at most " + most};
}

std::string readConfigLine(int fileNumber, int line) {
  try {
    return onLineOf(kConfigFileName, line, [&] { return readLine(fileNumber); });
  } catch (const ErrorRaised& error) {
    // Only running out of lines gets the four-line remedy; other read errors pass through
    // unchanged.
    if (error.number != kInputPastEnd) {
      throw;
    }
    ErrorRaised shortFile = error;
    shortFile.remedy =
        "give the four lines a run reads (home directory, language directory, hint count, "
        "language file count), each ended by CR LF";
    throw shortFile;
  }
}

int16_t configNumber(int line, const std::string& text) {
  try {
    // Parsing and rounding share one wrapper, so "12.0%" (type mismatch) and "40000" (overflow)
    // both come out under this line's name.
    return onLineOf(kConfigFileName, line, [&] { return toInteger16(numericValue(text)); });
  } catch (const ErrorRaised& error) {
    ErrorRaised remedied = error;
    const bool hints = line == 3;
    remedied.remedy = std::string("write a whole number from ") + (hints ? "1" : "0") + " to " +
                      std::to_string(hints ? kMaxHints : kMaxLanguageFiles);
    throw remedied;
  }
}

bool readConfiguration() {
  int number = availableFileNumber();
  openFile(kConfigFileName, number, FileMode::kRead);
  confirmBeep();
  // All four lines are read before any is used: a short file fails while
  // homeDir is still empty.
  std::string lines[4];
  for (int i = 0; i < 4; ++i) {
    lines[i] = readConfigLine(number, i + 1);
  }
  storeTrimTrailingSpaces(lines[0]);
  storeTrimTrailingSpaces(lines[1]);
  storeReplace(runConfig.homeDir, std::move(lines[0]));
  storeReplace(runConfig.languageDir, std::move(lines[1]));
  // The range of the hint count is not checked here: "0" is stored as 0 and refused later by
  // loadHintList().
  runConfig.hintCount = configNumber(3, lines[2]);
  storeDrop(lines[2]);
  runConfig.languageFileCount = configNumber(4, lines[3]);
  storeDrop(lines[3]);
  // The test sees the rounded number: "998.5" became 998 and passes, "999.5" became 1000 and is
  // refused.
  if (languageFileCountVerdict(runConfig.languageFileCount)) {
    printLine("ERROR IN CONFIG...CHECK YOU DOCS!");
    closeFile(number);
    return false;
  }
  closeFile(number);
  return true;
}

}  // namespace peldron
