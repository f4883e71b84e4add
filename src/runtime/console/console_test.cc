/*
 * Drives the console's public functions against a fake system and checks the bytes that come out.
 * The fixture points entries of the `os` call table at functions that read and write the global
 * `fake`; a test sets `fake` and TERM first, because consoleStart() takes the route, the size and
 * the terminal type from them. Output is compared as raw bytes or fed to a TestTerminal, whose
 * rows, cursor and scroll region are then examined. Signals that end or stop a run need a real
 * process, so those tests fork a child whose standard output is a pipe and judge its bytes and
 * wait status.
 */
#include "runtime/console/console.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/kd.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "runtime/os.h"
#include "runtime/signals.h"
#include "test_support.h"
#include "test_terminal.h"

namespace peldron {
namespace {

// 73 characters: it fits one line of 80 columns, and on a 40-column screen it wraps into rows of
// 40 and 33.
const std::string kUndefinedLine =
    "UNDEFINED ERROR. PLEASE READ DOCUMENTATION AND CHECK .DAT AND .CFG FILES.";
// 34 characters. After the 29 of "UNABLE TO LOCATE LANGUAGE.003" it ends at column 63, which fits
// in 80 columns and not in 40.
const std::string kCheckLine = ".CHECK LINE TWO IN YOUR .CFG FILE.";

// What the fake system looks like to the console: which descriptors are
// terminals, whether there is a controlling terminal, its size, and the
// bytes written to standard output and to that terminal.
struct FakeSystem {
  bool stdinTerminal = false;
  bool stdoutTerminal = false;
  bool controllingTerminal = false;
  bool foreground = true;              // the run's group is the terminals' foreground group
  std::optional<struct winsize> size;  // nullopt: the size query fails
  // The descriptor fakeOpen() gave out for /dev/tty, or -1 before that; the other fakes recognise
  // the controlling terminal by it.
  int ttyFd = -1;
  std::string stdoutBytes;
  std::string ttyBytes;
  // Counts attempts, the failed ones included, so a test can tell a retry from giving up.
  int stdoutWrites = 0;
  int failStdoutWrites = 0;  // this many writes fail: the first with EINTR, then ENOSPC
};

// The fakes are plain functions with no object to carry state, so they share this one; SetUp()
// resets it for each test.
FakeSystem fake;

int fakeIsatty(int fd) {
  // The test for fd >= 0 matters while ttyFd is still -1: without it a descriptor of -1 would pass
  // for the controlling terminal.
  bool yes = (fd == 0 && fake.stdinTerminal) || (fd == 1 && fake.stdoutTerminal) ||
             (fd >= 0 && fd == fake.ttyFd);
  if (!yes) {
    errno = ENOTTY;
  }
  return yes ? 1 : 0;
}

// The number is arbitrary. Only equality with the terminal's foreground group counts, so kRunGroup
// + 1 serves as some other group that has the foreground.
constexpr pid_t kRunGroup = 4242;

// For a descriptor that is no terminal this gives -1, which inForeground() takes as "not in the
// foreground" and outputWillNotStop() as "cannot stop the run".
pid_t fakeTcgetpgrp(int fd) {
  if (fakeIsatty(fd) == 0) {
    return -1;
  }
  return fake.foreground ? kRunGroup : kRunGroup + 1;
}

pid_t fakeGetpgrp() {
  return kRunGroup;
}

// Paths under /dev/ other than an enabled /dev/tty fail with ENXIO, so code that opens devices
// through `os` does not reach those of the machine running the tests. Other paths go to the real
// open.
int fakeOpen(const char* path, int flags, mode_t mode) {
  if (std::strcmp(path, "/dev/tty") == 0 && fake.controllingTerminal) {
    // Any character device will do as the terminal; its bytes are caught.
    fake.ttyFd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    // This is a real descriptor, because openControllingTerminal() checks with fstat that it is a
    // character device and the console later closes it.
    return fake.ttyFd;
  }
  if (std::strncmp(path, "/dev/", 5) == 0) {
    errno = ENXIO;
    return -1;
  }
  return ::open(path, flags, mode);
}

ssize_t fakeWrite(int fd, const void* buf, size_t count) {
  if (fd == 1) {
    // Counted before the failure check, since the choice of errno below depends on this being the
    // first attempt or a later one.
    ++fake.stdoutWrites;
    if (fake.failStdoutWrites > 0) {
      // With failStdoutWrites at 2, attempt 1 fails with EINTR and attempt 2 with ENOSPC; attempt
      // 3 succeeds. The bytes of a failed attempt are not recorded.
      errno = fake.stdoutWrites == 1 ? EINTR : ENOSPC;
      --fake.failStdoutWrites;
      return -1;
    }
    fake.stdoutBytes.append(static_cast<const char*>(buf), count);
    return static_cast<ssize_t>(count);
  }
  if (fd >= 0 && fd == fake.ttyFd) {
    fake.ttyBytes.append(static_cast<const char*>(buf), count);
    return static_cast<ssize_t>(count);
  }
  return ::write(fd, buf, count);
}

// Answers the size query alone, and only for a descriptor that currently counts as a terminal;
// other requests fail with ENOTTY. An empty `fake.size` makes the query itself fail, which differs
// from a size of 0 that succeeds.
int fakeIoctl(int fd, unsigned long request, void* arg) {
  if (request == TIOCGWINSZ && (fd == 1 || fd == fake.ttyFd) && fakeIsatty(fd)) {
    if (!fake.size) {
      errno = EINVAL;
      return -1;
    }
    *static_cast<struct winsize*>(arg) = *fake.size;
    return 0;
  }
  errno = ENOTTY;
  return -1;
}

struct winsize sizeOf(int cols, int rows) {
  struct winsize ws {};
  ws.ws_col = static_cast<unsigned short>(cols);
  ws.ws_row = static_cast<unsigned short>(rows);
  return ws;
}

// Looks for the compiled entry under its first letter, such as /usr/share/terminfo/x/xterm.
// Without an entry loadTerminal() falls back to plain text, leaving no control strings to check,
// so the callers skip. The name must not be empty.
bool haveTerminfo(const char* name) {
  std::string letter(1, name[0]);
  for (const char* dir : {"/usr/share/terminfo/", "/lib/terminfo/", "/etc/terminfo/"}) {
    if (test::exists(std::string(dir) + letter + "/" + name)) {
      return true;
    }
  }
  return false;
}

class ConsoleTest : public testing::Test {
 protected:
  void SetUp() override {
    const char* term = std::getenv("TERM");
    // Copied into a string because the pointer from getenv may not survive the setenv calls a test
    // makes.
    savedTerm_ = term != nullptr ? std::optional<std::string>(term) : std::nullopt;
    fake = FakeSystem{};
    os.isatty = fakeIsatty;
    os.open = fakeOpen;
    os.write = fakeWrite;
    os.ioctl = fakeIoctl;
    os.tcgetpgrp = fakeTcgetpgrp;
    os.getpgrp = fakeGetpgrp;
  }
  void TearDown() override {
    // Must run while the fakes are still installed: the closing bytes then land in `fake` and not
    // on the real terminal, and the console closes the descriptor it owns before the next test.
    consoleFinish();
    if (fake.ttyFd >= 0) {
      // consoleFinish() has already closed the descriptor, so only its number is forgotten;
      // closing it again could hit an unrelated file.
      fake.ttyFd = -1;
    }
    restoreOsCalls();
    if (savedTerm_) {
      setenv("TERM", savedTerm_->c_str(), 1);
    } else {
      unsetenv("TERM");
    }
  }
  // A null name unsets TERM, which is a different case from an empty one. Call it before
  // consoleStart(), which reads the variable.
  void useTerm(const char* name) {
    if (name == nullptr) {
      unsetenv("TERM");
    } else {
      setenv("TERM", name, 1);
    }
  }

 private:
  std::optional<std::string> savedTerm_;
};

using ConsoleStandardOutput = ConsoleTest;
using ConsoleScreen = ConsoleTest;
using ConsoleKeyWait = ConsoleTest;

// One console call of a script.
struct Call {
  enum Kind { kLine, kText, kWrite, kEnd } kind;
  std::string text;
};

// Runs the calls in order on the same console, so the column one call leaves behind decides
// whether the next one breaks first.
void play(const std::vector<Call>& calls) {
  for (const Call& c : calls) {
    switch (c.kind) {
      case Call::kLine:
        printLine(c.text);
        break;
      case Call::kText:
        printText(c.text);
        break;
      case Call::kWrite:
        consoleWrite(c.text);
        break;
      case Call::kEnd:
        consoleEndOfLine();
        break;
    }
  }
}

// A script of console calls and the bytes it puts on standard output.
struct FitCase {
  const char* name;
  int width;  // 0: no terminal at all
  std::vector<Call> calls;
  std::string expected;
};

// Googletest finds this by argument-dependent lookup and shows the case's name in a failure
// message in place of the struct's raw bytes.
void PrintTo(const FitCase& c, std::ostream* out) {
  *out << c.name;
}

class ConsoleOutputFit : public ConsoleTest, public testing::WithParamInterface<FitCase> {};

// Covers the redirected route. The fit width still comes from the controlling terminal when there
// is one, although the text goes to standard output; a width of 0 leaves that terminal out and the
// fallback of 80 applies.
TEST_P(ConsoleOutputFit, WritesBytesWithCrLfAndBreaksOnlyByTheFitTest) {
  const FitCase& c = GetParam();
  if (c.width > 0) {
    fake.controllingTerminal = true;
    fake.size = sizeOf(c.width, 25);
  }
  consoleStart();
  ASSERT_EQ(consoleRoute(), ConsoleRoute::kStandardOutput);
  EXPECT_EQ(consoleWidth(), c.width > 0 ? c.width : 80);
  // Its control strings can go only to the controlling terminal, so the expected bytes below hold
  // nothing for it.
  clearConsole();
  play(c.calls);
  EXPECT_EQ(fake.stdoutBytes, c.expected);
  consoleFinish();
}

// Leaves the column at 80, so that exactly one more byte fits on a line of 80.
const std::string kX79(79, 'x');

// The edges of the fit test at width 80: after 79 bytes the column is 80 and "A" still fits, which
// moves it to 81, so "B" goes to a new line. A text already at column 1 gets no break before it
// however long it is, as the 300 bytes show. At width 40 the first two pieces take 17 + 12 = 29
// columns and the third needs 34 more, so the break falls before it.
INSTANTIATE_TEST_SUITE_P(
    Scripts, ConsoleOutputFit,
    testing::Values(
        FitCase{"the restore line is one line at 80 columns",
                0,
                {{Call::kText, "UNABLE TO LOCATE "},
                 {Call::kText, "LANGUAGE.003"},
                 {Call::kLine, kCheckLine}},
                "UNABLE TO LOCATE LANGUAGE.003" + kCheckLine + "\r\n"},
        FitCase{"and breaks before its third piece at 40",
                40,
                {{Call::kText, "UNABLE TO LOCATE "},
                 {Call::kText, "LANGUAGE.003"},
                 {Call::kLine, kCheckLine}},
                "UNABLE TO LOCATE LANGUAGE.003\r\n" + kCheckLine + "\r\n"},
        FitCase{"nothing wraps inside a text",
                40,
                {{Call::kLine, kUndefinedLine}},
                kUndefinedLine + "\r\n"},
        FitCase{"a text that exactly fills the line fits",
                0,
                {{Call::kText, kX79}, {Call::kText, "A"}, {Call::kText, "B"}},
                kX79 + "A\r\nB"},
        FitCase{"past the width nothing fits",
                0,
                {{Call::kText, std::string(300, 'y')}, {Call::kText, ""}, {Call::kText, "z"}},
                std::string(300, 'y') + "\r\nz"},
        FitCase{"256 bytes never fit",
                0,
                {{Call::kText, "a"}, {Call::kText, std::string(256, 'b')}},
                "a\r\n" + std::string(256, 'b')},
        FitCase{"an empty line", 0, {{Call::kLine, ""}, {Call::kLine, ""}}, "\r\n\r\n"},
        FitCase{"report output has no fit test",
                0,
                {{Call::kEnd, ""},
                 {Call::kWrite, kX79},
                 {Call::kWrite, "0123456789"},
                 {Call::kEnd, ""}},
                "\r\n" + kX79 + "0123456789\r\n"},
        FitCase{"report output moves the column too",
                0,
                {{Call::kWrite, kX79}, {Call::kText, "AB"}},
                kX79 + "\r\nAB"}),
    [](const auto& info) { return test::caseName(info.param.name); });

// What the terminal says of its size, and the size the console takes.
struct GeometryCase {
  const char* name;
  bool terminal;
  // nullopt makes the query fail; a 0 in either field is a successful answer that leaves that
  // dimension unknown.
  std::optional<struct winsize> size;
  int width;
  int height;
};

void PrintTo(const GeometryCase& c, std::ostream* out) {
  *out << c.name;
}

class ConsoleGeometry : public ConsoleTest, public testing::WithParamInterface<GeometryCase> {};

TEST_P(ConsoleGeometry, ComesFromTheTerminalOr80By25) {
  const GeometryCase& c = GetParam();
  fake.controllingTerminal = c.terminal;
  fake.size = c.size;
  consoleStart();
  EXPECT_EQ(consoleWidth(), c.width);
  EXPECT_EQ(consoleHeight(), c.height);
  consoleFinish();
}

// Width and height fall back separately: readGeometry() starts from 80 x 25 and a reported value
// replaces its own dimension only when above 0, so 100 x 0 becomes 100 x 25.
INSTANTIATE_TEST_SUITE_P(
    Sizes, ConsoleGeometry,
    testing::Values(GeometryCase{"no terminal", false, std::nullopt, 80, 25},
                    GeometryCase{"40 by 25", true, sizeOf(40, 25), 40, 25},
                    GeometryCase{"132 by 50", true, sizeOf(132, 50), 132, 50},
                    GeometryCase{"the terminal does not know", true, sizeOf(0, 0), 80, 25},
                    GeometryCase{"100 columns, rows unknown", true, sizeOf(100, 0), 100, 25},
                    GeometryCase{"the query fails", true, std::nullopt, 80, 25}),
    [](const auto& info) { return test::caseName(info.param.name); });

TEST_F(ConsoleStandardOutput, ClearingBlanksTheControllingTerminalAndWritesNothingToOutput) {
  if (!haveTerminfo("xterm")) {
    GTEST_SKIP() << "no terminfo entry for xterm";
  }
  useTerm("xterm");
  fake.controllingTerminal = true;
  fake.size = sizeOf(20, 6);
  consoleStart();
  clearConsole();
  printLine("DONE! Returning to system");
  test::TestTerminal tty(20, 6);
  // Text already on the terminal, filling the 20 columns of its row, so the blank rows expected
  // below prove that a clear arrived and not merely that nothing was drawn.
  tty.rows[2] = "left from before    ";
  tty.feed(fake.ttyBytes);
  EXPECT_EQ(tty.lines(), std::vector<std::string>(6, ""));
  EXPECT_FALSE(tty.cursorVisible);
  consoleFinish();
  // This replays the whole stream, the first clear included, and not just what consoleFinish()
  // added. The checks that follow concern the final state only, so the repetition does not affect
  // them.
  tty.feed(fake.ttyBytes);
  EXPECT_TRUE(tty.cursorVisible);
  EXPECT_EQ(tty.top, 0);
  EXPECT_EQ(tty.bottom, 5);
  EXPECT_EQ(tty.unknown, "");
  // The text went to standard output without a single control byte, while the terminal received
  // the controls and none of the text.
  EXPECT_EQ(fake.stdoutBytes, "DONE! Returning to system\r\n");
}

TEST_F(ConsoleStandardOutput, WithNoTerminalAtAllClearingDoesNothing) {
  useTerm("xterm");
  consoleStart();
  clearConsole();
  consoleFinish();
  EXPECT_EQ(fake.stdoutBytes, "");
  // The attempt to open /dev/tty failed, so the console has no screen descriptor and
  // clearConsole() returns after homing its own model.
  EXPECT_EQ(fake.ttyFd, -1);
}

TEST_F(ConsoleStandardOutput, FailedWritesAreRetriedOnInterruptionAndOtherwiseIgnored) {
  consoleStart();
  // Set before anything has been written to standard output: fakeWrite() gives EINTR only to the
  // first attempt it ever counts, so an earlier write would change the order of errors.
  fake.failStdoutWrites = 2;  // EINTR, then ENOSPC
  EXPECT_NO_THROW(printLine("LOST"));
  EXPECT_EQ(fake.stdoutWrites, 2) << "retried once after EINTR, then given up";
  printLine("KEPT");
  // The lost line is not sent again with the next one, because flush() empties its pending bytes
  // whether or not the write succeeded.
  EXPECT_EQ(fake.stdoutBytes, "KEPT\r\n");
}

TEST_F(ConsoleScreen, DrawsWrapsAndBreaksOnTheTerminal) {
  if (!haveTerminfo("xterm")) {
    GTEST_SKIP() << "no terminfo entry for xterm";
  }
  useTerm("xterm");
  fake.stdoutTerminal = true;
  fake.size = sizeOf(40, 8);
  consoleStart();
  ASSERT_EQ(consoleRoute(), ConsoleRoute::kScreen);
  test::TestTerminal screen(40, 8);
  screen.rows[0] = "old text, blanked at the start          ";
  clearConsole();
  printLine(kUndefinedLine);
  printText("UNABLE TO LOCATE ");
  printText("LANGUAGE.003");
  printLine(kCheckLine);
  screen.feed(fake.stdoutBytes);
  // The 73-character line wraps at 40 into two rows. The next two pieces fill 29 columns of row 3,
  // and the third, 34 long, is moved whole to row 4 by the fit test.
  EXPECT_EQ(screen.lines(), (std::vector<std::string>{
                                kUndefinedLine.substr(0, 40), kUndefinedLine.substr(40),
                                "UNABLE TO LOCATE LANGUAGE.003", kCheckLine, "", "", "", ""}));
  EXPECT_FALSE(screen.cursorVisible);
  EXPECT_EQ(screen.bottom, 6) << "the window is rows 1..7";
  // The terminal object has already consumed the bytes up to here, so only what consoleFinish()
  // adds is fed to it next.
  size_t before = fake.stdoutBytes.size();
  consoleFinish();
  screen.feed(fake.stdoutBytes.substr(before));
  EXPECT_TRUE(screen.cursorVisible);
  EXPECT_EQ(screen.bottom, 7);
  // Counted from 0: four rows are filled and the last printLine() ended its line, so the cursor
  // waits at the start of the fifth.
  EXPECT_EQ(screen.row, 4);
  EXPECT_EQ(screen.col, 0);
  EXPECT_EQ(screen.unknown, "");
}

TEST_F(ConsoleScreen, FinishLeavesTheCursorShownWhereTheOutputLeftItAndTheRegionWhole) {
  if (!haveTerminfo("xterm")) {
    GTEST_SKIP() << "no terminfo entry for xterm";
  }
  useTerm("xterm");
  fake.stdoutTerminal = true;
  fake.size = sizeOf(30, 5);
  consoleStart();
  clearConsole();
  for (int i = 1; i <= 6; ++i) {
    printLine("LINE " + std::to_string(i));
  }
  printText("END");
  consoleFinish();
  consoleFinish();  // a second ending changes nothing
  test::TestTerminal screen(30, 5);
  screen.feed(fake.stdoutBytes);
  EXPECT_EQ(screen.lines(), (std::vector<std::string>{"LINE 4", "LINE 5", "LINE 6", "END", ""}));
  EXPECT_TRUE(screen.cursorVisible);
  EXPECT_EQ(screen.top, 0);
  EXPECT_EQ(screen.bottom, 4);
  EXPECT_EQ(screen.row, 3);
  EXPECT_EQ(screen.col, 3);
  EXPECT_EQ(screen.unknown, "");
}

// The rows at the start, and the size when the run ends.
struct ResizeCase {
  // The width at the start is fixed at 30 in the test, so an endCols of 30 means only the height
  // changes.
  int startRows, endCols, endRows;
};

void PrintTo(const ResizeCase& c, std::ostream* out) {
  *out << c.startRows << " rows, then " << c.endCols << " x " << c.endRows;
}

class ConsoleEndSize : public ConsoleTest, public testing::WithParamInterface<ResizeCase> {};

TEST_P(ConsoleEndSize, FinishSetsTheScrollRegionOfTheSizeAtTheEnd) {
  if (!haveTerminfo("xterm")) {
    GTEST_SKIP() << "no terminfo entry for xterm";
  }
  const ResizeCase& c = GetParam();
  useTerm("xterm");
  fake.stdoutTerminal = true;
  fake.size = sizeOf(30, c.startRows);
  consoleStart();
  clearConsole();
  for (int i = 1; i <= 6; ++i) {
    printLine("LINE " + std::to_string(i));
  }
  printText("END");
  // Changed after the last output, so consoleFinish() gets the right region only by asking for the
  // size again; the one prepared at the start would be for startRows.
  fake.size = sizeOf(c.endCols, c.endRows);
  size_t before = fake.stdoutBytes.size();
  consoleFinish();
  test::TestTerminal screen(c.endCols, c.endRows);
  // A top of 3 is wrong in each case, so the check for 0 passes only if a region is really sent.
  screen.top = 3;  // whatever the run had set
  screen.bottom = 4;
  screen.cursorVisible = false;
  // Only the bytes of the ending are fed, since the earlier ones were drawn for the size before
  // the resize.
  screen.feed(fake.stdoutBytes.substr(before));
  EXPECT_TRUE(screen.cursorVisible);
  EXPECT_EQ(screen.top, 0);
  EXPECT_EQ(screen.bottom, c.endRows - 1);
  EXPECT_EQ(screen.unknown, "");
}

// One case grows taller, one shrinks below the row the cursor was on (row 7 of 9, then 5 rows),
// and one only gets narrower.
INSTANTIATE_TEST_SUITE_P(Resizes, ConsoleEndSize,
                         testing::Values(ResizeCase{5, 30, 9}, ResizeCase{9, 30, 5},
                                         ResizeCase{9, 12, 9}),
                         [](const auto& info) {
                           const ResizeCase& c = info.param;
                           return "Rows" + std::to_string(c.startRows) + "Then" +
                                  std::to_string(c.endCols) + "x" + std::to_string(c.endRows);
                         });

class ConsoleUnusableTerm : public ConsoleTest, public testing::WithParamInterface<const char*> {};

// Standard output is a terminal here, so the screen model still wraps at its width of 20, turning
// 26 letters into rows of 20 and 6. The terminal gets only text and CR LF: clearing and finishing
// add no bytes.
TEST_P(ConsoleUnusableTerm, PlainTextWhereTheTerminalTypeIsUnusable) {
  fake.stdoutTerminal = true;
  fake.size = sizeOf(20, 5);
  useTerm(GetParam());
  consoleStart();
  clearConsole();
  printLine("ABCDEFGHIJKLMNOPQRSTUVWXYZ");
  printText("DONE");
  consoleFinish();
  EXPECT_EQ(fake.stdoutBytes, "ABCDEFGHIJKLMNOPQRST\r\nUVWXYZ\r\nDONE");
}

INSTANTIATE_TEST_SUITE_P(Terms, ConsoleUnusableTerm,
                         testing::Values(nullptr, "", "dumb", "no-such-terminal-type"),
                         [](const auto& info) -> std::string {
                           if (info.param == nullptr) {
                             return "TermUnset";
                           }
                           // The empty value gets a name of its own, because the suite needs a
                           // distinct, valid test name for each parameter.
                           return *info.param == '\0' ? "TermEmpty"
                                                      : "Term" + test::caseName(info.param);
                         });

// Which of the standard streams are terminals, whether the run is in the
// foreground, and whether the console counts as interactive.
struct InteractiveCase {
  const char* name;
  bool in, out, foreground, interactive;
};

void PrintTo(const InteractiveCase& c, std::ostream* out) {
  *out << c.name;
}

class ConsoleInteractive : public ConsoleTest,
                           public testing::WithParamInterface<InteractiveCase> {};

// There is no consoleStart() here: consoleIsInteractive() asks the system afresh on each call and
// uses nothing the console has stored.
TEST_P(ConsoleInteractive, OnlyWhenInputAndOutputAreBothTerminals) {
  const InteractiveCase& c = GetParam();
  fake.stdinTerminal = c.in;
  fake.stdoutTerminal = c.out;
  fake.foreground = c.foreground;
  EXPECT_EQ(consoleIsInteractive(), c.interactive) << c.in << c.out << c.foreground;
}

INSTANTIATE_TEST_SUITE_P(
    Streams, ConsoleInteractive,
    testing::Values(InteractiveCase{"both terminals", true, true, true, true},
                    InteractiveCase{"output not a terminal", true, false, true, false},
                    InteractiveCase{"input not a terminal", false, true, true, false},
                    InteractiveCase{"neither a terminal", false, false, true, false},
                    InteractiveCase{"both terminals, in the background", true, true, false, false}),
    [](const auto& info) { return test::caseName(info.param.name); });

// The key wait, seen as the calls it makes on standard input.
std::vector<std::string> keyCalls;
// What keyGetattr() reports as the keyboard's current modes. keySetattr() only logs and leaves it
// unchanged.
struct termios keyModes;
bool keyReadFails = false;
// The fake clock in nanoseconds. It moves only when keySleep() jumps it to a deadline, so the
// measured pause is exact and the test does not really wait.
int64_t fakeNs = 1'000'000'000;

int keyGetattr(int fd, struct termios* t) {
  keyCalls.push_back("get " + std::to_string(fd));
  *t = keyModes;
  return 0;
}
int keySetattr(int fd, int, const struct termios* t) {
  // Quiet means that line editing and echo are both off; one of them left on is logged as "normal"
  // and fails the comparison.
  bool quiet = (t->c_lflag & (ICANON | ECHO)) == 0;
  keyCalls.push_back("set " + std::to_string(fd) + (quiet ? " quiet" : " normal") +
                     (quiet && t->c_cc[VMIN] == 1 ? " vmin1" : ""));
  return 0;
}
int keyFlush(int fd, int queue) {
  keyCalls.push_back("flush " + std::to_string(fd) + (queue == TCIFLUSH ? " input" : " other"));
  return 0;
}
// Only standard input is faked and logged; other descriptors are read for real.
ssize_t keyRead(int fd, void* buf, size_t count) {
  if (fd != 0) {
    return ::read(fd, buf, count);
  }
  keyCalls.push_back("read " + std::to_string(fd));
  if (keyReadFails) {
    errno = EIO;
    return -1;
  }
  static_cast<char*>(buf)[0] = 'k';
  return 1;
}
int keyClock(clockid_t, struct timespec* ts) {
  ts->tv_sec = static_cast<time_t>(fakeNs / 1'000'000'000);
  ts->tv_nsec = static_cast<long>(fakeNs % 1'000'000'000);
  return 0;
}
int keySleep(int64_t deadline) {
  // The deadline is absolute: 1,300,000,000 less the clock's 1,000,000,000 is logged as "pause
  // 300ms".
  keyCalls.push_back("pause " + std::to_string((deadline - fakeNs) / 1'000'000) + "ms");
  fakeNs = deadline;
  return 0;
}

// The key wait ends the same way whether a key came or the read failed.
class ConsoleKeyRead : public ConsoleTest, public testing::WithParamInterface<bool> {};

TEST_P(ConsoleKeyRead, PausesDiscardsTypeAheadReadsOneKeyQuietlyAndRestores) {
  keyModes = {};
  keyModes.c_lflag = ICANON | ECHO | ISIG;
  os.tcgetattr = keyGetattr;
  os.tcsetattr = keySetattr;
  os.tcflush = keyFlush;
  os.read = keyRead;
  os.clockGettime = keyClock;
  os.sleepUntil = keySleep;
  // Needed for the wait to begin at all: without it fakeTcgetpgrp() fails for descriptor 0 and
  // consoleWaitForKey() returns at once.
  fake.stdinTerminal = true;
  keyCalls.clear();
  keyReadFails = GetParam();
  consoleWaitForKey();
  // The order is the point. Quiet modes come before the pause so that early keys are not echoed,
  // the first flush drops those keys, the second drops what is left after the read, and the saved
  // modes come last. A failed read gives the same list because its result is not used.
  EXPECT_EQ(keyCalls,
            (std::vector<std::string>{"get 0", "set 0 quiet vmin1", "pause 300ms", "flush 0 input",
                                      "read 0", "flush 0 input", "set 0 normal"}));
}

INSTANTIATE_TEST_SUITE_P(Reads, ConsoleKeyRead, testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "TheReadFails" : "AKey");
});

TEST_F(ConsoleKeyWait, NoTerminalModesMeansNoWait) {
  os.tcgetattr = [](int, struct termios*) {
    errno = ENOTTY;
    return -1;
  };
  keyCalls.clear();
  // Recording fakes for the read and the pause make an unwanted wait show up in keyCalls instead
  // of blocking the test.
  os.read = keyRead;
  os.sleepUntil = keySleep;
  consoleWaitForKey();
  EXPECT_TRUE(keyCalls.empty());
}

TEST_F(ConsoleKeyWait, InTheBackgroundNothingTouchesTheKeyboard) {
  // Changing the modes, discarding type-ahead or reading would each stop a
  // background run (SIGTTOU, SIGTTIN).
  keyModes = {};
  os.tcgetattr = keyGetattr;
  os.tcsetattr = keySetattr;
  os.tcflush = keyFlush;
  os.read = keyRead;
  os.sleepUntil = keySleep;
  fake.stdinTerminal = true;
  fake.foreground = false;
  keyCalls.clear();
  consoleWaitForKey();
  // Not even "get 0" is logged, because the foreground check comes before the modes are read.
  EXPECT_TRUE(keyCalls.empty());
}

// Runs `body` in a child whose standard output is a pipe posing as a
// 20 x 6 terminal; returns what the child wrote and how it ended.
struct ChildResult {
  std::string bytes;
  int status = 0;
};

// The rows of the child's terminal; a body may change them, as a resize.
int childRows = 6;

// In the child: standard output becomes the write end of `pipefd`, an
// xterm of 20 columns and childRows rows in the foreground, with the real
// system calls otherwise.
void becomeTerminalChild(const int pipefd[2]) {
  ::dup2(pipefd[1], 1);
  ::close(pipefd[0]);
  setenv("TERM", "xterm", 1);
  // The child inherits the fixture's fakes through fork. They would collect its output in its own
  // copy of `fake`, where the parent cannot see it, so the real calls come back before a few are
  // replaced.
  restoreOsCalls();
  os.isatty = [](int fd) { return fd <= 1 ? 1 : 0; };
  // Answers with the child's own process group, which puts it in the foreground whatever terminal
  // the tests were started from.
  os.tcgetpgrp = [](int fd) { return fd <= 1 ? ::getpgrp() : -1; };
  os.ioctl = [](int fd, unsigned long request, void* arg) {
    if (fd == 1 && request == TIOCGWINSZ) {
      *static_cast<struct winsize*>(arg) = sizeOf(20, childRows);
      return 0;
    }
    errno = ENOTTY;
    return -1;
  };
  // Keeps the child away from real devices: /dev/tty and other paths under /dev/ fail unless
  // `fake.controllingTerminal` is set.
  os.open = fakeOpen;
}

// The body is a plain function pointer, so a lambda passed here cannot capture; tests hand it
// values through static variables set before the fork. A body that returns ends the child with
// status 99, which the callers' WIFSIGNALED check rejects.
ChildResult inTerminalChild(void (*body)()) {
  childRows = 6;
  int pipefd[2];
  EXPECT_EQ(::pipe(pipefd), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    // SIGQUIT's default action would leave a core file behind.
    struct rlimit noCore {};
    ::setrlimit(RLIMIT_CORE, &noCore);
    becomeTerminalChild(pipefd);
    body();
    ::_exit(99);
  }
  ::close(pipefd[1]);
  ChildResult result;
  // Read to the end before waiting: a child that filled the pipe would block in its write and
  // never exit if the parent waited first. The end arrives only because the parent has closed its
  // own copy of the write end.
  result.bytes = test::readToEnd(pipefd[0]);
  ::close(pipefd[0]);
  while (::waitpid(pid, &result.status, 0) < 0 && errno == EINTR) {
  }
  return result;
}

class ConsoleEndingSignal : public ConsoleTest, public testing::WithParamInterface<int> {};

TEST_P(ConsoleEndingSignal, RestoresTheTerminalRemovesTheFileAndKeepsItsDefaultAction) {
  if (!haveTerminfo("xterm")) {
    GTEST_SKIP() << "no terminfo entry for xterm";
  }
  const int sig = GetParam();
  // Static because the child's body cannot capture. The string also keeps the path pointer given
  // to setSignalCleanup() valid until the signal arrives.
  static int chosen;
  static std::string temporary;
  test::TempDir dir;
  temporary = dir / "PELDRON.TMP";
  test::writeFile(temporary, "half written");
  chosen = sig;
  ChildResult child = inTerminalChild([] {
    setSignalCleanup(AT_FDCWD, temporary.c_str());
    consoleStart();
    clearConsole();
    printLine("FIRST");
    printText("HELLO");
    ::raise(chosen);
  });
  ASSERT_TRUE(WIFSIGNALED(child.status));
  // onEndingSignal() raises the signal again under its default action, so the parent sees a death
  // by that same signal and not an ordinary exit.
  EXPECT_EQ(WTERMSIG(child.status), sig);
  EXPECT_FALSE(test::exists(temporary)) << "the temporary file is left behind";
  test::TestTerminal screen(20, 6);
  screen.feed(child.bytes);
  EXPECT_EQ(screen.lines(), (std::vector<std::string>{"FIRST", "HELLO", "", "", "", ""}));
  EXPECT_TRUE(screen.cursorVisible);
  EXPECT_EQ(screen.top, 0);
  EXPECT_EQ(screen.bottom, 5);
  // Counted from 0: "HELLO" stands on the second row and the cursor just after its five letters,
  // so putting the terminal back has not moved it from where the output ended.
  EXPECT_EQ(screen.row, 1);
  EXPECT_EQ(screen.col, 5);
}

// Takes the same list that installSignalHandlers() walks, so a signal added there is tested
// without a change here.
INSTANTIATE_TEST_SUITE_P(Signals, ConsoleEndingSignal, testing::ValuesIn(kEndingSignals),
                         [](const auto& info) {
                           return std::string("SIG") + sigabbrev_np(info.param);
                         });

// The rows of the terminal after a resize that no output has followed.
class ConsoleResizedSignal : public ConsoleTest, public testing::WithParamInterface<int> {};

TEST_P(ConsoleResizedSignal, AnEndingSignalAfterAResizeSetsTheRegionOfTheNewSize) {
  if (!haveTerminfo("xterm")) {
    GTEST_SKIP() << "no terminfo entry for xterm";
  }
  static int rowsAfter;
  rowsAfter = GetParam();
  ChildResult child = inTerminalChild([] {
    consoleStart();
    clearConsole();
    printLine("FIRST");
    childRows = rowsAfter;  // no output since: nothing has been prepared anew
    ::raise(SIGTERM);
  });
  ASSERT_TRUE(WIFSIGNALED(child.status));
  test::TestTerminal screen(20, rowsAfter);
  screen.feed(child.bytes);
  EXPECT_TRUE(screen.cursorVisible);
  EXPECT_EQ(screen.top, 0);
  // For 9 and 4 rows the handler asks for the size and picks the region from its table, giving
  // bottoms of 8 and 3. For 400 it falls back to the region prepared when the terminal had 6 rows,
  // hence 5.
  EXPECT_EQ(screen.bottom, rowsAfter <= 300 ? rowsAfter - 1 : 5)
      << "past the prepared heights, the size at the last output";
}

// 400: more rows than are prepared.
INSTANTIATE_TEST_SUITE_P(RowsAfter, ConsoleResizedSignal, testing::Values(9, 4, 400),
                         [](const auto& info) { return "Rows" + std::to_string(info.param); });

// A terminal whose cursor-show string is longer than the room the signal
// handlers keep for putting the terminal back: what is prepared stops at
// that room, and the handler sends no more than it. Copying the whole
// string would write past the prepared bytes (AddressSanitizer reports a
// global buffer overflow in the asan build, and the child does not end by
// its signal).
TEST_F(ConsoleScreen, ARestoreLongerThanItsRoomIsCutAtTheRoom) {
  // Must equal kRestoreCapacity in the console's source, which is not visible from here; changing
  // one means changing the other.
  constexpr size_t kRoom = 512;  // the bytes kept for the restore
  constexpr int kRepeats = 500;  // 3,000 bytes of cursor-show
  static test::TempDir terminfo;
  std::string source = terminfo / "long.src";
  std::string cnorm;
  for (int i = 0; i < kRepeats; ++i) {
    // The two characters \E become a single escape byte when compiled, so each repeat counts 6
    // bytes.
    cnorm += "\\E[?25h";
  }
  test::writeFile(source,
                  "peldron-long|a terminal with a very long cursor-show string,\n"
                  "\tam, cols#20, lines#6,\n"
                  "\tclear=\\E[H\\E[2J, cup=\\E[%i%p1%d;%p2%dH, csr=\\E[%i%p1%d;%p2%dr,\n"
                  "\tcivis=\\E[?25l, cnorm=" +
                      cnorm + ",\n");
  test::RunResult compiled = test::runProgram({"tic", "-o", terminfo.path, source});
  if (compiled.status != 0) {
    GTEST_SKIP() << "tic could not compile a terminfo entry (status " << compiled.status << ")";
  }
  ChildResult child = inTerminalChild([] {
    // Makes the terminfo library find the entry just compiled in the temporary directory. It is
    // set in the child only, so the parent's environment stays as it was.
    setenv("TERMINFO", terminfo.path.c_str(), 1);
    setenv("TERM", "peldron-long", 1);
    consoleStart();
    clearConsole();
    printText("MARK");
    ::raise(SIGTERM);
  });
  ASSERT_TRUE(WIFSIGNALED(child.status)) << "exit status " << WEXITSTATUS(child.status);
  EXPECT_EQ(WTERMSIG(child.status), SIGTERM);
  // "MARK" is the last text printed before the signal and does not occur in the control strings,
  // so what follows it is what the handler sent.
  size_t mark = child.bytes.rfind("MARK");
  ASSERT_NE(mark, std::string::npos);
  std::string sent = child.bytes.substr(mark + 4);
  // The whole-screen region (its own room), then the cut restore: the
  // cursor address and as much of the cursor-show string as fits.
  const std::string region = "\x1b[1;6r";
  ASSERT_EQ(sent.rfind(region, 0), 0u) << sent.substr(0, 40);
  std::string restore = sent.substr(region.size());
  // The cursor address takes 6 bytes and leaves 506 of the 512 for the cursor-show string: 84
  // whole repeats and 2 bytes of the next.
  EXPECT_EQ(restore.size(), kRoom);
  EXPECT_EQ(restore.rfind("\x1b[1;5H\x1b[?25h", 0), 0u) << restore.substr(0, 40);
}

// Ctrl-Z in the middle of a run: the terminal is put back before the run
// stops, and the run's state goes back on when it is continued.
TEST_F(ConsoleScreen, AStopPutsTheTerminalBackAndContinuingReappliesTheRunsState) {
  if (!haveTerminfo("xterm")) {
    GTEST_SKIP() << "no terminfo entry for xterm";
  }
  // This test forks by itself because inTerminalChild() reads until the child has ended, while
  // here the output has to be examined in the middle, with the child stopped.
  childRows = 6;
  int pipefd[2];
  ASSERT_EQ(::pipe(pipefd), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    // A group of its own whose parent, this test, is in the same session:
    // the system drops a stop sent to an orphaned group, which the test's
    // own group may be, depending on how it was started.
    ::setpgid(0, 0);
    becomeTerminalChild(pipefd);
    consoleStart();
    clearConsole();
    printLine("FIRST");
    printText("HELLO");
    ::raise(SIGTSTP);
    // Runs only after SIGCONT, and shows whether the cursor and the window are usable again.
    printText("!");
    ::_exit(0);
  }
  ::close(pipefd[1]);
  int status = 0;
  // WUNTRACED makes waitpid report a stop; without it the call would wait for an exit that cannot
  // come before SIGCONT.
  while (::waitpid(pid, &status, WUNTRACED) < 0 && errno == EINTR) {
  }
  ASSERT_TRUE(WIFSTOPPED(status)) << "the run stops by the default action";
  EXPECT_EQ(WSTOPSIG(status), SIGTSTP);
  // Everything written before the stop is in the pipe by now.
  std::string stopped;
  ::fcntl(pipefd[0], F_SETFL, O_NONBLOCK);
  char buffer[4096];
  // The stopped child still holds the write end, so a blocking read would hang once the pipe was
  // empty. In non-blocking mode that read fails and ends the loop; blocking mode is then put back
  // for reading the rest.
  for (ssize_t n; (n = ::read(pipefd[0], buffer, sizeof buffer)) > 0;) {
    stopped.append(buffer, static_cast<size_t>(n));
  }
  ::fcntl(pipefd[0], F_SETFL, 0);
  test::TestTerminal screen(20, 6);
  screen.feed(stopped);
  EXPECT_TRUE(screen.cursorVisible);
  EXPECT_EQ(screen.top, 0);
  EXPECT_EQ(screen.bottom, 5);
  EXPECT_EQ(screen.row, 1);
  EXPECT_EQ(screen.col, 5);
  ASSERT_EQ(::kill(pid, SIGCONT), 0);
  std::string continued = test::readToEnd(pipefd[0]);
  ::close(pipefd[0]);
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ASSERT_TRUE(WIFEXITED(status));
  screen.feed(continued);
  // The child leaves through _exit without consoleFinish(), so the terminal still shows the state
  // of a run in progress: cursor hidden and the last row outside the window.
  EXPECT_FALSE(screen.cursorVisible);
  EXPECT_EQ(screen.top, 0);
  EXPECT_EQ(screen.bottom, 4) << "the window is rows 1..5 again";
  EXPECT_EQ(screen.lines(), (std::vector<std::string>{"FIRST", "HELLO!", "", "", "", ""}));
  EXPECT_EQ(screen.unknown, "");
}

TEST_F(ConsoleKeyWait, ASignalDuringTheKeyWaitPutsTheModesBack) {
  if (!haveTerminfo("xterm")) {
    GTEST_SKIP() << "no terminfo entry for xterm";
  }
  ChildResult child = inTerminalChild([] {
    os.tcgetattr = [](int, struct termios* t) {
      *t = {};
      t->c_lflag = ICANON | ECHO | ISIG;
      return 0;
    };
    // Each change of modes is reported on the output as Q (quiet) or N.
    os.tcsetattr = [](int, int, const struct termios* t) {
      // A report that did not arrive is a failed change of modes.
      return ::write(1, (t->c_lflag & ECHO) != 0 ? "N" : "Q", 1) == 1 ? 0 : -1;
    };
    os.tcflush = [](int, int) { return 0; };
    os.sleepUntil = [](int64_t) { return 0; };
    os.read = [](int fd, void* buf, size_t count) -> ssize_t {
      if (fd == 0) {
        ::raise(SIGTERM);
      }
      // Not reached for descriptor 0: the signal raised above ends the child inside its handler.
      return ::read(fd, buf, count);
    };
    consoleStart();
    consoleWaitForKey();
  });
  ASSERT_TRUE(WIFSIGNALED(child.status));
  EXPECT_EQ(WTERMSIG(child.status), SIGTERM);
  // Q is the switch to quiet modes and N the handler putting the saved ones back. There is no
  // second N, because the run ends before consoleWaitForKey() can restore them itself, and no
  // control strings, because nothing was cleared or printed.
  EXPECT_EQ(child.bytes, "QN");
}

}  // namespace
}  // namespace peldron
