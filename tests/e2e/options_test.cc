// --version and --help answer and touch nothing; every other argument is
// ignored as before; --help and the man page describe the same options.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "test_support.h"

namespace peldron {
namespace {

using test::crlf;
using test::TempDir;

// Starts the binary itself, with no shell between, so each entry of `args` reaches it as one
// argument exactly as written. `cwd` is where the program looks for its start files.
test::RunResult runWith(const std::string& cwd, const std::vector<std::string>& args) {
  std::vector<std::string> argv = {test::binaryPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  test::ProgramOptions options{cwd, std::vector<std::string>{"TERM=dumb"}, true, true};
  return test::runProgram(argv, options);
}

// Reads the page from the source tree, so none has to be installed. A file that cannot be opened
// gives an empty string, which HelpAndManPageAgree stops on when it finds no OPTIONS heading.
std::string manPage() {
  std::ifstream in(std::string(PELDRON_SOURCE_DIR) + "/doc/peldron.1");
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// `expectStart` is only a prefix of the output: the help cases pin the usage line and leave the
// rest of the text free.
struct AnswerCase {
  const char* name;
  std::vector<std::string> args;
  std::string expectStart;
};

// GoogleTest finds this overload by the argument's type and prints the name in failure messages
// instead of the raw bytes.
void PrintTo(const AnswerCase& c, std::ostream* out) {
  *out << c.name;
}

class Answer : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(Answer, ComesAndTouchesNothing) {
  const AnswerCase& c = GetParam();
  TempDir root;
  test::Tree tree =
      test::makeTree(root, 1, 1, {"ONE"}, {{"LANGUAGE.001", crlf(test::promptLines("A"))}});
  // Taken after the tree is made and before the run, so a difference later can only come from the
  // run.
  std::string before = test::snapshotTree(root.path);
  test::RunResult result = runWith(tree.home, c.args);
  EXPECT_EQ(result.status, 0);
  // rfind with position 0 can match only at the very start, so this is a starts-with test.
  EXPECT_EQ(result.output.rfind(c.expectStart, 0), 0u) << result.output;
  EXPECT_EQ(result.errors, "");
  // Comparing inside EXPECT_TRUE keeps a failure from printing both snapshots in full.
  EXPECT_TRUE(test::snapshotTree(root.path) == before) << "the tree changed";
}

INSTANTIATE_TEST_SUITE_P(
    Options, Answer,
    ::testing::Values(
        AnswerCase{"Version", {"--version"}, "peldron " PELDRON_VERSION "\n"},
        AnswerCase{"Help",
                   {"--help"},
                   "Usage: peldron [--status] [--check | -h | --help | -V | --version]\n"},
        AnswerCase{"ShortHelp",
                   {"-h"},
                   "Usage: peldron [--status] [--check | -h | --help | -V | --version]\n"},
        AnswerCase{"ShortVersion", {"-V"}, "peldron " PELDRON_VERSION "\n"},
        // The first option decides; other arguments stay ignored.
        AnswerCase{
            "FirstOptionDecides", {"x", "--version", "--help"}, "peldron " PELDRON_VERSION "\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// An answer that standard output refuses is no answer: said on standard
// error as the GNU tools say it, and exit status 1.
class RefusedAnswer : public ::testing::TestWithParam<const char*> {};

TEST_P(RefusedAnswer, SaysWriteErrorAndExitsOne) {
  // Every write to /dev/full fails with ENOSPC, the error whose text is expected below.
  if (!test::exists("/dev/full")) {
    GTEST_SKIP() << "no /dev/full here";
  }
  TempDir root;
  test::ProgramOptions options{root.path, std::vector<std::string>{"TERM=dumb"}, true, true};
  // The script sees the binary as $0 and the option as $1. Only standard output is redirected, so
  // the message on standard error is still captured, and exec makes the exit status the program's
  // own.
  test::RunResult result = test::runProgram(
      {"sh", "-c", "exec \"$0\" \"$1\" >/dev/full", test::binaryPath(), GetParam()}, options);
  EXPECT_EQ(result.status, 1);
  EXPECT_EQ(result.errors, "peldron: write error: No space left on device\n");
}

INSTANTIATE_TEST_SUITE_P(Options, RefusedAnswer, ::testing::Values("--version", "--help"),
                         [](const auto& info) { return test::caseName(info.param); });

TEST(Options, AnyOtherArgumentIsIgnoredAndTheRunDoesItsJob) {
  TempDir root;
  test::Tree tree =
      test::makeTree(root, 1, 1, {"ONE"}, {{"LANGUAGE.001", crlf(test::promptLines("A"))}});
  test::RunResult result = runWith(tree.home, {"--verbose", "/nightly"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.output, "DONE! Returning to system\r\n");
  // The backup shows that the run really worked on the language file and did not merely print its
  // closing line.
  EXPECT_TRUE(test::exists(tree.lang + "/LANGBACK.1"));
}

class OnATerminal : public ::testing::TestWithParam<const char*> {};

TEST_P(OnATerminal, TheScreenIsLeftAsItWas) {
  if (!test::haveTmux()) {
    GTEST_SKIP() << "tmux is not installed";
  }
  const char* option = GetParam();
  TempDir root;
  test::Tree tree =
      test::makeTree(root, 1, 1, {"ONE"}, {{"LANGUAGE.001", crlf(test::promptLines("A"))}});
  std::string before = test::snapshotTree(root.path);
  // The same option run outside the terminal supplies the text that the screen is compared with.
  std::string text = runWith(root.path, {option}).output;
  std::vector<std::string> rows = test::tmuxScreenAfter(
      80, 60, tree.home, "echo before; '" + test::binaryPath() + "' " + option);
  ASSERT_GE(rows.size(), 3u);
  // No screen clear, no cursor hidden: the earlier line is still there,
  // and the text follows it as it stands.
  EXPECT_EQ(rows[0], "before");
  EXPECT_EQ(rows[1], text.substr(0, text.find('\n')));
  // Row 0 holds "before" and the text fills rows 1 to `lines`, so the status belongs in row
  // `lines` + 1: row 2 for a text of one line. A line wider than the 80 columns would wrap and
  // push it down.
  size_t lines = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  ASSERT_GT(rows.size(), lines + 1);
  EXPECT_EQ(rows[lines + 1], "status=0");
  EXPECT_TRUE(test::snapshotTree(root.path) == before);
}

INSTANTIATE_TEST_SUITE_P(Options, OnATerminal, ::testing::Values("--version", "--help"),
                         [](const auto& info) { return test::caseName(info.param); });

// The option lines of --help and the OPTIONS section of the man page name
// the same options, and the man page's synopsis is the usage line.
TEST(Options, HelpAndManPageAgree) {
  TempDir root;
  std::string help = runWith(root.path, {"--help"}).output;
  std::string man = manPage();
  std::set<std::string> inHelp;
  // Group 1 is the long name: "  -h, --help " gives "--help". The name must be lower-case letters
  // followed by a space, so an option such as "--dry-run" would not be collected.
  std::regex helpOption(R"(\n  (?:-[a-zA-Z], )?(--[a-z]+) )");
  for (auto it = std::sregex_iterator(help.begin(), help.end(), helpOption);
       it != std::sregex_iterator(); ++it) {
    inHelp.insert((*it)[1]);
  }
  size_t options = man.find("\n.SH OPTIONS\n");
  ASSERT_NE(options, std::string::npos);
  // Searching from `options` + 1 skips the OPTIONS heading itself. If no section follows, `next`
  // is npos and substr simply runs to the end of the page.
  size_t next = man.find("\n.SH ", options + 1);
  std::string section = man.substr(options, next - options);
  std::set<std::string> inMan;
  // In the page each hyphen is written as a backslash and a hyphen. A match consumes the newline
  // at both ends, so of two option lines with nothing between them the second would be missed.
  std::regex manOption(R"(\n\.BR? (?:\\-[a-zA-Z] ", " )?\\-\\-([a-z]+)\n)");
  for (auto it = std::sregex_iterator(section.begin(), section.end(), manOption);
       it != std::sregex_iterator(); ++it) {
    inMan.insert("--" + (*it)[1].str());
  }
  // The written-out list keeps two empty sets from passing as agreement; a new option has to be
  // added here too.
  EXPECT_EQ(inHelp, (std::set<std::string>{"--check", "--help", "--status", "--version"}));
  EXPECT_EQ(inMan, inHelp);
  EXPECT_NE(man.find("[\\-\\-status] [\\-\\-check | \\-h | \\-\\-help | \\-V | \\-\\-version]"),
            std::string::npos)
      << "the SYNOPSIS differs from the usage line";
  EXPECT_NE(man.find(".SH EXIT STATUS"), std::string::npos);
  EXPECT_NE(man.find(".SH DIAGNOSTICS"), std::string::npos);
}

}  // namespace
}  // namespace peldron
