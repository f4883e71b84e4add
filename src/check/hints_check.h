// The inspection of PELDRON.DAT, as loadHintList() reads it.
#pragma once

#include <string>
#include <vector>

#include "check/facts.h"
#include "check/report.h"

namespace peldron {

// Reads the hints a run would keep, charged to the string space (with
// their index) as the run charges them, and reports on the file and the
// hint count of `cfg`. The hints are let go again before it returns: what
// they hold is hintCharge(facts, facts.count), which the language files'
// peak is measured without. A hint count the string space does not hold is
// not reported here but by reportHintLimit() (hint_limit.h), once the
// language files are known. `hints` is left empty.
void checkHints(Report& report, const ConfigFacts& cfg, HintFacts& facts,
                std::vector<std::string>& hints);

}  // namespace peldron
