/*
 * Works out how many leading hints fit in the string space and turns a count that does not fit
 * into one line of the report. The sums rest on the lengths, base and file block that checkHints()
 * left in HintFacts, so that step has to come first; nothing here reads a file or charges the
 * store. A candidate count is tested against the load of the hints and then, if a peak function is
 * given, against the language files. A binary search over that test finds the count to offer.
 */
#include "check/hint_limit.h"

#include <algorithm>

#include "config/config.h"
#include "config/hint_list.h"
#include "runtime/error.h"
#include "runtime/string_store.h"

namespace peldron {

// A sum equal to kStringSpace still fits; one byte more does not.
bool hintsLoad(const HintFacts& facts, size_t count, size_t costOfHints) {
  return facts.base + kHintIndexBytes * count + facts.fileBlock + costOfHints <= kStringSpace;
}

size_t hintCharge(const HintFacts& facts, size_t count) {
  size_t charge = kHintIndexBytes * count;
  for (size_t i = 0; i < count && i < facts.lengths.size(); ++i) {
    charge += stringCost(facts.lengths[i]);
  }
  return charge;
}

bool hintCountFits(const HintFacts& facts, size_t count, const LanguagePeak& languagePeak) {
  // Beyond the known lengths a cost can't be summed, so such a count is refused rather than
  // guessed.
  if (count == 0 || count > facts.lengths.size()) {
    return false;
  }
  size_t costOfHints = 0;
  size_t longest = 0;
  for (size_t i = 0; i < count; ++i) {
    costOfHints += stringCost(facts.lengths[i]);
    // Taken over these `count` hints only, so a long hint further on does not weigh on a smaller
    // count.
    longest = std::max(longest, facts.lengths[i]);
  }
  if (!hintsLoad(facts, count, costOfHints)) {
    return false;
  }
  if (!languagePeak) {
    return true;
  }
  std::optional<size_t> peak = languagePeak(longest);
  // The file block is left out, as PELDRON.DAT counts only towards the load; the base is not
  // added, as the peak already covers what the store held.
  return peak && *peak + kHintIndexBytes * count + costOfHints <= kStringSpace;
}

size_t largestHintCount(const HintFacts& facts, const LanguagePeak& languagePeak) {
  // More hints never need less room, so the counts that fit are the ones
  // up to some count: find where they end.
  size_t low = 0;
  // The inner max keeps a count of 0 from becoming -1 and then a huge size_t. With 1,496 lengths,
  // a count of 3,000 starts at 1,496 and a count of 1,496 at 1,495.
  size_t high = std::min(facts.lengths.size(), static_cast<size_t>(std::max(facts.count - 1, 0)));
  while (low < high) {
    // Rounds up so that the range shrinks each time: low 4 and high 5 give 5, where rounding down
    // would give 4 again and never end.
    size_t middle = low + (high - low + 1) / 2;
    if (hintCountFits(facts, middle, languagePeak)) {
      low = middle;
    } else {
      high = middle - 1;
    }
  }
  return low;
}

void reportHintLimit(Report& report, const HintFacts& facts, const std::string& peakFile,
                     size_t peak, const LanguagePeak& languagePeak) {
  const auto count = static_cast<size_t>(facts.count);
  const std::string name = kHintFileName;
  // Where the hints alone run out, the run's own refusal leads, in the
  // words of its line; what follows is what the run cannot know.
  std::string what = facts.refusal
                         ? facts.refusal->subject + ": " + describeError(*facts.refusal) + "; "
                         : std::string();
  switch (facts.overflow) {
    case HintOverflow::kIndex:
      what += "the index of " + number(count) + " hints (" + std::to_string(kHintIndexBytes) +
              " bytes each) does not fit in the string space of " + number(kStringSpace) +
              " bytes, so a run stops before it reads " + name;
      break;
    case HintOverflow::kOpen:
      what += "the index of " + number(count) + " hints leaves no room in the string space of " +
              number(kStringSpace) + " bytes for the block of the open " + name;
      break;
    case HintOverflow::kHint:
      what += "the hint count " + number(count) + " is above what the string space holds: hint " +
              number(static_cast<size_t>(facts.overflowAt)) + " no longer fits in " +
              number(kStringSpace) + " bytes";
      break;
    // Only this case uses `peakFile` and `peak`.
    case HintOverflow::kNone:
      what += "the hint count " + number(count) + " is above what the string space holds: with " +
              peakFile + " a run can need " + number(peak) + " of " + number(kStringSpace) +
              " bytes and end with error " + std::to_string(static_cast<int>(kOutOfStringSpace)) +
              " or " + std::to_string(static_cast<int>(kOutOfMemory));
      break;
  }
  size_t largest = largestHintCount(facts, languagePeak);
  if (largest == 0) {
    mistake(report, what + ": not even one hint fits beside " +
                        (languagePeak ? "the largest language file" : name) +
                        ", so shorten its lines");
    return;
  }
  mistake(report, what + ": lower the hint count on line 3 to " + number(largest) +
                      (languagePeak ? ", the largest that fits with these hints and language files"
                                    : ", the most these hints allow; the language files, not "
                                      "looked at, may allow fewer") +
                      ", or shorten the hints");
}

}  // namespace peldron
