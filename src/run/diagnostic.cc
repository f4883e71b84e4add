#include "run/diagnostic.h"

#include <cstring>

#include "config/hint_list.h"
#include "runtime/console/console.h"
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
    default:
      return std::string(errorText(error.number));
  }
}

}  // namespace

std::string diagnosticLine(const ErrorRaised& error) {
  std::string line = "peldron: ";
  if (!error.subject.empty()) {
    line += error.subject;
    line += ": ";
  } else if (error.site == kSiteChangeDirectory) {
    // The one subject that is empty by nature: homeDir before the
    // configuration was read, or an empty line 1 or 2.
    line += "\"\": ";
  }
  if (error.osError != 0) {
    line += std::strerror(error.osError);
  } else {
    line += explanation(error);
  }
  line += " (error ";
  line += std::to_string(error.number);
  line += ", ";
  line += errorText(error.number);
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
  if (line.empty()) {
    return;
  }
  line += '\n';
  // A background run on a terminal that stops background output keeps its
  // reason off the terminal as it keeps its other output, rather than stop.
  if (terminalWriteWillNotStop(2)) {
    sysWriteAll(2, line.data(), line.size());
  }
}

void resetDiagnostic() {
  noted = Noted{};
}

}  // namespace peldron
