#include "config/number.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <string_view>
#include <utility>

#include "number_reference.h"
#include "runtime/error.h"
#include "test_support.h"

namespace peldron {
namespace {

constexpr double kMax = std::numeric_limits<double>::max();
constexpr double kTiny = std::numeric_limits<double>::denorm_min();

// One expected reading: `error` 0 means `value` is expected.
struct Case {
  std::string text;
  double value;
  uint16_t error;
};

// Reads `c.text` and checks the value or the error (and where it was raised).
void expectReading(const Case& c) {
  SCOPED_TRACE(testing::Message() << "text \"" << c.text << "\"");
  double value = 0;
  ErrorRaised raised = test::outcome([&] { value = numericValue(c.text); });
  EXPECT_EQ(raised.number, c.error) << "gave " << value;
  if (c.error == 0) {
    EXPECT_EQ(value, c.value);
  } else {
    EXPECT_EQ(raised.site, kSiteNumber);
  }
}

void PrintTo(const Case& c, std::ostream* out) {
  *out << "text \"" << c.text << '"';
}

// The bytes of the tables' texts that have a name in a test name.
constexpr std::pair<char, const char*> kByteNames[] = {
    {' ', "Sp"},  {'\t', "Tab"},  {'\n', "Lf"}, {'\r', "Cr"}, {'-', "Minus"}, {'+', "Plus"},
    {'.', "Dot"}, {',', "Comma"}, {'&', "Amp"}, {'%', "Pct"}, {'#', "Hash"},  {'!', "Bang"},
};

std::string byteName(char c) {
  for (auto [byte, word] : kByteNames) {
    if (byte == c) {
      return word;
    }
  }
  return std::isalnum(static_cast<unsigned char>(c)) != 0 ? std::string(1, c) : "X";
}

// A text as a part of a test name: letters and digits as they are, other
// bytes by name, a long run of one byte by its count. Two texts could read
// alike, so the case's place in its table goes first.
std::string textName(size_t index, const std::string& text) {
  std::string name = std::to_string(index) + "_";
  for (size_t i = 0; i < text.size();) {
    size_t end = text.find_first_not_of(text[i], i);
    size_t run = (end == std::string::npos ? text.size() : end) - i;
    if (run > 8) {
      name += "_" + std::to_string(run) + "x" + byteName(text[i]) + "_";
      i += run;
    } else {
      name += byteName(text[i]);
      ++i;
    }
  }
  return name;
}

class NumericValue : public ::testing::TestWithParam<Case> {};

TEST_P(NumericValue, ReadsTheValueOrRaisesItsError) {
  expectReading(GetParam());
}

const Case kDecimalCases[] = {
    // Blanks are skipped anywhere, also between the digits.
    {"  25  ", 25, 0},
    {"2 5", 25, 0},
    {"\t\n 42", 42, 0},
    {"\r42", 42, 0},
    {"- 4 2 .\r5", -42.5, 0},
    {"1\t2\n3", 123, 0},
    // The number ends at the first byte it cannot use.
    {"25 hints", 25, 0},
    {"1,000", 1, 0},
    {"1.2.3", 1.2, 0},
    {"+7", 7, 0},
    {"+-7", 0, 0},
    {"", 0, 0},
    {"   ", 0, 0},
    {"hints", 0, 0},
    {".", 0, 0},
    {"-", 0, 0},
    {"..5", 0, 0},
    {".5", 0.5, 0},
    {"5.", 5, 0},
    {"999.5", 999.5, 0},
    {"998.5", 998.5, 0},
    {"0.000123", 0.000123, 0},
    {"000000000000000000000000012", 12, 0},
    // Exponents: E or D in either case, blanks inside, the letter taken
    // even without digits.
    {"1E3", 1000, 0},
    {"1e-2", 0.01, 0},
    {"1.5E1", 15, 0},
    {"1.5D1", 15, 0},
    {"1.5d+1", 15, 0},
    {"25 E2", 2500, 0},
    {"1e 0 2", 100, 0},
    {"25 eggs", 25, 0},
    {"eggs", 0, 0},
    {"25e", 25, 0},
    {"25e+", 25, 0},
    {"1e+-2", 1, 0},
    {"1e2.5", 100, 0},
    {"0." + std::string(199, '0') + "1e200", 1, 0},
    {"1" + std::string(200, '0') + "e-200", 1, 0},
    // Only 18 significant digits count. 2^60 + 1664 is halfway between
    // 2^60 + 1536 (even) and 2^60 + 1792; a 19th digit that would tip it
    // upwards is read as a zero, so the tie goes to even.
    {"1152921504606848640", 1152921504606848512.0, 0},
    {"1152921504606848641", 1152921504606848512.0, 0},
    {"1152921504606848641e0", 1152921504606848512.0, 0},
    {"115292150460684864.1e1", 1152921504606848512.0, 0},
    {"1152921504606848650", 1152921504606848768.0, 0},
    {"1234567890123456789012345", 123456789012345678e7, 0},
    {"0.00001234567890123456789012345", 123456789012345678e-22, 0},
};

INSTANTIATE_TEST_SUITE_P(DecimalNumbers, NumericValue, ::testing::ValuesIn(kDecimalCases),
                         [](const auto& info) { return textName(info.index, info.param.text); });

const Case kRangeEdgeCases[] = {
    {"1E400", 0, kOverflow},
    {"-1E400", 0, kOverflow},
    {"1e309", 0, kOverflow},
    {"1e308", 1e308, 0},
    {"1e99999999999999999999", 0, kOverflow},
    {"1e4294967296", 0, kOverflow},
    {"1e-4294967296", 0, 0},
    // 2^1024 - 2^970 is 1.797693134862315807...e308: its 18-digit cut
    // still rounds to the largest double, the next 18-digit number does
    // not.
    {"1.79769313486231570e308", kMax, 0},
    {"1.79769313486231580e308", kMax, 0},
    {"-1.79769313486231580e308", -kMax, 0},
    {"1.79769313486231581e308", 0, kOverflow},
    {"-1.79769313486231581e308", 0, kOverflow},
    {"179769313486231580999e288", kMax, 0},
    {"17976931348623158 1 E 2 9 1", 0, kOverflow},
    // Half the smallest double is 2.470328229206232720882...e-324.
    {"2.47032822920623272e-324", 0, 0},
    {"2.47032822920623273e-324", kTiny, 0},
    {"-2.47032822920623273e-324", -kTiny, 0},
    {"4.9406564584124654e-324", kTiny, 0},
    {"1e-400", 0, 0},
    {"1e-99999999999999999999", 0, 0},
    {"0e99999999999", 0, 0},
    {"0.0e400", 0, 0},
};

INSTANTIATE_TEST_SUITE_P(RangeEdges, NumericValue, ::testing::ValuesIn(kRangeEdgeCases),
                         [](const auto& info) { return textName(info.index, info.param.text); });

const Case kRadixCases[] = {
    {"&HFFFF", -1, 0},
    {"&H8000", -32768, 0},
    {"&H7FFF", 32767, 0},
    {"&H10000", 65536, 0},
    {"&HFFFFFFFF", -1, 0},
    {"&H80000000", -2147483648.0, 0},
    {"&H7FFFFFFF", 2147483647, 0},
    {"&HFFFF0000", -65536, 0},
    {"&H3E7", 999, 0},
    {"&h3e7", 999, 0},
    {"  &H10", 16, 0},
    {"&O17", 15, 0},
    {"&o17", 15, 0},
    {"&17", 15, 0},
    {"&18", 1, 0},
    {"&H1G", 1, 0},
    // Blanks end the digits here.
    {"&H10 20", 16, 0},
    // A sign negates all 32 bits, which then have upper bits set.
    {"&H-1", -1, 0},
    {"&H-10", -16, 0},
    {"&H-8000", -32768, 0},
    {"&H-FFFF", -65535, 0},
    {"&H-0", 0, 0},
    {"&H+1F", 31, 0},
    {"&O-17", -15, 0},
    {"&-17", -15, 0},
    // A carriage return is no leading blank: this is a decimal text, and
    // the "&" after its missing digits is a suffix it may not carry.
    {"\r&H10", 0, kTypeMismatch},
};

INSTANTIATE_TEST_SUITE_P(RadixNumbers, NumericValue, ::testing::ValuesIn(kRadixCases),
                         [](const auto& info) { return textName(info.index, info.param.text); });

const Case kSuffixCases[] = {
    {"12#", 12, 0},
    {"12!", 12, 0},
    {"12.5#", 12.5, 0},
    {"1E3!", 1000, 0},
    {"#", 0, 0},
    {"1E400#", 0, kOverflow},
    // % wants a narrow number inside 16 bits.
    {"12%", 12, 0},
    {"12 %", 12, 0},
    {"-32768%", -32768, 0},
    {"32767%", 32767, 0},
    {"32768%", 0, kTypeMismatch},
    {"-32769%", 0, kTypeMismatch},
    {"40000%", 0, kTypeMismatch},
    {"12.0%", 0, kTypeMismatch},
    {"12.%", 0, kTypeMismatch},
    {"1E1%", 0, kTypeMismatch},
    {"12e%", 0, kTypeMismatch},
    {"%", 0, kTypeMismatch},
    {"-%", 0, kTypeMismatch},
    // Only the first byte after the number is looked at.
    {"12x%", 12, 0},
    {"12%%", 12, 0},
    // & wants a narrow number inside 32 bits.
    {"12&", 12, 0},
    {"2147483647&", 2147483647, 0},
    {"-2147483648&", -2147483648.0, 0},
    {"000000000000000000002147483647&", 2147483647, 0},
    {"2147483648&", 0, kTypeMismatch},
    {"-2147483649&", 0, kTypeMismatch},
    {"99999999999999999999999&", 0, kTypeMismatch},
    {"1.5&", 0, kTypeMismatch},
    {"1E2&", 0, kTypeMismatch},
    {".&", 0, kTypeMismatch},
    {"40000&", 40000, 0},
    // Radix numbers: the value decides %, the digits decide wideness.
    {"&HFFFF%", -1, 0},
    {"&H7FFF%", 32767, 0},
    {"&H-8000%", -32768, 0},
    {"&H10000%", 0, kTypeMismatch},
    {"&HFFFF&%", 65535, 0},
    {"&H80000000%", 0, kTypeMismatch},
    {"&HFFFF&", 65535, 0},
    {"&H7FFFFFFF&", 2147483647, 0},
    {"&H-80000000&", -2147483648.0, 0},
    {"&H-1&", -1, 0},
    {"&H80000000&", 0, kTypeMismatch},
    {"&H-80000001&", 0, kTypeMismatch},
    {"&H-FFFFFFFF&", 0, kTypeMismatch},
    {"&HFFFFFFFF&", 0, kTypeMismatch},
    {"&HFFFFFFFF%", 0, kTypeMismatch},
    {"&HFFFF#", -1, 0},
    {"&HFFFF!", -1, 0},
    // After a radix number a blank is no part of it, so the & that
    // follows is no suffix and does not select 32 bits.
    {"&HFFFF &", -1, 0},
    {"&HFFFF %", -1, 0},
};

INSTANTIATE_TEST_SUITE_P(Suffixes, NumericValue, ::testing::ValuesIn(kSuffixCases),
                         [](const auto& info) { return textName(info.index, info.param.text); });

const std::string kZeros254(254, '0');

const Case kWindowCases[] = {
    // The window starts after the leading blanks...
    {"1" + kZeros254 + "0", 1e254, 0},
    {" \t\n 1" + kZeros254 + "0", 1e254, 0},
    // ...but a sign and later blanks take room in it.
    {"+1" + kZeros254, 1e253, 0},
    {"1" + std::string(254, ' ') + "2", 1, 0},
    {"1" + std::string(253, ' ') + "2", 12, 0},
    // A suffix beyond the window is never seen.
    {"40000" + std::string(250, ' ') + "%", 40000, 0},
    {"40000" + std::string(249, ' ') + "%", 0, kTypeMismatch},
    {"1" + std::string(253, '0') + "e", 1e253, 0},
    {"1" + std::string(252, '0') + "e3", 1e255, 0},
    // Radix windows start after the prefix.
    {"&H" + std::string(251, '0') + "FFFF&", -1, 0},
    {"&H" + std::string(250, '0') + "FFFF&", 65535, 0},
    {"&H" + std::string(253, '0') + "12", 0x12, 0},
    {"&H" + kZeros254 + "12", 0x1, 0},
    {"&O" + std::string(253, '0') + "17", 15, 0},
    {"&" + kZeros254 + "17", 1, 0},
    {"&" + std::string(253, '0') + "17", 15, 0},
};

INSTANTIATE_TEST_SUITE_P(ReadsAtMost255Bytes, NumericValue, ::testing::ValuesIn(kWindowCases),
                         [](const auto& info) { return textName(info.index, info.param.text); });

// One conversion: `error` 0 means `result` is expected.
struct IntegerCase {
  double value;
  int16_t result;
  uint16_t error;
};

void PrintTo(const IntegerCase& c, std::ostream* out) {
  *out << "value " << c.value;
}

class ToInteger16 : public ::testing::TestWithParam<IntegerCase> {};

TEST_P(ToInteger16, RoundsToNearestTiesToEvenWithinSixteenBits) {
  const IntegerCase& c = GetParam();
  int16_t result = 0;
  ErrorRaised raised = test::outcome([&] { result = toInteger16(c.value); });
  EXPECT_EQ(raised.number, c.error) << "gave " << result;
  if (c.error == 0) {
    EXPECT_EQ(result, c.result);
  } else {
    EXPECT_EQ(raised.site, kSiteToInteger);
  }
}

const double kNan = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

const IntegerCase kIntegerCases[] = {
    {2.5, 2, 0},
    {3.5, 4, 0},
    {-2.5, -2, 0},
    {-3.5, -4, 0},
    {0.5, 0, 0},
    {-0.5, 0, 0},
    {1.5, 2, 0},
    {999.5, 1000, 0},
    {998.5, 998, 0},
    {0.49999999999999994, 0, 0},
    {2.5000000000000004, 3, 0},
    {-0.0, 0, 0},
    {kTiny, 0, 0},
    {32767.0, 32767, 0},
    {32767.49999999999, 32767, 0},
    {-32768.0, -32768, 0},
    {-32768.5, -32768, 0},
    {32767.5, 0, kOverflow},
    {-32768.50000000001, 0, kOverflow},
    {32768.0, 0, kOverflow},
    {-32769.0, 0, kOverflow},
    {40000.0, 0, kOverflow},
    {1e300, 0, kOverflow},
    {-1e300, 0, kOverflow},
    {kInf, 0, kOverflow},
    {-kInf, 0, kOverflow},
    {kNan, 0, kOverflow},
};

INSTANTIATE_TEST_SUITE_P(Values, ToInteger16, ::testing::ValuesIn(kIntegerCases));

// A configuration count line as a whole: its value converted to 16 bits.
struct CountLineCase {
  const char* line;
  int16_t result;
  uint16_t error;
};

void PrintTo(const CountLineCase& c, std::ostream* out) {
  *out << "line \"" << c.line << '"';
}

class CountLine : public ::testing::TestWithParam<CountLineCase> {};

TEST_P(CountLine, ConvertsItsValueToSixteenBits) {
  const CountLineCase& c = GetParam();
  int16_t result = 0;
  uint16_t error = test::raisedNumber([&] { result = toInteger16(numericValue(c.line)); });
  EXPECT_EQ(error, c.error) << "gave " << result;
  if (c.error == 0) {
    EXPECT_EQ(result, c.result);
  }
}

const CountLineCase kCountLineCases[] = {
    {"999", 999, 0},
    {"1000", 1000, 0},
    {"999.5", 1000, 0},
    {"1E3", 1000, 0},
    {"998.5", 998, 0},
    {"&H3E7", 999, 0},
    {"2.5", 2, 0},
    {"3.5", 4, 0},
    {"-2.5", -2, 0},
    {"12%", 12, 0},
    {"12#", 12, 0},
    {"12!", 12, 0},
    {"1.5E1", 15, 0},
    {"1.5D1", 15, 0},
    {"25 E2", 2500, 0},
    {"25 eggs", 25, 0},
    {"&HFFFF", -1, 0},
    {"&H8000", -32768, 0},
    {"-32768.5", -32768, 0},
    {"32767.5", 0, kOverflow},
    {"40000", 0, kOverflow},
    {"&H10000", 0, kOverflow},
    {"&HFFFF&", 0, kOverflow},
    {"1E400", 0, kOverflow},
    {"12.0%", 0, kTypeMismatch},
    {"40000%", 0, kTypeMismatch},
};

INSTANTIATE_TEST_SUITE_P(ToInteger16, CountLine, ::testing::ValuesIn(kCountLineCases));

// Writes generated decimal numbers in varied but equivalent forms.
struct NumberWriter {
  std::mt19937_64 random{20240611};

  int below(int n) { return static_cast<int>(random() % static_cast<uint64_t>(n)); }

  std::string randomDigits(int count) {
    std::string digits;
    for (int i = 0; i < count; ++i) {
      digits.push_back(static_cast<char>('0' + below(10)));
    }
    return digits;
  }

  // Requires `digits` non-empty. The text of digits x 10^exponent: the
  // point placed anywhere (or left out), leading zeros, any exponent letter
  // and sign, and now and then blanks strewn through it.
  std::string write(const std::string& digits, int exponent) {
    std::string text;
    if (below(3) == 0) {
      text.push_back(below(2) == 0 ? '-' : '+');
    }
    text.append(static_cast<size_t>(below(4)), '0');
    int point = below(static_cast<int>(digits.size()) + 1);
    text.append(digits, 0, static_cast<size_t>(point));
    if (point < static_cast<int>(digits.size()) || below(4) == 0) {
      text.push_back('.');
    }
    text.append(digits, static_cast<size_t>(point));
    int shown = exponent + static_cast<int>(digits.size()) - point;
    if (shown != 0 || below(3) == 0) {
      text.push_back("eEdD"[below(4)]);
      if (shown < 0 || below(4) == 0) {
        text.push_back(shown < 0 ? '-' : '+');
      }
      text += std::to_string(std::abs(shown));
    }
    if (below(4) == 0) {
      for (int blanks = 1 + below(6); blanks > 0; --blanks) {
        size_t at = static_cast<size_t>(below(static_cast<int>(text.size()) + 1));
        text.insert(at, 1, " \t\n\r"[below(4)]);
      }
    }
    return text;
  }
};

// Reads `text`: the value, or empty when it overflows.
std::optional<double> readOrOverflow(const std::string& text) {
  double value = 0;
  uint16_t error = test::raisedNumber([&] { value = numericValue(text); });
  if (error != 0) {
    EXPECT_EQ(error, kOverflow) << "text \"" << text << "\"";
    return std::nullopt;
  }
  return value;
}

TEST(NumericValue, GeneratedDecimalsMatchTheReference) {
  NumberWriter writer;
  // The generator is meant to reach both edges of the range: readings that
  // overflow and readings that underflow to zero must both turn up.
  int overflows = 0;
  int zeros = 0;
  auto check = [&](const std::string& text) {
    ASSERT_LE(text.size(), 255u);
    std::optional<double> expected = test::referenceDecimal(text);
    std::optional<double> actual = readOrOverflow(text);
    ASSERT_EQ(actual.has_value(), expected.has_value()) << "text \"" << text << "\"";
    if (expected) {
      ASSERT_EQ(*actual, *expected) << "text \"" << text << "\"";
      zeros += *expected == 0.0 ? 1 : 0;
    } else {
      ++overflows;
    }
  };
  for (int round = 0; round < 4000; ++round) {
    // Halfway between two doubles above 2^53, exact in 18 digits; the
    // tail after a few zeros must not break the tie.
    int binaryExponent = 53 + writer.below(6);
    uint64_t base = (uint64_t{1} << binaryExponent) | (writer.random() >> (64 - binaryExponent));
    uint64_t ulp = uint64_t{1} << (binaryExponent - 52);
    uint64_t halfway = (base & ~(ulp - 1)) + ulp / 2;
    std::string digits = std::to_string(halfway);
    check(writer.write(digits, 0));
    int padding = 18 - static_cast<int>(digits.size());
    std::string tail = writer.randomDigits(1 + writer.below(30));
    std::string longer = digits;
    longer.append(static_cast<size_t>(padding), '0');
    longer += tail;
    check(writer.write(longer, -padding - static_cast<int>(tail.size())));
    // Just beside the halfway point.
    check(writer.write(std::to_string(halfway + (writer.below(2) == 0 ? 1 : -1)), 0));

    // Long digit strings anywhere in the range.
    check(writer.write(writer.randomDigits(1 + writer.below(120)), writer.below(801) - 400));

    // Near the overflow edge: 18 digits around 179769313486231580 x 10^291.
    int extra = writer.below(4);
    check(writer.write(
        std::to_string(179769313486231570 + writer.below(21)) + writer.randomDigits(extra),
        291 - extra - writer.below(2)));

    // Near the underflow edge: around half the smallest double and a few
    // multiples of it.
    extra = writer.below(4);
    check(writer.write(
        std::to_string(247032822920623262 + writer.below(21)) + writer.randomDigits(extra),
        -341 - extra));
    check(writer.write(writer.randomDigits(18), -340 - writer.below(8)));
  }
  EXPECT_GT(overflows, 0);
  EXPECT_GT(zeros, 0);
}

// Every finite double survives a trip through 18 significant digits; this
// does not lean on any other conversion being right.
TEST(NumericValue, EighteenDigitsGiveBackAnyDouble) {
  NumberWriter writer;
  for (int round = 0; round < 5000; ++round) {
    uint64_t bits = writer.random();
    if (round % 5 == 0) {
      bits &= 0x800F'FFFF'FFFF'FFFFu;  // subnormals
    }
    if (round % 5 == 1) {
      bits |= 0x7FE0'0000'0000'0000u;  // the top binade
    }
    double value;
    std::memcpy(&value, &bits, sizeof value);
    if (!std::isfinite(value)) {
      continue;
    }
    char text[40];
    std::snprintf(text, sizeof text, "%.17e", value);
    std::optional<double> actual = readOrOverflow(text);
    ASSERT_TRUE(actual.has_value()) << text;
    ASSERT_EQ(*actual, value) << text;
  }
}

}  // namespace
}  // namespace peldron
