// Whole runs of the real binary on a real terminal: a tmux pane of a
// private tmux server, read back with capture-pane.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "runtime/signals.h"
#include "test_support.h"

namespace peldron {
namespace {

using test::TempDir;

const std::string kUndefinedLine =
    "UNDEFINED ERROR. PLEASE READ DOCUMENTATION AND CHECK .DAT AND .CFG FILES.";
const std::string kRestoreLine = "UNABLE TO LOCATE LANGUAGE.003.CHECK LINE TWO IN YOUR .CFG FILE.";

using Output = test::RunResult;

// Runs a command without a shell, outside any tmux the tests were started
// from (a tmux client started inside another tmux would talk to it).
Output runCommand(const std::vector<std::string>& argv) {
  ::unsetenv("TMUX");
  return test::runProgram(argv);
}

bool haveTmux() {
  return runCommand({"tmux", "-V"}).status == 0;
}

// A private tmux server with one pane of the given size. The pane runs
// `script` in sh, prints its status, then leaves an interactive shell
// behind. Each prompt of that shell signals the channel "done" once it is
// on the screen: the prompt ends by setting the pane's title, and a hook on
// the title signals. tmux takes a pane's output in order, so whatever came
// before the prompt is on the screen by then too.
class Pane {
 public:
  Pane(int cols, int rows, const std::string& cwd, const std::string& script) {
    static std::atomic<int> counter{0};
    socket_ = "peldron-test-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
    std::string prompt = "$(printf '$ \\033]2;prompt\\033\\\\')";
    std::string command = script + "; echo status=$?; PS1=\"" + prompt + "\" exec sh";
    // The hook is in place before the pane's first byte.
    started_ = tmux({"start-server", ";", "set-hook", "-g", "pane-title-changed",
                     "wait-for -S done", ";", "new-session", "-d", "-x", std::to_string(cols), "-y",
                     std::to_string(rows), "-c", cwd, "sh", "-c", command})
                   .status == 0;
  }
  ~Pane() { tmux({"kill-server"}); }
  Pane(const Pane&) = delete;
  Pane& operator=(const Pane&) = delete;

  bool started() const { return started_; }
  const std::string& socket() const { return socket_; }

  Output tmux(std::vector<std::string> args) const {
    std::vector<std::string> argv = {"tmux", "-L", socket_, "-f", "/dev/null"};
    argv.insert(argv.end(), args.begin(), args.end());
    return runCommand(argv);
  }

  // Waits until the shell's next prompt is on the screen: after the script,
  // or after a command typed with sendKeys(). False after a minute.
  bool waitDone() const {
    Output out = runCommand({"timeout", "60", "tmux", "-L", socket_, "wait-for", "done"});
    return out.status == 0;
  }

  // The pane's rows, trailing blanks removed.
  std::vector<std::string> rows() const {
    std::vector<std::string> lines;
    std::istringstream in(tmux({"capture-pane", "-p"}).output);
    std::string line;
    while (std::getline(in, line)) {
      line.erase(line.find_last_not_of(' ') + 1);
      lines.push_back(line);
    }
    return lines;
  }

  std::string format(const std::string& f) const {
    std::string text = tmux({"display-message", "-p", f}).output;
    if (!text.empty() && text.back() == '\n') {
      text.pop_back();
    }
    return text;
  }

  void sendKeys(const std::vector<std::string>& keys) const {
    std::vector<std::string> args = {"send-keys"};
    args.insert(args.end(), keys.begin(), keys.end());
    tmux(args);
  }

 private:
  std::string socket_;
  bool started_ = false;
};

std::string shellQuoted(const std::string& s) {
  return "'" + s + "'";
}
std::string binary() {
  return shellQuoted(test::binaryPath());
}

// The run alone, without the reason line a failing run adds on standard
// error (diagnostics_test.cc shows that line on the terminal).
std::string binaryWithoutReason() {
  return binary() + " 2>/dev/null";
}

std::string languageFile(const std::string& tag) {
  return test::crlf(test::promptLines(tag));
}

// A tree of three language files of which only 1 and 2 exist.
test::Tree treeMissingThird(const TempDir& root) {
  return test::makeTree(root, 2, 3, {"HINT ONE", "HINT TWO"},
                        {{"LANGUAGE.001", languageFile("A")}, {"LANGUAGE.002", languageFile("B")}});
}

// A tree whose first backup cannot be opened: LANGBACK.1 is a directory.
test::Tree treeWithUnopenableBackup(const TempDir& root) {
  test::Tree tree =
      test::makeTree(root, 2, 1, {"HINT ONE", "HINT TWO"}, {{"LANGUAGE.001", languageFile("A")}});
  test::makeDirectory(tree.lang + "/LANGBACK.1");
  return tree;
}

#define REQUIRE_TMUX()                         \
  do {                                         \
    if (!haveTmux()) {                         \
      GTEST_SKIP() << "tmux is not installed"; \
    }                                          \
  } while (0)

// The first rows of a pane, for comparing with what a run printed.
std::vector<std::string> firstRows(const std::vector<std::string>& rows, size_t n) {
  std::vector<std::string> head(
      rows.begin(), rows.begin() + static_cast<std::ptrdiff_t>(std::min(n, rows.size())));
  return head;
}

// The state a run must leave behind: the cursor shown and the scroll region
// the whole of the pane's `rows` rows, so that the shell takes commands and
// scrolls the whole screen, last row included.
void expectShellScrollsTheWholeScreen(const Pane& pane, int rows) {
  EXPECT_EQ(pane.format("#{cursor_flag} #{scroll_region_upper} #{scroll_region_lower}"),
            "1 0 " + std::to_string(rows - 1));
  int count = rows + 2;
  pane.sendKeys(
      {"i=0; while [ $i -lt " + std::to_string(count) + " ]; do i=$((i+1)); echo line$i; done",
       "Enter"});
  ASSERT_TRUE(pane.waitDone());
  std::vector<std::string> screen = pane.rows();
  ASSERT_EQ(screen.size(), static_cast<size_t>(rows));
  EXPECT_EQ(screen[rows - 3], "line" + std::to_string(count - 1));
  EXPECT_EQ(screen[rows - 2], "line" + std::to_string(count));
  EXPECT_EQ(screen[rows - 1], "$");
}

struct RestoreLineCase {
  int cols;
  std::vector<std::string> rows;
};

void PrintTo(const RestoreLineCase& c, std::ostream* out) {
  *out << c.cols << " columns";
}

class RestoreLine : public ::testing::TestWithParam<RestoreLineCase> {};

TEST_P(RestoreLine, FitsAt80ColumnsAndBreaksBeforeItsThirdPieceAt40) {
  REQUIRE_TMUX();
  const RestoreLineCase& c = GetParam();
  TempDir root;
  test::Tree tree = treeMissingThird(root);
  // Lines left on the screen before the run: the run must blank them.
  Pane pane(c.cols, 25, tree.home, "seq 1 40; " + binaryWithoutReason());
  ASSERT_TRUE(pane.started());
  ASSERT_TRUE(pane.waitDone());
  std::vector<std::string> expected = c.rows;
  expected.push_back("$");
  EXPECT_EQ(firstRows(pane.rows(), c.rows.size() + 1), expected);
}

INSTANTIATE_TEST_SUITE_P(
    TerminalScreen, RestoreLine,
    ::testing::Values(RestoreLineCase{80, {kRestoreLine, "status=0"}},
                      RestoreLineCase{40,
                                      {"UNABLE TO LOCATE LANGUAGE.003",
                                       ".CHECK LINE TWO IN YOUR .CFG FILE.", "status=0"}}),
    [](const auto& info) { return std::to_string(info.param.cols) + "Columns"; });

TEST(TerminalScreen, UndefinedErrorLineWrapsAfterItsFortiethCharacterAt40Columns) {
  REQUIRE_TMUX();
  TempDir root;
  test::Tree tree = treeWithUnopenableBackup(root);
  Pane pane(40, 25, tree.home, binaryWithoutReason());
  ASSERT_TRUE(pane.started());
  ASSERT_TRUE(pane.waitDone());
  EXPECT_EQ(firstRows(pane.rows(), 3),
            (std::vector<std::string>{kUndefinedLine.substr(0, 40), kUndefinedLine.substr(40),
                                      "status=0"}));
}

TEST(TerminalScreen, ScreenIsBlankedEvenWithStandardOutputRedirected) {
  REQUIRE_TMUX();
  TempDir root;
  test::Tree tree =
      test::makeTree(root, 2, 1, {"HINT ONE", "HINT TWO"}, {{"LANGUAGE.001", languageFile("A")}});
  std::string out = root / "out.txt";
  Pane pane(80, 25, tree.home, "seq 1 40; " + binary() + " > " + shellQuoted(out));
  ASSERT_TRUE(pane.started());
  ASSERT_TRUE(pane.waitDone());
  std::vector<std::string> rows = pane.rows();
  ASSERT_EQ(rows.size(), 25u);
  EXPECT_EQ(rows[0], "status=0");
  EXPECT_EQ(rows[1], "$");
  for (size_t r = 2; r < rows.size(); ++r) {
    EXPECT_EQ(rows[r], "") << "left over on row " << r + 1;
  }
  EXPECT_EQ(test::readFile(out), "DONE! Returning to system\r\n");
}

TEST(TerminalScreen, AfterARunTheCursorIsShownTheRegionWholeAndTheShellUsable) {
  REQUIRE_TMUX();
  TempDir root;
  test::Tree tree =
      test::makeTree(root, 2, 1, {"HINT ONE", "HINT TWO"}, {{"LANGUAGE.001", languageFile("A")}});
  // Enough lines before and after the run to scroll a 10-row window.
  Pane pane(80, 10, tree.home, "seq 1 20; " + binary());
  ASSERT_TRUE(pane.started());
  ASSERT_TRUE(pane.waitDone());
  EXPECT_EQ(firstRows(pane.rows(), 3),
            (std::vector<std::string>{"DONE! Returning to system", "status=0", "$"}));
  EXPECT_EQ(pane.format("#{cursor_flag} #{scroll_region_upper} #{scroll_region_lower}"), "1 0 9");
  expectShellScrollsTheWholeScreen(pane, 10);
}

// The pid of the program the pane's shell is running, or -1.
pid_t programPid(const Pane& pane) {
  std::string shell = pane.format("#{pane_pid}");
  std::ifstream children("/proc/" + shell + "/task/" + shell + "/children");
  pid_t pid = -1;
  children >> pid;
  return children ? pid : -1;
}

// Waits until `pid` sits in a read of standard input (system call 0 with
// first argument 0); false after ten seconds.
bool waitUntilReadingKeyboard(pid_t pid) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    std::ifstream syscall("/proc/" + std::to_string(pid) + "/syscall");
    std::string number;
    std::string firstArgument;
    if (syscall >> number >> firstArgument && number == "0" && firstArgument == "0x0") {
      return true;
    }
    // No event announces that a process has reached a read; look again soon.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// A tree of twenty language files: the run goes on for seconds.
test::Tree longRunTree(const TempDir& root) {
  std::map<std::string, std::string> files;
  for (int n = 1; n <= 20; ++n) {
    char name[16];
    std::snprintf(name, sizeof name, "LANGUAGE.%03d", n);
    files[name] = languageFile("S");
  }
  return test::makeTree(root, 2, 20, {"HINT ONE", "HINT TWO"}, files);
}

// Waits until the run in the pane has hidden the cursor: it is then in the
// middle of its work. Returns its pid, or -1 after ten seconds.
pid_t waitUntilMidRun(const Pane& pane) {
  pid_t pid = -1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  // Nothing announces that the run has hidden the cursor; look until it has.
  while (std::chrono::steady_clock::now() < deadline &&
         (pid < 0 || pane.format("#{cursor_flag}") != "0")) {
    pid = programPid(pane);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return pane.format("#{cursor_flag}") == "0" ? pid : -1;
}

// Waits until the pane's `format` reads `expected`; false after ten seconds.
bool waitForPaneState(const Pane& pane, const std::string& format, const std::string& expected) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (pane.format(format) != expected) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    // tmux announces no change of cursor or region; look again soon.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The state letter of a process in /proc (R, S, T, ...), or 0.
char processState(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() ? line[close + 2] : '\0';
}

const char* kCursorAndRegion = "#{cursor_flag} #{scroll_region_upper} #{scroll_region_lower}";

class EndingSignal : public ::testing::TestWithParam<int> {};

TEST_P(EndingSignal, StillRestoresTheTerminal) {
  REQUIRE_TMUX();
  const int sig = GetParam();
  TempDir root;
  test::Tree tree = longRunTree(root);
  // No core file from SIGQUIT: its default action is what counts here.
  Pane pane(80, 10, tree.home, "ulimit -c 0; " + binary());
  ASSERT_TRUE(pane.started());
  pid_t pid = waitUntilMidRun(pane);
  ASSERT_GT(pid, 0);
  ASSERT_EQ(pane.format("#{cursor_flag} #{scroll_region_lower}"), "0 8");
  ASSERT_EQ(::kill(pid, sig), 0);
  ASSERT_TRUE(pane.waitDone());
  std::vector<std::string> rows = pane.rows();
  EXPECT_NE(std::find(rows.begin(), rows.end(), "status=" + std::to_string(128 + sig)), rows.end());
  expectShellScrollsTheWholeScreen(pane, 10);
}

INSTANTIATE_TEST_SUITE_P(TerminalScreen, EndingSignal, ::testing::ValuesIn(kEndingSignals),
                         [](const auto& info) { return std::string(sigabbrev_np(info.param)); });

// Ctrl-Z and fg in an interactive shell, as a user does it.
TEST(TerminalScreen, AStopGivesTheTerminalBackAndContinuingTakesItAgain) {
  REQUIRE_TMUX();
  TempDir root;
  test::Tree tree = longRunTree(root);
  Pane pane(80, 10, tree.home, "clear");
  ASSERT_TRUE(pane.started());
  ASSERT_TRUE(pane.waitDone());
  pane.sendKeys({binary(), "Enter"});
  pid_t pid = waitUntilMidRun(pane);
  ASSERT_GT(pid, 0);
  pane.sendKeys({"C-z"});
  ASSERT_TRUE(pane.waitDone()) << "the shell's prompt after the stop";
  EXPECT_EQ(processState(pid), 'T') << "the run stops for real";
  EXPECT_EQ(pane.format(kCursorAndRegion), "1 0 9");
  pane.sendKeys({"fg", "Enter"});
  EXPECT_TRUE(waitForPaneState(pane, kCursorAndRegion, "0 0 8"))
      << "continued with " << pane.format(kCursorAndRegion);
  ASSERT_TRUE(pane.waitDone());
  std::vector<std::string> rows = pane.rows();
  // The run goes on drawing on its own screen, over what the shell printed
  // meanwhile.
  EXPECT_EQ(rows[0].rfind("DONE! Returning to system", 0), 0u) << testing::PrintToString(rows);
  EXPECT_NE(::kill(pid, 0), 0) << "the run has ended";
  expectShellScrollsTheWholeScreen(pane, 10);
}

struct ResizeCase {
  int rowsBefore, rowsAfter;
};

void PrintTo(const ResizeCase& c, std::ostream* out) {
  *out << c.rowsBefore << " rows, then " << c.rowsAfter;
}

class AfterAResize : public ::testing::TestWithParam<ResizeCase> {};

TEST_P(AfterAResize, TheRestoreFitsTheNewSize) {
  REQUIRE_TMUX();
  const ResizeCase& c = GetParam();
  TempDir root;
  test::Tree tree = longRunTree(root);
  Pane pane(80, c.rowsBefore, tree.home, binary());
  ASSERT_TRUE(pane.started());
  ASSERT_GT(waitUntilMidRun(pane), 0);
  ASSERT_EQ(pane.tmux({"resize-window", "-x", "80", "-y", std::to_string(c.rowsAfter)}).status, 0);
  ASSERT_TRUE(pane.waitDone());
  EXPECT_EQ(pane.format("#{pane_height}"), std::to_string(c.rowsAfter));
  expectShellScrollsTheWholeScreen(pane, c.rowsAfter);
}

INSTANTIATE_TEST_SUITE_P(TerminalScreen, AfterAResize,
                         ::testing::Values(ResizeCase{10, 15}, ResizeCase{15, 8}),
                         [](const auto& info) {
                           return std::to_string(info.param.rowsBefore) + "RowsThen" +
                                  std::to_string(info.param.rowsAfter);
                         });

TEST(TerminalFatalReport, WaitsForOneKeyThenEndsWithStatusZero) {
  REQUIRE_TMUX();
  TempDir root;  // no PELDRON.CFG at all
  Pane pane(80, 25, root.path, binaryWithoutReason());
  ASSERT_TRUE(pane.started());
  pid_t pid = -1;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (pid < 0 && std::chrono::steady_clock::now() < deadline) {
    pid = programPid(pane);
  }
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(waitUntilReadingKeyboard(pid));
  std::vector<std::string> rows = pane.rows();
  EXPECT_EQ(firstRows(rows, 8),
            (std::vector<std::string>{
                "MAKE CERTAIN THAT YOU ARE RUNNING",
                "PELDRON.EXE FROM THE SAME DIRRECTORY",
                "THAT CONTAINS ALL PELDRON FILES",
                "",
                "Path not found in line 0 of module PELDRON  at address 1D11:0062",
                "",
                "Hit any key to return to system",
                "",
            }));
  EXPECT_EQ(::kill(pid, 0), 0) << "the program is still there, waiting";
  pane.sendKeys({"q"});
  ASSERT_TRUE(pane.waitDone());
  EXPECT_NE(::kill(pid, 0), 0);
  rows = pane.rows();
  EXPECT_EQ(rows[6], "Hit any key to return to system") << "the key is not echoed";
  EXPECT_EQ(rows[7], "status=0");
}

// `peldron &` from a shell with job control, with no PELDRON.CFG: the
// fatal report comes, but a background run neither waits for a key (which
// would stop it on the keyboard modes or the read) nor stops on its output.
struct BackgroundCase {
  const char* name;
  std::string before;
  bool reportShown;
};

void PrintTo(const BackgroundCase& c, std::ostream* out) {
  *out << c.name;
}

class BackgroundRun : public ::testing::TestWithParam<BackgroundCase> {};

TEST_P(BackgroundRun, EndsWithoutStopping) {
  REQUIRE_TMUX();
  const BackgroundCase& c = GetParam();
  TempDir start;
  // The job's own status, then the jobs still known: none, when it ended.
  Pane pane(80, 25, start.path,
            c.before + "set -m; " + binary() +
                " & wait $!; s=$?; jobs -l; echo jobs-listed; stty -tostop; (exit $s)");
  ASSERT_TRUE(pane.started());
  ASSERT_TRUE(pane.waitDone());
  std::vector<std::string> rows = pane.rows();
  std::string screen;
  for (const std::string& row : rows) {
    screen += row + "\n";
  }
  EXPECT_NE(screen.find("jobs-listed\nstatus=0\n"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("Stopped"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("Hit any key"), std::string::npos) << screen;
  EXPECT_EQ(screen.find("Path not found in line 0") != std::string::npos, c.reportShown) << screen;
}

INSTANTIATE_TEST_SUITE_P(TerminalFatalReport, BackgroundRun,
                         ::testing::Values(BackgroundCase{"background output allowed",
                                                          "stty -tostop; ", true},
                                           BackgroundCase{"background output stops (stty tostop)",
                                                          "stty tostop; ", false}),
                         [](const auto& info) { return test::caseName(info.param.name); });

class NoKeyWait : public ::testing::TestWithParam<bool> {};

// Input from /dev/null (false) or output to a file (true).
TEST_P(NoKeyWait, WhenInputOrOutputIsRedirected) {
  REQUIRE_TMUX();
  const bool outputRedirected = GetParam();
  TempDir start;
  std::string out = start / "out.txt";
  Pane pane(80, 25, start.path,
            binary() + (outputRedirected ? " > " + shellQuoted(out) : " < /dev/null"));
  ASSERT_TRUE(pane.started());
  ASSERT_TRUE(pane.waitDone()) << "the run ended without a key";
  std::string screen;
  for (const std::string& row : pane.rows()) {
    screen += row + "\n";
  }
  EXPECT_EQ(screen.find("Hit any key"), std::string::npos);
  EXPECT_NE(screen.find("status=0"), std::string::npos);
  if (outputRedirected) {
    std::optional<std::string> report = test::readFile(out);
    ASSERT_TRUE(report.has_value());
    EXPECT_EQ(*report,
              test::crlf({"MAKE CERTAIN THAT YOU ARE RUNNING",
                          "PELDRON.EXE FROM THE SAME DIRRECTORY", "THAT CONTAINS ALL PELDRON FILES",
                          "", "Path not found in line 0 of module PELDRON  at address 1D11:0062"}));
  }
}

INSTANTIATE_TEST_SUITE_P(TerminalFatalReport, NoKeyWait, ::testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "OutputToAFile" : "InputFromDevNull");
});

TEST(TerminalStandardOutput, FortyColumnBreakIsWrittenAsCrLfWhenRedirected) {
  REQUIRE_TMUX();
  TempDir root;
  test::Tree tree = treeMissingThird(root);
  std::string out = root / "out.txt";
  Pane pane(40, 25, tree.home, binary() + " > " + shellQuoted(out));
  ASSERT_TRUE(pane.started());
  ASSERT_TRUE(pane.waitDone());
  EXPECT_EQ(test::readFile(out),
            "UNABLE TO LOCATE LANGUAGE.003\r\n.CHECK LINE TWO IN YOUR .CFG FILE.\r\n");
}

TEST(TerminalStandardOutput, UndefinedErrorLineStaysOneLineWhenRedirected) {
  REQUIRE_TMUX();
  TempDir root;
  test::Tree tree = treeWithUnopenableBackup(root);
  std::string out = root / "out.txt";
  Pane pane(40, 25, tree.home, binary() + " > " + shellQuoted(out));
  ASSERT_TRUE(pane.started());
  ASSERT_TRUE(pane.waitDone());
  EXPECT_EQ(test::readFile(out), kUndefinedLine + "\r\n");
}

}  // namespace
}  // namespace peldron
