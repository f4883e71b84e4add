// What an operator meets around a run: a language directory locked by
// someone else, closed standard streams, mistyped options, and names with
// bytes a terminal or a journal must not get raw.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <ostream>
#include <regex>
#include <thread>

#include "console_texts.h"
#include "fake_proc.h"
#include "rewrite_check.h"
#include "test_support.h"

namespace peldron {
namespace {

using test::crlf;
using test::kDone;
using test::TempDir;

test::ProgramOptions quietOptions(const std::string& cwd) {
  return test::ProgramOptions{cwd, std::vector<std::string>{"TERM=dumb"}, true, true};
}

std::vector<std::string> withArgs(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {test::binaryPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

std::string commOf(pid_t pid) {
  std::string comm = test::readFile("/proc/" + std::to_string(pid) + "/comm").value_or("");
  while (!comm.empty() && comm.back() == '\n') {
    comm.pop_back();
  }
  return comm;
}

// The holder as the run and --check name it.
std::string holderNamed(pid_t holder) {
  return "process " + std::to_string(holder) + " (" + commOf(holder) + ")";
}

std::string waitingLine(const std::string& dir, pid_t holder) {
  return "peldron: " + dir + ": locked by " + holderNamed(holder) +
         "; waiting at most 300 s for it\n";
}

// A lock on the language directory held by this test: the waiting run
// says so at once, names this process, touches nothing while it waits,
// and does its whole job once the lock is given back.
TEST(LockWait, AHeldLockIsSaidWithinTwoSecondsAndTheRunGoesOnWhenItIsFree) {
  TempDir root;
  test::Tree tree = test::makeTree(root, 2, 2, {"ONE", "TWO"},
                                   {{"LANGUAGE.001", crlf(test::promptLines("A"))},
                                    {"LANGUAGE.002", crlf(test::promptLines("B"))}});
  int holder = ::open((tree.lang + "/PELDRON.LCK").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  std::string before = test::snapshotTree(root.path);

  auto start = std::chrono::steady_clock::now();
  test::StartedProgram run = test::startProgram(withArgs({}), quietOptions(tree.home));
  bool said = test::awaitErrorLine(run, 2000);
  auto saidAfter = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(said) << "no line within 2 s";
  EXPECT_TRUE(test::namesTheHolder(run.errors, waitingLine(tree.lang, ::getpid()),
                                   holderNamed(::getpid())));
  EXPECT_LT(saidAfter, std::chrono::seconds(2));
  EXPECT_TRUE(test::snapshotTree(root.path) == before) << "a file changed during the wait";

  ::close(holder);
  test::RunResult result = test::finishProgram(run);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.output, kDone);
  EXPECT_TRUE(test::namesTheHolder(result.errors, waitingLine(tree.lang, ::getpid()),
                                   holderNamed(::getpid())));
  EXPECT_TRUE(test::exists(tree.lang + "/LANGBACK.2"));
}

// flock(1) takes the lock and hands the open lock file on to its command:
// both hold it, and both are named, so that ending them frees it.
TEST(LockWait, AHolderThatHandedTheLockOnIsNamedWithItsChild) {
  if (::access("/usr/bin/flock", X_OK) != 0) {
    GTEST_SKIP() << "flock(1) is not installed";
  }
  TempDir root;
  test::Tree tree =
      test::makeTree(root, 1, 1, {"ONE"}, {{"LANGUAGE.001", crlf(test::promptLines("A"))}});
  test::StartedProgram holder =
      test::startProgram({"sh", "-c", "exec flock -x \"$0\" sh -c 'echo held >&2; exec sleep 60'",
                          tree.lang + "/PELDRON.LCK"},
                         quietOptions(root.path));
  ASSERT_TRUE(test::awaitErrorLine(holder, 5000));
  test::StartedProgram run = test::startProgram(withArgs({}), quietOptions(tree.home));
  EXPECT_TRUE(test::awaitErrorLine(run, 2000)) << "no line within 2 s";
  // Both named, and "and others" after them where the look ran out of its
  // budget (see test::namesTheHolder).
  std::smatch pids;
  ASSERT_TRUE(std::regex_search(run.errors, pids,
                                std::regex(R"(: locked by processes ([0-9]+) \(flock\))"
                                           R"((?: and ([0-9]+) \(sleep\)|, ([0-9]+) \(sleep\) )"
                                           R"(and others); waiting )")))
      << run.errors;
  EXPECT_EQ(std::stoi(pids[1]), holder.pid);
  const std::string child = pids[2].matched ? pids[2].str() : pids[3].str();
  // Ending both, as the names say, lets the run go on.
  ::kill(std::stoi(child), SIGKILL);
  ::kill(holder.pid, SIGKILL);
  test::finishProgram(holder);
  test::RunResult result = test::finishProgram(run);
  EXPECT_EQ(result.output, kDone);
}

// A run stopped with SIGSTOP while it holds the lock: the next run names
// it as the holder instead of waiting in silence, and both finish once it
// goes on.
TEST(LockWait, AStoppedRunIsNamedAsTheHolder) {
  TempDir root;
  std::map<std::string, std::string> files;
  for (int n = 1; n <= 12; ++n) {
    char name[16];
    std::snprintf(name, sizeof name, "LANGUAGE.%03d", n);
    files[name] = crlf(test::promptLines(std::to_string(n)));
  }
  test::Tree tree = test::makeTree(root, 2, 12, {"ONE", "TWO"}, files);
  int probe = -1;

  test::StartedProgram first = test::startProgram(withArgs({}), quietOptions(tree.home));
  // A run of twelve files holds the lock for about two seconds; stop it as
  // soon as it has it. The run makes the lock file first.
  bool held = false;
  for (int i = 0; i < 2000 && !held; ++i) {
    if (probe < 0) {
      probe = ::open((tree.lang + "/PELDRON.LCK").c_str(), O_RDONLY | O_CLOEXEC);
    }
    if (probe < 0 || ::flock(probe, LOCK_SH | LOCK_NB) == 0) {
      ::flock(probe, LOCK_UN);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    } else {
      held = true;
    }
  }
  ::close(probe);
  ASSERT_TRUE(held) << "the first run never took the lock";
  ASSERT_EQ(::kill(first.pid, SIGSTOP), 0);

  test::StartedProgram second = test::startProgram(withArgs({}), quietOptions(tree.home));
  EXPECT_TRUE(test::awaitErrorLine(second, 2000)) << "no line within 2 s";
  EXPECT_TRUE(test::namesTheHolder(second.errors, waitingLine(tree.lang, first.pid),
                                   holderNamed(first.pid)));
  // --check names it too, as stopped, with the signal that lets it go on.
  test::RunResult check = test::runProgram(withArgs({"--check"}), quietOptions(tree.home));
  EXPECT_EQ(check.status, 1);
  const std::string pid = std::to_string(first.pid);
  const std::string finding = "MISTAKE: the language directory is locked by ";
  const size_t at = check.output.find(finding);
  ASSERT_NE(at, std::string::npos) << check.output;
  EXPECT_TRUE(
      test::namesTheHolder(check.output.substr(at, check.output.find('\n', at) + 1 - at),
                           finding + "process " + pid +
                               " (peldron), so a run started now waits for it at most 300 s "
                               "and then gives up without changing a file: it is stopped; let "
                               "it go on with kill -CONT " +
                               pid + ", or end it with kill -KILL " + pid + "\n",
                           holderNamed(first.pid)));

  ASSERT_EQ(::kill(first.pid, SIGCONT), 0);
  test::RunResult one = test::finishProgram(first);
  test::RunResult two = test::finishProgram(second);
  EXPECT_EQ(one.output, kDone);
  EXPECT_EQ(one.errors, "");
  EXPECT_EQ(two.output, kDone);
}

// The example as shipped, started with some of its standard streams
// closed: each closed one is /dev/null while the run works, every language
// file is rebuilt from its backup, and no file of the run took a descriptor
// meant for the console.
struct ClosedCase {
  const char* name;
  const char* redirections;
};

// Names the case in gtest's messages, instead of its bytes.
void PrintTo(const ClosedCase& c, std::ostream* out) {
  *out << c.name;
}

class ClosedStreams : public ::testing::TestWithParam<ClosedCase> {};

TEST_P(ClosedStreams, NoFileOfTheRunTakesOne) {
  TempDir root;
  const std::string example = std::string(PELDRON_SOURCE_DIR) + "/example";
  std::filesystem::copy(example + "/peldron", root / "peldron");
  std::filesystem::copy(example + "/host", root / "host");
  std::vector<std::string> originals;
  for (int n = 1; n <= 3; ++n) {
    originals.push_back(test::readFile(root / ("host/LANGUAGE.00" + std::to_string(n))).value());
  }
  std::vector<std::string> hints =
      test::crlfLines(test::readFile(root / "peldron/PELDRON.DAT").value());

  // While the run waits for the lock this test holds, its descriptor of
  // the language directory is open: none of 0, 1, 2 may be that one.
  int holder = ::open((root / "host/PELDRON.LCK").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  test::StartedProgram run = test::startProgram(
      {"sh", "-c", "exec \"$0\" " + std::string(GetParam().redirections), test::binaryPath()},
      quietOptions(root / "peldron"));
  const std::string lang = std::filesystem::canonical(root / "host").string();
  auto target = [&run](int fd) {
    std::error_code error;
    return std::filesystem::read_symlink(
               "/proc/" + std::to_string(run.pid) + "/fd/" + std::to_string(fd), error)
        .string();
  };
  // Until the exec the child is a copy of this process, holding the lock's
  // descriptor itself; only the program's own descriptors count.
  const std::string program = std::filesystem::canonical(test::binaryPath()).string();
  auto isProgram = [&run, &program] {
    std::error_code error;
    return std::filesystem::read_symlink("/proc/" + std::to_string(run.pid) + "/exe", error) ==
           program;
  };
  bool waiting = false;
  for (int i = 0; i < 400 && !waiting; ++i) {
    for (int fd = 0; fd < 8 && !waiting; ++fd) {
      waiting = isProgram() && target(fd) == lang;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(waiting) << "the run never opened its language directory";
  const std::string closed = GetParam().redirections;
  for (int fd = 0; fd <= 2; ++fd) {
    const std::string n = std::to_string(fd);
    if (closed.find(n + "<&-") != std::string::npos ||
        closed.find(n + ">&-") != std::string::npos) {
      EXPECT_EQ(target(fd), "/dev/null") << "descriptor " << fd;
    }
  }
  ::close(holder);
  test::RunResult result = test::finishProgram(run);
  EXPECT_EQ(result.status, 0);

  EXPECT_EQ(test::listDirectory(root / "host"),
            (std::vector<std::string>{"LANGBACK.1", "LANGBACK.2", "LANGBACK.3", "LANGUAGE.001",
                                      "LANGUAGE.002", "LANGUAGE.003", "PELDRON.LCK"}));
  for (int n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    std::string backup = test::readFile(root / ("host/LANGBACK." + std::to_string(n))).value();
    std::string language = test::readFile(root / ("host/LANGUAGE.00" + std::to_string(n))).value();
    EXPECT_EQ(backup, originals[static_cast<size_t>(n - 1)]);
    EXPECT_EQ(test::rewriteFault(language, backup, hints), "");
    for (const std::string& file : {backup, language}) {
      EXPECT_EQ(file.find("DONE"), std::string::npos);
      EXPECT_EQ(file.find("peldron:"), std::string::npos);
      EXPECT_EQ(file.find('\x1B'), std::string::npos);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, ClosedStreams,
                         ::testing::Values(ClosedCase{"AllThree", "0<&- 1>&- 2>&-"},
                                           ClosedCase{"OutputAndErrors", "1>&- 2>&-"},
                                           ClosedCase{"ErrorsOnly", "2>&-"},
                                           ClosedCase{"InputOnly", "0<&-"}),
                         [](const ::testing::TestParamInfo<ClosedCase>& info) {
                           return std::string(info.param.name);
                         });

// An argument that looks like an option and is none: one warning line
// each, and the run (or the option given beside it) does exactly what it
// does without it.
struct UnknownCase {
  const char* name;
  std::vector<std::string> args;
  std::vector<std::string> plain;  // the same command without the unknown ones
  std::string warnings;
};

void PrintTo(const UnknownCase& c, std::ostream* out) {
  *out << c.name;
}

class UnknownOptions : public ::testing::TestWithParam<UnknownCase> {};

TEST_P(UnknownOptions, AreWarnedOfAndChangeNothingElse) {
  const UnknownCase& c = GetParam();
  auto makeOne = [](const TempDir& root) {
    return test::makeTree(root, 2, 2, {"ONE", "TWO"},
                          {{"LANGUAGE.001", crlf(test::promptLines("A"))},
                           {"LANGUAGE.002", crlf(test::promptLines("B"))}});
  };
  TempDir plainRoot;
  TempDir typoRoot;
  test::Tree plainTree = makeOne(plainRoot);
  test::Tree typoTree = makeOne(typoRoot);
  test::RunResult plain = test::runProgram(withArgs(c.plain), quietOptions(plainTree.home));
  test::RunResult typo = test::runProgram(withArgs(c.args), quietOptions(typoTree.home));
  EXPECT_EQ(typo.status, plain.status);
  std::string expected = plain.output;
  // --check names the trees it looks at.
  size_t at;
  while ((at = expected.find(plainRoot.path)) != std::string::npos) {
    expected.replace(at, plainRoot.path.size(), typoRoot.path);
  }
  EXPECT_EQ(typo.output, expected);
  EXPECT_EQ(typo.errors, c.warnings + plain.errors);
  EXPECT_EQ(test::exists(typoTree.lang + "/LANGBACK.1"),
            test::exists(plainTree.lang + "/LANGBACK.1"));
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, UnknownOptions,
    ::testing::Values(
        UnknownCase{"AMisspelledOption",
                    {"--chekc"},
                    {},
                    "peldron: unknown option --chekc ignored (see peldron --help)\n"},
        UnknownCase{"TwoBesideAWord",
                    {"--dry-run", "nightly", "-x"},
                    {},
                    "peldron: unknown option --dry-run ignored (see peldron --help)\n"
                    "peldron: unknown option -x ignored (see peldron --help)\n"},
        UnknownCase{"OneWithAnEscape",
                    {"-\x1B[2J"},
                    {},
                    "peldron: unknown option -\\x1B[2J ignored (see peldron --help)\n"},
        UnknownCase{"OneBesideCheck",
                    {"--check", "--verbose"},
                    {"--check"},
                    "peldron: unknown option --verbose ignored (see peldron --help)\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// On a terminal the run clears the screen it shares with standard error:
// the warning comes after the run instead, where it stays to be read.
TEST(UnknownOptions, OnATerminalTheWarningFollowsTheRun) {
  if (!test::haveTmux()) {
    GTEST_SKIP() << "tmux is not installed";
  }
  TempDir root;
  test::Tree tree =
      test::makeTree(root, 1, 1, {"ONE"}, {{"LANGUAGE.001", crlf(test::promptLines("A"))}});
  std::vector<std::string> rows =
      test::tmuxScreenAfter(80, 24, tree.home, "'" + test::binaryPath() + "' --chekc");
  ASSERT_FALSE(rows.empty()) << "tmux gave no screen";
  std::string screen;
  for (const std::string& row : rows) {
    screen += row + "\n";
  }
  size_t done = screen.find("DONE! Returning to system");
  size_t warning = screen.find("peldron: unknown option --chekc ignored (see peldron --help)");
  ASSERT_NE(done, std::string::npos) << screen;
  ASSERT_NE(warning, std::string::npos) << screen;
  EXPECT_LT(done, warning) << screen;
}

// Names with bytes that are not printable ASCII: the reason line shows each
// as \xNN, stays one line of plain text, and tells a byte-order mark.
struct ReasonCase {
  const char* what;
  std::string line1;     // "" for the tree's home directory
  std::string line2;     // appended to the tree's language directory
  std::string expected;  // a part of the reason line
};

void PrintTo(const ReasonCase& c, std::ostream* out) {
  *out << c.what;
}

class ReasonLines : public ::testing::TestWithParam<ReasonCase> {};

TEST_P(ReasonLines, ArePlainTextAndNameTheByte) {
  const ReasonCase& c = GetParam();
  TempDir root;
  test::Tree tree =
      test::makeTree(root, 1, 1, {"ONE"}, {{"LANGUAGE.001", crlf(test::promptLines("A"))}});
  test::writeFile(
      tree.home + "/PELDRON.CFG",
      test::configText(c.line1.empty() ? tree.home : c.line1, tree.lang + c.line2, "1", "1"));
  test::RunResult result = test::runProgram(withArgs({}), quietOptions(tree.home));
  EXPECT_EQ(result.status, 0);
  ASSERT_FALSE(result.errors.empty());
  EXPECT_EQ(result.errors.find('\n'), result.errors.size() - 1) << "one line";
  for (char byte : result.errors.substr(0, result.errors.size() - 1)) {
    auto c8 = static_cast<unsigned char>(byte);
    ASSERT_TRUE(c8 >= 0x20 && c8 < 0x7F) << "a raw byte " << static_cast<int>(c8);
  }
  EXPECT_NE(result.errors.find(c.expected), std::string::npos) << result.errors;
}

INSTANTIATE_TEST_SUITE_P(
    Names, ReasonLines,
    ::testing::Values(
        ReasonCase{"a byte-order mark in line 1", "\xEF\xBB\xBF.", "",
                   "/lang/\\xEF\\xBB\\xBF.: No such file or directory; the name begins with "
                   "a UTF-8 byte-order mark (\\xEF\\xBB\\xBF) at the start of PELDRON.CFG"},
        ReasonCase{"an escape in line 2", "", "\x1B[31m",
                   "/lang\\x1B[31m: No such file or directory"},
        ReasonCase{"a Latin-1 byte in line 2", "", "\xE9",
                   "/lang\\xE9: No such file or directory"}),
    [](const auto& info) { return test::caseName(info.param.what); });

}  // namespace
}  // namespace peldron
