/*
 * Pairs changes to stored strings with the matching change to the shared count in store_detail, so
 * callers need not work out costs.
 */
#include "runtime/string_store.h"

#include "runtime/error.h"

namespace peldron {

void storeCharge(size_t bytes) {
  if (!storeTryCharge(bytes)) {
    raiseError(kOutOfStringSpace, kSiteStringStore);
  }
}

void storeReset() {
  store_detail::used = 0;
  store_detail::highWater = 0;
}

std::string storeKeep(std::string&& value) {
  storeCharge(stringCost(value.size()));
  return std::move(value);
}

void storeDrop(std::string& stored) {
  storeRelease(stringCost(stored.size()));
  stored.clear();
}

void storeReplace(std::string& slot, std::string&& stored) {
  storeRelease(stringCost(slot.size()));
  slot = std::move(stored);
}

void storeTrimTrailingSpaces(std::string& stored) {
  // The old cost must be taken before the resize: "abc" with three spaces after it costs 8, then
  // 6, so 2 bytes go back.
  size_t before = stringCost(stored.size());
  stored.resize(lengthWithoutTrailingSpaces(stored));
  storeRelease(before - stringCost(stored.size()));
}

std::string storeJoin(std::string_view a, std::string_view b) {
  if (a.size() + b.size() > kMaxStringLength) {
    raiseError(kIllegalFunctionCall, kSiteJoin);
  }
  // Charged first, so a refused join builds nothing.
  storeCharge(stringCost(a.size() + b.size()));
  std::string joined;
  joined.reserve(a.size() + b.size());
  joined.append(a);
  joined.append(b);
  return joined;
}

}  // namespace peldron
