// The plain reference for reading a decimal number from a configuration
// line, shared by the unit tests and the fuzz target: the C library's
// conversion of the text with blanks dropped and cut to 18 significant
// digits. It knows nothing of radix prefixes, suffixes or the window.
#ifndef PELDRON_TESTS_NUMBER_REFERENCE_H_
#define PELDRON_TESTS_NUMBER_REFERENCE_H_

#include <cmath>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace peldron::test {

inline bool isReferenceBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
inline bool isReferenceExponent(char c) {
  return c == 'e' || c == 'E' || c == 'd' || c == 'D';
}

// Requires: `text` holds a decimal number and nothing else, blanks allowed
// anywhere. Returns strtod of the text with blanks dropped and every
// mantissa digit after the 18th significant one made a zero; empty when
// that conversion overflows.
inline std::optional<double> referenceDecimal(std::string_view text) {
  std::string cut;
  int significant = 0;
  bool inExponent = false;
  for (char c : text) {
    if (isReferenceBlank(c)) continue;
    if (isReferenceExponent(c)) {
      inExponent = true;
      c = 'e';
    } else if (!inExponent && c >= '0' && c <= '9') {
      if (c != '0' || significant > 0) ++significant;
      if (significant > 18) c = '0';
    }
    cut.push_back(c);
  }
  double value = std::strtod(cut.c_str(), nullptr);
  if (std::isinf(value)) return std::nullopt;
  return value;
}

}  // namespace peldron::test

#endif  // PELDRON_TESTS_NUMBER_REFERENCE_H_
