// The inspection in the test process: it must leave the run-wide state as
// it found it, so that a run after it behaves as any other run; its limits
// hold at their exact boundaries; the string-space peak it reports is the
// one a run reaches; and the sticky-directory rule is the one of the run's
// user, not of root.
#include "check/check.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <functional>
#include <ostream>
#include <random>

#include "config/hint_list.h"
#include "language/names.h"
#include "language/prompts.h"
#include "run/run.h"
#include "runtime/files/line_file.h"
#include "runtime/string_store.h"
#include "test_support.h"

namespace peldron {
namespace {

using test::crlf;

// The report of an inspection with `home` as the start directory.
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

bool hasLine(const Report& report, const std::string& words) {
  for (const std::string& line : report.lines) {
    if (line.find(words) != std::string::npos) {
      return true;
    }
  }
  return false;
}

std::string allOf(const Report& report) {
  std::string text;
  for (const std::string& line : report.lines) {
    text += line + "\n";
  }
  return text;
}

TEST(Check, LeavesNoFileOpenNoStringChargedAndTheDirectoryAsItWas) {
  test::TempDir root;
  test::Tree tree = test::makeTree(root, 2, 2, {"ONE", "TWO"},
                                   {{"LANGUAGE.001", crlf(test::promptLines("A"))},
                                    {"LANGBACK.2", crlf(test::promptLines("B", 10))}});
  char before[4096];
  ASSERT_NE(::getcwd(before, sizeof before), nullptr);
  ASSERT_EQ(::chdir(tree.home.c_str()), 0);
  Report report = inspectRun();
  char after[4096];
  ASSERT_NE(::getcwd(after, sizeof after), nullptr);
  ASSERT_EQ(::chdir(before), 0);
  EXPECT_EQ(std::string(after), tree.home);
  EXPECT_FALSE(report.runWouldSucceed);
  EXPECT_EQ(storeUsed(), 0u);
  for (const auto& file : fileTable()) {
    EXPECT_EQ(file, nullptr);
  }
  ASSERT_FALSE(report.lines.empty());
  EXPECT_EQ(report.lines.back(), "result: a run would not succeed; see the MISTAKE lines");
}

// ---------------------------------------------------------------------
// Each limit the inspection names, at the last value a run accepts and at
// the first it does not.

struct Boundary {
  const char* name;
  // Writes the tree; `base` is what the configuration's two directory
  // lines hold of the string space.
  std::function<void(const test::Tree& tree, size_t base)> plant;
  std::string present;  // in the report
  std::string absent;   // not in the report ("" for none)
};

void writeConfig(const test::Tree& tree, int hints, int languages) {
  test::writeFile(
      tree.home + "/PELDRON.CFG",
      test::configText(tree.home, tree.lang, std::to_string(hints), std::to_string(languages)));
}

std::vector<std::string> hintsOf(size_t count, const std::string& text) {
  return std::vector<std::string>(count, text);
}

// The most one-byte hints (4 bytes each, and 4 of index) that load beside
// the configuration and the open PELDRON.DAT.
size_t mostOneByteHints(size_t base) {
  return (kStringSpace - base - fileBlockCost(kHintFileName)) / 8;
}

// The most hints of one byte whose index fits beside the configuration.
size_t mostIndexed(size_t base) {
  return (kStringSpace - base) / kHintIndexBytes;
}

void PrintTo(const Boundary& c, std::ostream* os) {
  *os << c.name;
}

class CheckBoundary : public ::testing::TestWithParam<Boundary> {};

TEST_P(CheckBoundary, IsNamedExactlyPastTheLimit) {
  const Boundary& c = GetParam();
  test::TempDir root;
  test::Tree tree =
      test::makeTree(root, 1, 1, {"ONE"}, {{"LANGUAGE.001", crlf(test::promptLines("A"))}});
  c.plant(tree, stringCost(tree.home.size()) + stringCost(tree.lang.size()));
  Report report = inspectIn(tree.home);
  EXPECT_TRUE(hasLine(report, c.present)) << "no \"" << c.present << "\" in:\n" << allOf(report);
  if (!c.absent.empty()) {
    EXPECT_FALSE(hasLine(report, c.absent)) << "\"" << c.absent << "\" in:\n" << allOf(report);
  }
}

const std::string kAboveFiles = "language file count 1000 is above 999";
const std::string kHintRange = "the hint count must be 1 to 16384";
const std::string kIndex = "hints (4 bytes each) does not fit in the string space";
const std::string kHintSpace = "is above what the string space holds: hint";

INSTANTIATE_TEST_SUITE_P(
    Limits, CheckBoundary,
    ::testing::Values(
        Boundary{"LanguageFileCount999",
                 [](const test::Tree& t, size_t) { writeConfig(t, 1, 999); },
                 "... and 995 more numbers up to 999 have neither file", "is above 999"},
        Boundary{"LanguageFileCount1000",
                 [](const test::Tree& t, size_t) { writeConfig(t, 1, 1000); }, kAboveFiles,
                 "LANGUAGE.001:"},
        Boundary{"LanguageFileCount1", [](const test::Tree& t, size_t) { writeConfig(t, 1, 1); },
                 "LANGUAGE.001: regular file", "no language file would be processed"},
        Boundary{"LanguageFileCount0", [](const test::Tree& t, size_t) { writeConfig(t, 1, 0); },
                 "no language file would be processed", "LANGUAGE.001"},
        Boundary{"HintCount1", [](const test::Tree& t, size_t) { writeConfig(t, 1, 1); },
                 "the hint count takes the first 1;", kHintRange},
        Boundary{"HintCount0", [](const test::Tree& t, size_t) { writeConfig(t, 0, 1); },
                 "line 3 gives 0, and a run stops", "PELDRON.DAT: regular file"},
        Boundary{"HintCount16385", [](const test::Tree& t, size_t) { writeConfig(t, 16385, 1); },
                 "line 3 gives 16385, and a run stops", kIndex},
        // 16,384 is inside the range, but its index is more than the
        // string space: the index is what stops it.
        Boundary{"HintCount16384", [](const test::Tree& t, size_t) { writeConfig(t, 16384, 1); },
                 kIndex, kHintRange},
        Boundary{"HintIndexFillsTheSpace",
                 [](const test::Tree& t, size_t base) {
                   writeConfig(t, static_cast<int>(mostIndexed(base)), 1);
                 },
                 "PELDRON.DAT: no room left in the string space for the open file's block (error 7",
                 kIndex},
        Boundary{"HintIndexOneMore",
                 [](const test::Tree& t, size_t base) {
                   writeConfig(t, static_cast<int>(mostIndexed(base)) + 1, 1);
                 },
                 kIndex, "for the block of the open PELDRON.DAT"},
        Boundary{"HintsFillTheSpace",
                 [](const test::Tree& t, size_t base) {
                   size_t n = mostOneByteHints(base);
                   test::writeFile(t.home + "/PELDRON.DAT", crlf(hintsOf(n, "H")));
                   writeConfig(t, static_cast<int>(n), 1);
                 },
                 "the hint count takes the first", kHintSpace},
        Boundary{"HintsOneMore",
                 [](const test::Tree& t, size_t base) {
                   size_t n = mostOneByteHints(base) + 1;
                   test::writeFile(t.home + "/PELDRON.DAT", crlf(hintsOf(n, "H")));
                   writeConfig(t, static_cast<int>(n), 1);
                 },
                 kHintSpace, "the hint count takes the first"},
        Boundary{"LanguageFileOf512Lines",
                 [](const test::Tree& t, size_t) {
                   test::writeFile(t.lang + "/LANGUAGE.001", crlf(test::promptLines("A", 512)));
                 },
                 "at least 512 lines", "a run needs 512"},
        Boundary{"LanguageFileOf511Lines",
                 [](const test::Tree& t, size_t) {
                   test::writeFile(t.lang + "/LANGUAGE.001", crlf(test::promptLines("A", 511)));
                 },
                 "LANGUAGE.001 has 511 lines as a run reads them, and a run needs 512",
                 "at least 512 lines"},
        Boundary{"ThreeNumbersWithNeitherFileAreEachNamed",
                 [](const test::Tree& t, size_t) { writeConfig(t, 1, 4); },
                 "neither LANGBACK.4 nor LANGUAGE.004", "more numbers up to"},
        // One hint may be the whole LF-only file; two may not.
        Boundary{
            "LfOnlyHintsWithCount1",
            [](const test::Tree& t, size_t) { test::writeFile(t.home + "/PELDRON.DAT", "A\nB\n"); },
            "warning: PELDRON.DAT has LF-only line ends", "MISTAKE: PELDRON.DAT"},
        Boundary{"LfOnlyHintsWithCount2",
                 [](const test::Tree& t, size_t) {
                   test::writeFile(t.home + "/PELDRON.DAT", "A\nB\n");
                   writeConfig(t, 2, 1);
                 },
                 "MISTAKE: PELDRON.DAT has LF-only line ends", "warning: PELDRON.DAT"},
        // The longest of all, not the last one read.
        Boundary{"LongestHintFirst",
                 [](const test::Tree& t, size_t) {
                   test::writeFile(t.home + "/PELDRON.DAT", crlf({"LONGEST", "A", "BB"}));
                   writeConfig(t, 3, 1);
                 },
                 "the longest is 7 bytes", ""},
        // A run trims the directory lines before it enters them.
        Boundary{"TrailingSpacesOnTheDirectoryLines",
                 [](const test::Tree& t, size_t) {
                   test::writeFile(t.home + "/PELDRON.CFG",
                                   test::configText(t.home + "   ", t.lang + "  ", "1", "1"));
                 },
                 "\": can be entered", "cannot be entered"},
        Boundary{"TheFourthIsCounted", [](const test::Tree& t, size_t) { writeConfig(t, 1, 5); },
                 "... and 1 more numbers up to 5 have neither file", "LANGBACK.5"}),
    [](const ::testing::TestParamInfo<Boundary>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------
// The peak of the string space.

size_t reportedPeak(const Report& report) {
  const std::string head = "string space: at most ";
  for (const std::string& line : report.lines) {
    if (line.rfind(head, 0) == 0) {
      std::string digits;
      for (char c : line.substr(head.size())) {
        if (c == ' ') {
          break;
        }
        if (c != ',') {
          digits += c;
        }
      }
      return std::stoul(digits);
    }
  }
  return 0;
}

std::string randomText(std::mt19937& random, size_t length) {
  std::uniform_int_distribution<int> letter('A', 'Z');
  std::string text;
  for (size_t i = 0; i < length; ++i) {
    text += static_cast<char>(letter(random));
  }
  return text;
}

// Random trees: hint counts, one hint length per tree (so that every hint
// a run draws is a longest one), language files of random line lengths
// and trailing spaces, some with a backup already made and some longer
// than 512 lines. The peak the inspection reports is the store's
// high-water mark in a real run of the same tree.
TEST(CheckPeak, IsThePeakARunReachesOnRandomTrees) {
  std::mt19937 random(1818);
  int compared = 0;
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    test::TempDir root;
    int hintCount = std::uniform_int_distribution<int>(1, 120)(random);
    size_t hintLength = std::uniform_int_distribution<size_t>(0, 90)(random);
    std::vector<std::string> hints;
    hints.reserve(static_cast<size_t>(hintCount));
    for (int i = 0; i < hintCount; ++i) {
      hints.push_back(randomText(random, hintLength));
    }
    int files = std::uniform_int_distribution<int>(1, 4)(random);
    std::map<std::string, std::string> languageFiles;
    size_t maxLine = std::uniform_int_distribution<size_t>(0, 70)(random);
    for (int n = 1; n <= files; ++n) {
      int count = 512 + std::uniform_int_distribution<int>(0, 1)(random) * 20;
      std::vector<std::string> lines;
      lines.reserve(static_cast<size_t>(count));
      for (int r = 0; r < count; ++r) {
        std::string line =
            randomText(random, std::uniform_int_distribution<size_t>(0, maxLine)(random));
        line += std::string(std::uniform_int_distribution<size_t>(0, 1)(random) * 3, ' ');
        lines.push_back(line);
      }
      bool backedUp = std::uniform_int_distribution<int>(0, 2)(random) == 0;
      std::string name = backedUp ? "LANGBACK." + std::to_string(n) : languageName(n);
      languageFiles[name] = crlf(lines);
      if (backedUp) {
        languageFiles[languageName(n)] = crlf({"OLD"});
      }
    }
    test::Tree tree = test::makeTree(root, hintCount, files, hints, languageFiles);
    // Lines past the hint count are read and let go, by a run and the
    // check alike.
    int extra = std::uniform_int_distribution<int>(0, 1)(random) * 30;
    for (int i = 0; i < extra; ++i) {
      hints.push_back(randomText(random, hintLength + 5));
    }
    test::writeFile(tree.home + "/PELDRON.DAT", crlf(hints));
    Report report = inspectIn(tree.home);
    size_t peak = reportedPeak(report);
    ASSERT_GT(peak, 0u) << allOf(report);
    if (peak > kStringSpace) {
      // A run would end with error 14 or 7 before that peak; the report
      // says so.
      EXPECT_FALSE(report.runWouldSucceed);
      continue;
    }
    EXPECT_TRUE(report.runWouldSucceed) << allOf(report);
    test::QuietProcess quiet(3600.0 + round);
    test::runInProcess(tree.home);
    EXPECT_EQ(peak, storeHighWater()) << allOf(report);
    resetRun();
    ++compared;
  }
  EXPECT_GT(compared, 15) << "too few trees fitted to compare";
}

// At exactly the whole string space a run succeeds and the report names
// no mistake; two bytes more (every cost is even) and both fail.
class CheckPeakOver : public ::testing::TestWithParam<size_t> {};

TEST_P(CheckPeakOver, TheWholeStringSpaceFitsAndTwoBytesMoreDoNot) {
  const size_t over = GetParam();
  test::TempDir root;
  std::vector<std::string> lines = test::promptLines("A");
  std::vector<std::string> hints = hintsOf(40, std::string(50, 'H'));
  test::Tree tree = test::makeTree(root, 40, 1, hints, {{"LANGUAGE.001", crlf(lines)}});
  size_t peak = reportedPeak(inspectIn(tree.home));
  ASSERT_GT(peak, 0u);
  ASSERT_LE(peak, kStringSpace);
  // Lines 1..3 are no target lines and are held through the patch: each
  // two bytes more there are two bytes more of peak.
  for (size_t more = kStringSpace - peak + over, r = 0; more > 0; ++r) {
    size_t chunk = std::min<size_t>(more, 20'000);  // even, as `more` is
    lines[r] += std::string(chunk, 'x');
    more -= chunk;
  }
  test::writeFile(tree.lang + "/LANGUAGE.001", crlf(lines));
  Report report = inspectIn(tree.home);
  EXPECT_EQ(reportedPeak(report), kStringSpace + over) << allOf(report);
  EXPECT_EQ(report.runWouldSucceed, over == 0) << allOf(report);
  test::QuietProcess quiet(3600.0);
  test::runInProcess(tree.home);
  std::string written = test::readFile(tree.lang + "/LANGUAGE.001").value_or("");
  EXPECT_EQ(written.find(kJoiner) != std::string::npos, over == 0)
      << "a run that fits patches the file, one that does not leaves it";
  resetRun();
}

INSTANTIATE_TEST_SUITE_P(StringSpace, CheckPeakOver, ::testing::Values(size_t{0}, size_t{2}),
                         [](const auto& info) {
                           return info.param == 0 ? std::string("Exactly")
                                                  : "OverBy" + std::to_string(info.param);
                         });

// A language directory the run's user cannot write is a mistake only when
// a run would write there, which it does from one language file on.
class CheckWritable : public ::testing::TestWithParam<int> {};

TEST_P(CheckWritable, ALanguageDirectoryARunCannotWriteMattersFromOneFile) {
  const int count = GetParam();
  test::TempDir root;
  test::Tree tree =
      test::makeTree(root, 1, count, {"ONE"}, {{"LANGUAGE.001", crlf(test::promptLines("A"))}});
  test::OsOverride saved;
  // A user who may search the directory, but not write it.
  os.faccessat = [](int, const char*, int mode, int) {
    return (mode & W_OK) == 0 ? 0 : (errno = EACCES, -1);
  };
  Report report = inspectIn(tree.home);
  EXPECT_EQ(hasLine(report, "the language directory is not writable for uid"), count == 1)
      << allOf(report);
}

INSTANTIATE_TEST_SUITE_P(LanguageFiles, CheckWritable, ::testing::Values(0, 1),
                         [](const auto& info) {
                           return std::to_string(info.param) +
                                  (info.param == 1 ? "LanguageFile" : "LanguageFiles");
                         });

// The home directory as the run's end meets it: from the language
// directory once the run is in it, else from the start directory, and
// with the fatal report's own words.
TEST(CheckFindings, TheHomeDirectoryIsJudgedFromWhereTheRunEnds) {
  struct Case {
    const char* what;
    std::string home;  // line 1; "@" stands for the tree's root
    bool languageThere;
    std::string finding;  // the whole line
    // The change into the language directory fails after its verdict
    // let the run in (the tree changed in between).
    bool changeFails = false;
  };
  const Case cases[] = {
      {"relative, from the language directory", "../home", true,
       "home directory \"../home\": can be entered (from the language directory)"},
      {"absolute", "@/home", true, "home directory \"@/home\": can be entered"},
      {"missing, from the language directory", "../gone", true,
       "MISTAKE: line 1: the home directory \"../gone\" cannot be entered from the language "
       "directory, so a run ends with Path not found in line 0 of module PELDRON: No such file "
       "or directory: give a directory that exists, absolute or relative to the language "
       "directory (error 76, Path not found)"},
      // The run never got into the language directory: its end changes to
      // line 1 from the start directory, where "home" is there.
      {"relative, from the start directory", "../home", false,
       "home directory \"../home\": can be entered"},
      {"missing, from the start directory", "../lang", false,
       "MISTAKE: line 1: the home directory \"../lang\" cannot be entered, so a run ends with "
       "Path not found in line 0 of module PELDRON: No such file or directory: give a directory "
       "that exists, absolute or relative to the language directory (error 76, Path not found)"},
      {"relative, the language directory not entered after all", "../home", true,
       "home directory \"../home\": can be entered", true},
  };
  for (const Case& c : cases) {
    test::TempDir root;
    test::Tree tree =
        test::makeTree(root, 1, 1, {"ONE"}, {{"LANGUAGE.001", crlf(test::promptLines("A"))}});
    auto rooted = [&root](std::string text) {
      for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@')) {
        text.replace(at, 1, root.path);
      }
      return text;
    };
    if (!c.languageThere) {
      std::filesystem::remove_all(tree.lang);
    }
    test::writeFile(tree.home + "/PELDRON.CFG",
                    test::configText(rooted(c.home), tree.lang, "1", "1"));
    test::OsOverride saved;
    if (c.changeFails) {
      os.chdir = [](const char* path) {
        return std::string(path).ends_with("/lang") ? (errno = EIO, -1) : ::chdir(path);
      };
    }
    Report report = inspectIn(tree.home);
    int homeLines = 0;
    for (const std::string& line : report.lines) {
      homeLines += line.find("home directory \"") != std::string::npos &&
                   line.find("line 1: home directory") == std::string::npos;
    }
    EXPECT_EQ(homeLines, 1) << c.what << ":\n" << allOf(report);
    EXPECT_NE(std::find(report.lines.begin(), report.lines.end(), rooted(c.finding)),
              report.lines.end())
        << c.what << ":\n"
        << allOf(report);
  }
}

// A backup the system fails to open for a reason that is not one of
// permission: the report names what failed and asks for no permission,
// as the run's line asks for none.
TEST(CheckFindings, ABackupThatFailsToOpenIsNotBlamedOnItsPermission) {
  test::TempDir root;
  test::Tree tree = test::makeTree(root, 1, 1, {"ONE"},
                                   {{"LANGUAGE.001", crlf(test::promptLines("A"))},
                                    {"LANGBACK.1", crlf(test::promptLines("A"))}});
  test::OsOverride saved;
  static auto failsToOpen = [](const char* path, int flags) {
    return std::string(path).ends_with("LANGBACK.1") && (flags & O_PATH) == 0;
  };
  os.open = [](const char* path, int flags, mode_t mode) {
    return failsToOpen(path, flags) ? (errno = EIO, -1) : ::open(path, flags, mode);
  };
  os.openat = [](int dirFd, const char* path, int flags, mode_t mode) {
    return failsToOpen(path, flags) ? (errno = EIO, -1) : ::openat(dirFd, path, flags, mode);
  };
  Report report = inspectIn(tree.home);
  EXPECT_TRUE(hasLine(report, "MISTAKE: LANGBACK.1 cannot be read: Input/output error"))
      << allOf(report);
  EXPECT_FALSE(hasLine(report, "permission")) << allOf(report);
}

// ---------------------------------------------------------------------
// The sticky directory as the run's user sees it: who that user is comes
// through the seam, so root can play any user here.

struct Sticky {
  const char* name;
  mode_t dirMode;
  uid_t user;       // the run's user
  uid_t fileOwner;  // of LANGUAGE.001
  uid_t dirOwner;   // of the language directory
  bool refused;
};

void PrintTo(const Sticky& c, std::ostream* os) {
  *os << c.name;
}

class CheckSticky : public ::testing::TestWithParam<Sticky> {};

TEST_P(CheckSticky, ReplacingIsRefusedOnlyToOthersThanTheOwners) {
  const Sticky& c = GetParam();
  if (::geteuid() != 0) {
    GTEST_SKIP() << "giving files to other users needs root";
  }
  test::TempDir root;
  test::Tree tree =
      test::makeTree(root, 1, 1, {"ONE"}, {{"LANGUAGE.001", crlf(test::promptLines("A"))}});
  ASSERT_EQ(::chmod(tree.lang.c_str(), c.dirMode), 0);
  ASSERT_EQ(::chown(tree.lang.c_str(), c.dirOwner, 0), 0);
  ASSERT_EQ(::chown((tree.lang + "/LANGUAGE.001").c_str(), c.fileOwner, 0), 0);
  test::OsOverride saved;
  static uid_t user;
  user = c.user;
  os.geteuid = [] { return user; };
  Report report = inspectIn(tree.home);
  std::string refusal =
      "LANGUAGE.001 cannot be replaced by a run: the directory is sticky and "
      "LANGUAGE.001 belongs to uid " +
      std::to_string(c.fileOwner);
  EXPECT_EQ(hasLine(report, refusal), c.refused) << allOf(report);
  EXPECT_EQ(hasLine(report,
                    "LANGUAGE.001: regular file, readable, at least 512 lines, CR LF "
                    "line ends, not replaceable"),
            c.refused)
      << allOf(report);
}

INSTANTIATE_TEST_SUITE_P(
    Owners, CheckSticky,
    ::testing::Values(Sticky{"OtherUserInStickyDirectory", 01777, 4242, 0, 0, true},
                      Sticky{"OtherUserInPlainDirectory", 0777, 4242, 0, 0, false},
                      Sticky{"FileOwnerInStickyDirectory", 01777, 4242, 4242, 0, false},
                      Sticky{"DirectoryOwnerInStickyDirectory", 01777, 4242, 0, 4242, false},
                      Sticky{"RootInItsOwnStickyDirectory", 01755, 0, 4242, 0, false}),
    [](const ::testing::TestParamInfo<Sticky>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace peldron
