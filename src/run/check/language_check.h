// The inspection of the language directory and of each language file and
// backup a run would read, patch and replace there.
#pragma once

#include "run/check/config_check.h"
#include "run/check/hints_check.h"
#include "run/check/report.h"

namespace peldron {

// Enters the language directory of `cfg`, reports on it and on language
// files 1..cfg.languageFileCount and their backups, and on the most of the
// string space a run needs with the hints of `hints`; the start directory
// is current again when it returns.
void checkLanguageFiles(Report& report, const ConfigFacts& cfg, const HintFacts& hints);

}  // namespace peldron
