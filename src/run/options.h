// The three options. With none of them a run does its whole job exactly as
// it always has; every other argument is ignored, so that batch files and
// cron lines that pass something keep working.
#pragma once

#include <string_view>

namespace peldron {

enum class Command { kRun, kCheck, kHelp, kVersion };

// The first of --check, --help and --version among `argv[1..argc-1]`;
// kRun when there is none.
Command chooseCommand(int argc, const char* const* argv);

// "peldron X.Y.Z" and a line end.
std::string_view versionText();
// The usage --help prints.
std::string_view helpText();

// Writes `text` to standard output. Returns 0, or 1 when it could not be
// written in full.
int writeOut(std::string_view text);

}  // namespace peldron
