// The inspection of PELDRON.CFG, as readConfiguration() reads it, and of
// the home directory a run ends in.
#pragma once

#include <optional>
#include <string>

#include "check/facts.h"
#include "check/report.h"

namespace peldron {

// Reads PELDRON.CFG of the current directory with the run's own line files
// and number reader into `cfg` and reports on each line.
void checkConfiguration(Report& report, ConfigFacts& cfg);

// Whether the end of a run could make the home directory current: from
// the language directory, or from the start directory when the language
// directory cannot be entered. The current directory is the start
// directory. `runEntered`, when given, is whether the run's own change of
// directory at its end succeeded, made where the run makes it.
void checkHomeDirectory(Report& report, const ConfigFacts& cfg,
                        std::optional<bool> runEntered = std::nullopt);

}  // namespace peldron
