#include "config/number.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

#include "runtime/error.h"

namespace peldron {

namespace {

// No reading looks further than this many bytes past its start.
constexpr size_t kWindow = 255;

// Digits after these many significant ones only move the decimal point.
constexpr size_t kSignificantDigits = 18;

// An exponent this large already puts any 18-digit mantissa far outside the
// range of a double in either direction (even shifted by the 255 positions a
// point can move), and it leaves room to add that shift without overflowing
// an int.
constexpr int kExponentClamp = 100000;

// The integer digits of a decimal number only need to be known up to the
// point where they leave the 32-bit range; saturating there keeps the
// product below 2^64.
constexpr uint64_t kIntegerCap = uint64_t{1} << 32;

constexpr int64_t kInt32Min = -2147483648LL;
constexpr int64_t kInt32Max = 2147483647LL;

// Requires nothing. Returns whether `c` is skipped inside a decimal number.
bool isDecimalBlank(unsigned char c) {
  return c == 0x20 || c == 0x09 || c == 0x0A || c == 0x0D;
}

// Requires nothing. Returns whether `c` is skipped before a number of either
// form; a carriage return is not, so it turns the text into a decimal one.
bool isLeadingBlank(unsigned char c) {
  return c == 0x20 || c == 0x09 || c == 0x0A;
}

// Requires nothing. Returns `c` with an ASCII lower-case letter made upper
// case; every other byte unchanged.
unsigned char upperCase(unsigned char c) {
  return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c;
}

// Requires base 8 or 16. Returns the value of `c` as a digit of `base`, or
// -1 when it is none.
int radixDigit(unsigned char c, int base) {
  if (c >= '0' && c <= '7') {
    return c - '0';
  }
  if (base == 8) {
    return -1;
  }
  if (c >= '8' && c <= '9') {
    return c - '0';
  }
  c = upperCase(c);
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// Requires `end` <= window.size(). Checks the byte at `end` of `window` as
// a suffix of a number whose value is `value`; raises 13 for one the number
// may not carry and returns normally otherwise.
void checkSuffix(std::string_view window, size_t end, double value, bool wide) {
  if (end >= window.size()) {
    return;
  }
  char suffix = window[end];
  if (suffix == '%') {
    if (wide || value < -32768.0 || value > 32767.0) {
      raiseError(kTypeMismatch, kSiteNumber);
    }
  } else if (suffix == '&') {
    if (wide) {
      raiseError(kTypeMismatch, kSiteNumber);
    }
  }
}

// Requires `text` to start with "&". Returns the value of the radix number
// it holds, after checking its suffix.
double radixValue(std::string_view text) {
  int base = 8;
  size_t prefix = 1;
  if (text.size() > 1) {
    unsigned char letter = upperCase(static_cast<unsigned char>(text[1]));
    if (letter == 'H') {
      base = 16;
      prefix = 2;
    } else if (letter == 'O') {
      prefix = 2;
    }
  }
  std::string_view window = text.substr(prefix, kWindow);

  size_t pos = 0;
  bool negative = false;
  if (pos < window.size() && (window[pos] == '+' || window[pos] == '-')) {
    negative = window[pos] == '-';
    ++pos;
  }
  // The digits wrap at 32 bits; a number that needs more has no defined
  // value, but it is certainly wide.
  uint64_t digits = 0;
  bool beyond32Bits = false;
  for (; pos < window.size(); ++pos) {
    int digit = radixDigit(static_cast<unsigned char>(window[pos]), base);
    if (digit < 0) {
      break;
    }
    digits = digits * base + digit;
    if (digits > 0xFFFF'FFFFu) {
      beyond32Bits = true;
      digits &= 0xFFFF'FFFFu;
    }
  }

  uint32_t bits = static_cast<uint32_t>(digits);
  if (negative) {
    bits = 0u - bits;
  }
  int64_t signedDigits = negative ? -static_cast<int64_t>(digits) : static_cast<int64_t>(digits);
  bool wide = beyond32Bits || signedDigits < kInt32Min || signedDigits > kInt32Max;
  bool longSuffix = pos < window.size() && window[pos] == '&';

  double value =
      ((bits >> 16) == 0 && !longSuffix) ? static_cast<int16_t>(bits) : static_cast<int32_t>(bits);
  checkSuffix(window, pos, value, wide);
  return value;
}

// Requires nothing; `window` is at most kWindow bytes. Returns the value of
// the decimal number at its start, after checking its suffix.
double decimalValue(std::string_view window) {
  size_t pos = 0;
  // The next byte that is not a blank, upper-cased, or -1 at the end.
  auto peek = [&]() -> int {
    while (pos < window.size() && isDecimalBlank(static_cast<unsigned char>(window[pos]))) {
      ++pos;
    }
    if (pos == window.size()) {
      return -1;
    }
    return upperCase(static_cast<unsigned char>(window[pos]));
  };

  bool negative = false;
  int c = peek();
  if (c == '+' || c == '-') {
    negative = c == '-';
    ++pos;
  }

  // The value is `significant` times ten to (`pointShift` + exponent).
  std::string significant;
  int pointShift = 0;
  bool anyDigit = false;
  bool seenPoint = false;
  uint64_t integer = 0;
  for (;;) {
    c = peek();
    if (c >= '0' && c <= '9') {
      anyDigit = true;
      integer = std::min(integer * 10 + (c - '0'), kIntegerCap);
      if (significant.empty() && c == '0') {
        if (seenPoint) {
          --pointShift;
        }
      } else if (significant.size() < kSignificantDigits) {
        significant.push_back(static_cast<char>(c));
        if (seenPoint) {
          --pointShift;
        }
      } else if (!seenPoint) {
        ++pointShift;
      }
      ++pos;
    } else if (c == '.' && !seenPoint) {
      seenPoint = true;
      ++pos;
    } else {
      break;
    }
  }

  bool exponentLetter = false;
  int exponent = 0;
  c = peek();
  if (c == 'E' || c == 'D') {
    exponentLetter = true;
    ++pos;
    bool exponentNegative = false;
    c = peek();
    if (c == '+' || c == '-') {
      exponentNegative = c == '-';
      ++pos;
    }
    while ((c = peek()) >= '0' && c <= '9') {
      exponent = std::min(exponent * 10 + (c - '0'), kExponentClamp);
      ++pos;
    }
    if (exponentNegative) {
      exponent = -exponent;
    }
  }
  // The suffix may stand after blanks too.
  peek();

  double value = 0.0;
  if (!significant.empty()) {
    // strtod rounds correctly, to nearest with ties to even. The text has no
    // decimal point, so the locale cannot change how it is read.
    std::string digits = significant + 'e' + std::to_string(exponent + pointShift);
    value = std::strtod(digits.c_str(), nullptr);
    if (std::isinf(value)) {
      raiseError(kOverflow, kSiteNumber);
    }
    if (negative) {
      value = -value;
    }
  }

  int64_t signedInteger = negative ? -static_cast<int64_t>(integer) : static_cast<int64_t>(integer);
  bool wide = !anyDigit || seenPoint || exponentLetter || signedInteger < kInt32Min ||
              signedInteger > kInt32Max;
  checkSuffix(window, pos, value, wide);
  return value;
}

}  // namespace

double numericValue(std::string_view text) {
  size_t start = 0;
  while (start < text.size() && isLeadingBlank(static_cast<unsigned char>(text[start]))) {
    ++start;
  }
  text.remove_prefix(start);
  if (!text.empty() && text[0] == '&') {
    return radixValue(text);
  }
  return decimalValue(text.substr(0, kWindow));
}

int16_t toInteger16(double value) {
  // Anything outside this range fails whichever way it rounds; testing it
  // first keeps NaN and huge values away from the cast.
  if (!(value > -32769.0 && value < 32768.0)) {
    raiseError(kOverflow, kSiteToInteger);
  }
  // Within this range both the floor and the fraction are exact, so the
  // rounding does not depend on the floating-point environment.
  double whole = std::floor(value);
  double fraction = value - whole;
  if (fraction > 0.5 || (fraction == 0.5 && std::fmod(whole, 2.0) != 0.0)) {
    whole += 1.0;
  }
  if (whole < -32768.0 || whole > 32767.0) {
    raiseError(kOverflow, kSiteToInteger);
  }
  return static_cast<int16_t>(whole);
}

}  // namespace peldron
