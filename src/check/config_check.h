// The inspection of PELDRON.CFG, as readConfiguration() reads it, and of
// the home directory a run ends in.
#pragma once

#include <optional>
#include <string>

#include "check/facts.h"
#include "check/report.h"
#include "runtime/error.h"

namespace peldron {

// Reads PELDRON.CFG of the current directory with the run's own line files
// and number reader into `cfg` and reports on each line.
void checkConfiguration(Report& report, ConfigFacts& cfg);

// The home directory a run ends in, by the run's own verdict `home`
// (homeDirectoryVerdict()), judged where and as whom the run's end makes
// the change: from the language directory when `fromLanguage`, else from
// the start directory.
void checkHomeDirectory(Report& report, const ConfigFacts& cfg, const Verdict& home,
                        bool fromLanguage);

}  // namespace peldron
