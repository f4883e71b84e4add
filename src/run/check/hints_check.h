// The inspection of PELDRON.DAT, as loadHintList() reads it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "run/check/config_check.h"
#include "run/check/report.h"

namespace peldron {

struct HintFacts {
  bool loaded = false;  // a run would have all its hints
  size_t longest = 0;   // bytes of the longest hint a run keeps
};

// Reads the hints a run would keep into `hints`, charged to the string
// space (with their index) as the run charges them, and reports on the
// file and the hint count of `cfg`.
void checkHints(Report& report, const ConfigFacts& cfg, HintFacts& facts,
                std::vector<std::string>& hints);

}  // namespace peldron
