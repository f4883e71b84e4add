// Prompt patching: the heart of a run.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace peldron {

inline constexpr int kPromptLineCount = 512;
// Not sorted, and it must stay in this order: the hints are drawn one per
// target line in table order, so the order decides which hint lands on
// which line for a given clock reading.
inline constexpr std::array<int, 19> kTargetLines = {
    57, 58, 62, 140, 137, 138, 145, 147, 148, 150, 151, 189, 293, 313, 312, 319, 320, 329, 339};
inline constexpr std::string_view kJoiner = "@CR@";

// Reads 512 lines of the open backup `number` into the prompt buffer,
// trailing spaces removed, and closes it. Raises 62 for a shorter backup.
void loadPrompts(int number);
// Reseeds the random source and puts hint, "@CR@" in front of each target
// line, in table order. Raises 5 for a line longer than 32,767 bytes and
// 14 when the store runs out.
void patchPrompts(int hintCount);
// Writes the 512 lines to `name` with CR LF, replacing it as one step.
void writePrompts(const std::string& name);

void resetPrompts();

}  // namespace peldron
