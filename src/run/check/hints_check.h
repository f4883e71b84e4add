// The inspection of PELDRON.DAT, as loadHintList() reads it, and the
// largest hint count the string space holds.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "run/check/config_check.h"
#include "run/check/report.h"

namespace peldron {

// Where the hints alone ran out of string space.
enum class HintOverflow {
  kNone,
  kIndex,  // the index of the hint count does not fit (error 7)
  kOpen,   // the index fits, the block of the open PELDRON.DAT does not (7)
  kHint,   // hint `overflowAt` does not fit (error 14)
};

struct HintFacts {
  bool loaded = false;  // a run would have all its hints
  size_t longest = 0;   // bytes of the longest hint a run keeps
  HintOverflow overflow = HintOverflow::kNone;
  int overflowAt = 0;  // for kHint, the hint number
  int count = 0;       // the hint count of line 3
  // The lengths of the first hints, in file order: all of the hint count
  // when they fit, else as many as could fit under a smaller hint count.
  std::vector<size_t> lengths;
  size_t base = 0;       // what the store held before the index was charged
  size_t fileBlock = 0;  // the block of PELDRON.DAT while it is open
};

// Reads the hints a run would keep, charged to the string space (with
// their index) as the run charges them, and reports on the file and the
// hint count of `cfg`. The hints are let go again before it returns: what
// they hold is hintCharge(facts, facts.count), which the language files'
// peak is measured without. A hint count the string space does not hold is
// not reported here but by reportHintLimit(), once the language files are
// known. `hints` is left empty.
void checkHints(Report& report, const ConfigFacts& cfg, HintFacts& facts,
                std::vector<std::string>& hints);

// What the index and the first `count` hints hold of the string space.
size_t hintCharge(const HintFacts& facts, size_t count);

// The peak of the string space while the language files are handled,
// without the hints, with a hint of `longest` bytes on every target line;
// nothing when some language file does not fit even so.
using LanguagePeak = std::function<std::optional<size_t>(size_t longest)>;

// Whether a run with the first `count` hints fits in the string space,
// as it loads them and then, when `languagePeak` is given, while it
// handles the language files.
bool hintCountFits(const HintFacts& facts, size_t count, const LanguagePeak& languagePeak);

// The largest hint count below the configured one that fits, by
// hintCountFits(); 0 when none does.
size_t largestHintCount(const HintFacts& facts, const LanguagePeak& languagePeak);

// When the configured hint count does not fit: one mistake that says where
// a run runs out and gives the largest hint count that fits. `peakFile`
// and `peak` name the language file and the peak a run would need with all
// the hints, when the hints themselves fit; `languagePeak` is empty when
// the language files could not be looked at.
void reportHintLimit(Report& report, const HintFacts& facts, const std::string& peakFile,
                     size_t peak, const LanguagePeak& languagePeak);

}  // namespace peldron
