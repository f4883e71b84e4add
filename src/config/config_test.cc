#include "config/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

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
    resetRun();
    test::writeFile(dir_ / "PELDRON.CFG", bytes);
    bool accepted = false;
    uint16_t error = test::raisedNumber([&] { accepted = readConfiguration(); });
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
TEST_F(ConfigTest, CountLinesGoThroughTheNumericReader) {
  struct Case {
    const char* line3;
    const char* line4;
    int outcome;  // 0 accepted, -1 count rejected, else the error number
    int hintCount;
    int languageFileCount;
  };
  const Case cases[] = {
      {" 3.5 hints", "2.5", 0, 4, 2},
      {"5", "999", 0, 5, 999},
      {"5", "-5", 0, 5, -5},
      {"5", "", 0, 5, 0},
      {"5", "1000", -1, 0, 0},
      {"5", "999.5", -1, 0, 0},
      {"1E400", "1", kOverflow, 0, 0},
      {"40000", "1", kOverflow, 0, 0},
      {"12.0%", "1", kTypeMismatch, 0, 0},
      {"5", "40000", kOverflow, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.line3 << " / " << c.line4);
    EXPECT_EQ(read(test::configText("/home", "/lang", c.line3, c.line4)), c.outcome);
    if (c.outcome == 0) {
      EXPECT_EQ(runConfig.hintCount, c.hintCount);
      EXPECT_EQ(runConfig.languageFileCount, c.languageFileCount);
    } else {
      EXPECT_EQ(runConfig.homeDir, "/home");
      EXPECT_EQ(runConfig.languageDir, "/lang");
    }
    if (c.outcome <= 0) {
      EXPECT_EQ(availableFileNumber(), 1) << "the file is closed";
    }
  }
}

TEST_F(ConfigTest, DirectoryLinesLoseOnlyTrailingSpaces) {
  ASSERT_EQ(read(test::crlf({"  /home dir  \t  ", "lang   ", "1", "1", "fifth line"})), 0);
  EXPECT_EQ(runConfig.homeDir, "  /home dir  \t");
  EXPECT_EQ(runConfig.languageDir, "lang");
}

TEST_F(ConfigTest, ShortOrBrokenFiles) {
  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case cases[] = {
      {"three lines", test::crlf({"/h", "/l", "1"})},
      {"empty", ""},
      {"LF line ends read as one line", "/h\n/l\n1\n1\n"},
      {"Ctrl-Z after line two",
       "/h\r\n/l\r\n\x1A"
       "1\r\n1\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(read(c.bytes), kInputPastEnd);
    EXPECT_EQ(runConfig.homeDir, "") << "homeDir stays empty";
  }
}

}  // namespace
}  // namespace peldron
