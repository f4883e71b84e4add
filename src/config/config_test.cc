/*
 * Writes small PELDRON.CFG files into a temporary directory and checks what readConfiguration
 * leaves behind: the outcome, the fields of runConfig and whether file number 1 is free again. The
 * fixture folds acceptance, rejection and raised errors into one integer, which the parameterised
 * suites compare with their tables.
 */
#include "config/config.h"

#include <gtest/gtest.h>

#include <unistd.h>
#include <ostream>
#include <string>

#include "run/run.h"
#include "runtime/console/tones.h"
#include "runtime/error.h"
#include "runtime/files/line_file.h"
#include "runtime/string_store.h"
#include "test_support.h"

namespace peldron {
namespace {

class ConfigTest : public ::testing::Test {
 protected:
  void TearDown() override {
    tonesShutdown();
    resetRun();
  }

  // Reads `bytes` as PELDRON.CFG: 0 when accepted, the error number when
  // one is raised, -1 when the count check rejected it.
  int read(const std::string& bytes) {
    // Resetting here as well as in TearDown lets a test read more than once, each time starting
    // from an empty runConfig.
    resetRun();
    test::writeFile(dir_ / "PELDRON.CFG", bytes);
    bool accepted = false;
    uint16_t error = test::raisedNumber([&] { accepted = readConfiguration(); });
    // A raised error leaves accepted false, so the error number must be looked at first; otherwise
    // it would be mistaken for a rejected count.
    return error != 0 ? error : accepted ? 0 : -1;
  }

  test::QuietProcess quiet_;
  test::CurrentTempDir dir_;
};

// How number texts read is the numeric reader's business (number_test.cc).
// What the configuration adds: lines 3 and 4 go through the reader and the
// 16-bit conversion, a failing number leaves both directories set, and a
// converted count above 999 (a signed comparison) is rejected with the file
// closed.
struct CountCase {
  const char* line3;
  const char* line4;
  int outcome;  // 0 accepted, -1 count rejected, else the error number
  // Both counts are compared only when outcome is 0; the other cases fill them with 0 as a
  // placeholder.
  int hintCount;
  int languageFileCount;
};

void PrintTo(const CountCase& c, std::ostream* out) {
  *out << '"' << c.line3 << "\" / \"" << c.line4 << '"';
}

class CountLines : public ConfigTest, public ::testing::WithParamInterface<CountCase> {};

TEST_P(CountLines, GoThroughTheNumericReader) {
  const CountCase& c = GetParam();
  EXPECT_EQ(read(test::configText("/home", "/lang", c.line3, c.line4)), c.outcome);
  if (c.outcome == 0) {
    EXPECT_EQ(runConfig.hintCount, c.hintCount);
    EXPECT_EQ(runConfig.languageFileCount, c.languageFileCount);
  } else {
    EXPECT_EQ(runConfig.homeDir, "/home");
    EXPECT_EQ(runConfig.languageDir, "/lang");
  }
  // Only the outcomes that return, 0 and -1, pass through closeFile; a raised error leaves the
  // function earlier, so nothing is asked about the file then.
  if (c.outcome <= 0) {
    EXPECT_EQ(availableFileNumber(), 1) << "the file is closed";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Config, CountLines,
    ::testing::Values(CountCase{" 3.5 hints", "2.5", 0, 4, 2}, CountCase{"5", "999", 0, 5, 999},
                      CountCase{"5", "-5", 0, 5, -5}, CountCase{"5", "", 0, 5, 0},
                      CountCase{"5", "1000", -1, 0, 0}, CountCase{"5", "999.5", -1, 0, 0},
                      CountCase{"1E400", "1", kOverflow, 0, 0},
                      CountCase{"40000", "1", kOverflow, 0, 0},
                      CountCase{"12.0%", "1", kTypeMismatch, 0, 0},
                      CountCase{"5", "40000", kOverflow, 0, 0}),
    [](const auto& info) {
      return "N" + std::to_string(info.index) +
             test::caseName(std::string(info.param.line3) + " " + info.param.line4);
    });

TEST_F(ConfigTest, DirectoryLinesLoseOnlyTrailingSpaces) {
  // Trimming stops at the first character that is not a space: the two spaces after the tab go,
  // the tab and the spaces before it stay. The fifth line is never read.
  ASSERT_EQ(read(test::crlf({"  /home dir  \t  ", "lang   ", "1", "1", "fifth line"})), 0);
  EXPECT_EQ(runConfig.homeDir, "  /home dir  \t");
  EXPECT_EQ(runConfig.languageDir, "lang");
}

struct BrokenCase {
  const char* what;
  std::string bytes;
};

void PrintTo(const BrokenCase& c, std::ostream* out) {
  *out << c.what;
}

class ShortOrBrokenFile : public ConfigTest, public ::testing::WithParamInterface<BrokenCase> {};

TEST_P(ShortOrBrokenFile, EndsBeforeTheFourLinesWithHomeDirEmpty) {
  EXPECT_EQ(read(GetParam().bytes), kInputPastEnd);
  EXPECT_EQ(runConfig.homeDir, "") << "homeDir stays empty";
}

INSTANTIATE_TEST_SUITE_P(Config, ShortOrBrokenFile,
                         ::testing::Values(BrokenCase{"three lines", test::crlf({"/h", "/l", "1"})},
                                           BrokenCase{"empty", ""},
                                           BrokenCase{"LF line ends read as one line",
                                                      "/h\n/l\n1\n1\n"},
                                           BrokenCase{"Ctrl-Z after line two",
                                                      "/h\r\n/l\r\n\x1A"
                                                      "1\r\n1\r\n"}),
                         [](const auto& info) { return test::caseName(info.param.what); });

}  // namespace
}  // namespace peldron
