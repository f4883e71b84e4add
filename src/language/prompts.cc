#include "language/prompts.h"

#include <cstring>
#include <utility>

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

// Lines 1..512 of one language file, as readKeptLines() keeps them: the
// text as it is to be written, so that whatever the patch leaves alone
// goes out in one piece. What the store holds for line r is heldCost[r-1]:
// the cost of the line as kept, or as patched once it is.
std::array<char, kStringSpace + (2 * size_t{kPromptLineCount}) + kKeptLineSlack> promptText;
std::array<uint32_t, kPromptLineCount + 1> lineStart;
std::array<uint32_t, kPromptLineCount> heldCost;
// The target lines as patched, in the order of kTargetLines, and for each
// line one more than the place of the entry that stands in for it (0:
// none, which is also what a run starts with).
std::array<std::string, kTargetLines.size()> patchedLines;
std::array<uint8_t, kPromptLineCount> patchedEntry;

// The target lines in file order: the order they are written in.
constexpr std::array<int, kTargetLines.size()> targetsInFileOrder() {
  std::array<int, kTargetLines.size()> sorted = kTargetLines;
  for (size_t i = 1; i < sorted.size(); ++i) {
    for (size_t j = i; j > 0 && sorted[j - 1] > sorted[j]; --j) {
      std::swap(sorted[j - 1], sorted[j]);
    }
  }
  return sorted;
}
constexpr std::array<int, kTargetLines.size()> kTargetsInFileOrder = targetsInFileOrder();

std::string_view promptLine(size_t index) {
  return {promptText.data() + lineStart[index], lineStart[index + 1] - lineStart[index] - 2};
}

}  // namespace

void resetPrompts() {
  for (uint32_t& held : heldCost) {
    storeRelease(held);
    held = 0;
  }
  for (std::string& line : patchedLines) {
    line.clear();
  }
  patchedEntry.fill(0);
  lineStart.fill(0);
}

void loadPrompts(int number) {
  // Named by line, so that a short backup can be found.
  const LineFile* file = fileTable()[static_cast<size_t>(number)].get();
  const std::string& name = file != nullptr ? file->path : currentNames.backup;
  patchedEntry.fill(0);
  lineStart[0] = 0;
  size_t reached = 0;
  try {
    readKeptLines(
        number,
        {kPromptLineCount, promptText.data(), promptText.size(), lineStart.data(), heldCost.data()},
        &reached);
  } catch (const ErrorRaised& error) {
    raiseOnLine(error, name, static_cast<int>(reached + 1));
  }
  closeFile(number);
}

void patchPrompts(int hintCount) {
  reseedFromClock();
  for (size_t entry = 0; entry < kTargetLines.size(); ++entry) {
    int target = kTargetLines[entry];
    int k = scaleValue(nextValue(), hintCount) + 1;
    auto index = static_cast<size_t>(target - 1);
    std::string& line = patchedLines[entry];
    onLineOf(currentNames.language, target, [&] {
      if (patchedEntry[index] == 0) {
        line.assign(promptLine(index));
      }
      patchLine(line, hint(k));
    });
    heldCost[index] = static_cast<uint32_t>(stringCost(line.size()));
    patchedEntry[index] = static_cast<uint8_t>(entry + 1);
  }
}

void writePrompts(const std::string& name) {
  int number = availableFileNumber();
  openFile(name, number, FileMode::kWrite);
  confirmBeep();
  // The lines between two patched ones are one piece of text already.
  uint32_t from = 0;
  for (int target : kTargetsInFileOrder) {
    auto index = static_cast<size_t>(target - 1);
    if (patchedEntry[index] == 0) {
      continue;
    }
    if (lineStart[index] > from) {
      writeText(number, {promptText.data() + from, lineStart[index] - from});
    }
    writeLine(number, patchedLines[patchedEntry[index] - 1U]);
    from = lineStart[index + 1];
  }
  writeText(number, {promptText.data() + from, lineStart[kPromptLineCount] - from});
  closeFile(number);
}

}  // namespace peldron
