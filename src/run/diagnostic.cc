#include "run/diagnostic.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "config/config.h"
#include "config/hint_list.h"
#include "runtime/console/console.h"
#include "runtime/files/dir_files.h"
#include "runtime/files/lock_holders.h"
#include "runtime/os.h"
#include "runtime/string_store.h"

namespace peldron {
namespace {

struct Noted {
  bool haveError = false;
  ErrorRaised error{0, kSiteUnknown, {}, 0};
  std::string ending;  // a whole line, for an ending no error caused
};

Noted noted;
std::vector<std::string> deferredWarnings;

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Writes `line` and a line end on standard error, escaped. A background run
// on a terminal that stops background output keeps it off the terminal as
// it keeps its other output, rather than stop.
void writeErrorLine(std::string_view line) {
  std::string text = escapedText(line);
  text += '\n';
  if (terminalWriteWillNotStop(2)) {
    sysWriteAll(2, text.data(), text.size());
  }
}

// What an error number means for the operator when the system gave no
// reason of its own.
std::string explanation(const ErrorRaised& error) {
  switch (error.number) {
    case kIllegalFunctionCall:
      return "a line of " + std::to_string(kMaxStringLength) + " bytes or more";
    case kOverflow:
      return "the number is outside -32768..32767";
    case kOutOfMemory:
      return error.site == kSiteHintList
                 ? "the index of this many hints does not fit in the string space"
                 : "no room left in the string space for the open file's block";
    case kSubscriptOutOfRange:
      return "the hint count must be 1 to " + std::to_string(kMaxHints);
    case kTypeMismatch:
      return "the number ends in a suffix that does not fit it";
    case kOutOfStringSpace:
      return "the hints and prompts do not fit in the string space of " +
             std::to_string(kStringSpace) + " bytes";
    case kFileNotFound:
      return "not found";
    case kFileAlreadyOpen:
      return "already open";
    case kFileAlreadyExists:
      return "already exists";
    case kDiskFull:
      return "the disk took fewer bytes than given";
    case kInputPastEnd:
      return "the file ends before the lines a run needs (too few lines, or LF-only line ends)";
    case kBadFileName:
      return "not a valid file name";
    case kPathNotFound:
      return error.site == kSiteChangeDirectory && error.subject.empty()
                 ? "the directory name is empty"
                 : "no such directory";
    case kPathFileAccessError:
      return "access refused";
    case kPermissionDenied:
      return error.site == kSiteLockDirectory ? std::string("locked")
                                              : std::string(errorText(error.number));
    default:
      return std::string(errorText(error.number));
  }
}

}  // namespace

std::string escapedText(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (char byte : text) {
    auto c = static_cast<unsigned char>(byte);
    if (c >= 0x20 && c < 0x7F) {
      s += byte;
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      s += hex;
    }
  }
  return s;
}

std::string byteOrderMarkNote(std::string_view subject) {
  if (!subject.starts_with(kByteOrderMark)) {
    return {};
  }
  std::string note = "the name begins with a UTF-8 byte-order mark (\\xEF\\xBB\\xBF)";
  if (!runConfig.homeDir.empty() && subject == runConfig.homeDir) {
    note += " at the start of PELDRON.CFG: save the file without it";
  }
  return note;
}

std::string_view systemReasonNote(int osError) {
  switch (osError) {
    case EROFS:
      return "the file system is mounted read-only: remount it read-write";
    default:
      return {};
  }
}

std::string diagnosticLine(const ErrorRaised& error) {
  std::string line = "peldron: ";
  if (!error.subject.empty()) {
    line += escapedText(error.subject);
    line += ": ";
  } else if (error.site == kSiteChangeDirectory) {
    // The one subject that is empty by nature: homeDir before the
    // configuration was read, or an empty line 1 or 2.
    line += "\"\": ";
  }
  if (!error.reason.empty()) {
    line += error.reason;
  } else if (error.osError != 0) {
    line += std::strerror(error.osError);
  } else {
    line += explanation(error);
  }
  if (error.site == kSiteLockDirectory) {
    line += " by " + escapedText(describeLockHolders(lastLockHolders())) + " for " +
            std::to_string(kLockWaitSeconds) + " s; gave up without changing a file";
  }
  std::string bom = byteOrderMarkNote(error.subject);
  if (!bom.empty()) {
    line += "; " + bom;
  }
  line += " (error ";
  line += std::to_string(error.number);
  line += ", ";
  line += errorText(error.number);
  std::string_view note = systemReasonNote(error.osError);
  if (!note.empty()) {
    line += "; ";
    line += note;
  }
  line += ")";
  return line;
}

void noteFailure(const ErrorRaised& error) {
  noted.haveError = true;
  noted.error = error;
}

void noteEnding(std::string_view subject, std::string_view reason) {
  noted.ending = "peldron: ";
  noted.ending += subject;
  noted.ending += ": ";
  noted.ending += reason;
}

void reportDiagnostic(bool failed) {
  std::string line;
  if (!noted.ending.empty()) {
    line = noted.ending;
  } else if (failed && noted.haveError) {
    line = diagnosticLine(noted.error);
  } else if (failed) {
    line = "peldron: the run ended without finishing";
  }
  resetDiagnostic();
  std::vector<std::string> warnings;
  warnings.swap(deferredWarnings);
  for (const std::string& warning : warnings) {
    writeErrorLine(warning);
  }
  if (!line.empty()) {
    writeErrorLine(line);
  }
}

void sayLockWait(std::string_view directory, const LockHolders& holders) {
  writeErrorLine("peldron: " + std::string(directory) + ": locked by " +
                 describeLockHolders(holders) + "; waiting at most " +
                 std::to_string(kLockWaitSeconds) + " s for it");
}

std::string unknownOptionLine(std::string_view argument) {
  return "peldron: unknown option " + escapedText(argument) + " ignored (see peldron --help)";
}

void sayWarning(std::string_view line, bool deferred) {
  if (deferred) {
    deferredWarnings.emplace_back(line);
  } else {
    writeErrorLine(line);
  }
}

void resetDiagnostic() {
  noted = Noted{};
}

}  // namespace peldron
