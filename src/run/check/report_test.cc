// The texts of the report: numbers grouped by thousands, configuration
// texts shown byte for byte and cut where they are long, and each kind of
// finding with its mark.
#include "run/check/report.h"

#include <gtest/gtest.h>

#include "runtime/escape.h"

namespace peldron {
namespace {

TEST(ReportNumber, GroupsThousands) {
  const std::pair<size_t, const char*> cases[] = {
      {0, "0"},          {999, "999"},        {1000, "1,000"},
      {57450, "57,450"}, {100000, "100,000"}, {1234567, "1,234,567"}};
  for (auto [n, text] : cases) {
    EXPECT_EQ(number(n), text) << n;
  }
}

// As the report is written: shown() cuts, the writer escapes.
TEST(ReportShown, ShowsEveryByteAndCutsAfterSixty) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "\"\""},
      {"C:\\BBS ~", "\"C:\\\\BBS ~\""},
      {"a\\x0Ab", "\"a\\\\x0Ab\""},
      {"a\nb", "\"a\\x0Ab\""},
      {std::string("\x1F\x7F\xEF", 3), "\"\\x1F\\x7F\\xEF\""},
      {"a\r\n", "\"a\\x0D\\x0A\""},
      {std::string(60, 'x'), "\"" + std::string(60, 'x') + "\""},
      {std::string(61, 'x'), "\"" + std::string(60, 'x') + "\"... (61 bytes)"},
      {std::string(1500, 'x'), "\"" + std::string(60, 'x') + "\"... (1,500 bytes)"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(escapedText(shown(text)), expected) << text.size() << " bytes";
  }
}

// mistake() comes last so that the flag can be checked while only the two harmless kinds have been
// added.
TEST(ReportFindings, AMistakeAloneSaysARunWouldNotSucceed) {
  Report report;
  say(report, "seen");
  warning(report, "odd");
  EXPECT_TRUE(report.runWouldSucceed);
  mistake(report, "wrong: fix it");
  EXPECT_FALSE(report.runWouldSucceed);
  // The lines must also keep the order of the calls, with no mark on the one from say().
  EXPECT_EQ(report.lines,
            (std::vector<std::string>{"seen", "warning: odd", "MISTAKE: wrong: fix it"}));
}

}  // namespace
}  // namespace peldron
