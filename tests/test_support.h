// Shared helpers for the tests: temporary trees, files, running the real
// binary, and a fake clock and quiet devices for runs inside the test
// process.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.h"
#include "runtime/os.h"

namespace peldron::test {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it
// when the object goes.
struct TempDir {
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string path;
  std::string operator/(const std::string& name) const { return path + "/" + name; }
};

// A fresh TempDir that is the current directory while it lives; the
// directory current before is put back when it goes, before the TempDir is
// removed. A fixture that holds one runs every test in a directory of its
// own.
struct CurrentTempDir : TempDir {
  CurrentTempDir();
  ~CurrentTempDir();
  std::string previous;
};

// What `action` did: a copy of the error it raised, or one with number 0
// (and site kSiteUnknown) when it returned.
ErrorRaised outcome(const std::function<void()>& action);
// The error number `action` raises, or 0 when it raises none.
uint16_t raisedNumber(const std::function<void()>& action);

// Keeps the system-call table as it was at construction and puts it back
// when it goes, also when a failed ASSERT leaves the test early. Entries
// replaced before it (a QuietProcess's fakes) stay replaced.
struct OsOverride {
  OsOverride() : saved(os) {}
  ~OsOverride() { os = saved; }
  OsOverride(const OsOverride&) = delete;
  OsOverride& operator=(const OsOverride&) = delete;
  OsCalls saved;
};

void writeFile(const std::string& path, const std::string& bytes);
// Everything `fd` gives until its end or an error other than EINTR.
std::string readToEnd(int fd);
std::optional<std::string> readFile(const std::string& path);
bool exists(const std::string& path);
void makeDirectory(const std::string& path);
// The names in a directory, sorted.
std::vector<std::string> listDirectory(const std::string& path);

// Lines joined with CR LF after each.
std::string crlf(const std::vector<std::string>& lines);

// A language file of `count` lines: "PROMPT <tag> <r>" for line r, with a
// few padded and blank lines among them, CR LF line ends.
std::vector<std::string> promptLines(const std::string& tag, int count = 512);

// A PELDRON directory and its language directory inside `root`:
//   root/home/PELDRON.CFG  (lines: homeDir, languageDir, hints, languages)
//   root/home/PELDRON.DAT
//   root/lang/LANGUAGE.001 ..  (given files only)
// homeDir and languageDir are absolute paths.
struct Tree {
  std::string home;
  std::string lang;
};
Tree makeTree(const TempDir& root, int hintCount, int languageCount,
              const std::vector<std::string>& hints,
              const std::map<std::string, std::string>& languageFiles);
// The configuration text for the four lines, CR LF ended.
std::string configText(const std::string& homeDir, const std::string& languageDir,
                       const std::string& hintCount, const std::string& languageCount);

// Runs the peldron binary in `cwd` with stdin from /dev/null, in a session
// of its own (no controlling terminal), stdout captured. `wrapper` (for
// example {"strace", "-f", "-e", "inject=..."}) goes in front of it.
// The binary under test: PELDRON_TEST_BINARY when set, else the one built
// beside the tests.
std::string binaryPath();

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string output;
  std::string errors;  // standard error, when ProgramOptions::captureErrors
};
// Runs `argv` (looked up on PATH) with stdin from /dev/null and stdout
// captured, in `cwd` when given. `environment` replaces the environment when
// given; `ownSession` detaches the program from any controlling terminal.
struct ProgramOptions {
  std::string cwd;
  std::optional<std::vector<std::string>> environment;
  bool ownSession = false;
  // Standard error goes to RunResult::errors instead of the test's own.
  bool captureErrors = false;
};
RunResult runProgram(const std::vector<std::string>& argv, const ProgramOptions& options = {});

RunResult runBinary(const std::string& cwd, const std::vector<std::string>& wrapper = {},
                    const std::vector<std::string>& environment = {"TERM=dumb"});

// For runs inside the test process: the real-time clock reads
// `secondsSinceMidnightUtc` (local time taken as UTC), the monotonic clock
// only moves when something sleeps, sleeping is instant, no device under
// /dev opens (no terminal, no speaker) and standard output is not a
// terminal. Restores every system call when it goes.
struct QuietProcess {
  explicit QuietProcess(double secondsSinceMidnightUtc = 3600.0);
  ~QuietProcess();
  QuietProcess(const QuietProcess&) = delete;
  QuietProcess& operator=(const QuietProcess&) = delete;
};
// Fake time, in nanoseconds, of the monotonic clock under QuietProcess.
int64_t fakeMonotonicNs();
// Sets the real-time clock's fake reading.
void setFakeTimeOfDay(double secondsSinceMidnightUtc);

// Runs runPeldron() in `cwd` with standard output captured; the working
// directory is put back afterwards.
struct InProcessResult {
  int status = -1;
  std::string output;
  std::string finalDirectory;
};
InProcessResult runInProcess(const std::string& cwd);

// Every entry under `root` with its type, mode, owner, size, modification
// time to the nanosecond and (for regular files) its bytes: two equal
// snapshots mean nothing under `root` was changed.
std::string snapshotTree(const std::string& root);

// Runs `script` with sh in a cols x rows pane of a private tmux server, in
// `cwd`, and returns the pane's rows (trailing blanks removed) once it has
// ended and the prompt "$ " of the shell that follows it has reached the
// pane; the script's exit status is shown as a line "status=N" before
// that prompt. Empty when tmux is missing or the prompt did not come
// within a minute.
std::vector<std::string> tmuxScreenAfter(int cols, int rows, const std::string& cwd,
                                         const std::string& script);
bool haveTmux();

// Whether the machine's own fs.protected_hardlinks, _symlinks, _regular
// and _fifos are all 0, read and never written: a test that needs the
// kernel's protections off runs only where they already are, and
// otherwise gets `why` to skip with. No test lowers a machine-wide
// setting: every user of the machine would be exposed while it runs.
bool protectionsAlreadyOff(std::string* why);

// The file systems the system tests put their trees on.
enum class FileSystemKind : uint8_t { kExt4, kXfs, kBtrfs, kTmpfs, kOverlay };
std::string fileSystemName(FileSystemKind kind);

// A small ext4 file system of `megabytes` in an image under `dir`,
// made with `mkfsOptions` (say {"-m", "10"} for a reserve of 10 %) and
// loop-mounted at dir/mnt for as long as the object lives; or, by its
// kind, the least ext4, xfs or btrfs image those tools make, a tmpfs, or
// an overlay whose lower layer dir/lower `fillLower` fills before the
// mount (what an image ships) and whose upper layer lies under dir. The
// going object unmounts it and detaches its loop device, also when a
// failed assertion ends the test early. `ok` is false (with `why`) when
// that cannot be done here (no root, no tool, no loop device): skip then.
struct LoopFileSystem {
  LoopFileSystem(const std::string& dir, int megabytes,
                 const std::vector<std::string>& mkfsOptions);
  LoopFileSystem(const std::string& dir, FileSystemKind kind,
                 const std::function<void(const std::string& lower)>& fillLower = {});
  ~LoopFileSystem();
  LoopFileSystem(const LoopFileSystem&) = delete;
  LoopFileSystem& operator=(const LoopFileSystem&) = delete;
  bool ok = false;
  std::string why;
  std::string point;
  std::string image;  // empty for tmpfs and overlay
  std::string lower;  // an overlay's lower layer
};

// The wrapper that runs a program as `uid` with group `gid` and no other
// groups.
std::vector<std::string> asUser(unsigned uid, unsigned gid);

// A program started in the background by startProgram(), standard output
// and standard error each on a pipe of their own.
struct StartedProgram {
  pid_t pid = -1;
  int outputFd = -1;
  int errorsFd = -1;
  std::string errors;  // what standard error gave so far
};
// Starts `argv` as runProgram() would (captureErrors is implied).
StartedProgram startProgram(const std::vector<std::string>& argv,
                            const ProgramOptions& options = {});
// Reads standard error until it holds a whole line or `timeoutMs` has
// passed; returns whether a whole line came.
bool awaitErrorLine(StartedProgram& program, int timeoutMs);
// Reads what is left of both streams and waits for the program's end.
RunResult finishProgram(StartedProgram& program);

// Runs `command` with sh and returns its exit status (or 128 + signal).
int shell(const std::string& command);

// A test name made of the words of `what`, a case's description: each
// word's letters and digits with its first letter capitalised, so that
// "no PELDRON.CFG, on first use" names the case NoPELDRONCFGOnFirstUse.
std::string caseName(std::string_view what);

// A process of the test's own that holds the lock of the language
// directory `dir` (the flock of its PELDRON.LCK, made when missing) under
// the process name `name` (prctl PR_SET_NAME: at most 15 bytes, any
// byte but NUL) until it is killed. Returns its pid, -1 when it could not
// take the lock.
pid_t startLockHolder(const std::string& dir, const std::string& name);
// Kills and reaps a holder of startLockHolder().
void endLockHolder(pid_t holder);

// An access ACL in the kernel's binary form (system.posix_acl_access):
// version 2, then tag, permission and id per entry, little-endian.
std::string aclBytes(const std::vector<std::array<uint32_t, 3>>& entries);

}  // namespace peldron::test
