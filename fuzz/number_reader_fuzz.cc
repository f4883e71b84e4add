// Feeds arbitrary bytes to the numeric reader of configuration lines.
//
// Any input may raise 6 or 13 but nothing else, and must never crash. An
// input that is nothing but a decimal number (blanks allowed anywhere) must
// read as the C library's conversion of the same text cut to 18
// significant digits, and overflow exactly when that conversion does. A
// value that is read is then converted to 16 bits and checked against the
// C library's rounding.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "config/number.h"
#include "number_reference.h"
#include "runtime/error.h"

namespace {

using peldron::ErrorRaised;

using peldron::test::isReferenceBlank;
using peldron::test::isReferenceExponent;

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Requires nothing. Returns whether `text`, blanks aside, is an optional
// sign, digits with at most one point, and an optional exponent (a letter
// E or D, an optional sign, digits) and nothing else, within the 255 bytes
// the reader looks at.
bool isPlainDecimal(std::string_view text) {
  if (text.size() > 255) return false;
  std::string bare;
  for (char c : text) {
    if (!isReferenceBlank(c)) bare.push_back(c);
  }
  size_t pos = 0;
  auto sign = [&] {
    if (pos < bare.size() && (bare[pos] == '+' || bare[pos] == '-')) ++pos;
  };
  auto digits = [&] {
    while (pos < bare.size() && isDigit(bare[pos])) ++pos;
  };
  sign();
  digits();
  if (pos < bare.size() && bare[pos] == '.') {
    ++pos;
    digits();
  }
  if (pos < bare.size() && isReferenceExponent(bare[pos])) {
    ++pos;
    sign();
    digits();
  }
  return pos == bare.size();
}

void checkInteger16(double value) {
  double expected = std::nearbyint(value);
  bool fits = expected >= -32768.0 && expected <= 32767.0;
  try {
    int16_t result = peldron::toInteger16(value);
    if (!fits || result != expected) std::abort();
  } catch (const ErrorRaised& raised) {
    if (fits || raised.number != peldron::kOverflow || raised.site != peldron::kSiteToInteger) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  bool plain = isPlainDecimal(text);
  std::optional<double> expected;
  if (plain) expected = peldron::test::referenceDecimal(text);

  double value;
  try {
    value = peldron::numericValue(text);
  } catch (const ErrorRaised& raised) {
    if (raised.site != peldron::kSiteNumber) std::abort();
    if (raised.number != peldron::kOverflow && raised.number != peldron::kTypeMismatch) {
      std::abort();
    }
    // A plain number carries no suffix, so only overflow may stop it.
    if (plain && (raised.number != peldron::kOverflow || expected.has_value())) std::abort();
    return 0;
  }
  if (!std::isfinite(value)) std::abort();
  if (plain && (!expected.has_value() || value != *expected)) std::abort();
  checkInteger16(value);
  return 0;
}
