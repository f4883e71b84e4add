// The options. With none of --check, --help and --version a run does its
// whole job exactly as it always has; every other argument is ignored, so
// that batch files and cron lines that pass something keep working. One
// that looks like an option (it begins with "-") is warned of, since it is
// most likely a typo of one that would not have done the whole job.
//
// --status changes no byte a run writes, only its exit status: the host's
// start scripts rely on a run always exiting 0, while a scheduler can mark
// a job failed only by its status.
#pragma once

#include <string_view>
#include <vector>

namespace peldron {

enum class Command { kRun, kCheck, kHelp, kVersion };

// The first of --check, --help (-h) and --version (-V) among
// `argv[1..argc-1]`; kRun when there is none.
Command chooseCommand(int argc, const char* const* argv);

// Whether --status is among `argv[1..argc-1]`: a run then exits with
// kFailedRunStatus when it failed (a failure line on standard error), 0
// when it succeeded. Any of the other options still decides the command.
bool statusRequested(int argc, const char* const* argv);

// The exit status of a failed run under --status.
inline constexpr int kFailedRunStatus = 1;

// The arguments among `argv[1..argc-1]` that begin with "-" and are none of
// the options, in their order.
std::vector<std::string_view> unknownOptions(int argc, const char* const* argv);

// "peldron X.Y.Z" and a line end.
std::string_view versionText();
// The usage --help prints.
std::string_view helpText();

// Writes `text` to standard output. Returns 0, or 1 when it could not be
// written in full, once "peldron: write error" and the system's reason
// (when it gave one) are on standard error.
int writeOut(std::string_view text);

}  // namespace peldron
