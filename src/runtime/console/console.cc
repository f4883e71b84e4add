#include "runtime/console/console.h"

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

#include "runtime/console/screen.h"
#include "runtime/console/speaker.h"
#include "runtime/console/tones.h"
#include "runtime/os.h"
#include "runtime/signals.h"

// Last: the terminfo headers define a macro for every capability name.
#define NCURSES_NOMACROS
#include <curses.h>
#include <term.h>

namespace peldron {
namespace {

constexpr int kFallbackWidth = 80;
constexpr int kFallbackHeight = 25;
constexpr int64_t kKeyPauseNs = 300'000'000;
constexpr size_t kRestoreCapacity = 512;
// A signal handler cannot build a control string, so the whole-screen
// scroll region is prepared for every height a terminal is likely to take
// after a resize.
constexpr int kMostRowsPrepared = 300;
constexpr size_t kRegionRoom = 24;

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

// Bytes prepared for a signal handler: two buffers, so that the one being
// rewritten is never the one a handler may be sending.
struct PreparedBytes {
  char bytes[2][kRestoreCapacity];
  std::atomic<size_t> length[2];
  std::atomic<int> active{0};
};

// The whole-screen scroll region by height, 2..kMostRowsPrepared rows.
struct RegionTable {
  char bytes[kMostRowsPrepared + 1][kRegionRoom];
  size_t length[kMostRowsPrepared + 1];
  std::atomic<bool> ready{false};
};

// What the signal handlers need, prepared in advance.
struct SignalRestore {
  // Putting the terminal back is the whole-screen scroll region when the
  // run had set its own (for the size at the moment of the signal), then
  // `restore`.
  std::atomic<bool> regionFirst{false};
  PreparedBytes region;  // for the size at the last output, past the table
  RegionTable regions;
  PreparedBytes restore;  // the rest of putting the terminal back
  PreparedBytes reapply;  // puts the run's state back after a stop
  std::atomic<int> fd{-1};
  std::atomic<bool> keyWait{false};
  struct termios keyboard;  // the modes to put back during a key wait
  struct termios quiet;     // the key wait's own modes
};

SignalRestore signalRestore;

// The cursor-address and scroll-region capabilities of the terminal in
// use, for cursorTo() and for a scroll region of the size at the end.
const char* cursorAddress = nullptr;
const char* scrollRegionCapability = nullptr;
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
  scrollRegionCapability = nullptr;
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
    scrollRegionCapability = csr;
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

// The terminal's size now; false when it cannot tell (no terminal, a
// failed query, or a size of 0, which means it does not know).
bool currentSize(int fd, int& width, int& height) {
  struct winsize size {};
  if (fd < 0 || sysIoctl(fd, TIOCGWINSZ, &size) != 0) {
    return false;
  }
  if (size.ws_col > 0) {
    width = size.ws_col;
  }
  if (size.ws_row > 0) {
    height = size.ws_row;
  }
  return true;
}

void readGeometry(int fd, int& width, int& height) {
  width = kFallbackWidth;
  height = kFallbackHeight;
  currentSize(fd, width, height);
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

// The run is in the foreground of the terminal on `fd`: its process group
// is the terminal's foreground group. Async-signal-safe.
bool inForeground(int fd) {
  pid_t group = os.tcgetpgrp(fd);
  return group >= 0 && group == os.getpgrp();
}

// Whether writing to `fd` goes through without stopping the run. It does
// unless the run is in the background of a terminal set to stop background
// output (stty tostop): an unattended run that stopped there would stay
// stopped, so its output is dropped instead, as the user asked it kept off
// the terminal. Async-signal-safe.
bool outputWillNotStop(int fd) {
  pid_t group = os.tcgetpgrp(fd);
  if (group < 0 || group == os.getpgrp()) {
    return true;  // not a terminal, or the run has it
  }
  struct termios modes {};
  return sysTcgetattr(fd, &modes) != 0 || (modes.c_lflag & TOSTOP) == 0;
}

void writeToTerminal(int fd, const std::string& bytes) {
  if (!bytes.empty() && outputWillNotStop(fd)) {
    sysWriteAll(fd, bytes.data(), bytes.size());
  }
}

void prepare(PreparedBytes& prepared, const std::string& bytes) {
  int next = 1 - prepared.active.load();
  size_t n = std::min(bytes.size(), kRestoreCapacity);
  std::memcpy(prepared.bytes[next], bytes.data(), n);
  prepared.length[next].store(n);
  prepared.active.store(next);
}

// Async-signal-safe.
void sendPrepared(const PreparedBytes& prepared, int fd) {
  int active = prepared.active.load();
  size_t length = prepared.length[active].load();
  if (fd >= 0 && length > 0 && outputWillNotStop(fd)) {
    sysWriteAll(fd, prepared.bytes[active], length);
  }
}

// The model to restore the terminal from: the run's own, measured against
// the terminal's size now, which a resize may have changed since the start.
// Brings the whole-screen scroll region up to that size.
ScreenModel modelAtCurrentSize() {
  ScreenModel now = console.screen;
  if (!currentSize(console.screenFd, now.width, now.height)) {
    return now;
  }
  now.row = std::min(now.row, now.height);
  now.col = std::min(now.col, now.width + 1);
  if (scrollRegionCapability != nullptr && !console.strings.plain) {
    console.strings.wholeWindow = scrollRegion(scrollRegionCapability, 0, now.height - 1);
  }
  return now;
}

void prepareRegions() {
  RegionTable& table = signalRestore.regions;
  table.ready.store(false);
  if (scrollRegionCapability == nullptr || console.strings.plain) {
    return;
  }
  for (int rows = 2; rows <= kMostRowsPrepared; ++rows) {
    std::string bytes = scrollRegion(scrollRegionCapability, 0, rows - 1);
    size_t n = std::min(bytes.size(), kRegionRoom);
    std::memcpy(table.bytes[rows], bytes.data(), n);
    table.length[rows] = n;
  }
  table.ready.store(true);
}

// Prepares what the signal handlers send to put the terminal back, and to
// put the run's state back after a stop, for the state the terminal is in
// now.
void publishRestore() {
  std::string region;
  std::string restore;
  std::string reapply;
  bool regionFirst = false;
  if (console.screenFd >= 0) {
    ScreenModel now = modelAtCurrentSize();
    TerminalStrings rest = console.strings;
    rest.wholeWindow.clear();
    renderRestore(rest, console.terminal, now, restore);
    regionFirst = !restore.empty() && console.terminal.windowSet;
    region = console.strings.wholeWindow;
    renderReapply(console.strings, console.terminal, console.screen, reapply);
  }
  prepare(signalRestore.region, region);
  prepare(signalRestore.restore, restore);
  prepare(signalRestore.reapply, reapply);
  signalRestore.regionFirst.store(regionFirst);
  signalRestore.fd.store(console.screenFd);
}

// The whole-screen scroll region for the terminal's size now.
// Async-signal-safe.
void sendWholeRegion(int fd) {
  struct winsize size {};
  const RegionTable& table = signalRestore.regions;
  if (table.ready.load() && sysIoctl(fd, TIOCGWINSZ, &size) == 0 && size.ws_row >= 2 &&
      size.ws_row <= kMostRowsPrepared) {
    if (outputWillNotStop(fd)) {
      sysWriteAll(fd, table.bytes[size.ws_row], table.length[size.ws_row]);
    }
    return;
  }
  sendPrepared(signalRestore.region, fd);
}

// Puts the terminal back as it was before the run: the screen's controls,
// and the keyboard's modes during a key wait. Async-signal-safe.
void restoreFromSignal() {
  speakerSilenceFromSignal();
  int fd = signalRestore.fd.load();
  if (fd >= 0 && signalRestore.regionFirst.load()) {
    sendWholeRegion(fd);
  }
  sendPrepared(signalRestore.restore, fd);
  // Changing the modes from the background would stop the run.
  if (signalRestore.keyWait.load() && inForeground(0)) {
    sysTcsetattr(0, TCSANOW, &signalRestore.keyboard);
  }
}

void onEndingSignal(int sig) {
  int savedErrno = errno;
  restoreFromSignal();
  runSignalCleanup();
  errno = savedErrno;
  // SA_RESETHAND has put back the default action, which now ends the run.
  os.raise(sig);
}

// Puts the run's terminal state back on, when the run has the terminal: a
// run continued in the background leaves the shell's terminal alone.
// Async-signal-safe.
void reapplyFromSignal() {
  int fd = signalRestore.fd.load();
  if (fd >= 0 && inForeground(fd)) {
    sendPrepared(signalRestore.reapply, fd);
  }
  if (signalRestore.keyWait.load() && inForeground(0)) {
    sysTcsetattr(0, TCSANOW, &signalRestore.quiet);
  }
}

// Ctrl-Z: the terminal goes back to the shell in the state the shell knows,
// then the run stops for real, by the default action.
void onStopSignal(int sig) {
  int savedErrno = errno;
  restoreFromSignal();
  struct sigaction stop {};
  stop.sa_handler = SIG_DFL;
  sigemptyset(&stop.sa_mask);
  struct sigaction mine {};
  os.sigaction(sig, &stop, &mine);
  os.raise(sig);
  // The signal is blocked while its handler runs: the run stops the moment
  // it is let through, and goes on from here when continued.
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  os.threadSignalMask(SIG_UNBLOCK, &only, nullptr);
  os.sigaction(sig, &mine, nullptr);
  // The system drops the stop of a run whose process group has no parent
  // in the session (orphaned): the run has then not stopped at all and
  // no SIGCONT will come.
  reapplyFromSignal();
  errno = savedErrno;
}

// Continued after a stop of any kind.
void onContinueSignal(int) {
  int savedErrno = errno;
  reapplyFromSignal();
  errno = savedErrno;
}

// Installs `handler` for `sig` unless the run was started with the signal
// ignored (nohup, for one): that is kept so. The other signals the console
// handles wait while it runs.
void installHandler(int sig, void (*handler)(int), int flags) {
  struct sigaction old {};
  if (os.sigaction(sig, nullptr, &old) != 0 || old.sa_handler == SIG_IGN) {
    return;
  }
  struct sigaction action {};
  action.sa_handler = handler;
  action.sa_flags = flags;
  sigemptyset(&action.sa_mask);
  for (int other : kEndingSignals) {
    sigaddset(&action.sa_mask, other);
  }
  sigaddset(&action.sa_mask, SIGTSTP);
  os.sigaction(sig, &action, nullptr);
}

void installSignalHandlers() {
  for (int sig : kEndingSignals) {
    installHandler(sig, onEndingSignal, SA_RESETHAND);
  }
  installHandler(SIGTSTP, onStopSignal, SA_RESTART);
  installHandler(SIGCONT, onContinueSignal, SA_RESTART);
}

void flush() {
  if (console.pending.empty()) {
    return;
  }
  int fd = console.route == ConsoleRoute::kScreen ? console.screenFd : 1;
  // Neither route lets a failed write stop the run.
  if (console.route == ConsoleRoute::kScreen) {
    writeToTerminal(fd, console.pending);
  } else {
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
  prepareRegions();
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
  writeToTerminal(console.screenFd, bytes);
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
  return os.isatty(0) == 1 && os.isatty(1) == 1 && inForeground(0);
}

void consoleWaitForKey() {
  struct termios saved {};
  // Without the terminal's foreground a key cannot come: the read would
  // stop the run, and so would changing the modes.
  if (!inForeground(0) || sysTcgetattr(0, &saved) != 0) {
    // No terminal to take a key from: nothing to wait for.
    return;
  }
  struct termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
  quiet.c_cc[VMIN] = 1;
  quiet.c_cc[VTIME] = 0;
  signalRestore.keyboard = saved;
  signalRestore.quiet = quiet;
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
    ScreenModel now = modelAtCurrentSize();
    renderRestore(console.strings, console.terminal, now, bytes);
    markRestored(console.terminal);
    writeToTerminal(console.screenFd, bytes);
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

bool terminalWriteWillNotStop(int fd) {
  return outputWillNotStop(fd);
}

}  // namespace peldron
