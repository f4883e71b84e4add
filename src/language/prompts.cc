#include "language/prompts.h"

#include <cstring>

#include "config/hint_list.h"
#include "language/names.h"
#include "language/string_space.h"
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
  // Named by line, so that a short backup can be found.
  const LineFile* file = fileTable()[static_cast<size_t>(number)].get();
  const std::string& name = file != nullptr ? file->path : currentNames.backup;
  // Each line is a view of what was read until it is copied into its
  // entry, which keeps its capacity from the last file: no allocation and
  // no other copy per line. The line is charged whole, as read, and gives
  // back its trailing spaces and the entry's old text at once.
  for (size_t i = 0; i < promptBuffer.size(); ++i) {
    onLineOf(name, static_cast<int>(i + 1), [&] {
      std::string_view line = readLineView(number);
      std::string& entry = promptBuffer[i];
      size_t kept = lengthWithoutTrailingSpaces(line);
      storeRelease(stringCost(line.size()) - stringCost(kept) + stringCost(entry.size()));
      // The entry mostly has the length already (a backup's lines are the
      // same every run): resize() then does nothing, and the copy is all.
      entry.resize(kept);
      std::memcpy(entry.data(), line.data(), kept);
    });
  }
  closeFile(number);
}

void patchPrompts(int hintCount) {
  reseedFromClock();
  for (int target : kTargetLines) {
    int k = scaleValue(nextValue(), hintCount) + 1;
    std::string& line = promptBuffer[static_cast<size_t>(target - 1)];
    onLineOf(currentNames.language, target, [&] { patchLine(line, hint(k)); });
  }
}

void writePrompts(const std::string& name) {
  int number = availableFileNumber();
  openFile(name, number, FileMode::kWrite);
  confirmBeep();
  writeLines(number, promptBuffer.data(), promptBuffer.size());
  closeFile(number);
}

}  // namespace peldron
