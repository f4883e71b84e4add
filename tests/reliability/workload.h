// What the reliability sweeps share: a seam over the file-system calls of
// the `os` table, the scripted workload they all run, and the promise they
// all check.
//
// The workload is a language directory of three host files that PELDRON
// has never seen: a first run makes their backups and rewrites them, a
// second run rewrites them from the backups. Whatever happens to a run,
// every language file must afterwards hold either its old or its new text,
// every backup that exists must hold the pristine text, and nothing else
// may be left in the directory.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "console_texts.h"
#include "runtime/files/dir_files.h"
#include "runtime/os.h"
#include "test_support.h"

namespace peldron::reliability {

// ---------------------------------------------------------------------------
// The seam.

enum class CallKind {
  kOpen,
  kRead,
  kWrite,
  kFsync,
  kClose,
  kRename,           // os.rename: replaces the target
  kRenameNoReplace,  // os.renameat2 with RENAME_NOREPLACE
  kLink,
  kUnlink,
  kStat,
  kFstat,
  kFchmod,
  kFchown,
  kChdir,
};

const char* callKindName(CallKind kind);

// One file-system call as PELDRON makes it. Calls on descriptors carry the
// name the descriptor was opened under.
struct Call {
  CallKind kind = CallKind::kOpen;
  std::string path;  // base name: "LANGBACK.1", "PELDQ3ZX.TMP", "."
  std::string to;    // rename and link: the new name
  int flags = 0;     // open
  int fd = -1;
  size_t count = 0;  // read, write
};

bool writeIntent(const Call& call);

enum class Act {
  kPass,   // the real call
  kFail,   // -1 with `err`; a close still releases the descriptor
  kShort,  // a read or write that takes half of what it is given
  kZero,   // a write that takes nothing
  kKill,   // SIGKILL before the call
};
struct Action {
  Act act = Act::kPass;
  int err = 0;
};

// `before` decides each call; `after` sees the result of every call that
// was passed through (a return value, or -1 with errno).
struct Seam {
  std::function<Action(const Call&)> before;
  std::function<void(const Call&, long result, int err)> after;
  // A passed fsync succeeds at once. Only a power cut tells a synced file
  // from one that is not, and no sweep in a running kernel makes one; the
  // order of the syncs is checked on the real binary instead.
  bool instantSync = false;
};

// Puts the seam over the file-system entries of `os` (on top of whatever
// is there, QuietProcess included) and takes it away again when it goes.
struct SeamInstalled {
  explicit SeamInstalled(Seam s);
  ~SeamInstalled();
  SeamInstalled(const SeamInstalled&) = delete;
  SeamInstalled& operator=(const SeamInstalled&) = delete;
};

// A file system without hard links (FAT, some network shares): every link
// is refused with EPERM, the answer that sends the backup down its copy
// path.
Action refuseLinks(const Call& call);

// ---------------------------------------------------------------------------
// The workload.

// Puts the temporary trees of a sweep in memory while it lasts: thousands
// of runs create, rename and remove files, and a journalling disk makes
// that slow without changing what the calls do.
struct TreesInMemory {
  TreesInMemory();
  ~TreesInMemory();
  TreesInMemory(const TreesInMemory&) = delete;
  TreesInMemory& operator=(const TreesInMemory&) = delete;
  std::optional<std::string> saved;
};

inline constexpr int kLanguageCount = 3;
inline constexpr double kTimeOfDay = 45296.78;

std::string languageFileName(int n);
std::string backupFileName(int n);

const std::vector<std::string>& workloadHints();

// The three host files: block boundaries in different places, and the
// line rules a rewrite applies (lone CR, LF inside a line, NUL, trailing
// spaces, text after Ctrl-Z, lines beyond 512).
std::string makeHostFile(int n);

const std::string& hostFile(int n);

// The files of the language directory, by name.
using DirectoryState = std::map<std::string, std::string>;

DirectoryState readDirectory(const std::string& dir);

// The number of open descriptors of this process.
int openDescriptorCount();

struct Workload {
  test::TempDir root;
  test::Tree tree;
  std::string homeConfig;
  std::string homeHints;
  std::string lang(const std::string& name) const { return tree.lang + "/" + name; }
};

// What a run killed while writing leaves behind.
inline constexpr const char* kStaleTemporary = "PROMPT HALF WRITTEN BY A KILLED RUN\r\nPRO";

// A fresh tree holding the host files and no backups, and with
// `staleTemporary` the temporary file of a killed run.
void makeWorkload(Workload& w, bool staleTemporary = false);

// The texts a fault-free run writes, from a twin tree under the same fake
// clock. Requires a QuietProcess with kTimeOfDay. Returns them by number
// (index 0 unused).
std::vector<std::string> newVersions();

// What a run may leave, as predicted for it.
struct Expectation {
  std::string output;
  // Language file n holds the new text for n < newBelow, and for n ==
  // newBelow too when `lastIsNew`; every other one is as before the run.
  int newBelow = kLanguageCount + 1;
  bool lastIsNew = false;
};

// What may be left of a temporary file after a run.
enum class Leftover {
  kNone,       // nothing
  kUntouched,  // a stale one the run never got to, unchanged
  kAny,        // whatever a killed run left
};

// Checks the promise after a run that started from `before`, with
// `expected` (when given) as the exact prediction. Returns the failures,
// empty when the promise holds.
std::vector<std::string> checkPromise(const Workload& w, const DirectoryState& before,
                                      const std::vector<std::string>& fresh,
                                      const std::optional<Expectation>& expected,
                                      Leftover leftover);

std::string joinFailures(const std::vector<std::string>& failures);

// The console texts a run can end with.
using test::kDone;
using test::kThreeLines;
using test::kUndefined;
// The report of the failed change to a homeDir that was never read.
inline constexpr const char* kNoHomeReport = test::kPathNotFoundReport;
std::string unableToLocate(int n);

// A short name for a run's console output, for the sweeps' summaries.
std::string outcomeLabel(const std::string& output);

}  // namespace peldron::reliability
