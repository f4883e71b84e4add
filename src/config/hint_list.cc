/*
 * Keeps the hints in one file-wide list and accounts for their index in the string space.
 * loadHintList() checks the count, charges the index, then fills one slot per line through
 * readHint(); hint() and hintListSize() serve the result. Call resetHintList() before loading
 * again, since a new load overwrites indexCost.
 */
#include "config/hint_list.h"

#include <cassert>
#include <string>

#include "config/config.h"
#include "runtime/console/tones.h"
#include "runtime/error.h"
#include "runtime/files/line_file.h"
#include "runtime/string_store.h"

namespace peldron {
namespace {
std::vector<std::string> hints;
// Bytes charged for the loaded index, such as 16 for four hints, kept so that a reset releases the
// same amount.
size_t indexCost = 0;
}  // namespace

void resetHintList() {
  for (std::string& h : hints) {
    storeDrop(h);
  }
  hints.clear();
  storeRelease(indexCost);
  // Zeroed so that a second reset releases nothing more.
  indexCost = 0;
}

Verdict hintCountVerdict(int count) {
  if (count >= 1 && count <= kMaxHints) {
    return std::nullopt;
  }
  return ErrorRaised{kSubscriptOutOfRange,
                     kSiteHintList,
                     configLineName(3),
                     0,
                     "the hint count must be 1 to " + std::to_string(kMaxHints),
                     "give the number of hints to use"};
}

Verdict chargeHintIndex(int count) {
  // A negative count would turn into a huge size in the cast, so hintCountVerdict() has to come
  // first.
  if (!storeTryCharge(kHintIndexBytes * static_cast<size_t>(count))) {
    return ErrorRaised{kOutOfMemory, kSiteHintList, configLineName(3), 0};
  }
  return std::nullopt;
}

void readHint(int fileNumber, int k, std::string& into) {
  try {
    // Named by line, so that a short file or an oversized hint can be found.
    onLineOf(kHintFileName, k, [&] { storeReplace(into, readLine(fileNumber)); });
  } catch (const ErrorRaised& error) {
    if (error.number != kInputPastEnd) {
      throw;
    }
    ErrorRaised shortFile = error;
    shortFile.remedy = k > 1 ? "lower the hint count on line 3 of " + std::string(kConfigFileName) +
                                   " to " + std::to_string(k - 1) + ", or add hints"
                             : "put the hints in it, one a line, each ended by CR LF";
    throw shortFile;
  }
}

void loadHintList(int count) {
  if (Verdict refused = hintCountVerdict(count)) {
    raiseVerdict(*refused);
  }
  if (Verdict refused = chargeHintIndex(count)) {
    raiseVerdict(*refused);
  }
  // Recorded only after the charge succeeded; otherwise a reset would release bytes never taken.
  indexCost = kHintIndexBytes * static_cast<size_t>(count);
  hints.assign(static_cast<size_t>(count), std::string());
  int number = availableFileNumber();
  openFile(kHintFileName, number, FileMode::kRead);
  confirmBeep();
  for (size_t i = 0; i < hints.size(); ++i) {
    readHint(number, static_cast<int>(i + 1), hints[i]);
  }
  closeFile(number);
}

// The view points into the list, so it must not be used after a reset or another load.
std::string_view hint(int k) {
  assert(k >= 1 && k <= hintListSize());
  return hints[static_cast<size_t>(k - 1)];
}

int hintListSize() {
  return static_cast<int>(hints.size());
}

}  // namespace peldron
