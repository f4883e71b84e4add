// PELDRON.CFG: four lines by position.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/error.h"

namespace peldron {

inline constexpr const char* kConfigFileName = "PELDRON.CFG";
inline constexpr int kMaxLanguageFiles = 999;

struct RunConfig {
  std::string homeDir;            // line 1, trailing spaces removed
  std::string languageDir;        // line 2, trailing spaces removed
  int16_t hintCount = 0;          // line 3
  int16_t languageFileCount = 0;  // line 4, at most kMaxLanguageFiles once accepted
};

// Filled once by readConfiguration(), then only read.
extern RunConfig runConfig;

// Reads PELDRON.CFG from the current directory into runConfig. Returns
// false for a language file count that languageFileCountVerdict() refuses,
// after printing its message and closing the file: the run must then end
// without reading the hint list. Every other failure is raised.
[[nodiscard]] bool readConfiguration();

// The language file count of line 4 as a run takes it: above
// kMaxLanguageFiles, the refusal (9) that the run's line and --check both
// give. The run does not raise it: it prints its message and ends, and
// says the refusal as its ending. Nothing for any other count.
Verdict languageFileCountVerdict(int count);

void resetConfiguration();

// "PELDRON.CFG line N", the name errors on that line are told under.
std::string configLineName(int line);

// Line `line` (1 to 4) of PELDRON.CFG, open under `fileNumber`, read as a
// run reads it. What the read raises comes on that line; a file that ends
// before it (62) carries the four lines a run needs as its remedy.
std::string readConfigLine(int fileNumber, int line);

// The number a run reads from `text`, line `line` (3 or 4) of PELDRON.CFG.
// What the number reader raises comes on that line, with the whole numbers
// the line takes as its remedy.
int16_t configNumber(int line, const std::string& text);

}  // namespace peldron
