// The one escaping of outside bytes: every byte that is not printable
// ASCII, and the backslash, so that no two texts print alike; and the
// writer that sends every line through it.
#include "runtime/escape.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "runtime/os.h"
#include "test_support.h"

namespace peldron {
namespace {

struct EscapeCase {
  const char* name;
  std::string text;
  std::string shown;
};

void PrintTo(const EscapeCase& c, std::ostream* out) {
  *out << c.name;
}

class Escaped : public ::testing::TestWithParam<EscapeCase> {};

TEST_P(Escaped, ShowsEachByteOneWay) {
  EXPECT_EQ(escapedText(GetParam().text), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, Escaped,
    ::testing::Values(
        EscapeCase{"Printable", "LANGUAGE.001 ~!", "LANGUAGE.001 ~!"}, EscapeCase{"Empty", "", ""},
        EscapeCase{"ALineEnd", "a\nb", "a\\x0Ab"},
        EscapeCase{"TheFourCharactersOfALineEnd", "a\\x0Ab", "a\\\\x0Ab"},
        EscapeCase{"ABackslashAtTheEnd", "C:\\", "C:\\\\"},
        EscapeCase{"ControlBytes", "\x1B]0;t\x07\x1B[2J\x7F", "\\x1B]0;t\\x07\\x1B[2J\\x7F"},
        EscapeCase{"ANul", std::string("a\0b", 3), "a\\x00b"},
        EscapeCase{"HighBytesInUpperCaseHex", "\xEF\xBB\xBF\xE9", "\\xEF\\xBB\\xBF\\xE9"}),
    [](const ::testing::TestParamInfo<EscapeCase>& info) { return std::string(info.param.name); });

// Bytes that could end a line or steer the terminal never leave raw, and
// the lines go out in one write.
TEST(WriteEscapedLines, WritesEveryLineEscapedInOneGo) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  EXPECT_TRUE(writeEscapedLines(fds[1], {"result: \x1B[2J", "a\nresult: a run would succeed"}));
  ::close(fds[1]);
  EXPECT_EQ(test::readToEnd(fds[0]), "result: \\x1B[2J\na\\x0Aresult: a run would succeed\n");
  ::close(fds[0]);
}

std::string taken;
// A disk that fills after four bytes.
ssize_t fullAfterFour(int, const void* buf, size_t count) {
  if (taken.size() >= 4) {
    errno = ENOSPC;
    return -1;
  }
  size_t n = std::min<size_t>(count, 4 - taken.size());
  taken.append(static_cast<const char*>(buf), n);
  return static_cast<ssize_t>(n);
}

TEST(WriteEscapedLines, SaysWhenTheLinesWereNotTaken) {
  test::OsOverride table;
  taken.clear();
  os.write = fullAfterFour;
  EXPECT_FALSE(writeEscapedLines(1, {"one", "two"}));
  EXPECT_EQ(taken, "one\n");
}

}  // namespace
}  // namespace peldron
