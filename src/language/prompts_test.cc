// Prompt patching on its own: one backup loaded, its 19 target lines given
// a hint each in the order of the draws, and the 512 lines written; what
// the load keeps of a line, what the patch joins, and what fails before
// anything is written.
#include "language/prompts.h"

#include <gtest/gtest.h>

#include <iterator>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "config/hint_list.h"
#include "language/names.h"
#include "run/run.h"
#include "runtime/error.h"
#include "runtime/files/line_file.h"
#include "runtime/random_source.h"
#include "runtime/string_store.h"
#include "test_support.h"

namespace peldron {
namespace {

using test::crlf;

// The lines of a CR LF text, each without its CR LF; a last line without
// one is kept as it is.
std::vector<std::string> splitCrlf(const std::string& text) {
  std::vector<std::string> lines;
  size_t from = 0;
  for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", from)) {
    lines.push_back(text.substr(from, at - from));
    from = at + 2;
  }
  if (from < text.size()) {
    lines.push_back(text.substr(from));
  }
  return lines;
}

// Lines "PROMPT r" for r = 1..count, each its own text.
std::vector<std::string> numbered(int count = kPromptLineCount) {
  std::vector<std::string> lines;
  for (int r = 1; r <= count; ++r) {
    lines.push_back("PROMPT " + std::to_string(r));
  }
  return lines;
}

std::vector<std::string> distinctHints(int count) {
  std::vector<std::string> hints;
  for (int k = 1; k <= count; ++k) {
    hints.push_back("HINT " + std::to_string(k));
  }
  return hints;
}

// The lines that take a hint, in the order of the draws that give them
// one: written out here, not taken from the code, since the order decides
// which hint lands where for a given clock reading.
constexpr int kDrawOrder[] = {57,  58,  62,  140, 137, 138, 145, 147, 148, 150,
                              151, 189, 293, 313, 312, 319, 320, 329, 339};

// The hint numbers of the 19 draws a patch makes from the present state
// of the random source, which is left as it was.
std::vector<int> drawsAhead(int hintCount) {
  const uint32_t state = randomState();
  reseedFromClock();
  std::vector<int> draws;
  for (size_t i = 0; i < std::size(kDrawOrder); ++i) {
    draws.push_back(scaleValue(nextValue(), hintCount) + 1);
  }
  setRandomState(state);
  return draws;
}

bool isTarget(size_t line) {
  for (int target : kDrawOrder) {
    if (static_cast<size_t>(target) == line) {
      return true;
    }
  }
  return false;
}

class PromptsTest : public ::testing::Test {
 protected:
  void SetUp() override { resetRun(); }
  void TearDown() override { resetRun(); }

  void writeHints(const std::vector<std::string>& hints, int hintCount) {
    test::writeFile(dir.path + "/" + kHintFileName, crlf(hints));
    loadHintList(hintCount);
  }

  // Loads, patches and writes language file `n` from the backup bytes
  // `backup`; the error a step raised, if any.
  std::optional<ErrorRaised> patchFile(int n, const std::string& backup, int hintCount) {
    setCurrentNames(n);
    test::writeFile(dir.path + "/LANGBACK." + std::to_string(n), backup);
    ErrorRaised raised = test::outcome([&] {
      int number = availableFileNumber();
      openFile(currentNames.backup, number, FileMode::kRead);
      loadPrompts(number);
      patchPrompts(hintCount);
      writePrompts(currentNames.language);
    });
    closeAllFiles();
    if (raised.number == 0) {
      return std::nullopt;
    }
    return raised;
  }

  std::optional<std::string> written(int n) const {
    return test::readFile(dir.path + "/" + languageName(n));
  }

  // A target line as a patch with the hint `hintText` writes it.
  static std::string joined(const std::string& hintText, const std::string& prompt) {
    return hintText + "@CR@" + prompt;
  }

  test::CurrentTempDir dir;
  test::QuietProcess quiet{45'296.37};
};

// Each target line gets the hint of its own draw, in the order of the
// table (140 before 137 and 138, 313 before 312), and no other line
// changes.
TEST_F(PromptsTest, EachTargetLineGetsTheHintOfItsDrawInTableOrder) {
  const int hintCount = 1000;
  writeHints(distinctHints(hintCount), hintCount);
  const std::vector<int> draws = drawsAhead(hintCount);
  // Hints that all differ, so that a draw given to the wrong line shows.
  for (size_t i = 1; i < draws.size(); ++i) {
    ASSERT_NE(draws[i], draws[i - 1]) << "draws " << i << " and " << i + 1 << " agree";
  }
  const std::vector<std::string> lines = numbered();
  ASSERT_EQ(patchFile(1, crlf(lines), hintCount), std::nullopt);
  const std::string text = written(1).value_or("");
  ASSERT_GE(text.size(), 2u);
  ASSERT_EQ(text.substr(text.size() - 2), "\r\n");
  std::vector<std::string> out = splitCrlf(text);
  ASSERT_EQ(out.size(), size_t{kPromptLineCount});
  std::vector<std::string> expected = lines;
  for (size_t i = 0; i < std::size(kDrawOrder); ++i) {
    auto index = static_cast<size_t>(kDrawOrder[i] - 1);
    expected[index] = joined("HINT " + std::to_string(draws[i]), lines[index]);
  }
  for (size_t r = 0; r < expected.size(); ++r) {
    EXPECT_EQ(out[r], expected[r]) << "line " << r + 1;
  }
  EXPECT_EQ(fileTable()[1], nullptr) << "the language file is closed";
}

// With one hint every draw gives it, whatever else PELDRON.DAT holds.
TEST_F(PromptsTest, AHintCountOfOneGivesHintOneToEveryTarget) {
  writeHints({"ONLY", "NEVER", "NOT THIS"}, 1);
  const std::vector<std::string> lines = numbered();
  ASSERT_EQ(patchFile(1, crlf(lines), 1), std::nullopt);
  std::vector<std::string> out = splitCrlf(written(1).value_or(""));
  ASSERT_EQ(out.size(), size_t{kPromptLineCount});
  for (int target : kDrawOrder) {
    auto index = static_cast<size_t>(target - 1);
    EXPECT_EQ(out[index], joined("ONLY", lines[index])) << "line " << target;
  }
}

// What the load keeps of a backup's line, target or not, through the line
// rules: only the spaces at its end go.
struct KeptLine {
  const char* name;
  int line;               // 1..512
  std::string backup;     // the line's bytes in the backup, before CR LF
  std::string writtenAs;  // the line as written, before CR LF
};

void PrintTo(const KeptLine& c, std::ostream* out) {
  *out << c.name;
}

class PromptLine : public PromptsTest, public ::testing::WithParamInterface<KeptLine> {};

TEST_P(PromptLine, IsWrittenAsTheLoadKeepsItAndThePatchJoinsIt) {
  const KeptLine& c = GetParam();
  writeHints({"TIP"}, 1);
  std::vector<std::string> lines = numbered();
  lines[static_cast<size_t>(c.line - 1)] = c.backup;
  ASSERT_EQ(patchFile(1, crlf(lines), 1), std::nullopt);
  std::vector<std::string> out = splitCrlf(written(1).value_or(""));
  ASSERT_EQ(out.size(), size_t{kPromptLineCount});
  for (size_t r = 0; r < out.size(); ++r) {
    std::string expected = isTarget(r + 1) ? joined("TIP", lines[r]) : lines[r];
    EXPECT_EQ(out[r], static_cast<int>(r + 1) == c.line ? c.writtenAs : expected)
        << "line " << r + 1;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Lines, PromptLine,
    ::testing::Values(KeptLine{"TrailingSpacesGo", 3, "Main menu  ", "Main menu"},
                      KeptLine{"LeadingSpacesStay", 4, "  indented", "  indented"},
                      KeptLine{"OnlyTheSpaceByteGoes", 5, "tab \t", "tab \t"},
                      KeptLine{"SpacesOnlyBecomeEmpty", 6, "     ", ""},
                      KeptLine{"ALoneLfStaysInside", 7, "one\ntwo", "one\ntwo"},
                      KeptLine{"NulBytesGo", 8, std::string("a\0b", 3), "ab"},
                      KeptLine{"ATargetLosesItsSpacesBeforeTheHint", 57, "Your choice?  ",
                               "TIP@CR@Your choice?"},
                      KeptLine{"AnEmptyTargetIsTheHintAndTheJoiner", 58, "", "TIP@CR@"},
                      KeptLine{"ASpacesOnlyTargetIsTheHintAndTheJoiner", 339, "   ", "TIP@CR@"},
                      KeptLine{"TheLastTargetKeepsItsLeadingSpaces", 339, "  Bye", "TIP@CR@  Bye"}),
    [](const ::testing::TestParamInfo<KeptLine>& info) { return std::string(info.param.name); });

// A backup longer than 512 lines gives its first 512; the backup stays.
TEST_F(PromptsTest, OnlyTheFirst512LinesOfALongerBackupAreWritten) {
  writeHints({"TIP"}, 1);
  const std::string backup = crlf(numbered(600));
  ASSERT_EQ(patchFile(1, backup, 1), std::nullopt);
  std::vector<std::string> out = splitCrlf(written(1).value_or(""));
  ASSERT_EQ(out.size(), size_t{kPromptLineCount});
  EXPECT_EQ(out.back(), "PROMPT 512");
  EXPECT_EQ(test::readFile(dir.path + "/LANGBACK.1"), backup);
}

// The load fails on the first line missing, and names it; nothing is
// written and nothing stays charged for a language file.
struct ShortBackup {
  const char* name;
  std::string backup;
  std::string subject;
};

void PrintTo(const ShortBackup& c, std::ostream* out) {
  *out << c.name;
}

class ShortBackupTest : public PromptsTest, public ::testing::WithParamInterface<ShortBackup> {};

TEST_P(ShortBackupTest, RaisesInputPastEndOnTheFirstMissingLine) {
  const ShortBackup& c = GetParam();
  writeHints({"TIP"}, 1);
  const size_t held = storeUsed();
  std::optional<ErrorRaised> raised = patchFile(1, c.backup, 1);
  ASSERT_TRUE(raised.has_value());
  EXPECT_EQ(raised->number, kInputPastEnd);
  EXPECT_EQ(raised->subject, c.subject);
  EXPECT_FALSE(written(1).has_value());
  resetPrompts();
  EXPECT_EQ(storeUsed(), held);
}

std::string upToCtrlZ() {
  std::string text = crlf(numbered(300));
  text += "\x1a";
  text += crlf(numbered());
  return text;
}

INSTANTIATE_TEST_SUITE_P(
    Backups, ShortBackupTest,
    ::testing::Values(ShortBackup{"OneLineShort", crlf(numbered(511)), "LANGBACK.1 line 512"},
                      ShortBackup{"Empty", "", "LANGBACK.1 line 1"},
                      // Nothing after a Ctrl-Z reaches the buffer.
                      ShortBackup{"CtrlZBeforeTheEnd", upToCtrlZ(), "LANGBACK.1 line 301"}),
    [](const ::testing::TestParamInfo<ShortBackup>& info) { return std::string(info.param.name); });

// A patched line longer than 32,767 bytes is error 5, found before any
// room is sought: at exactly that length the join looks for room, and
// beside the line it came from finds none (14). Either way nothing is
// written.
TEST_F(PromptsTest, APatchedLineTooLongIsError5BeforeAnyRoomIsSought) {
  const std::string tip = "T";
  writeHints({tip}, 1);
  std::vector<std::string> lines(kPromptLineCount, "x");
  lines[56] = std::string(kMaxStringLength - tip.size() - kJoiner.size(), 'p');  // line 57
  for (const uint16_t expected : {kOutOfStringSpace, kIllegalFunctionCall}) {
    std::optional<ErrorRaised> raised = patchFile(1, crlf(lines), 1);
    ASSERT_TRUE(raised.has_value());
    EXPECT_EQ(raised->number, expected) << lines[56].size() << " bytes of prompt";
    EXPECT_EQ(raised->subject, "LANGUAGE.001 line 57");
    EXPECT_FALSE(written(1).has_value());
    resetPrompts();
    lines[56] += "p";
  }
}

// Lines that fit when loaded, and hints that no longer fit beside them
// once they are joined to the targets: 14 before anything is written.
TEST_F(PromptsTest, RunningOutOfStringSpaceWhilePatchingWritesNothing) {
  const std::string tip(1000, 'T');
  writeHints({tip}, 1);
  std::vector<std::string> lines(kPromptLineCount, "x");
  lines[0] = std::string(30'000, 'a');
  lines[1] = std::string(18'000, 'b');
  std::optional<ErrorRaised> raised = patchFile(1, crlf(lines), 1);
  ASSERT_TRUE(raised.has_value());
  EXPECT_EQ(raised->number, kOutOfStringSpace);
  EXPECT_FALSE(written(1).has_value());
  // Without the long second line the same patch fits.
  resetPrompts();
  lines[1] = "b";
  ASSERT_EQ(patchFile(2, crlf(lines), 1), std::nullopt);
  EXPECT_TRUE(written(2).has_value());
}

// The buffer is reused: each file is patched from its own backup alone,
// with one hint a target, and a second patch of the same backup replaces
// the language file with one hint a target again, never two.
TEST_F(PromptsTest, NothingCarriesOverFromOneFileOrRunToTheNext) {
  writeHints({"TIP"}, 1);
  std::vector<std::string> first = numbered();
  std::vector<std::string> second;
  for (int r = 1; r <= kPromptLineCount; ++r) {
    second.push_back("SECOND " + std::to_string(r));
  }
  ASSERT_EQ(patchFile(1, crlf(first), 1), std::nullopt);
  const size_t held = storeUsed();
  ASSERT_EQ(patchFile(2, crlf(second), 1), std::nullopt);
  EXPECT_EQ(storeUsed(), held) << "the second file's lines replace the first's";
  std::vector<std::string> out = splitCrlf(written(2).value_or(""));
  ASSERT_EQ(out.size(), size_t{kPromptLineCount});
  for (size_t r = 0; r < out.size(); ++r) {
    EXPECT_EQ(out[r], isTarget(r + 1) ? joined("TIP", second[r]) : second[r]) << "line " << r + 1;
  }
  const std::string once = written(1).value_or("");
  ASSERT_EQ(patchFile(1, crlf(first), 1), std::nullopt);
  EXPECT_EQ(written(1), once) << "patched again from the same backup";
}

// An existing language file is replaced whole, a shorter one included.
TEST_F(PromptsTest, TheLanguageFileIsReplacedWhole) {
  writeHints({"TIP"}, 1);
  test::writeFile(dir.path + "/LANGUAGE.001", std::string(100'000, 'o'));
  ASSERT_EQ(patchFile(1, crlf(numbered()), 1), std::nullopt);
  const std::string text = written(1).value_or("");
  EXPECT_EQ(text.find('o'), std::string::npos);
  EXPECT_EQ(splitCrlf(text).size(), size_t{kPromptLineCount});
}

}  // namespace
}  // namespace peldron
