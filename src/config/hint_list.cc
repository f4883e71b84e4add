/*
 * Keeps the hints in memory and charges the string store for both their text and a fixed index
 * cost per hint. loadHintList sizes the list first and then fills it line by line; resetHintList
 * gives both charges back and must run before another load.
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
size_t indexCost = 0;
}  // namespace

void resetHintList() {
  // Each text is dropped before clear(), which would free the strings without lowering the store's
  // count.
  for (std::string& h : hints) {
    storeDrop(h);
  }
  hints.clear();
  storeRelease(indexCost);
  indexCost = 0;
}

void loadHintList(int count) {
  if (count < 1 || count > kMaxHints) {
    raiseRefusal(kSubscriptOutOfRange, kSiteHintList, configLineName(3),
                 "the hint count must be 1 to " + std::to_string(kMaxHints));
  }
  size_t cost = kHintIndexBytes * static_cast<size_t>(count);
  if (!storeTryCharge(cost)) {
    raiseError(kOutOfMemory, kSiteHintList, configLineName(3));
  }
  // Recorded only once the charge has succeeded, so a reset never releases bytes that were not
  // taken.
  indexCost = cost;
  hints.assign(static_cast<size_t>(count), std::string());
  int number = availableFileNumber();
  openFile(kHintFileName, number, FileMode::kRead);
  confirmBeep();
  // Named by line, so that a short file or an oversized hint can be found.
  for (size_t i = 0; i < hints.size(); ++i) {
    onLineOf(kHintFileName, static_cast<int>(i + 1),
             [&] { storeReplace(hints[i], readLine(number)); });
  }
  closeFile(number);
}

std::string_view hint(int k) {
  assert(k >= 1 && k <= hintListSize());
  return hints[static_cast<size_t>(k - 1)];
}

int hintListSize() {
  return static_cast<int>(hints.size());
}

}  // namespace peldron
