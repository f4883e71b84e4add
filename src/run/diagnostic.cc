#include "run/diagnostic.h"

#include <fcntl.h>

#include <vector>

#include "config/config.h"
#include "runtime/console/console.h"
#include "runtime/escape.h"
#include "runtime/files/dir_files.h"
#include "runtime/files/lock_holders.h"
#include "runtime/journal.h"
#include "runtime/os.h"

namespace peldron {
namespace {

struct Noted {
  bool haveError = false;
  ErrorRaised error{0, kSiteUnknown, {}, 0};
  std::string directory;  // where the error's subject lies
  std::string ending;     // a whole line, for an ending no error caused
};

Noted noted;
std::string startDirectory;
std::vector<std::string> deferredWarnings;
// Whether the last run's ending wrote its failure line (or would have,
// had standard error taken it).
bool failureLineDue = false;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Writes `line` and a line end on standard error, escaped: every line of
// this file goes out here, so that no name, reason or process name reaches
// the terminal raw. A background run on a terminal that stops background
// output keeps it off the terminal as it keeps its other output, rather
// than stop. Into the journal a line goes with the syslog priority of what
// it says, so that journalctl -p err shows the failures alone; anywhere
// else it stays as it is.
void writeErrorLine(std::string_view line, JournalPriority priority) {
  if (terminalWriteWillNotStop(2)) {
    writeEscapedLines(2, {journalPrefix(2, priority) + std::string(line)});
  }
}

}  // namespace

std::string byteOrderMarkNote(std::string_view subject) {
  if (!subject.starts_with(kByteOrderMark)) {
    return {};
  }
  // The mark's own bytes: the writer shows them as \xEF\xBB\xBF.
  std::string note =
      "the name begins with a UTF-8 byte-order mark (" + std::string(kByteOrderMark) + ")";
  if (!runConfig.homeDir.empty() && subject == runConfig.homeDir) {
    note += " at the start of PELDRON.CFG: save the file without it";
  }
  return note;
}

std::string currentDirectoryName() {
  char target[4096];
  ssize_t length = os.readlinkat(AT_FDCWD, "/proc/self/cwd", target, sizeof target);
  if (length <= 0 || static_cast<size_t>(length) >= sizeof target || target[0] != '/') {
    return {};
  }
  return std::string(target, static_cast<size_t>(length));
}

std::string locatedSubject(std::string_view subject, std::string_view directory) {
  if (directory.empty() || subject.empty() || subject.front() == '/') {
    return std::string(subject);
  }
  std::string located(directory);
  if (subject == ".") {
    return located;
  }
  if (located.back() != '/') {
    located += '/';
  }
  located += subject.starts_with("./") ? subject.substr(2) : subject;
  return located;
}

std::string diagnosticLine(const ErrorRaised& error, std::string_view directory) {
  std::string line = "peldron: ";
  if (!error.subject.empty()) {
    line += locatedSubject(error.subject, directory);
    line += ": ";
  } else if (error.site == kSiteChangeDirectory) {
    // The one subject that is empty by nature: homeDir before the
    // configuration was read, or an empty line 1 or 2.
    line += "\"\": ";
  }
  line += errorReason(error);
  if (error.site == kSiteLockDirectory) {
    line += " by " + describeLockHolders(lastLockHolders()) + " for " +
            std::to_string(kLockWaitSeconds) + " s; gave up without changing a file";
  }
  std::string bom = byteOrderMarkNote(error.subject);
  if (!bom.empty()) {
    line += "; " + bom;
  }
  line += remedyWords(error);
  line += " (" + errorNumberWords(error) + ")";
  return line;
}

void noteStartDirectory() {
  startDirectory = currentDirectoryName();
}

const std::string& startDirectoryName() {
  return startDirectory;
}

void noteFailure(const ErrorRaised& error) {
  noted.haveError = true;
  noted.error = error;
  // The lock's names are given as line 2 gives the language directory,
  // from the start directory; every other name is the failed operation's,
  // looked up where the run then was.
  bool fromStart = error.site == kSiteLockDirectory || error.site == kSiteLockFile;
  noted.directory = fromStart ? startDirectory : currentDirectoryName();
}

void noteEnding(std::string_view subject, std::string_view reason) {
  noted.ending = "peldron: ";
  noted.ending += locatedSubject(subject, currentDirectoryName());
  noted.ending += ": ";
  noted.ending += reason;
}

void reportDiagnostic(bool failed) {
  std::string line;
  if (!noted.ending.empty()) {
    line = noted.ending;
  } else if (failed && noted.haveError) {
    line = diagnosticLine(noted.error, noted.directory);
  } else if (failed) {
    line = "peldron: the run ended without finishing";
  }
  resetDiagnostic();
  failureLineDue = !line.empty();
  std::vector<std::string> warnings;
  warnings.swap(deferredWarnings);
  for (const std::string& warning : warnings) {
    writeErrorLine(warning, JournalPriority::kNotice);
  }
  if (!line.empty()) {
    writeErrorLine(line, JournalPriority::kError);
  }
}

bool runFailed() {
  return failureLineDue;
}

void sayLockWait(std::string_view directory, const LockHolders& holders) {
  writeErrorLine("peldron: " + std::string(directory) + ": locked by " +
                     describeLockHolders(holders) + "; waiting at most " +
                     std::to_string(kLockWaitSeconds) + " s for it",
                 JournalPriority::kNotice);
}

std::string unknownOptionLine(std::string_view argument) {
  return "peldron: unknown option " + std::string(argument) + " ignored (see peldron --help)";
}

void sayWarning(std::string_view line, bool deferred) {
  if (deferred) {
    deferredWarnings.emplace_back(line);
  } else {
    writeErrorLine(line, JournalPriority::kNotice);
  }
}

void resetDiagnostic() {
  noted = Noted{};
  startDirectory.clear();
  failureLineDue = false;
}

}  // namespace peldron
