// PELDRON.DAT: the hints, one per line, kept byte for byte.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.h"

namespace peldron {

inline constexpr const char* kHintFileName = "PELDRON.DAT";
inline constexpr int kMaxHints = 16'384;
inline constexpr size_t kHintIndexBytes = 4;

// Creates the list for `count` hints and reads them from PELDRON.DAT in the
// current directory: hintCountVerdict(), then chargeHintIndex(), then the
// open and readHint() for each hint, raising the first refusal. So: 9 for a
// count below 1 or above 16,384 (before the file is opened), 7 when the
// index does not fit, 14 when the text does not, 62 when the file has fewer
// lines, and the open errors.
void loadHintList(int count);

// The hint count of line 3 as a run takes it: 9 with the range and what to
// give when `count` is outside 1..kMaxHints; nothing else.
Verdict hintCountVerdict(int count);

// Charges the index of `count` hints (a valid count) to the string space,
// as a run does before it opens PELDRON.DAT; 7 on line 3, nothing charged,
// when it does not fit in what the store has left.
Verdict chargeHintIndex(int count);

// Reads hint `k` from PELDRON.DAT, open under `fileNumber`, into `into`,
// charged as a run keeps it. What the read raises comes on line k;
// a file that ends before it (62) carries the hint count that the lines
// before it would allow.
void readHint(int fileNumber, int k, std::string& into);

// Hint k, 1 <= k <= the count loaded.
std::string_view hint(int k);
int hintListSize();

void resetHintList();

}  // namespace peldron
