#include "runtime/console.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/os.h"
#include "runtime/screen.h"
#include "runtime/speaker.h"
#include "runtime/tones.h"

// Last: the terminfo headers define a macro for every capability name.
#define NCURSES_NOMACROS
#include <curses.h>
#include <term.h>

namespace peldron {
namespace {

constexpr int kFallbackWidth = 80;
constexpr int kFallbackHeight = 25;
constexpr int64_t kKeyPauseNs = 300'000'000;
constexpr int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP};
constexpr size_t kRestoreCapacity = 512;

struct Console {
  ConsoleRoute route = ConsoleRoute::kStandardOutput;
  // Where the screen is drawn: standard output on the screen route, the
  // controlling terminal when standard output is redirected, or nowhere.
  int screenFd = -1;
  bool ownsScreenFd = false;
  ScreenModel screen;
  TerminalStrings strings;
  TerminalState terminal;
  // On the standard-output route: bytes since the last end of line, plus 1.
  long stdoutColumn = 1;
  std::vector<ScreenAction> actions;
  std::string pending;
};

Console console;

// What a signal handler needs, prepared in advance: two buffers, so that
// the one being rewritten is never the one a handler may be sending.
struct SignalRestore {
  char bytes[2][kRestoreCapacity];
  std::atomic<size_t> length[2];
  std::atomic<int> active{0};
  std::atomic<int> fd{-1};
  std::atomic<bool> keyWait{false};
  struct termios keyboard;  // the modes to put back during a key wait
};

SignalRestore signalRestore;

// The cursor-address capability of the terminal in use, for cursorTo().
const char* cursorAddress = nullptr;
std::string* tputsTarget = nullptr;

int appendByte(int c) {
  tputsTarget->push_back(static_cast<char>(c));
  return c;
}

// Runs `sequence` (already parametrised) through tputs, which handles any
// padding it asks for.
std::string terminalBytes(const char* sequence) {
  std::string out;
  if (sequence == nullptr) {
    return out;
  }
  tputsTarget = &out;
  tputs(sequence, 1, appendByte);
  tputsTarget = nullptr;
  return out;
}

// A string capability, or nullptr when the terminal lacks it.
const char* capability(const char* name) {
  char* value = tigetstr(name);
  // (char*)-1 marks a name that is not a string capability.
  if (value == nullptr || reinterpret_cast<intptr_t>(value) == -1) {
    return nullptr;
  }
  return value;
}

bool flag(const char* name) {
  return tigetflag(name) > 0;
}

std::string terminfoCursorTo(int row, int col) {
  return terminalBytes(
      tparm(cursorAddress, static_cast<long>(row - 1), static_cast<long>(col - 1)));
}

std::string scrollRegion(const char* csr, int top, int bottom) {
  return terminalBytes(tparm(csr, static_cast<long>(top), static_cast<long>(bottom)));
}

// Reads the terminfo description of $TERM for the terminal on `fd`.
// Returns plain strings when TERM is unset, unknown, or describes a
// terminal without cursor addressing (such as "dumb").
TerminalStrings loadTerminal(int fd, const ScreenModel& screen) {
  TerminalStrings strings;
  if (cur_term != nullptr) {
    del_curterm(cur_term);
    cur_term = nullptr;
  }
  cursorAddress = nullptr;
  // The one place the environment is consulted: what kind of terminal it is.
  const char* term = std::getenv("TERM");
  if (term == nullptr || *term == 0) {
    return strings;
  }
  // The size comes from the terminal itself, never from LINES or COLUMNS.
  use_env(FALSE);
  int status = 0;
  if (setupterm(term, fd, &status) != OK) {
    return strings;
  }
  const char* cup = capability("cup");
  const char* clearScreen = capability("clear");
  const char* clearToEnd = capability("ed");
  if (cup == nullptr || (clearScreen == nullptr && clearToEnd == nullptr)) {
    return strings;
  }
  cursorAddress = cup;
  strings.plain = false;
  strings.cursorTo = terminfoCursorTo;
  strings.clear = clearScreen != nullptr ? terminalBytes(clearScreen)
                                         : terminfoCursorTo(1, 1) + terminalBytes(clearToEnd);
  strings.normalText = terminalBytes(capability("sgr0"));
  if (const char* csr = capability("csr")) {
    strings.setWindow = scrollRegion(csr, 0, screen.height - 2);
    strings.wholeWindow = scrollRegion(csr, 0, screen.height - 1);
  }
  const char* ind = capability("ind");
  strings.scrollUp = ind != nullptr ? terminalBytes(ind) : "\n";
  strings.hideCursor = terminalBytes(capability("civis"));
  strings.showCursor = terminalBytes(capability("cnorm"));
  if (flag("am") && !flag("xenl")) {
    const char* rmam = capability("rmam");
    const char* smam = capability("smam");
    if (rmam != nullptr && smam != nullptr) {
      strings.marginsOff = terminalBytes(rmam);
      strings.marginsOn = terminalBytes(smam);
    }
  }
  return strings;
}

void readGeometry(int fd, int& width, int& height) {
  width = kFallbackWidth;
  height = kFallbackHeight;
  if (fd < 0) {
    return;
  }
  struct winsize size {};
  if (sysIoctl(fd, TIOCGWINSZ, &size) != 0) {
    return;
  }
  // A size of 0 means the terminal does not know it.
  if (size.ws_col > 0) {
    width = size.ws_col;
  }
  if (size.ws_row > 0) {
    height = size.ws_row;
  }
}

int openControllingTerminal() {
  int fd = sysOpen("/dev/tty", O_RDWR | O_NOCTTY);
  if (fd < 0) {
    return -1;
  }
  struct stat st;
  if (sysFstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) {
    sysClose(fd);
    return -1;
  }
  return fd;
}

// Prepares what a signal handler sends to put the terminal back, for the
// state the terminal is in now.
void publishRestore() {
  std::string bytes;
  if (console.screenFd >= 0) {
    renderRestore(console.strings, console.terminal, console.screen, bytes);
  }
  int next = 1 - signalRestore.active.load();
  size_t n = std::min(bytes.size(), kRestoreCapacity);
  std::memcpy(signalRestore.bytes[next], bytes.data(), n);
  signalRestore.length[next].store(n);
  signalRestore.fd.store(console.screenFd);
  signalRestore.active.store(next);
}

void onEndingSignal(int sig) {
  int savedErrno = errno;
  speakerSilenceFromSignal();
  int fd = signalRestore.fd.load();
  int active = signalRestore.active.load();
  size_t length = signalRestore.length[active].load();
  if (fd >= 0 && length > 0) {
    sysWriteAll(fd, signalRestore.bytes[active], length);
  }
  if (signalRestore.keyWait.load()) {
    os.tcsetattr(0, TCSANOW, &signalRestore.keyboard);
  }
  errno = savedErrno;
  // SA_RESETHAND has put back the default action, which now ends the run.
  os.raise(sig);
}

void installSignalHandlers() {
  for (int sig : kEndingSignals) {
    struct sigaction old {};
    if (os.sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) {
      // Started with the signal ignored (nohup, for one): keep it so.
      continue;
    }
    struct sigaction action {};
    action.sa_handler = onEndingSignal;
    action.sa_flags = SA_RESETHAND;
    sigemptyset(&action.sa_mask);
    for (int other : kEndingSignals) {
      sigaddset(&action.sa_mask, other);
    }
    os.sigaction(sig, &action, nullptr);
  }
}

void flush() {
  if (console.pending.empty()) {
    return;
  }
  int fd = console.route == ConsoleRoute::kScreen ? console.screenFd : 1;
  // Neither route lets a failed write stop the run.
  if (fd >= 0) {
    sysWriteAll(fd, console.pending.data(), console.pending.size());
  }
  console.pending.clear();
}

void emitActions() {
  renderActions(console.strings, console.terminal, console.screen, console.actions,
                console.pending);
  console.actions.clear();
}

void writeBytes(std::string_view text) {
  if (console.route == ConsoleRoute::kScreen) {
    screenWrite(console.screen, text, console.actions);
    emitActions();
  } else {
    console.pending += text;
    console.stdoutColumn += static_cast<long>(text.size());
  }
}

void endOfLine() {
  if (console.route == ConsoleRoute::kScreen) {
    screenEndOfLine(console.screen, console.actions);
    emitActions();
  } else {
    console.pending += "\r\n";
    console.stdoutColumn = 1;
  }
}

void printItem(std::string_view text, bool endLine) {
  long column = console.route == ConsoleRoute::kScreen ? console.screen.col : console.stdoutColumn;
  // A column far past any width counts as past the width.
  int fitColumn = static_cast<int>(std::min<long>(column, console.screen.width + 2L));
  if (breakBeforeText(fitColumn, console.screen.width, text.size())) {
    endOfLine();
  }
  writeBytes(text);
  if (endLine) {
    endOfLine();
  }
  flush();
  publishRestore();
}

int setModes(const struct termios& modes) {
  return sysTcsetattr(0, TCSANOW, &modes);
}

void discardTypeAhead() {
  sysTcflush(0, TCIFLUSH);
}

}  // namespace

void consoleStart() {
  if (console.ownsScreenFd) {
    sysClose(console.screenFd);
  }
  console = Console{};
  console.route = os.isatty(1) == 1 ? ConsoleRoute::kScreen : ConsoleRoute::kStandardOutput;
  if (console.route == ConsoleRoute::kScreen) {
    console.screenFd = 1;
  } else {
    console.screenFd = openControllingTerminal();
    console.ownsScreenFd = console.screenFd >= 0;
  }
  int width = 0;
  int height = 0;
  readGeometry(console.screenFd, width, height);
  screenReset(console.screen, width, height);
  if (console.screenFd >= 0) {
    console.strings = loadTerminal(console.screenFd, console.screen);
  }
  speakerStart();
  installSignalHandlers();
  publishRestore();
}

void clearConsole() {
  screenHome(console.screen);
  if (console.screenFd < 0) {
    return;
  }
  std::string bytes;
  renderClear(console.strings, console.terminal, console.screen, bytes);
  sysWriteAll(console.screenFd, bytes.data(), bytes.size());
  publishRestore();
}

void printLine(std::string_view text) {
  printItem(text, true);
}
void printText(std::string_view text) {
  printItem(text, false);
}

void consoleWrite(std::string_view text) {
  writeBytes(text);
  flush();
  publishRestore();
}

void consoleEndOfLine() {
  endOfLine();
  flush();
  publishRestore();
}

bool consoleIsInteractive() {
  return os.isatty(0) == 1 && os.isatty(1) == 1;
}

void consoleWaitForKey() {
  struct termios saved {};
  if (sysTcgetattr(0, &saved) != 0) {
    // No terminal to take a key from: nothing to wait for.
    return;
  }
  struct termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  quiet.c_cc[VMIN] = 1;
  quiet.c_cc[VTIME] = 0;
  signalRestore.keyboard = saved;
  signalRestore.keyWait.store(true);
  setModes(quiet);
  // Keys typed during the pause are no answer to the prompt.
  os.sleepUntil(monotonicNs() + kKeyPauseNs);
  discardTypeAhead();
  // One read takes one key, all the bytes of a multi-byte key included.
  char key[32];
  sysRead(0, key, sizeof key);
  discardTypeAhead();
  setModes(saved);
  signalRestore.keyWait.store(false);
}

void consoleFinish() {
  // The speaker device goes below; nothing may be sounding on it then.
  tonesShutdown();
  speakerStop();
  if (console.screenFd >= 0) {
    std::string bytes;
    renderRestore(console.strings, console.terminal, console.screen, bytes);
    markRestored(console.terminal);
    sysWriteAll(console.screenFd, bytes.data(), bytes.size());
  }
  if (console.ownsScreenFd) {
    sysClose(console.screenFd);
    console.ownsScreenFd = false;
    console.screenFd = -1;
  }
  publishRestore();
}

ConsoleRoute consoleRoute() {
  return console.route;
}
int consoleWidth() {
  return console.screen.width;
}
int consoleHeight() {
  return console.screen.height;
}

}  // namespace peldron
