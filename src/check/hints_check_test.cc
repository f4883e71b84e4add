// The hint count the inspection offers where the configured one does not
// fit: a run with it succeeds, the inspection passes it and fails it with
// one hint more, and the mistake is said once, however many language files
// there are and wherever the space runs out.
#include "check/hints_check.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "check/check.h"
#include "language/prompts.h"
#include "run/run.h"
#include "runtime/os.h"
#include "runtime/string_store.h"
#include "test_support.h"

namespace peldron {
namespace {

using test::crlf;

Report inspectIn(const std::string& home) {
  char before[4096];
  if (::getcwd(before, sizeof before) == nullptr || ::chdir(home.c_str()) != 0) {
    ADD_FAILURE() << "cannot enter " << home;
    return {};
  }
  Report report = inspectRun();
  EXPECT_EQ(::chdir(before), 0);
  return report;
}

std::string allOf(const Report& report) {
  std::string text;
  for (const std::string& line : report.lines) {
    text += line + "\n";
  }
  return text;
}

int linesWith(const Report& report, const std::string& words) {
  return static_cast<int>(std::count_if(
      report.lines.begin(), report.lines.end(),
      [&](const std::string& line) { return line.find(words) != std::string::npos; }));
}

// The count in "lower the hint count on line 3 to N", or 0.
size_t offeredCount(const Report& report) {
  const std::string head = "lower the hint count on line 3 to ";
  for (const std::string& line : report.lines) {
    size_t at = line.find(head);
    if (at == std::string::npos) {
      continue;
    }
    std::string digits;
    for (char c : line.substr(at + head.size())) {
      if (c == ',') {
        continue;
      }
      if (c < '0' || c > '9') {
        break;
      }
      digits += c;
    }
    return std::stoul(digits);
  }
  return 0;
}

void writeCount(const test::Tree& tree, size_t hints, int languages) {
  test::writeFile(
      tree.home + "/PELDRON.CFG",
      test::configText(tree.home, tree.lang, std::to_string(hints), std::to_string(languages)));
}

std::string errorsOfRun;
OsCalls savedCalls;

ssize_t keepErrors(int fd, const void* buf, size_t count) {
  if (fd != 2) {
    return savedCalls.write(fd, buf, count);
  }
  errorsOfRun.append(static_cast<const char*>(buf), count);
  return static_cast<ssize_t>(count);
}

// A real run of the tree in the test process: its standard output, with
// what it wrote to standard error in `errors`.
std::string runTree(const test::Tree& tree, std::string& errors) {
  test::QuietProcess quiet(3600.0);
  test::OsOverride restore;
  savedCalls = os;
  errorsOfRun.clear();
  os.write = keepErrors;
  test::InProcessResult result = test::runInProcess(tree.home);
  resetRun();
  errors = errorsOfRun;
  return result.output;
}

struct LimitCase {
  const char* name;
  size_t count;  // the hint count configured, too many
  std::function<std::vector<std::string>()> hints;
  int languageFiles;
  int promptLength;  // bytes added to every prompt line
  // Every hint is as long as the longest, so the run draws a longest one
  // for every target line: one hint more than offered then fails a real
  // run too, not only the inspection's worst case.
  bool evenHints;
  const char* where;  // words of the one mistake
};

void PrintTo(const LimitCase& c, std::ostream* out) {
  *out << c.name;
}

std::vector<std::string> numbered(size_t count, const std::string& prefix) {
  std::vector<std::string> hints;
  for (size_t i = 0; i < count; ++i) {
    std::string digits = std::to_string(100000 + i);
    hints.push_back(prefix + digits);
  }
  return hints;
}

class HintLimit : public ::testing::TestWithParam<LimitCase> {};

TEST_P(HintLimit, TheOfferedCountIsTheLargestThatFits) {
  const LimitCase& c = GetParam();
  test::TempDir root;
  std::map<std::string, std::string> files;
  for (int n = 1; n <= c.languageFiles; ++n) {
    std::vector<std::string> lines = test::promptLines(std::to_string(n));
    for (std::string& line : lines) {
      line += std::string(static_cast<size_t>(c.promptLength), 'p');
    }
    char name[32];
    std::snprintf(name, sizeof name, "LANGUAGE.%03d", n);
    files[name] = crlf(lines);
  }
  std::vector<std::string> hints = c.hints();
  test::Tree tree = test::makeTree(root, static_cast<int>(c.count), c.languageFiles, hints, files);

  Report report = inspectIn(tree.home);
  EXPECT_FALSE(report.runWouldSucceed) << allOf(report);
  EXPECT_EQ(linesWith(report, c.where), 1) << allOf(report);
  EXPECT_EQ(linesWith(report, "lower the hint count"), 1) << "said once:\n" << allOf(report);
  EXPECT_EQ(linesWith(report, "only 0 lines"), 0) << allOf(report);
  EXPECT_EQ(linesWith(report, "too large for the string space"), 0) << allOf(report);
  for (int n = 1; n <= c.languageFiles; ++n) {
    char line[64];
    std::snprintf(line, sizeof line, "LANGUAGE.%03d: regular file, readable, at least 512 lines",
                  n);
    EXPECT_EQ(linesWith(report, line), 1) << "every file is read:\n" << allOf(report);
  }
  size_t offered = offeredCount(report);
  ASSERT_GT(offered, 0u) << allOf(report);
  ASSERT_LT(offered, c.count);

  writeCount(tree, offered, c.languageFiles);
  Report fits = inspectIn(tree.home);
  EXPECT_TRUE(fits.runWouldSucceed) << allOf(fits);
  writeCount(tree, offered + 1, c.languageFiles);
  Report over = inspectIn(tree.home);
  EXPECT_FALSE(over.runWouldSucceed) << "one more does not fit:\n" << allOf(over);
  EXPECT_EQ(offeredCount(over), offered) << allOf(over);

  std::string errors;
  writeCount(tree, offered, c.languageFiles);
  EXPECT_EQ(runTree(tree, errors), "DONE! Returning to system\r\n") << errors;
  EXPECT_EQ(errors, "");
  std::string written = test::readFile(tree.lang + "/LANGUAGE.001").value_or("");
  EXPECT_NE(written.find(kJoiner), std::string::npos) << "the run patched the file";
  if (c.evenHints) {
    writeCount(tree, offered + 1, c.languageFiles);
    EXPECT_EQ(runTree(tree, errors), "");
    EXPECT_TRUE(errors.find("(error 14, ") != std::string::npos ||
                errors.find("(error 7, ") != std::string::npos)
        << errors;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Overflows, HintLimit,
    ::testing::Values(
        // The index alone is more than the space: no hint is read.
        LimitCase{"IndexTooLarge", 16000, [] { return numbered(16000, "H"); }, 2, 0, true,
                  "PELDRON.CFG line 3: the index of this many hints does not fit in the string "
                  "space (error 7, Out of memory); the index of 16,000 hints (4 bytes each) does "
                  "not fit in the string space of 57,450 bytes, so a run stops before it reads "
                  "PELDRON.DAT"},
        // The hints load until one no longer fits.
        LimitCase{"HintsTooMany", 6000, [] { return numbered(6000, "H"); }, 3, 0, true,
                  "(error 14, Out of string space); the hint count 6,000 is above what the string "
                  "space holds: hint"},
        // The hints fit, the language files beside them do not.
        LimitCase{"LanguageFilesOnTop", 3400, [] { return numbered(3400, "H"); }, 3, 8, true,
                  " of 57,450 bytes and end with error 14 or 7"},
        // The longest hint comes late: a count that stops before it needs
        // less room on every target line.
        LimitCase{"LongHintLate", 3400,
                  [] {
                    std::vector<std::string> hints = numbered(3400, "H");
                    hints[3000] = std::string(600, 'L');
                    return hints;
                  },
                  2, 8, false, "a run can need"}),
    [](const ::testing::TestParamInfo<LimitCase>& info) { return std::string(info.param.name); });

// Without the language files (the directory cannot be entered), the hints
// alone bound the count, and the mistake says that the files may need more.
TEST(HintLimitAlone, WithoutTheLanguageFilesTheHintsAloneBoundTheCount) {
  test::TempDir root;
  std::vector<std::string> hints = numbered(6000, "H");
  test::Tree tree = test::makeTree(root, 6000, 1, hints, {});
  test::writeFile(tree.home + "/PELDRON.CFG",
                  test::configText(tree.home, root / "gone", "6000", "1"));
  Report report = inspectIn(tree.home);
  EXPECT_EQ(linesWith(report, "the language files, not looked at, may allow fewer"), 1)
      << allOf(report);
  size_t offered = offeredCount(report);
  EXPECT_GT(offered, 0u);
  // The most 7-byte hints (10 bytes each with their index) beside the
  // configuration and the open hint file.
  EXPECT_LE(offered * 14, kStringSpace) << allOf(report);
}

}  // namespace
}  // namespace peldron
