// Standard error into the journal: where JOURNAL_STREAM names the very
// stream a run writes its lines to, each failure line carries the err
// priority "<3>" and each note the notice priority "<5>"; anywhere else,
// and on standard output always, every byte stays as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "console_texts.h"
#include "fake_proc.h"
#include "test_support.h"

namespace peldron {
namespace {

using test::crlf;
using test::kDone;

test::Tree makeHost(const test::TempDir& root) {
  return test::makeTree(root, 1, 2, {"Tip"},
                        {{"LANGUAGE.001", crlf(test::promptLines("1"))},
                         {"LANGUAGE.002", crlf(test::promptLines("2"))}});
}

std::string streamId(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

// `errors` with each line given the priority the journal should read: err
// for a line that ends in "(error N, TEXT)", notice for any other.
std::string withPriorities(const std::string& errors) {
  static const std::regex kFailure(R"(\(error [0-9]+, [^()]*\)$)");
  std::string marked;
  std::istringstream in(errors);
  for (std::string line; std::getline(in, line);) {
    marked += (std::regex_search(line, kFailure) ? "<3>" : "<5>") + line + "\n";
  }
  return marked;
}

struct JournalCase {
  const char* name;
  std::function<void(const test::Tree& tree)> setup;
  std::vector<std::string> arguments;
  int lines;  // on standard error
};

void PrintTo(const JournalCase& c, std::ostream* out) {
  *out << c.name;
}

struct Ran {
  test::RunResult result;
  std::string errors;  // what the file given as standard error holds
  std::string root;    // where its tree was, which the lines name
};

// A run of the case on a fresh tree, standard error into a file of its
// own; `journal` names that file's stream or, when false, another file's.
Ran runCase(const JournalCase& c, bool journal) {
  test::TempDir root;
  test::Tree tree = makeHost(root);
  if (c.setup) {
    c.setup(tree);
  }
  const std::string errors = root / "errors";
  const std::string other = root / "other";
  test::writeFile(errors, "");
  test::writeFile(other, "");
  std::vector<std::string> argv = {"sh", "-c", "exec \"$0\" \"$@\" 2>>\"$ERRORS\"",
                                   test::binaryPath()};
  argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
  test::ProgramOptions options{
      tree.home,
      std::vector<std::string>{"TERM=dumb", "ERRORS=" + errors,
                               "JOURNAL_STREAM=" + streamId(journal ? errors : other)},
      true, true};
  Ran ran{test::runProgram(argv, options), {}, root.path};
  ran.errors = test::readFile(errors).value_or("");
  return ran;
}

class JournalLines : public ::testing::TestWithParam<JournalCase> {};

TEST_P(JournalLines, CarryTheirPriorityInTheJournalAndNothingElsewhere) {
  const JournalCase& c = GetParam();
  Ran plain = runCase(c, false);
  Ran journal = runCase(c, true);
  EXPECT_EQ(std::count(plain.errors.begin(), plain.errors.end(), '\n'), c.lines) << plain.errors;
  EXPECT_EQ(plain.errors.find('<'), std::string::npos) << plain.errors;
  // The lines name the files of each run's own tree.
  std::string named = plain.errors;
  for (size_t at = 0; (at = named.find(plain.root, at)) != std::string::npos;) {
    named.replace(at, plain.root.size(), journal.root);
    at += journal.root.size();
  }
  EXPECT_EQ(journal.errors, withPriorities(named));
  EXPECT_EQ(journal.result.output, plain.result.output);
  EXPECT_EQ(journal.result.status, plain.result.status);
  EXPECT_EQ(journal.result.errors, "");
}

INSTANTIATE_TEST_SUITE_P(
    Journal, JournalLines,
    ::testing::Values(JournalCase{"a run that succeeds", nullptr, {}, 0},
                      JournalCase{"a warning before a run that succeeds", nullptr, {"--chekc"}, 1},
                      JournalCase{"a warning before a run that fails",
                                  [](const test::Tree& tree) {
                                    test::writeFile(tree.home + "/PELDRON.CFG",
                                                    test::configText(".", "gone", "1", "2"));
                                  },
                                  {"--chekc", "--status"},
                                  2},
                      // An ending that no error caused has its failure line too.
                      JournalCase{"a language file count above 999",
                                  [](const test::Tree& tree) {
                                    test::writeFile(tree.home + "/PELDRON.CFG",
                                                    test::configText(".", tree.lang, "1", "1000"));
                                  },
                                  {},
                                  1},
                      JournalCase{"the fatal report",
                                  [](const test::Tree& tree) {
                                    test::writeFile(tree.home + "/PELDRON.CFG",
                                                    test::configText("gone", tree.lang, "1", "2"));
                                  },
                                  {},
                                  1}),
    [](const auto& info) { return test::caseName(info.param.name); });

// A pipe, as systemd gives a unit, and a wait for the lock: the note of
// the wait is a notice, and the run that then does its job succeeds.
TEST(JournalLines, AWaitForTheLockIsANoticeOnAPipe) {
  test::TempDir root;
  test::Tree tree = makeHost(root);
  pid_t holder = test::startLockHolder(tree.lang, "holder");
  ASSERT_GT(holder, 0);
  test::ProgramOptions options{tree.home, std::vector<std::string>{"TERM=dumb"}, true, true};
  // JOURNAL_STREAM as systemd sets it: the stream's own numbers, read
  // through the descriptor the run will write to.
  test::StartedProgram program = test::startProgram(
      {"sh", "-c", "JOURNAL_STREAM=$(stat -L -c %d:%i /proc/self/fd/2) exec \"$0\" --status",
       test::binaryPath()},
      options);
  bool said = test::awaitErrorLine(program, 60000);
  test::endLockHolder(holder);
  test::RunResult result = test::finishProgram(program);
  ASSERT_TRUE(said) << result.errors;
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.output, kDone);
  const std::string named = "process " + std::to_string(holder) + " (holder)";
  EXPECT_TRUE(test::namesTheHolder(
      result.errors,
      "<5>peldron: " + tree.lang + ": locked by " + named + "; waiting at most 300 s for it\n",
      named));
}

}  // namespace
}  // namespace peldron
