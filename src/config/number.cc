#include "config/number.h"

#include <algorithm>
#include <cassert>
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

// Whether `c` is skipped inside a decimal number.
bool isDecimalBlank(unsigned char c) {
  return c == 0x20 || c == 0x09 || c == 0x0A || c == 0x0D;
}

// Whether `c` is skipped before a number of either form; a carriage return
// is not, so it turns the text into a decimal one.
bool isLeadingBlank(unsigned char c) {
  return c == 0x20 || c == 0x09 || c == 0x0A;
}

// `c` with an ASCII lower-case letter made upper case; every other byte
// unchanged.
unsigned char upperCase(unsigned char c) {
  return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c;
}

// Requires base 8 or 16. Returns the value of `c` as a digit of `base`, or
// -1 when it is none.
int radixDigit(unsigned char c, int base) {
  assert(base == 8 || base == 16);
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

// Checks the byte at `end` of `window`, if there is one, as a suffix of a
// number whose value is `value`; raises 13 for one the number may not
// carry and returns normally otherwise.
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
  assert(!text.empty() && text[0] == '&');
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

// A decimal number being read: blanks are skipped wherever they stand.
struct DecimalReader {
  std::string_view window;  // at most kWindow bytes
  size_t pos = 0;

  // The next byte that is not a blank, upper-cased, or -1 at the end.
  int peek() {
    while (pos < window.size() && isDecimalBlank(static_cast<unsigned char>(window[pos]))) {
      ++pos;
    }
    if (pos == window.size()) {
      return -1;
    }
    return upperCase(static_cast<unsigned char>(window[pos]));
  }
};

// The sign and digits of a decimal number: its value is `significant`
// times ten to `pointShift`, negated when `negative`.
struct Mantissa {
  bool negative = false;
  std::string significant;  // at most kSignificantDigits, no leading zero
  int pointShift = 0;
  bool anyDigit = false;
  bool seenPoint = false;
  uint64_t integer = 0;  // the digits before the point, saturated at kIntegerCap
};

// Reads an optional sign, then digits with at most one point among or
// around them; a second point ends the number.
Mantissa readMantissa(DecimalReader& in) {
  Mantissa m;
  int c = in.peek();
  if (c == '+' || c == '-') {
    m.negative = c == '-';
    ++in.pos;
  }
  for (;;) {
    c = in.peek();
    if (c >= '0' && c <= '9') {
      m.anyDigit = true;
      m.integer = std::min(m.integer * 10 + (c - '0'), kIntegerCap);
      if (m.significant.empty() && c == '0') {
        if (m.seenPoint) {
          --m.pointShift;
        }
      } else if (m.significant.size() < kSignificantDigits) {
        m.significant.push_back(static_cast<char>(c));
        if (m.seenPoint) {
          --m.pointShift;
        }
      } else if (!m.seenPoint) {
        ++m.pointShift;
      }
      ++in.pos;
    } else if (c == '.' && !m.seenPoint) {
      m.seenPoint = true;
      ++in.pos;
    } else {
      return m;
    }
  }
}

struct Exponent {
  bool letter = false;  // an E or D was read, with or without digits
  int value = 0;        // clamped to +-kExponentClamp
};

// Reads an optional exponent: E or D, an optional sign, digits. The letter
// belongs to the number even when no digit follows it.
Exponent readExponent(DecimalReader& in) {
  Exponent e;
  int c = in.peek();
  if (c != 'E' && c != 'D') {
    return e;
  }
  e.letter = true;
  ++in.pos;
  bool negative = false;
  c = in.peek();
  if (c == '+' || c == '-') {
    negative = c == '-';
    ++in.pos;
  }
  while ((c = in.peek()) >= '0' && c <= '9') {
    e.value = std::min(e.value * 10 + (c - '0'), kExponentClamp);
    ++in.pos;
  }
  if (negative) {
    e.value = -e.value;
  }
  return e;
}

// `window` is at most kWindow bytes. Returns the value of the decimal
// number at its start, after checking its suffix.
double decimalValue(std::string_view window) {
  DecimalReader in{window};
  Mantissa m = readMantissa(in);
  Exponent e = readExponent(in);
  // The suffix may stand after blanks too.
  in.peek();

  double value = 0.0;
  if (!m.significant.empty()) {
    // strtod rounds correctly, to nearest with ties to even. The text has no
    // decimal point, so the locale cannot change how it is read.
    std::string digits = m.significant + 'e' + std::to_string(e.value + m.pointShift);
    value = std::strtod(digits.c_str(), nullptr);
    if (std::isinf(value)) {
      raiseError(kOverflow, kSiteNumber);
    }
    if (m.negative) {
      value = -value;
    }
  }

  int64_t signedInteger =
      m.negative ? -static_cast<int64_t>(m.integer) : static_cast<int64_t>(m.integer);
  bool wide = !m.anyDigit || m.seenPoint || e.letter || signedInteger < kInt32Min ||
              signedInteger > kInt32Max;
  checkSuffix(window, in.pos, value, wide);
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
