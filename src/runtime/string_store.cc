#include "runtime/string_store.h"

#include <algorithm>
#include <cassert>

#include "runtime/error.h"

namespace peldron {
namespace {
size_t used = 0;
size_t highWater = 0;
}  // namespace

bool storeTryCharge(size_t bytes) {
  if (bytes > kStringSpace - used) {
    return false;
  }
  used += bytes;
  highWater = std::max(highWater, used);
  return true;
}

void storeCharge(size_t bytes) {
  if (!storeTryCharge(bytes)) {
    raiseError(kOutOfStringSpace, kSiteStringStore);
  }
}

void storeRelease(size_t bytes) {
  assert(bytes <= used && "released more string space than is charged");
  used = bytes > used ? 0 : used - bytes;
}

size_t storeUsed() {
  return used;
}

size_t storeHighWater() {
  return highWater;
}

void storeReset() {
  used = 0;
  highWater = 0;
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

size_t lengthWithoutTrailingSpaces(std::string_view text) {
  size_t n = text.size();
  while (n > 0 && text[n - 1] == ' ') {
    --n;
  }
  return n;
}

void storeTrimTrailingSpaces(std::string& stored) {
  size_t before = stringCost(stored.size());
  stored.resize(lengthWithoutTrailingSpaces(stored));
  storeRelease(before - stringCost(stored.size()));
}

std::string storeJoin(std::string_view a, std::string_view b) {
  if (a.size() + b.size() > kMaxStringLength) {
    raiseError(kIllegalFunctionCall, kSiteJoin);
  }
  storeCharge(stringCost(a.size() + b.size()));
  std::string joined;
  joined.reserve(a.size() + b.size());
  joined.append(a);
  joined.append(b);
  return joined;
}

}  // namespace peldron
