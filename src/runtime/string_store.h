// The run's string space.
//
// Every string the run keeps (configuration texts, hints, prompt lines, the
// line being read) and every open file's block is charged against one store
// of kStringSpace bytes, so that a run that would not have fitted fails
// with error 14 at the same place on every machine. The bytes themselves
// live in ordinary std::string objects; the store only keeps the count.
#pragma once

#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "runtime/string_limits.h"

namespace peldron {

// An open file's block: its 512-byte buffer, its path and a record header.
inline constexpr size_t kFileBlockHeader = 40;

// Bytes a string of `length` bytes occupies: none when empty, else 2 + n
// rounded up to an even number.
constexpr size_t stringCost(size_t length) {
  return length == 0 ? 0 : (length + 3) & ~static_cast<size_t>(1);
}

// The count itself. Charging and releasing happen for every line a run
// reads, so they are inline: a call apiece would cost more than the count.
namespace store_detail {
inline size_t used = 0;
inline size_t highWater = 0;
}  // namespace store_detail

// Charges `bytes` to the store. Raises 14 "Out of string space" when they
// do not fit; nothing is charged then.
void storeCharge(size_t bytes);
// Same, for callers that report a different error when room runs out.
inline bool storeTryCharge(size_t bytes) {
  if (bytes > kStringSpace - store_detail::used) {
    return false;
  }
  store_detail::used += bytes;
  if (store_detail::used > store_detail::highWater) {
    store_detail::highWater = store_detail::used;
  }
  return true;
}
// storeTryCharge(bytes), then storeRelease(back) when it charged: a
// string charged whole and at once trimmed, or put in place of another.
// The high-water mark sees the charge before the release.
inline bool storeTryChargeThenRelease(size_t bytes, size_t back) {
  size_t used = store_detail::used;
  if (bytes > kStringSpace - used) {
    return false;
  }
  used += bytes;
  if (used > store_detail::highWater) {
    store_detail::highWater = used;
  }
  assert(back <= used && "released more string space than is charged");
  store_detail::used = back > used ? 0 : used - back;
  return true;
}
// Gives `bytes` back. Requires bytes <= storeUsed(): releasing more than
// is charged means a string was released twice or never charged. A debug
// build stops there (assert); a release build empties the count instead,
// so the store never wraps around to a count that fails every later
// charge with 14.
inline void storeRelease(size_t bytes) {
  assert(bytes <= store_detail::used && "released more string space than is charged");
  store_detail::used = bytes > store_detail::used ? 0 : store_detail::used - bytes;
}
inline size_t storeUsed() {
  return store_detail::used;
}
// The most storeUsed() has been since the last storeReset(): the peak a
// run reached.
inline size_t storeHighWater() {
  return store_detail::highWater;
}
// Empties the store and forgets its high-water mark (start of a run,
// tests).
void storeReset();

// A stored string is an ordinary std::string whose cost is charged to the
// store. These keep the count right as stored strings come and go.

// Charges `value` and hands it back as a stored string. Raises 14 when it
// does not fit.
std::string storeKeep(std::string&& value);
// Releases a stored string and leaves it empty.
void storeDrop(std::string& stored);
// Releases the stored string in `slot` and moves `stored` (already
// charged) into it.
void storeReplace(std::string& slot, std::string&& stored);

// The length of `text` without the bytes 0x20 at its end (nothing else is
// removed; a text of spaces only becomes empty).
inline size_t lengthWithoutTrailingSpaces(std::string_view text) {
  size_t n = text.size();
  // A line seldom ends in eight spaces: its last eight bytes, read as one
  // word, tell how many of them are spaces at once.
  if constexpr (std::endian::native == std::endian::little) {
    if (n >= 8) {
      uint64_t word;
      std::memcpy(&word, text.data() + n - 8, sizeof word);
      uint64_t other = word ^ 0x2020202020202020ULL;
      if (other != 0) {
        return n - static_cast<size_t>(std::countl_zero(other) / 8);
      }
    }
  }
  while (n > 0 && text[n - 1] == ' ') {
    --n;
  }
  return n;
}
// Removes the trailing spaces of a stored string and gives back what it no
// longer occupies.
void storeTrimTrailingSpaces(std::string& stored);

// a + b as a new stored string. Raises 5 when the result would be longer
// than kMaxStringLength (checked before any room is sought), 14 when it
// does not fit.
std::string storeJoin(std::string_view a, std::string_view b);

}  // namespace peldron
