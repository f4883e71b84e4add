#include "language/string_space.h"

#include <algorithm>

#include "runtime/files/line_file.h"
#include "runtime/string_store.h"

namespace peldron {

void patchLine(std::string& line, std::string_view hint) {
  std::string withJoiner = storeJoin(hint, kJoiner);
  std::string patched = storeJoin(withJoiner, line);
  storeDrop(withJoiner);
  storeReplace(line, std::move(patched));
}

size_t patchGrowth(size_t lineLength, size_t hintLength) {
  return stringCost(lineLength + hintLength + kJoiner.size()) - stringCost(lineLength);
}

size_t patchPeak(size_t used, const std::array<std::string, kPromptLineCount>& lines,
                 size_t hintLength, std::string_view languageName) {
  // Each step of patchLine(): the hint with the joiner, then the patched
  // line beside it, before the joined hint and the old line go.
  size_t peak = used;
  size_t grown = used;
  size_t withJoiner = stringCost(hintLength + kJoiner.size());
  for (int target : kTargetLines) {
    size_t old = lines[static_cast<size_t>(target - 1)].size();
    size_t patched = stringCost(hintLength + kJoiner.size() + old);
    peak = std::max(peak, grown + withJoiner + patched);
    grown = grown + patched - stringCost(old);
  }
  return std::max(peak, grown + fileBlockCost(languageName));
}

}  // namespace peldron
