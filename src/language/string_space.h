// What patching and writing one language file asks of the string space:
// the run's own patch of a line, and the most it holds on the way, in one
// place, so that --check tells the peak a run reaches.
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>

#include "language/prompts.h"

namespace peldron {

// Puts `hint` and the joiner in front of the stored `line`: the hint with
// the joiner is held while the patched line is made from it, then the
// patched line takes the place of the old one. Raises 5 for a patched line
// longer than 32,767 bytes and 14 when the store runs out; `line` is then
// as it was (a run ends there, and its next start empties the store).
void patchLine(std::string& line, std::string_view hint);

// What a patched line holds more than the line did before the patch.
size_t patchGrowth(size_t lineLength, size_t hintLength);

// The most the string space holds from `used` bytes charged (the prompt
// buffer `lines` among them), while patchLine() puts a hint of
// `hintLength` bytes in front of every target line in table order, and
// then while the language file `languageName` is open for writing.
size_t patchPeak(size_t used, const std::array<std::string, kPromptLineCount>& lines,
                 size_t hintLength, std::string_view languageName);

}  // namespace peldron
