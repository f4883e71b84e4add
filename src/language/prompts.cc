#include "language/prompts.h"

#include "config/hint_list.h"
#include "language/names.h"
#include "runtime/console/tones.h"
#include "runtime/error.h"
#include "runtime/files/line_file.h"
#include "runtime/random_source.h"
#include "runtime/string_store.h"

namespace peldron {
namespace {

// Lines 1..512 of one language file, entry r-1 holding line r.
std::array<std::string, kPromptLineCount> promptBuffer;

}  // namespace

void resetPrompts() {
  for (std::string& line : promptBuffer) {
    storeDrop(line);
  }
}

void loadPrompts(int number) {
  // Each line is read into one reused string and copied into its entry,
  // which keeps its capacity from the last file: no allocation per line.
  static std::string line;
  for (size_t i = 0; i < promptBuffer.size(); ++i) {
    try {
      readLineInto(number, &line);
      storeTrimTrailingSpaces(line);
      storeRelease(stringCost(promptBuffer[i].size()));
      promptBuffer[i].assign(line);
    } catch (const ErrorRaised& error) {
      // Named by line, so that a short backup can be found.
      const LineFile* file = fileTable()[static_cast<size_t>(number)].get();
      std::string name = file != nullptr ? file->path : currentNames.backup;
      raiseError(error.number, error.site, name + " line " + std::to_string(i + 1), error.osError);
    }
  }
  closeFile(number);
}

void patchPrompts(int hintCount) {
  reseedFromClock();
  for (int target : kTargetLines) {
    int k = scaleValue(nextValue(), hintCount) + 1;
    std::string& line = promptBuffer[static_cast<size_t>(target - 1)];
    try {
      std::string withJoiner = storeJoin(hint(k), kJoiner);
      std::string patched = storeJoin(withJoiner, line);
      storeDrop(withJoiner);
      storeReplace(line, std::move(patched));
    } catch (const ErrorRaised& error) {
      raiseError(error.number, error.site,
                 currentNames.language + " line " + std::to_string(target), error.osError);
    }
  }
}

void writePrompts(const std::string& name) {
  int number = availableFileNumber();
  openFile(name, number, FileMode::kWrite);
  confirmBeep();
  for (const std::string& line : promptBuffer) {
    writeLine(number, line);
  }
  closeFile(number);
}

}  // namespace peldron
