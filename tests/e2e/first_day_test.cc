// An operator's first day, as the operator meets it: --check on a run
// already at work, on a language file count of 0 and on a file system too
// small for what a run writes; and the one signal a monitor reads, that a
// run succeeded exactly when no line of its standard error ends in
// "(error N, TEXT)".
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "console_texts.h"
#include "fake_proc.h"
#include "run/diagnostic.h"
#include "run/run.h"
#include "runtime/os.h"
#include "test_support.h"

namespace peldron {
namespace {

using test::crlf;
using test::kDone;

// The pattern of a failure line, as README and the man page give it to
// grep -E.
constexpr const char* kFailurePattern = R"(\(error [0-9]+, [^()]*\)$)";

// The lines of a run's standard error that say it failed: those that end
// in "(error N, TEXT)".
std::vector<std::string> failureLines(const std::string& errors) {
  static const std::regex kFailure(kFailurePattern);
  std::vector<std::string> lines;
  std::istringstream in(errors);
  for (std::string line; std::getline(in, line);) {
    if (std::regex_search(line, kFailure)) {
      lines.push_back(line);
    }
  }
  return lines;
}

std::string languageName(int n) {
  char name[32];
  std::snprintf(name, sizeof name, "LANGUAGE.%03d", n);
  return name;
}

// A tree of three hints and `files` language files.
test::Tree makeHost(const test::TempDir& root, int files) {
  std::map<std::string, std::string> languageFiles;
  for (int n = 1; n <= files; ++n) {
    languageFiles[languageName(n)] = crlf(test::promptLines(std::to_string(n)));
  }
  return test::makeTree(root, 3, files, {"Tip one", "Tip two", "Tip three"}, languageFiles);
}

test::ProgramOptions quietOptions(const std::string& cwd) {
  return {cwd, std::vector<std::string>{"TERM=dumb"}, true, true};
}

test::RunResult check(const std::string& home) {
  return test::runProgram({"timeout", "20", test::binaryPath(), "--check"}, quietOptions(home));
}

// --check where it judges a run that holds the lock: its look for the
// holders sees every process whatever else the machine runs, as a run at
// work is a note only when no other holder can be there.
test::RunResult checkOfAHolder(const std::string& home) {
  return test::runProgram({"timeout", "20", test::wholeLookBinary(), "--check"},
                          quietOptions(home));
}

test::RunResult run(const std::string& home, const std::vector<std::string>& arguments = {}) {
  std::vector<std::string> argv = {test::binaryPath()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return test::runProgram(argv, quietOptions(home));
}

// A run started in the background over a tree of many files, which holds
// the language directory's lock for seconds: until --check sees it at
// work, which is what `seen` then holds.
struct RunAtWork {
  test::StartedProgram program;
  test::RunResult seen;
  bool atWork = false;

  explicit RunAtWork(const std::string& home) {
    program = test::startProgram({test::binaryPath()}, quietOptions(home));
    const std::string words = "run in progress: the language directory is locked by process " +
                              std::to_string(program.pid) + " (peldron)";
    // The run holds the lock from its start to its end, seconds later; a
    // look every 20 ms cannot miss all of it.
    for (int i = 0; i < 1000 && !atWork; ++i) {
      seen = checkOfAHolder(home);
      atWork = seen.output.find(words) != std::string::npos;
      if (!atWork && ::waitpid(program.pid, nullptr, WNOHANG) != 0) {
        break;  // ended before it was seen
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  ~RunAtWork() {
    if (program.pid > 0) {
      ::kill(program.pid, SIGCONT);
      test::finishProgram(program);
    }
  }
  RunAtWork(const RunAtWork&) = delete;
  RunAtWork& operator=(const RunAtWork&) = delete;
  test::RunResult finish() {
    ::kill(program.pid, SIGCONT);
    test::RunResult result = test::finishProgram(program);
    program.pid = -1;
    return result;
  }
};

constexpr int kBusyFiles = 40;  // about five seconds of tones
constexpr int kWaitFiles = 16;  // about two seconds

TEST(FirstDayCheck, ARunAtWorkIsNamedAndIsNoMistakeUntilItStops) {
  test::TempDir root;
  test::Tree tree = makeHost(root, kBusyFiles);
  RunAtWork busy(tree.home);
  ASSERT_TRUE(busy.atWork) << "never seen at work:\n" << busy.seen.output;
  EXPECT_EQ(busy.seen.status, 0) << busy.seen.output;
  EXPECT_EQ(busy.seen.output.find("MISTAKE"), std::string::npos) << busy.seen.output;
  EXPECT_NE(busy.seen.output.find(" s ago; a run started now waits until it ends (at most 300 s)"),
            std::string::npos)
      << busy.seen.output;

  // Stopped, it holds the lock for good: that is a mistake.
  ASSERT_EQ(::kill(busy.program.pid, SIGSTOP), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(busy.program.pid, &status, WUNTRACED), busy.program.pid);
  test::RunResult stopped = checkOfAHolder(tree.home);
  EXPECT_EQ(stopped.status, 1) << stopped.output;
  EXPECT_NE(stopped.output.find("MISTAKE: the language directory is locked by process " +
                                std::to_string(busy.program.pid) + " (peldron)"),
            std::string::npos)
      << stopped.output;
  EXPECT_NE(stopped.output.find("kill -CONT " + std::to_string(busy.program.pid)),
            std::string::npos)
      << stopped.output;

  test::RunResult ended = busy.finish();
  EXPECT_EQ(ended.output, kDone);
  EXPECT_EQ(check(tree.home).status, 0) << "once it has ended";
}

TEST(FirstDayCheck, ALanguageFileCountOfZeroIsAWarningAndNoMistake) {
  test::TempDir root;
  test::Tree tree = makeHost(root, 1);
  test::writeFile(tree.home + "/PELDRON.CFG", test::configText(tree.home, tree.lang, "3", "0"));
  test::RunResult result = check(tree.home);
  EXPECT_EQ(result.status, 0) << result.output;
  EXPECT_NE(result.output.find("warning: line 4: language file count 0, so no language file would "
                               "be processed: a run changes nothing"),
            std::string::npos)
      << result.output;
  EXPECT_EQ(result.output.find("MISTAKE"), std::string::npos) << result.output;
}

// A tmpfs of 1 MiB (256 pages) with three language files of the sizes
// given, long past their 512 prompts: --check says a run runs out of room
// exactly where the run does.
struct TinyFileSystem {
  test::TempDir root;
  test::Tree tree;
  bool mounted = false;
  explicit TinyFileSystem(const std::vector<size_t>& fileBytes) {
    tree = makeHost(root, 3);
    mounted = ::mount("peldron", tree.lang.c_str(), "tmpfs", 0, "size=1m,mode=0755") == 0;
    for (int n = 1; mounted && n <= 3; ++n) {
      std::string text = crlf(test::promptLines(std::to_string(n)));
      text += std::string(fileBytes[static_cast<size_t>(n - 1)] - text.size() - 2, 'x') + "\r\n";
      test::writeFile(tree.lang + "/" + languageName(n), text);
    }
  }
  ~TinyFileSystem() {
    if (mounted) {
      ::umount2(tree.lang.c_str(), MNT_DETACH);
    }
  }
  TinyFileSystem(const TinyFileSystem&) = delete;
  TinyFileSystem& operator=(const TinyFileSystem&) = delete;
};

// Each new language file takes two pages. Files of 84, 84 and 85 pages
// leave three: room for the first new file beside its backup (the old
// file), not for the second. Files of 74 pages leave room for all.
class FirstDayCheck : public ::testing::TestWithParam<bool> {};

TEST_P(FirstDayCheck, TooLittleFreeSpaceIsNamedWhereTheRunRunsOut) {
  const bool roomy = GetParam();
  TinyFileSystem tiny(roomy ? std::vector<size_t>{300'000, 300'000, 300'000}
                            : std::vector<size_t>{344'000, 344'000, 348'000});
  if (!tiny.mounted) {
    GTEST_SKIP() << "needs root to mount a tmpfs (root in a mount namespace that allows it)";
  }
  test::RunResult inspected = check(tiny.tree.home);
  test::RunResult ran = run(tiny.tree.home);
  std::vector<std::string> failures = failureLines(ran.errors);
  if (roomy) {
    EXPECT_EQ(inspected.status, 0) << inspected.output;
    EXPECT_NE(inspected.output.find("free space: "), std::string::npos) << inspected.output;
    EXPECT_EQ(ran.output, kDone) << ran.errors;
    EXPECT_TRUE(failures.empty()) << ran.errors;
    return;
  }
  EXPECT_EQ(inspected.status, 1) << inspected.output;
  EXPECT_NE(inspected.output.find("MISTAKE: the language directory's file system has 12,288 "
                                  "bytes free for "),
            std::string::npos)
      << inspected.output;
  EXPECT_NE(inspected.output.find("so it ends with error 61 (Disk full), leaving LANGUAGE.002 "
                                  "and the files after it as they were"),
            std::string::npos)
      << inspected.output;
  ASSERT_EQ(failures.size(), 1u) << ran.errors;
  EXPECT_EQ(failures[0], "peldron: " + tiny.tree.lang +
                             "/LANGUAGE.002: No space left on device (error 61, Disk full)");
}

INSTANTIATE_TEST_SUITE_P(FreeSpace, FirstDayCheck, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "RoomForEveryFile" : "RoomForOneFile");
});

// ---------------------------------------------------------------------
// The success signal.

std::string sourceFile(const std::string& name) {
  std::ifstream in(std::string(PELDRON_SOURCE_DIR) + "/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The rule the tests below hold is the one the operator reads.
TEST(SuccessSignalRule, IsTheOneReadmeAndTheManPageGive) {
  const std::string grep = std::string("grep -qE '") + kFailurePattern + "'";
  EXPECT_NE(sourceFile("README.md").find(grep), std::string::npos) << grep;
  // The same in roff: a backslash is \e, a hyphen \-, a quote \(aq.
  std::string roff;
  for (char c : grep) {
    switch (c) {
      case '\\':
        roff += "\\e";
        break;
      case '-':
        roff += "\\-";
        break;
      case '\'':
        roff += "\\(aq";
        break;
      default:
        roff += c;
    }
  }
  EXPECT_NE(sourceFile("doc/peldron.1").find(roff), std::string::npos) << roff;
}

struct Ending {
  const char* what;
  std::function<void(const test::TempDir& root, const test::Tree& tree)> setup;
  std::vector<std::string> arguments;
  bool succeeds;
  std::string output;  // standard output, byte for byte
  std::string note;    // a line on standard error that is no failure, or ""
};

void PrintTo(const Ending& e, std::ostream* out) {
  *out << e.what;
}

void writeConfig(const test::Tree& tree, const std::string& home, const std::string& count) {
  test::writeFile(tree.home + "/PELDRON.CFG", test::configText(home, tree.lang, "3", count));
}

class SuccessSignal : public ::testing::TestWithParam<Ending> {};

// Each ending twice, on a fresh tree each time: as a default run, which
// exits 0 whatever happened, and with --status, which exits 1 exactly
// when the rule says the run failed and writes the same bytes.
TEST_P(SuccessSignal, ARunSucceededExactlyWhenNoErrorLineEndsItsStandardError) {
  const Ending& e = GetParam();
  for (bool status : {false, true}) {
    SCOPED_TRACE(status ? "with --status" : "without --status");
    test::TempDir root;
    test::Tree tree = makeHost(root, 2);
    if (e.setup) {
      e.setup(root, tree);
    }
    std::vector<std::string> arguments = e.arguments;
    if (status) {
      arguments.emplace_back("--status");
    }
    test::RunResult result = run(tree.home, arguments);
    EXPECT_EQ(result.status, status && !e.succeeds ? 1 : 0);
    EXPECT_EQ(result.output, e.output);
    std::vector<std::string> failures = failureLines(result.errors);
    EXPECT_EQ(failures.size(), e.succeeds ? 0u : 1u) << result.errors;
    std::string expected = e.note.empty() ? "" : e.note + "\n";
    if (!e.succeeds && !failures.empty()) {
      expected += failures[0] + "\n";
    }
    EXPECT_EQ(result.errors, expected) << "one failure line at most, and nothing else";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Endings, SuccessSignal,
    ::testing::Values(Ending{"a run that ends with DONE", nullptr, {}, true, kDone, ""},
                      Ending{"a run given an unknown option",
                             nullptr,
                             {"--chekc"},
                             true,
                             kDone,
                             "peldron: unknown option --chekc ignored (see peldron --help)"},
                      Ending{"a language file count of 0",
                             [](const test::TempDir&, const test::Tree& tree) {
                               writeConfig(tree, tree.home, "0");
                             },
                             {},
                             true,
                             kDone,
                             ""},
                      // DONE is on the console, and the run still failed: a byte-order
                      // mark makes line 1 a name that cannot be entered at the end.
                      Ending{"DONE followed by the fatal report",
                             [](const test::TempDir&, const test::Tree& tree) {
                               test::writeFile(
                                   tree.home + "/PELDRON.CFG",
                                   "\xEF\xBB\xBF" + test::configText(".", tree.lang, "3", "2"));
                             },
                             {},
                             false,
                             std::string(kDone) + test::kPathNotFoundReport,
                             ""},
                      Ending{"a language file count above 999",
                             [](const test::TempDir&, const test::Tree& tree) {
                               writeConfig(tree, tree.home, "1000");
                             },
                             {},
                             false,
                             "ERROR IN CONFIG...CHECK YOU DOCS!\r\n",
                             ""},
                      Ending{"a language file that is missing",
                             [](const test::TempDir&, const test::Tree& tree) {
                               ::unlink((tree.lang + "/LANGUAGE.002").c_str());
                             },
                             {},
                             false,
                             "UNABLE TO LOCATE LANGUAGE.002.CHECK LINE TWO IN YOUR .CFG FILE.\r\n",
                             ""}),
    [](const auto& info) { return test::caseName(info.param.what); });

// A run that waits for another and then does its job has succeeded: its
// waiting line is a note, and --status gives 0.
class SuccessSignalOfAWaitDone : public ::testing::TestWithParam<bool> {};

TEST_P(SuccessSignalOfAWaitDone, AWaitThatEndsInTheLockIsNoFailure) {
  test::TempDir root;
  test::Tree tree = makeHost(root, kWaitFiles);
  RunAtWork busy(tree.home);
  ASSERT_TRUE(busy.atWork) << busy.seen.output;
  const pid_t holder = busy.program.pid;
  test::RunResult second = run(
      tree.home, GetParam() ? std::vector<std::string>{"--status"} : std::vector<std::string>{});
  test::RunResult first = busy.finish();
  EXPECT_EQ(first.output, kDone);
  EXPECT_EQ(second.output, kDone);
  EXPECT_EQ(second.status, 0);
  EXPECT_TRUE(failureLines(second.errors).empty()) << second.errors;
  EXPECT_NE(second.errors.find(": locked by process " + std::to_string(holder)), std::string::npos)
      << "the run waited more than half a second, and said so:\n"
      << second.errors;
  EXPECT_EQ(std::count(second.errors.begin(), second.errors.end(), '\n'), 1) << second.errors;
}

INSTANTIATE_TEST_SUITE_P(SuccessSignalOfAWait, SuccessSignalOfAWaitDone, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "WithStatus" : "Plain"; });

// A run that gives up after its wait has failed, with one failure line
// beside its waiting line. The holder is a real run, stopped; the waiting
// run is this process, whose clock only moves when it sleeps, so that the
// 300 s of the wait pass at once.
std::string errorsOfRun;
OsCalls saved;
ssize_t keepErrors(int fd, const void* buf, size_t count) {
  if (fd != 2) {
    return saved.write(fd, buf, count);
  }
  errorsOfRun.append(static_cast<const char*>(buf), count);
  return static_cast<ssize_t>(count);
}

TEST(SuccessSignalOfAWait, AWaitThatEndsInAGiveUpIsOneFailureLine) {
  test::TempDir root;
  test::Tree tree = makeHost(root, kWaitFiles);
  RunAtWork busy(tree.home);
  ASSERT_TRUE(busy.atWork) << busy.seen.output;
  ASSERT_EQ(::kill(busy.program.pid, SIGSTOP), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(busy.program.pid, &status, WUNTRACED), busy.program.pid);
  test::InProcessResult waited;
  bool gaveUpFailed = false;
  {
    test::QuietProcess quiet;
    test::OsOverride restore;
    saved = os;
    errorsOfRun.clear();
    os.write = keepErrors;
    waited = test::runInProcess(tree.home);
    gaveUpFailed = runFailed();
    resetRun();
  }
  EXPECT_EQ(waited.output, "");
  EXPECT_TRUE(gaveUpFailed) << "--status would give 0 for a run that changed nothing";
  std::vector<std::string> failures = failureLines(errorsOfRun);
  ASSERT_EQ(failures.size(), 1u) << errorsOfRun;
  EXPECT_NE(failures[0].find("for 300 s; gave up without changing a file (error 70, "
                             "Permission denied)"),
            std::string::npos)
      << failures[0];
  EXPECT_EQ(std::count(errorsOfRun.begin(), errorsOfRun.end(), '\n'), 2)
      << "the waiting line and the failure line:\n"
      << errorsOfRun;
  EXPECT_EQ(busy.finish().output, kDone);
}

}  // namespace
}  // namespace peldron
