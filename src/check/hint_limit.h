// The largest hint count the string space holds, with the hints alone or
// beside the language files: shared by the inspection of the hints and
// that of the language files, which both measure against it.
//
// Whether the configured count fits its index and its hints is decided by
// the run's own steps (chargeHintIndex(), the open, readHint()), which
// checkHints() takes. What is worked out here is for counts the run is not
// given, a question only --check asks: the run has no decision to share.
// It is predicted from the hints' lengths, not loaded, because the peak
// beside the language files is measured once without the hints and the
// charge of each candidate count added to it; loading a candidate would
// mean one pass over the language files for each, and the run's own peak
// with them comes only from patching and writing them, which the
// inspection never does.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "check/facts.h"
#include "check/report.h"

namespace peldron {

// Whether the first `count` hints of `facts`, whose strings cost
// `costOfHints`, and their index load beside what the store held before:
// the hints' own peak, PELDRON.DAT still open.
bool hintsLoad(const HintFacts& facts, size_t count, size_t costOfHints);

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
