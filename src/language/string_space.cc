#include "language/string_space.h"

#include <algorithm>
#include <cstring>

#include "runtime/error.h"
#include "runtime/files/line_file.h"
#include "runtime/string_store.h"

namespace peldron {

void patchLine(std::string& line, std::string_view hint) {
  // The store sees what joining the hint and the joiner, then that and the
  // line, would make it see: the same limits and charges in the same
  // order, both new strings at once at the peak. The bytes themselves are
  // put together in the line, which mostly has the room already.
  const size_t withJoiner = hint.size() + kJoiner.size();
  if (withJoiner > kMaxStringLength) {
    raiseError(kIllegalFunctionCall, kSiteJoin);
  }
  storeCharge(stringCost(withJoiner));
  const size_t old = line.size();
  if (withJoiner + old > kMaxStringLength) {
    raiseError(kIllegalFunctionCall, kSiteJoin);
  }
  storeCharge(stringCost(withJoiner + old));
  storeRelease(stringCost(withJoiner));
  storeRelease(stringCost(old));
  line.resize(withJoiner + old);
  char* bytes = line.data();
  std::memmove(bytes + withJoiner, bytes, old);
  std::memcpy(bytes, hint.data(), hint.size());
  std::memcpy(bytes + hint.size(), kJoiner.data(), kJoiner.size());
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
