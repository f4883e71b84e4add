#include "config/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "runtime/error.h"
#include "runtime/line_file.h"
#include "runtime/string_store.h"
#include "runtime/tones.h"
#include "test_support.h"

namespace peldron {
namespace {

class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(getcwd(previous_, sizeof previous_), nullptr);
    ASSERT_EQ(chdir(dir_.path.c_str()), 0);
  }
  void TearDown() override {
    tonesShutdown();
    lineFilesReset();
    storeReset();
    resetConfiguration();
    ASSERT_EQ(chdir(previous_), 0);
  }

  // Reads `bytes` as PELDRON.CFG: 0 when accepted, the error number when
  // one is raised, -1 when the count check rejected it.
  int read(const std::string& bytes) {
    lineFilesReset();
    storeReset();
    resetConfiguration();
    test::writeFile(dir_ / "PELDRON.CFG", bytes);
    bool accepted = false;
    uint16_t error = test::raisedNumber([&] { accepted = readConfiguration(); });
    return error != 0 ? error : accepted ? 0 : -1;
  }

  test::QuietProcess quiet_;
  test::TempDir dir_;
  char previous_[4096]{};
};

TEST_F(ConfigTest, NumbersOnLinesThreeAndFour) {
  struct Case {
    const char* line3;
    int hintCount;
    int error;
  };
  const Case cases[] = {
      {"  25  ", 25, 0}, {"2 5", 25, 0},          {"25 hints", 25, 0}, {"1,000", 1, 0},
      {"", 0, 0},        {"letters", 0, 0},       {"2.5", 2, 0},       {"3.5", 4, 0},
      {"32767.5", 0, 6}, {"40000", 0, 6},         {"1E400", 0, 6},     {"12%", 12, 0},
      {"12.0%", 0, 13},  {"40000%", 0, 13},       {"12#", 12, 0},      {"12!", 12, 0},
      {"1.5E1", 15, 0},  {"1.5D1", 15, 0},        {"25 E2", 2500, 0},  {"25 eggs", 25, 0},
      {"&H3E7", 999, 0}, {"-32768.5", -32768, 0}, {"&HFFFF", -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line3);
    int got = read(test::configText("/home", "/lang", c.line3, "0"));
    EXPECT_EQ(got, c.error);
    if (c.error == 0) {
      EXPECT_EQ(runConfig.hintCount, c.hintCount);
    } else {
      // Both directories are set before the numbers are read.
      EXPECT_EQ(runConfig.homeDir, "/home");
      EXPECT_EQ(runConfig.languageDir, "/lang");
    }
  }
}

TEST_F(ConfigTest, LanguageFileCountLimit) {
  struct Case {
    const char* line4;
    int outcome;
    int count;
  };
  const Case cases[] = {
      {"999", 0, 999}, {"998.5", 0, 998}, {"&H3E7", 0, 999}, {"", 0, 0},     {"0", 0, 0},
      {"-5", 0, -5},   {"1000", -1, 0},   {"999.5", -1, 0},  {"1E3", -1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line4);
    int got = read(test::configText(dir_.path, "/lang", "5", c.line4));
    EXPECT_EQ(got, c.outcome);
    EXPECT_EQ(availableFileNumber(), 1) << "the file is closed either way";
    if (c.outcome == 0) {
      EXPECT_EQ(runConfig.languageFileCount, c.count);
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
