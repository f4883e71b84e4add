// The texts of the report: numbers grouped by thousands, configuration
// texts shown byte for byte and cut where they are long, and each kind of
// finding with its mark.
#include "check/report.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "runtime/escape.h"

namespace peldron {
namespace {

struct NumberCase {
  size_t n;
  const char* text;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// NumberCase; without it a failure would print the struct's raw bytes.
void PrintTo(const NumberCase& c, std::ostream* os) {
  *os << c.n;
}

class ReportNumber : public ::testing::TestWithParam<NumberCase> {};

TEST_P(ReportNumber, GroupsThousands) {
  // number() returns a std::string, so this compares the characters with the C string, not two
  // addresses.
  EXPECT_EQ(number(GetParam().n), GetParam().text) << GetParam().n;
}

// 999 and 100000 have a digit count divisible by three, so they would catch a comma put before the
// first digit. The generated test names come from n, so each n may appear once only.
INSTANTIATE_TEST_SUITE_P(Numbers, ReportNumber,
                         ::testing::Values(NumberCase{0, "0"}, NumberCase{999, "999"},
                                           NumberCase{1000, "1,000"}, NumberCase{57450, "57,450"},
                                           NumberCase{100000, "100,000"},
                                           NumberCase{1234567, "1,234,567"}),
                         [](const auto& info) { return "Of" + std::to_string(info.param.n); });

// As the report is written: shown() cuts, the writer escapes.
struct ShownCase {
  // Becomes the last part of the test's name, so it must be unique here and hold only letters,
  // digits and underscores.
  const char* name;
  std::string text;
  std::string expected;
};

void PrintTo(const ShownCase& c, std::ostream* os) {
  *os << c.name;
}

class ReportShown : public ::testing::TestWithParam<ShownCase> {};

TEST_P(ReportShown, ShowsEveryByteAndCutsAfterSixty) {
  const ShownCase& c = GetParam();
  // Escaping comes after the cut, so the limit of 60 counts raw bytes and no escape sequence is
  // split by it.
  EXPECT_EQ(escapedText(shown(c.text)), c.expected) << c.text.size() << " bytes";
}

// A backslash in the text is doubled, which keeps a written \x0A apart from a real line feed. The
// cases of 60 and 61 bytes stand on either side of the cut.
INSTANTIATE_TEST_SUITE_P(
    Texts, ReportShown,
    ::testing::Values(
        ShownCase{"Empty", "", "\"\""},
        ShownCase{"BackslashAndTilde", "C:\\BBS ~", "\"C:\\\\BBS ~\""},
        ShownCase{"AnEscapeAlreadyWritten", "a\\x0Ab", "\"a\\\\x0Ab\""},
        ShownCase{"LineFeed", "a\nb", "\"a\\x0Ab\""},
        ShownCase{"ControlAndHighBytes", std::string("\x1F\x7F\xEF", 3), "\"\\x1F\\x7F\\xEF\""},
        ShownCase{"CrLf", "a\r\n", "\"a\\x0D\\x0A\""},
        ShownCase{"SixtyBytes", std::string(60, 'x'), "\"" + std::string(60, 'x') + "\""},
        ShownCase{"SixtyOneBytes", std::string(61, 'x'),
                  "\"" + std::string(60, 'x') + "\"... (61 bytes)"},
        ShownCase{"FifteenHundredBytes", std::string(1500, 'x'),
                  "\"" + std::string(60, 'x') + "\"... (1,500 bytes)"}),
    [](const auto& info) { return std::string(info.param.name); });

// The flag is checked before mistake() as well as after it, since neither say() nor warning() may
// clear it.
TEST(ReportFindings, AMistakeAloneSaysARunWouldNotSucceed) {
  Report report;
  say(report, "seen");
  warning(report, "odd");
  EXPECT_TRUE(report.runWouldSucceed);
  mistake(report, "wrong: fix it");
  EXPECT_FALSE(report.runWouldSucceed);
  EXPECT_EQ(report.lines,
            (std::vector<std::string>{"seen", "warning: odd", "MISTAKE: wrong: fix it"}));
}

}  // namespace
}  // namespace peldron
