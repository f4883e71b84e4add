/*
 * Gives the tests their surroundings: temporary trees, child processes with captured output, a
 * faked clock and terminal, a tmux screen, mounted file systems and a process that holds a lock.
 * Programs are run along one path: pointersTo builds the exec arrays before the fork, execChild
 * arranges the child's descriptors, and the parent reads to end of file before it reaps the child.
 * Runs inside the test process go through the `os` table instead, which QuietProcess patches for
 * its lifetime; the fake clock behind it is state of the whole process. File and process helpers
 * throw std::runtime_error when set-up fails, while the file-system mounts leave the reason in
 * `why` and `ok` unset.
 */
#include "test_support.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "run/run.h"
#include "runtime/error.h"
#include "runtime/os.h"

namespace peldron::test {

TempDir::TempDir() {
  // An empty TMPDIR counts as unset, so the pattern falls back to /tmp.
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/peldron-XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable, null-terminated copy; the name it
  // chose is read back from the same buffer.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back(0);
  if (mkdtemp(buf.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  path = buf.data();
}

TempDir::~TempDir() {
  // The error_code form reports a failed removal here instead of throwing out of a destructor;
  // what cannot be removed stays behind.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

CurrentTempDir::CurrentTempDir() {
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr || ::chdir(path.c_str()) != 0) {
    throw std::runtime_error("cannot enter the temporary directory");
  }
  previous = cwd;
}

CurrentTempDir::~CurrentTempDir() {
  // A destructor cannot usefully throw, and going on in the wrong directory would make every later
  // relative path mean something else, so the process ends here.
  if (::chdir(previous.c_str()) != 0) {
    std::abort();
  }
}

// Number 0 in the result means that the action raised nothing. Only ErrorRaised is caught; an
// exception of another type passes through to the test.
ErrorRaised outcome(const std::function<void()>& action) {
  try {
    action();
  } catch (const ErrorRaised& error) {
    return error;
  }
  return ErrorRaised{0, kSiteUnknown, {}, 0};
}

uint16_t raisedNumber(const std::function<void()>& action) {
  return outcome(action).number;
}

// Replaces the whole contents, and empty `bytes` leave an empty file. The mode 0644, less the
// umask, applies only when the file is created; an existing one keeps its own.
void writeFile(const std::string& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    throw std::runtime_error("cannot write " + path + ": " + std::strerror(errno));
  }
  size_t done = 0;
  // write may take less than it is given, so each round goes on from `done`. A count of zero is
  // treated as a failure, since the loop would otherwise spin.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      ::close(fd);
      throw std::runtime_error("short write to " + path);
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so the result is checked as well.
  if (::close(fd) != 0) {
    throw std::runtime_error("close failed for " + path);
  }
}

// Reads from the current offset and leaves the descriptor open for the caller to close. An
// interrupted read is tried again; any other error ends the text just as end of file does.
std::string readToEnd(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// No value means the file could not be opened, which keeps a missing file apart from an empty one.
std::optional<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return std::nullopt;
  }
  std::string out = readToEnd(fd);
  ::close(fd);
  return out;
}

// lstat does not follow a symbolic link, so a dangling link counts as existing.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

void makeDirectory(const std::string& path) {
  // A name that is already there is accepted, so calling this twice does no harm. Only the last
  // component is made; the parent must exist.
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
    throw std::runtime_error("mkdir " + path);
  }
}

std::vector<std::string> listDirectory(const std::string& path) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path)) {
    names.push_back(entry.path().filename().string());
  }
  // Directory order is unspecified; sorting lets callers compare listings directly.
  std::sort(names.begin(), names.end());
  return names;
}

// The last line gets its CR LF too, and an empty list gives an empty text rather than one blank
// line.
std::string crlf(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) {
    out += line;
    out += "\r\n";
  }
  return out;
}

std::vector<std::string> promptLines(const std::string& tag, int count) {
  std::vector<std::string> lines;
  lines.reserve(static_cast<size_t>(count));
  for (int r = 1; r <= count; ++r) {
    if (r % 50 == 0) {
      lines.emplace_back("");
    } else if (r % 7 == 0) {
      lines.push_back("PROMPT " + tag + " " + std::to_string(r) + "   ");
    } else {
      lines.push_back("PROMPT " + tag + " " + std::to_string(r));
    }
  }
  return lines;
}

std::string configText(const std::string& homeDir, const std::string& languageDir,
                       const std::string& hintCount, const std::string& languageCount) {
  return crlf({homeDir, languageDir, hintCount, languageCount});
}

// The two counts go into the configuration as given and are not taken from `hints` or
// `languageFiles`, so a test can make them disagree. The paths written there are those of this
// very tree, which ties the configuration to `root`.
Tree makeTree(const TempDir& root, int hintCount, int languageCount,
              const std::vector<std::string>& hints,
              const std::map<std::string, std::string>& languageFiles) {
  Tree tree{root / "home", root / "lang"};
  makeDirectory(tree.home);
  makeDirectory(tree.lang);
  writeFile(tree.home + "/PELDRON.CFG", configText(tree.home, tree.lang, std::to_string(hintCount),
                                                   std::to_string(languageCount)));
  writeFile(tree.home + "/PELDRON.DAT", crlf(hints));
  for (const auto& [name, bytes] : languageFiles) {
    writeFile(tree.lang + "/" + name, bytes);
  }
  return tree;
}

// PELDRON_TEST_BINARY replaces the binary fixed at compile time; set but empty, it is ignored.
std::string binaryPath() {
  const char* override = std::getenv("PELDRON_TEST_BINARY");
  return override != nullptr && *override != 0 ? override : PELDRON_BINARY;
}

namespace {

// The null-terminated pointer array exec wants, into `texts` (which must
// outlive it). Built before fork, so the child only calls exec.
std::vector<char*> pointersTo(std::vector<std::string>& texts) {
  std::vector<char*> pointers;
  pointers.reserve(texts.size() + 1);
  for (std::string& text : texts) {
    // The pointers lead into the strings' own buffers, so adding to `texts` or changing a string
    // after this would leave them dangling.
    pointers.push_back(text.data());
  }
  pointers.push_back(nullptr);
  return pointers;
}

// In the forked child: standard input from /dev/null, output to `outFd`,
// errors to `errFd` (left alone when -1), then the program or exit 126/127.
[[noreturn]] void execChild(const ProgramOptions& options, std::vector<char*>& argp,
                            std::vector<char*>& envp, int outFd, int errFd) {
  // A new session has no controlling terminal, so the program cannot reach the one the tests were
  // started from through /dev/tty.
  if (options.ownSession) {
    ::setsid();
  }
  // dup2 clears close-on-exec on the copy it makes. Descriptors 0, 1 and 2 therefore survive the
  // exec, while the pipe ends, opened with O_CLOEXEC, close by themselves.
  int in = ::open("/dev/null", O_RDONLY);
  ::dup2(in, 0);
  ::dup2(outFd, 1);
  if (errFd >= 0) {
    ::dup2(errFd, 2);
  }
  if (!options.cwd.empty() && ::chdir(options.cwd.c_str()) != 0) {
    ::_exit(126);
  }
  // A given environment replaces the inherited one entirely. The program is still looked up on the
  // PATH of this process, not on one named in `envp`.
  if (options.environment) {
    ::execvpe(argp[0], argp.data(), envp.data());
  } else {
    ::execvp(argp[0], argp.data());
  }
  ::_exit(127);
}

}  // namespace

RunResult runProgram(const std::vector<std::string>& argv, const ProgramOptions& options) {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }
  std::vector<std::string> args = argv;
  std::vector<char*> argp = pointersTo(args);
  std::vector<std::string> env = options.environment.value_or(std::vector<std::string>{});
  std::vector<char*> envp = pointersTo(env);
  // Errors go to a memory file, not a second pipe: the parent reads only standard output until it
  // ends, and a child blocked on a full error pipe would never get there.
  int errorsFd = options.captureErrors ? ::memfd_create("stderr", MFD_CLOEXEC) : -1;
  pid_t pid = ::fork();
  if (pid == 0) {
    execChild(options, argp, envp, pipefd[1], errorsFd);
  }
  ::close(pipefd[1]);
  // End of file comes once every copy of the write end is closed, which is why the parent has just
  // closed its own. A grandchild that keeps standard output open holds up the read below in the
  // same way.
  RunResult result;
  result.output = readToEnd(pipefd[0]);
  ::close(pipefd[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A death by signal is reported as a shell does it: SIGKILL, number 9, gives 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // The child wrote through the same open file description, so the shared offset stands at the end
  // of its text and must go back to the start before reading.
  if (errorsFd >= 0) {
    ::lseek(errorsFd, 0, SEEK_SET);
    result.errors = readToEnd(errorsFd);
    ::close(errorsFd);
  }
  return result;
}

RunResult runBinary(const std::string& cwd, const std::vector<std::string>& wrapper,
                    const std::vector<std::string>& environment) {
  std::vector<std::string> argv = wrapper;
  argv.push_back(binaryPath());
  // The environment is set even when the list is empty, so the program gets exactly these entries
  // and inherits nothing from the test process. That also makes the append below valid.
  ProgramOptions options{cwd, environment, true};
  if (!wrapper.empty()) {
    // LeakSanitizer cannot work in a traced process; the sanitizer build
    // checks leaks in the runs that are not traced.
    options.environment->emplace_back("ASAN_OPTIONS=detect_leaks=0");
  }
  return runProgram(argv, options);
}

namespace {

// Monotonic time stands still except when instantSleep moves it. A new QuietProcess does not reset
// it, so tests should compare differences rather than absolute values.
int64_t fakeNs = 1'000'000'000;
double fakeTimeOfDay = 3600.0;

int fakeClockGettime(clockid_t clock, struct timespec* ts) {
  if (clock == CLOCK_REALTIME) {
    // A fixed day, 2026-12-22, plus the wanted time of day.
    constexpr int64_t kDay = 1'797'897'600;
    // Rounding to whole hundredths first avoids a binary fraction falling short: 45296.78 becomes
    // 4529678, hence 45296 seconds and 780,001,000 ns. The extra microsecond keeps the reading
    // just above the hundredth, so that cutting it back to hundredths gives 78 and not 77.
    auto centi = static_cast<int64_t>(std::llround(fakeTimeOfDay * 100.0));
    ts->tv_sec = static_cast<time_t>(kDay + centi / 100);
    ts->tv_nsec = static_cast<long>((centi % 100) * 10'000'000 + 1'000);
    return 0;
  }
  // Any clock other than CLOCK_REALTIME reads the fake monotonic time.
  ts->tv_sec = static_cast<time_t>(fakeNs / 1'000'000'000);
  ts->tv_nsec = static_cast<long>(fakeNs % 1'000'000'000);
  return 0;
}

// UTC in place of local time makes the hour independent of the time zone of the machine.
struct tm* utcTime(const time_t* t, struct tm* out) {
  return ::gmtime_r(t, out);
}

int instantSleep(int64_t deadline) {
  // The deadline is absolute. Time jumps forward to it, and a deadline already past leaves the
  // clock alone, so monotonic time does not run backwards.
  fakeNs = std::max(fakeNs, deadline);
  return 0;
}

int noTerminal(int) {
  errno = ENOTTY;
  return 0;
}

// Keeps an in-process run away from real devices. The match is on the spelling of the path, so
// /dev/null is refused as well; the helpers above call ::open directly and are not affected.
int openNoDevices(const char* path, int flags, mode_t mode) {
  if (std::strncmp(path, "/dev/", 5) == 0) {
    errno = ENXIO;
    return -1;
  }
  return ::open(path, flags, mode);
}

}  // namespace

// Keeps no copy of the entries it replaces; the destructor relies on restoreOsCalls instead.
// Anything put on top of these entries should therefore be gone before this object is.
QuietProcess::QuietProcess(double secondsSinceMidnightUtc) {
  fakeTimeOfDay = secondsSinceMidnightUtc;
  os.clockGettime = fakeClockGettime;
  os.localtime = utcTime;
  os.sleepUntil = instantSleep;
  os.isatty = noTerminal;
  os.open = openNoDevices;
}

QuietProcess::~QuietProcess() {
  restoreOsCalls();
}

int64_t fakeMonotonicNs() {
  return fakeNs;
}
// Moves only the wall clock; the monotonic clock keeps its value, as when a system's time is set
// by hand.
void setFakeTimeOfDay(double seconds) {
  fakeTimeOfDay = seconds;
}

InProcessResult runInProcess(const std::string& cwd) {
  InProcessResult result;
  char before[4096];
  if (::getcwd(before, sizeof before) == nullptr) {
    throw std::runtime_error("getcwd");
  }
  // The capture file lives in a directory of its own, so it does not appear among the files the
  // run works on.
  TempDir captureDir;
  std::string capturePath = captureDir / "stdout";
  // Text already buffered belongs to the test's own output; without this flush it would end up in
  // the capture file.
  std::fflush(stdout);
  int saved = ::dup(1);
  int capture = ::open(capturePath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ::dup2(capture, 1);
  ::close(capture);
  if (::chdir(cwd.c_str()) != 0) {
    throw std::runtime_error("chdir " + cwd);
  }
  result.status = runPeldron();
  // Taken before changing back, so that a test can see where the run left the process.
  char after[4096];
  if (::getcwd(after, sizeof after) != nullptr) {
    result.finalDirectory = after;
  }
  // The run's buffered text must be written while descriptor 1 still leads to the capture file;
  // after the dup2 it would go to the test's output and be missing from the result.
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  if (::chdir(before) != 0) {
    throw std::runtime_error("chdir back");
  }
  result.output = readFile(capturePath).value_or("");
  return result;
}

bool haveTmux() {
  ::unsetenv("TMUX");
  // When tmux is not installed, execChild exits with 127, so this comes out false without a
  // special case.
  return runProgram({"tmux", "-V"}).status == 0;
}

std::vector<std::string> tmuxScreenAfter(int cols, int rows, const std::string& cwd,
                                         const std::string& script) {
  // The process id and this counter give each call a tmux server of its own, so the kill-server at
  // the end touches no other session.
  static int counter = 0;
  ::unsetenv("TMUX");
  std::string socket =
      "peldron-screen-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  // Every command must name the same socket to reach the same server; /dev/null as configuration
  // keeps the user's settings from changing the screen.
  auto tmux = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {"tmux", "-L", socket, "-f", "/dev/null"};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProgram(argv);
  };
  // The screen is taken once the shell's prompt has passed through the
  // pane: the prompt is written after everything the script did, and a
  // signal sent from the script itself comes before it. What the pane
  // shows is copied to a FIFO as tmux reads it from the terminal, so the
  // prompt arriving there means tmux has it; the script starts only once
  // that copy is in place, so that no byte of it is missed.
  TempDir pipeDir;
  const std::string fifo = pipeDir / "pane";
  // Stays empty on any failure, which callers can tell from a captured screen by its size.
  std::vector<std::string> lines;
  if (::mkfifo(fifo.c_str(), 0600) != 0) {
    return lines;
  }
  // Without O_NONBLOCK this open would wait for a writer, and the writer, the cat of pipe-pane, is
  // started only further down. With the reading end open first, that cat can open the FIFO at
  // once.
  int copy = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (copy < 0) {
    return lines;
  }
  // The shell first waits for "go", then runs the script, prints its exit status and turns into an
  // interactive shell whose prompt is "$ ". The status line and the prompt are what the loop below
  // looks for, so changing either text means changing the search.
  std::string command =
      "tmux -L " + socket + " wait-for go; " + script + "; echo status=$?; PS1='$ ' exec sh";
  bool prompted = false;
  // The order matters: the session must exist before its pane can be piped, and the script is
  // released only when the pipe has been set up. A step that fails stops the chain and leaves
  // `prompted` false.
  if (tmux({"new-session", "-d", "-x", std::to_string(cols), "-y", std::to_string(rows), "-c", cwd,
            "sh", "-c", command})
              .status == 0 &&
      tmux({"pipe-pane", "-o", "exec cat > '" + fifo + "'"}).status == 0 &&
      tmux({"wait-for", "-S", "go"}).status == 0) {
    std::string seen;
    // One limit for the whole wait; output that keeps trickling in does not extend it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!prompted) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                      deadline - std::chrono::steady_clock::now())
                      .count();
      if (left <= 0) {
        break;
      }
      pollfd ready{copy, POLLIN, 0};
      int n = ::poll(&ready, 1, static_cast<int>(left));
      if (n < 0 && errno == EINTR) {
        continue;
      }
      if (n <= 0) {
        break;
      }
      char buf[4096];
      ssize_t got = ::read(copy, buf, sizeof buf);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) {
        continue;
      }
      if (got <= 0) {
        break;
      }
      // The markers may be split between two reads, so the search runs over everything seen so
      // far.
      seen.append(buf, static_cast<size_t>(got));
      size_t status = seen.find("status=");
      // The prompt counts only after the status text, so a "$ " printed earlier by the script does
      // not end the wait.
      prompted = status != std::string::npos && seen.find("$ ", status) != std::string::npos;
    }
  }
  ::close(copy);
  if (prompted) {
    std::string text = tmux({"capture-pane", "-p"}).output;
    size_t start = 0;
    while (start < text.size()) {
      size_t end = text.find('\n', start);
      if (end == std::string::npos) {
        end = text.size();
      }
      std::string line = text.substr(start, end - start);
      // For a line of nothing but spaces find_last_not_of gives npos, and npos + 1 wraps to 0, so
      // the whole line is erased.
      line.erase(line.find_last_not_of(' ') + 1);
      lines.push_back(line);
      start = end + 1;
    }
  }
  tmux({"kill-server"});
  return lines;
}

// Gives a text that is equal for two equal trees, so a test can compare before and after. Entries
// come in sorted order, and a subdirectory's entries follow its own line under their base names.
// Access times are not listed, as reading the contents here can move them.
std::string snapshotTree(const std::string& root) {
  std::string listing;
  std::vector<std::string> names = listDirectory(root);
  for (const std::string& name : names) {
    std::string path = root;
    path += '/';
    path += name;
    struct stat st {};
    // lstat describes a symbolic link itself. An entry that vanished since the listing is skipped.
    if (::lstat(path.c_str(), &st) != 0) {
      continue;
    }
    char line[160];
    std::snprintf(line, sizeof line, "%s mode=%o uid=%u size=%lld mtime=%lld.%09ld\n", name.c_str(),
                  static_cast<unsigned>(st.st_mode), static_cast<unsigned>(st.st_uid),
                  static_cast<long long>(st.st_size), static_cast<long long>(st.st_mtim.tv_sec),
                  st.st_mtim.tv_nsec);
    listing += line;
    if (S_ISREG(st.st_mode)) {
      listing += readFile(path).value_or("?");
      listing += "\n";
    } else if (S_ISDIR(st.st_mode)) {
      std::string inner = snapshotTree(path);
      listing += inner;
    }
  }
  return listing;
}

// Stops at the first setting that is missing or not zero and explains it in `why`, which is left
// untouched when the answer is true.
bool protectionsAlreadyOff(std::string* why) {
  for (const char* name :
       {"protected_hardlinks", "protected_symlinks", "protected_regular", "protected_fifos"}) {
    auto value = readFile(std::string("/proc/sys/fs/") + name);
    if (!value) {
      *why = std::string("cannot read fs.") + name;
      return false;
    }
    // The kernel ends the value with a newline, which is part of the comparison.
    if (*value != "0\n") {
      *why = std::string("the machine keeps fs.") + name + " at " +
             value->substr(0, value->find('\n')) + ", and no test lowers a machine-wide setting";
      return false;
    }
  }
  return true;
}

LoopFileSystem::LoopFileSystem(const std::string& dir, int megabytes,
                               const std::vector<std::string>& mkfsOptions) {
  if (::geteuid() != 0 || ::access("/usr/sbin/mkfs.ext4", X_OK) != 0) {
    why = "needs root and mkfs.ext4 for a file system of its own";
    return;
  }
  image = dir + "/fs.img";
  point = dir + "/mnt";
  makeDirectory(point);
  std::vector<std::string> mkfs = {"/usr/sbin/mkfs.ext4", "-q", "-F"};
  mkfs.insert(mkfs.end(), mkfsOptions.begin(), mkfsOptions.end());
  // mkfs takes its operands in order, the image and then the size, so the caller's options have to
  // come before both.
  mkfs.push_back(image);
  mkfs.push_back(std::to_string(megabytes) + "M");
  ProgramOptions quiet;
  quiet.captureErrors = true;
  RunResult made = runProgram(mkfs, quiet);
  if (made.status != 0) {
    why = "mkfs.ext4 failed: " + made.errors;
    // Clearing the name tells the destructor that no loop device can belong to the image. When the
    // mount below fails the name is kept, because a device may already be attached.
    image.clear();
    return;
  }
  RunResult mounted = runProgram({"/usr/bin/mount", "-o", "loop", image, point}, quiet);
  if (mounted.status != 0) {
    why = "no loop mount here: " + mounted.errors;
    return;
  }
  ok = true;
}

namespace {

// The least image each tool makes, in MiB.
int leastImage(FileSystemKind kind) {
  switch (kind) {
    case FileSystemKind::kXfs:
      return 300;
    case FileSystemKind::kBtrfs:
      return 128;
    // Only ext4 gets here: tmpfs and overlay are mounted without an image.
    default:
      return 32;
  }
}

}  // namespace

// The name is also used to build commands: "xfs" leads to /usr/sbin/mkfs.xfs and to an image
// called xfs.img.
std::string fileSystemName(FileSystemKind kind) {
  switch (kind) {
    case FileSystemKind::kExt4:
      return "ext4";
    case FileSystemKind::kXfs:
      return "xfs";
    case FileSystemKind::kBtrfs:
      return "btrfs";
    case FileSystemKind::kTmpfs:
      return "tmpfs";
    case FileSystemKind::kOverlay:
      return "overlay";
  }
  return "?";
}

LoopFileSystem::LoopFileSystem(const std::string& dir, FileSystemKind kind,
                               const std::function<void(const std::string& lower)>& fillLower) {
  const std::string name = fileSystemName(kind);
  if (::geteuid() != 0) {
    why = "needs root to mount " + name;
    return;
  }
  point = dir + "/mnt";
  makeDirectory(point);
  ProgramOptions quiet;
  quiet.captureErrors = true;
  std::vector<std::string> mount = {"/usr/bin/mount"};
  if (kind == FileSystemKind::kTmpfs) {
    mount.insert(mount.end(), {"-t", "tmpfs", "-o", "size=32m", "tmpfs", point});
  } else if (kind == FileSystemKind::kOverlay) {
    lower = dir + "/lower";
    for (const char* layer : {"/lower", "/upper", "/work"}) {
      makeDirectory(dir + layer);
    }
    // The lower layer is filled before the mount, since changing it underneath a mounted overlay
    // has undefined results.
    if (fillLower) {
      fillLower(lower);
    }
    mount.insert(mount.end(),
                 {"-t", "overlay", "-o",
                  "lowerdir=" + lower + ",upperdir=" + dir + "/upper,workdir=" + dir + "/work",
                  "overlay", point});
  } else {
    const std::string mkfs = "/usr/sbin/mkfs." + name;
    if (::access(mkfs.c_str(), X_OK) != 0) {
      why = "needs " + mkfs + " for a file system of its own";
      return;
    }
    if (::access("/dev/loop-control", R_OK | W_OK) != 0) {
      why = "no loop devices here (/dev/loop-control)";
      return;
    }
    image = dir + "/" + name + ".img";
    writeFile(image, "");
    // Extending the empty file gives a sparse image: 300 MiB for xfs is 314,572,800 bytes in
    // length but takes up hardly any disk until it is written.
    if (::truncate(image.c_str(), off_t{leastImage(kind)} << 20) != 0) {
      why = "cannot size the image: " + std::string(std::strerror(errno));
      return;
    }
    // ext4 of 4 KiB blocks, as a disk of any size has: a small image
    // would get blocks of 1 KiB, too small for a large ACL.
    std::vector<std::string> make = kind == FileSystemKind::kExt4
                                        ? std::vector<std::string>{mkfs, "-F", "-q", "-b", "4096"}
                                        : std::vector<std::string>{mkfs, "-f", "-q"};
    make.push_back(image);
    RunResult made = runProgram(make, quiet);
    if (made.status != 0) {
      why = "mkfs." + name + " failed: " + made.errors;
      image.clear();
      return;
    }
    mount.insert(mount.end(), {"-o", "loop", image, point});
  }
  RunResult mounted = runProgram(mount, quiet);
  if (mounted.status != 0) {
    why = "cannot mount " + name + " here: " + mounted.errors;
    return;
  }
  // Set last, as the destructor unmounts only when `ok` is true.
  ok = true;
}

// The directory given to the constructor must outlive this object; removing it while the mount
// stands would descend into the mounted files.
LoopFileSystem::~LoopFileSystem() {
  ProgramOptions quiet;
  quiet.captureErrors = true;
  if (ok) {
    // A process the test started may still hold a file for a moment.
    bool unmounted = false;
    // Twenty tries with a tenth of a second between them allow about two seconds for the file to
    // be let go.
    for (int attempt = 0; attempt < 20 && !unmounted; ++attempt) {
      unmounted = runProgram({"/usr/bin/umount", point}, quiet).status == 0;
      if (!unmounted) {
        ::usleep(100000);
      }
    }
    if (!unmounted) {
      // A lazy unmount takes the tree out of sight at once and completes when its last user is
      // gone.
      runProgram({"/usr/bin/umount", "-l", point}, quiet);
    }
  }
  // The loop mount frees its device on unmount; one left behind by a
  // mount that failed half way, or held past a lazy unmount, goes too.
  if (!image.empty()) {
    // Each line of the answer starts with the device and a colon, as in "/dev/loop0: ...", so the
    // text before the colon is what has to be detached.
    RunResult held = runProgram({"/usr/sbin/losetup", "-j", image}, quiet);
    size_t at = 0;
    while (at < held.output.size()) {
      size_t colon = held.output.find(':', at);
      size_t end = held.output.find('\n', at);
      if (colon == std::string::npos || end == std::string::npos) {
        break;
      }
      // A colon beyond the end of the line belongs to a later line; this one names no device and
      // is passed over.
      if (colon < end) {
        runProgram({"/usr/sbin/losetup", "-d", held.output.substr(at, colon - at)}, quiet);
      }
      at = end + 1;
    }
  }
}

// Words to put in front of a command, for instance as the wrapper of runBinary. Supplementary
// groups are cleared because those of root would otherwise still grant access.
std::vector<std::string> asUser(unsigned uid, unsigned gid) {
  return {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid), "--regid=" + std::to_string(gid),
          "--clear-groups"};
}

// Returns while the program is running. The caller then owns the process and both descriptors, and
// finishProgram is what closes and reaps them.
StartedProgram startProgram(const std::vector<std::string>& argv, const ProgramOptions& options) {
  int out[2];
  int err[2];
  if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe");
  }
  std::vector<std::string> args = argv;
  std::vector<char*> argp = pointersTo(args);
  std::vector<std::string> env = options.environment.value_or(std::vector<std::string>{});
  std::vector<char*> envp = pointersTo(env);
  StartedProgram program;
  program.pid = ::fork();
  if (program.pid == 0) {
    execChild(options, argp, envp, out[1], err[1]);
  }
  ::close(out[1]);
  ::close(err[1]);
  program.outputFd = out[0];
  program.errorsFd = err[0];
  return program;
}

// Returns true as soon as a newline is among the errors read so far, so a second call after a
// first line returns at once. Bytes beyond the line stay in `program.errors`. A timeout, end of
// file or a read error gives false.
bool awaitErrorLine(StartedProgram& program, int timeoutMs) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (program.errors.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return false;
    }
    struct pollfd p = {program.errorsFd, POLLIN, 0};
    int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) {
      continue;
    }
    if (ready <= 0) {
      return false;
    }
    char buffer[512];
    ssize_t n = ::read(program.errorsFd, buffer, sizeof buffer);
    if (n <= 0) {
      return false;
    }
    program.errors.append(buffer, static_cast<size_t>(n));
  }
  return true;
}

RunResult finishProgram(StartedProgram& program) {
  RunResult result;
  result.output = readToEnd(program.outputFd);
  // What awaitErrorLine has already taken from the pipe cannot be read again, so it goes in front
  // of the rest.
  result.errors = program.errors + readToEnd(program.errorsFd);
  ::close(program.outputFd);
  ::close(program.errorsFd);
  int status = 0;
  while (::waitpid(program.pid, &status, 0) < 0 && errno == EINTR) {
  }
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  // Drops the closed descriptors and the reaped process id from the caller's handle, since the
  // system may give those numbers to something else.
  program = StartedProgram{};
  return result;
}

int shell(const std::string& command) {
  RunResult result = runProgram({"sh", "-c", command});
  return result.status;
}

// Makes a test-name suffix of letters and digits only. "no hard-links (FAT)" becomes
// "NoHardLinksFAT": space and hyphen start a new word, the brackets just disappear. An apostrophe
// starts no word, so "it's" gives "Its".
std::string caseName(std::string_view what) {
  std::string name;
  bool wordStart = true;
  for (char c : what) {
    if (std::isalnum(static_cast<unsigned char>(c)) == 0) {
      wordStart = wordStart || c == ' ' || c == '-' || c == '/' || c == ',';
      continue;
    }
    name += wordStart ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
    wordStart = false;
  }
  return name;
}

// Returns only when the lock is held, or -1 when it could not be had. If another process has the
// lock, the child waits for it in flock, and this call waits with it.
pid_t startLockHolder(const std::string& dir, const std::string& name) {
  int ready[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    return -1;
  }
  // Made before the fork: the child of a threaded process may not allocate.
  const std::string lockFile = dir + "/PELDRON.LCK";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ready[0]);
    int fd = ::open(lockFile.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
    // The byte is written last, so its arrival tells the parent that both the lock and the process
    // name are in place. The kernel keeps at most 15 characters of the name.
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0 ||
        ::prctl(PR_SET_NAME, reinterpret_cast<unsigned long>(name.c_str()), 0, 0, 0) != 0 ||
        ::write(ready[1], "x", 1) != 1) {
      ::_exit(1);
    }
    // Keeps the descriptor, and with it the lock, until endLockHolder kills the process.
    for (;;) {
      ::pause();
    }
  }
  ::close(ready[1]);
  char byte = 0;
  ssize_t n = -1;
  do {
    n = pid > 0 ? ::read(ready[0], &byte, 1) : -1;
  } while (n < 0 && errno == EINTR);
  ::close(ready[0]);
  // A child that failed exits without writing, and with the parent's write end closed the read
  // then gives 0. The child is still reaped before the failure is reported.
  if (n != 1) {
    if (pid > 0) {
      endLockHolder(pid);
    }
    return -1;
  }
  return pid;
}

void endLockHolder(pid_t holder) {
  ::kill(holder, SIGKILL);
  int status = 0;
  // Waiting leaves no zombie, and by the time the process can be reaped its descriptors are
  // closed, so the lock is free on return.
  while (::waitpid(holder, &status, 0) < 0 && errno == EINTR) {
  }
}

// Four leading bytes, then eight per entry, low byte first whatever the machine: tag and
// permissions in two bytes each, the id in four. Tag 2, permissions 7 and id 1000 give 02 00 07 00
// E8 03 00 00, so three entries make 28 bytes in all.
std::string aclBytes(const std::vector<std::array<uint32_t, 3>>& entries) {
  std::string bytes = {2, 0, 0, 0};
  for (const auto& [tag, perm, id] : entries) {
    for (uint32_t value : {tag, tag >> 8, perm, perm >> 8}) {
      bytes += static_cast<char>(value & 0xFF);
    }
    for (int shift = 0; shift < 32; shift += 8) {
      bytes += static_cast<char>((id >> shift) & 0xFF);
    }
  }
  return bytes;
}

}  // namespace peldron::test
