// The reason a run gives on standard error when it does not end with DONE:
// one line naming the file or directory, the error and the system's
// reason, while standard output keeps exactly the bytes it always had.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "console_texts.h"
#include "fake_proc.h"
#include "test_support.h"

namespace peldron {
namespace {

using test::crlf;
using test::kDone;
using test::kPathNotFoundReport;
using test::kThreeLines;
using test::kUndefined;
using test::TempDir;

// A fresh tree for a single run: three hints and two language files, which a plain run finishes
// with DONE. Members are initialised in the order they are declared, so root must stay above tree,
// whose initialiser uses it.
struct Fixture {
  TempDir root;
  test::Tree tree = test::makeTree(root, 3, 2, {"ONE", "TWO", "THREE"},
                                   {{"LANGUAGE.001", crlf(test::promptLines("A"))},
                                    {"LANGUAGE.002", crlf(test::promptLines("B"))}});
  std::string home(const std::string& name) const { return tree.home + "/" + name; }
  std::string lang(const std::string& name) const { return tree.lang + "/" + name; }
  // Writes to the start directory's PELDRON.CFG whatever homeDir says; homeDir is merely the text
  // for the home directory line. A route can thus name a home that does not exist while the run
  // still finds its configuration.
  void config(const std::string& homeDir, const std::string& languageDir, const std::string& hints,
              const std::string& languages) const {
    test::writeFile(home("PELDRON.CFG"), test::configText(homeDir, languageDir, hints, languages));
  }
};

// The binary's path goes last in argv, after the wrapper's words, so a wrapper must be a command
// that runs its final argument. The path is not quoted or joined into a string here.
test::RunResult run(const std::string& cwd, const std::vector<std::string>& wrapper = {}) {
  std::vector<std::string> argv = wrapper;
  argv.push_back(test::binaryPath());
  std::vector<std::string> environment = {"TERM=dumb"};
  // AddressSanitizer reads this variable at start, and with it a sanitized binary skips the leak
  // check at exit under a wrapper. Runs without a wrapper keep that check.
  if (!wrapper.empty()) {
    environment.emplace_back("ASAN_OPTIONS=detect_leaks=0");
  }
  // The braces fill the options by position, so a change in the order of their fields would change
  // what the two flags mean here.
  return test::runProgram(argv, {cwd, environment, true, true});
}

// One way for a run to end: setup alters a fresh Fixture, then the run's two streams are compared
// with output and reason. The expected reason is a function because the paths in it exist only
// once the Fixture does, long after the table is built. An empty reason means that standard error
// must be empty; a null setup leaves the tree as made.
struct Route {
  const char* what;
  std::function<void(const Fixture&)> setup;
  std::string output;  // standard output, byte for byte
  // The whole stderr line; a "*" in it stands for text that depends on the
  // machine (the system's wording, a line number that follows path lengths).
  std::function<std::string(const Fixture&)> reason;
  // Null starts the binary directly; the file-size route is the one that sets it.
  std::function<std::vector<std::string>(const Fixture&)> wrapper = nullptr;
};

// The remedy of a line 2 that leads nowhere, on the run's line as in --check.
const std::string kGiveTheDirectory =
    "give the directory that holds LANGUAGE.001, absolute or relative to the start directory";

std::vector<Route> routes() {
  return {
      {"no PELDRON.CFG", [](const Fixture& f) { ::unlink(f.home("PELDRON.CFG").c_str()); },
       std::string(kThreeLines) + kPathNotFoundReport,
       [](const Fixture& f) {
         return "peldron: " + f.tree.home +
                "/PELDRON.CFG: No such file or directory (error 53, File not found)";
       }},
      {"PELDRON.CFG with LF line ends",
       [](const Fixture& f) {
         test::writeFile(f.home("PELDRON.CFG"), f.tree.home + "\n" + f.tree.lang + "\n3\n2\n");
       },
       kPathNotFoundReport,
       [](const Fixture& f) {
         return "peldron: " + f.tree.home +
                "/PELDRON.CFG line 2: the file ends before the lines a run needs (too "
                "few lines, or LF-only line ends): give the four lines a run reads (home "
                "directory, language directory, hint count, language file count), each ended "
                "by CR LF (error 62, Input past end of file)";
       }},
      {"hint count overflows",
       [](const Fixture& f) { f.config(f.tree.home, f.tree.lang, "40000", "2"); }, "",
       [](const Fixture& f) {
         // 40000 does not fit a signed 16-bit number, so this fails as an overflow before the
         // narrower range 1 to 16384, which the remedy quotes, comes into play.
         return "peldron: " + f.tree.home +
                "/PELDRON.CFG line 3: the number is outside -32768..32767: write a whole "
                "number from 1 to 16384 (error 6, Overflow)";
       }},
      {"language count overflows",
       [](const Fixture& f) { f.config(f.tree.home, f.tree.lang, "3", "40000"); }, "",
       [](const Fixture& f) {
         return "peldron: " + f.tree.home +
                "/PELDRON.CFG line 4: the number is outside -32768..32767: write a whole "
                "number from 0 to 999 (error 6, Overflow)";
       }},
      {"language count 1000",
       [](const Fixture& f) { f.config(f.tree.home, f.tree.lang, "3", "1000"); },
       "ERROR IN CONFIG...CHECK YOU DOCS!\r\n",
       [](const Fixture& f) {
         // 1000 fits in 16 bits, so unlike 40000 it gets past the overflow check and meets the
         // limit of 999: another error number, and a message on standard output as well.
         return "peldron: " + f.tree.home +
                "/PELDRON.CFG line 4: language file count 1000 is above 999: give the "
                "number of language files, at most 999 (error 9, Subscript out of range)";
       }},
      {"hint count 0", [](const Fixture& f) { f.config(f.tree.home, f.tree.lang, "0", "2"); }, "",
       [](const Fixture& f) {
         return "peldron: " + f.tree.home +
                "/PELDRON.CFG line 3: the hint count must be 1 to 16384: give the number "
                "of hints to use (error 9, Subscript out of range)";
       }},
      {"an index of hints larger than the string space",
       [](const Fixture& f) { f.config(f.tree.home, f.tree.lang, "16384", "2"); }, "",
       [](const Fixture& f) {
         // 16384 is the highest count the range allows, so the string space is what stops it. The
         // tree has just three hints, yet the reason is not a short PELDRON.DAT: the index is
         // refused before the hints run out.
         return "peldron: " + f.tree.home +
                "/PELDRON.CFG line 3: the index of this many hints does not fit in the string "
                "space (error 7, Out of memory)";
       }},
      {"no PELDRON.DAT", [](const Fixture& f) { ::unlink(f.home("PELDRON.DAT").c_str()); },
       kThreeLines,
       [](const Fixture& f) {
         return "peldron: " + f.tree.home +
                "/PELDRON.DAT: No such file or directory (error 53, File not found)";
       }},
      {"PELDRON.DAT shorter than the count",
       [](const Fixture& f) { f.config(f.tree.home, f.tree.lang, "5", "2"); }, "",
       [](const Fixture& f) {
         return "peldron: " + f.tree.home +
                "/PELDRON.DAT line 4: the file ends before the lines a run needs (too "
                "few lines, or LF-only line ends): lower the hint count on line 3 of "
                "PELDRON.CFG to 3, or add hints (error 62, Input past end of file)";
       }},
      {"no language directory",
       [](const Fixture& f) { f.config(f.tree.home, f.root / "nolang", "3", "2"); }, "",
       [](const Fixture& f) {
         return "peldron: " + (f.root / "nolang") +
                ": No such file or directory: " + kGiveTheDirectory + " (error 76, Path not found)";
       }},
      // A backslash is shown doubled, so that a name holding the four
      // characters \x0A reads otherwise than one holding a line end.
      {"a line end in the language directory's name",
       [](const Fixture& f) { f.config(f.tree.home, f.root / "no\nlang", "3", "2"); }, "",
       [](const Fixture& f) {
         return "peldron: " + (f.root / "no") +
                "\\x0Alang: No such file or directory: " + kGiveTheDirectory +
                " (error 76, Path not found)";
       }},
      {"a backslash in the language directory's name",
       [](const Fixture& f) { f.config(f.tree.home, f.root / "no\\x0Alang", "3", "2"); }, "",
       [](const Fixture& f) {
         // In the source four backslashes stand for two in the text: the name's single backslash
         // comes out doubled, where the line end in the route above comes out as a single
         // backslash and x0A.
         return "peldron: " + (f.root / "no") +
                "\\\\x0Alang: No such file or directory: " + kGiveTheDirectory +
                " (error 76, Path not found)";
       }},
      {"neither backup nor language file 2",
       [](const Fixture& f) { ::unlink(f.lang("LANGUAGE.002").c_str()); },
       "UNABLE TO LOCATE LANGUAGE.002.CHECK LINE TWO IN YOUR .CFG FILE.\r\n",
       [](const Fixture& f) {
         return "peldron: " + f.tree.lang +
                "/LANGUAGE.002: No such file or directory (error 53, File not found)";
       }},
      {"a backup of 300 lines",
       [](const Fixture& f) {
         test::writeFile(f.lang("LANGBACK.1"), crlf(test::promptLines("S", 300)));
       },
       "",
       [](const Fixture& f) {
         return "peldron: " + f.tree.lang +
                "/LANGBACK.1 line 301: the file ends before the lines a run needs (too "
                "few lines, or LF-only line ends) (error 62, Input past end of file)";
       }},
      {"a backup that is a directory",
       [](const Fixture& f) { test::makeDirectory(f.lang("LANGBACK.1")); }, kUndefined,
       [](const Fixture& f) {
         return "peldron: " + f.tree.lang + "/LANGBACK.1: *(error 75, Path/File access error)";
       }},
      {"more hints than the string space holds",
       [](const Fixture& f) {
         // The count in PELDRON.CFG matches the 6000 lines and lies below 16384, so neither of
         // those checks ends the run. H1 to H6000 come to 28893 bytes (9 of 2, 90 of 3, 900 of 4
         // and 5001 of 5), about half of 57450; the space runs out because it holds more than the
         // hints' text.
         std::vector<std::string> hints;
         for (int i = 1; i <= 6000; ++i) {
           hints.push_back("H" + std::to_string(i));
         }
         test::writeFile(f.home("PELDRON.DAT"), crlf(hints));
         f.config(f.tree.home, f.tree.lang, "6000", "2");
       },
       "",
       [](const Fixture& f) {
         return std::string("peldron: " + f.tree.home +
                            "/PELDRON.DAT line *: the hints and prompts do not fit in the "
                            "string space of 57450 bytes (error 14, Out of string space)");
       }},
      {"no home directory",
       [](const Fixture& f) { f.config(f.root / "gone", f.tree.lang, "3", "2"); },
       std::string(kDone) + kPathNotFoundReport,
       [](const Fixture& f) {
         // DONE comes out before the error, so the language files are dealt with before the home
         // directory is entered. The hints were read from the start directory, as the home named
         // here does not exist.
         return "peldron: " + (f.root / "gone") +
                ": No such file or directory: give a directory that exists, absolute or relative "
                "to "
                "the language directory (error 76, Path not found)";
       }},
      // The language file is the first file a run writes past 4 KiB, so the
      // file-size limit makes it the one the disk refuses.
      {"a file-size limit while a language file is written", nullptr, "",
       [](const Fixture& f) {
         return "peldron: " + f.tree.lang + "/LANGUAGE.001: File too large (error 61, Disk full)";
       },
       [](const Fixture&) -> std::vector<std::string> {
         // With sh -c the first argument after the script becomes $0, and that is the binary's
         // path run() appends. The limit is inherited across exec. Writing past it raises SIGXFSZ,
         // which by default kills a process, so the route also requires that the run survive the
         // signal and report the error.
         return {"/bin/sh", "-c", "ulimit -f 4; exec \"$0\""};
       }},
      {"a run that ends with DONE", nullptr, kDone, [](const Fixture&) { return std::string(); }},
  };
}

// GoogleTest finds this by argument-dependent lookup, so it must stay in Route's namespace.
// Failures then show the route's name instead of the raw bytes of the struct.
void PrintTo(const Route& r, std::ostream* out) {
  *out << r.what;
}

class EveryEnding : public ::testing::TestWithParam<Route> {};

TEST_P(EveryEnding, ButDoneTellsItsReasonOnStandardError) {
  const Route& r = GetParam();
  // Built inside the test, so each route starts from an unaltered tree. The same object goes to
  // setup, wrapper and reason, which keeps the expected paths those of this run.
  Fixture f;
  if (r.setup) {
    r.setup(f);
  }
  test::RunResult result = run(f.tree.home, r.wrapper ? r.wrapper(f) : std::vector<std::string>{});
  // The exit status is 0 for failed runs too, so the two streams are what tells the endings apart.
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.output, r.output);
  std::string reason = r.reason(f);
  if (reason.empty()) {
    EXPECT_EQ(result.errors, "") << "a run that ends with DONE writes nothing to stderr";
  } else if (size_t star = reason.find('*'); star != std::string::npos) {
    // Splits at the first star. For the backup that is a directory, head ends with "LANGBACK.1: "
    // and tail is "(error 75, Path/File access error)" with its line end.
    std::string head = reason.substr(0, star);
    std::string tail = reason.substr(star + 1) + "\n";
    EXPECT_EQ(result.errors.rfind(head, 0), 0u) << result.errors;
    // The size is tested first: with errors shorter than tail the unsigned subtraction would wrap
    // round and compare would throw std::out_of_range.
    EXPECT_TRUE(result.errors.size() >= tail.size() &&
                result.errors.compare(result.errors.size() - tail.size(), tail.size(), tail) == 0)
        << result.errors;
    // Head and tail alone would let the star cover further lines; a single line end, the one
    // closing tail, rules that out.
    EXPECT_EQ(std::count(result.errors.begin(), result.errors.end(), '\n'), 1);
  } else {
    EXPECT_EQ(result.errors, reason + "\n");
  }
}

// GoogleTest wants test names that are unique and free of spaces, so each description passes
// through caseName, and two routes must not end up with the same name.
INSTANTIATE_TEST_SUITE_P(Diagnostics, EveryEnding, ::testing::ValuesIn(routes()),
                         [](const auto& info) { return test::caseName(info.param.what); });

// On the terminal the run draws on, the line follows the run's own
// output once the terminal is restored; the screen above it is the run's.
TEST(Diagnostics, OnTheTerminalTheLineFollowsTheRunsScreen) {
  if (!test::haveTmux()) {
    GTEST_SKIP() << "tmux is not installed";
  }
  Fixture f;
  ::unlink(f.lang("LANGUAGE.002").c_str());
  std::string binary = "'" + test::binaryPath() + "'";
  // The forty numbers overfill the 25 rows, so a restoreLine on row 0 shows that the run cleared
  // them. The 200 columns leave room for the reason, path included, on one row. This first run
  // drops standard error and serves as the baseline.
  std::vector<std::string> without =
      test::tmuxScreenAfter(200, 25, f.tree.home, "seq 1 40; " + binary + " 2>/dev/null");
  // A second tree, so that this run meets the same state as the first and not what that one left
  // behind.
  Fixture g;
  ::unlink(g.lang("LANGUAGE.002").c_str());
  std::vector<std::string> with =
      test::tmuxScreenAfter(200, 25, g.tree.home, "seq 1 40; " + binary);
  // The rows are indexed below, so too short a screen must end the test here.
  ASSERT_GE(without.size(), 3u);
  ASSERT_GE(with.size(), 4u);
  const std::string restoreLine = "UNABLE TO LOCATE LANGUAGE.002.CHECK LINE TWO IN YOUR .CFG FILE.";
  EXPECT_EQ(without[0], restoreLine);
  EXPECT_EQ(without[1], "status=0");
  // The same screen, with the reason on the row after the run's output.
  EXPECT_EQ(with[0], restoreLine);
  EXPECT_EQ(with[1], "peldron: " + g.tree.lang +
                         "/LANGUAGE.002: No such file or directory (error 53, File not found)");
  EXPECT_EQ(with[2], "status=0");
  EXPECT_EQ(with[3], "$");
  // Nothing may follow the prompt: neither leftover numbers nor a second line of reasons.
  for (size_t row = 4; row < with.size(); ++row) {
    EXPECT_EQ(with[row], "") << "row " << row;
  }
}

// The line a waiting run writes names the lock's holder by the name the
// holder gave itself, escaped: a name made of a terminal's control
// sequences neither retitles the terminal nor clears it.
TEST(Diagnostics, TheWaitingLineShowsTheHoldersNameEscaped) {
  Fixture f;
  // The name is two sequences: ESC ]0;x BEL sets a terminal's title to x, and ESC [2J clears the
  // screen. The holder must have the lock before the run starts, or the run would have nothing to
  // wait for.
  pid_t holder = test::startLockHolder(f.tree.lang, "\x1B]0;x\x07\x1B[2J");
  ASSERT_GT(holder, 0) << "no holder took the lock";
  test::StartedProgram runner = test::startProgram(
      {test::binaryPath()}, {f.tree.home, std::vector<std::string>{"TERM=dumb"}, true, true});
  // The lock is released only after this wait, since an earlier release could let the run through
  // without a waiting line. The result is checked after both processes have been dealt with, so a
  // failure leaves neither behind.
  bool said = test::awaitErrorLine(runner, 10000);
  test::endLockHolder(holder);
  test::RunResult result = test::finishProgram(runner);
  ASSERT_TRUE(said) << "no waiting line";
  EXPECT_EQ(result.output, kDone);
  // Only the control bytes change: ESC becomes \x1B and BEL \x07 as plain text, while ]0;x and [2J
  // stay readable.
  const std::string named = "process " + std::to_string(holder) + " (\\x1B]0;x\\x07\\x1B[2J)";
  EXPECT_TRUE(test::namesTheHolder(
      result.errors,
      "peldron: " + f.tree.lang + ": locked by " + named + "; waiting at most 300 s for it\n",
      named));
}

}  // namespace
}  // namespace peldron
