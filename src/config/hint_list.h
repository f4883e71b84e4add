// PELDRON.DAT: the hints, one per line, kept byte for byte.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace peldron {

inline constexpr const char* kHintFileName = "PELDRON.DAT";
inline constexpr int kMaxHints = 16'384;
inline constexpr size_t kHintIndexBytes = 4;

// Creates the list for `count` hints and reads them from PELDRON.DAT in the
// current directory. Raises 9 for a count below 1 or above 16,384 (before
// the file is opened), 7 when the index does not fit, 14 when the text
// does not, 62 when the file has fewer lines, and the open errors.
void loadHintList(int count);

// Hint k, 1 <= k <= the count loaded.
std::string_view hint(int k);
int hintListSize();

void resetHintList();

}  // namespace peldron
