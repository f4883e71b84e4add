// What each stage of the inspection learns and hands on to the stages
// after it: the configuration's lines and the hints' lengths. Kept apart
// from the stages, so that each stage needs only these facts and none
// needs another stage.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "runtime/error.h"

namespace peldron {

// What PELDRON.CFG gives a run (checkConfiguration()).
struct ConfigFacts {
  bool read = false;       // all four lines were read
  bool runGoesOn = false;  // a run would go on to the hint list
  // Lines 1 and 2 trimmed as a run keeps them, and charged to the string
  // space as the run charges them until the inspection ends (resetRun()).
  std::string homeDir, languageDir;
  int hintCount = 0;
  int languageFileCount = 0;
};

// What PELDRON.DAT gives a run (checkHints()).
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
  // For every overflow but kNone: the refusal the run's own step gave,
  // which a run's line names.
  Verdict refusal;
  int count = 0;  // the hint count of line 3
  // The lengths of the first hints, in file order: all of the hint count
  // when they fit, else as many as could fit under a smaller hint count.
  std::vector<size_t> lengths;
  size_t base = 0;       // what the store held before the index was charged
  size_t fileBlock = 0;  // the block of PELDRON.DAT while it is open
};

}  // namespace peldron
