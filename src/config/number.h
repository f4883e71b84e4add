// The numeric value of a configuration text, and its conversion to a
// 16-bit integer.
#pragma once

#include <cstdint>
#include <string_view>

namespace peldron {

// The value of the number at the start of `text`: a radix number (&H, &O
// or a lone &) or a decimal number with blanks skipped anywhere in it, 18
// significant digits, at most 255 bytes examined, and an optional suffix
// # ! % &. Raises 6 "Overflow" for a magnitude of 2^1024 - 2^970 or more
// and 13 "Type mismatch" for a rejected suffix. No number gives 0.
double numericValue(std::string_view text);

// `value` rounded to the nearest integer, ties to even. Raises 6 outside
// -32768..32767.
int16_t toInteger16(double value);

}  // namespace peldron
