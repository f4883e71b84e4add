// Error numbers, their texts, and the mapping from errno.
//
// A failing operation calls raiseError(); it never returns to its caller.
// The error travels as an ErrorRaised exception to the active trap (see
// run/traps.h), which alone decides how the run goes on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace peldron {

enum ErrorNumber : uint16_t {
  kIllegalFunctionCall = 5,
  kOverflow = 6,
  kOutOfMemory = 7,
  kSubscriptOutOfRange = 9,
  kTypeMismatch = 13,
  kOutOfStringSpace = 14,
  kDeviceFault = 25,
  kBadFileNameOrNumber = 52,
  kFileNotFound = 53,
  kBadFileMode = 54,
  kFileAlreadyOpen = 55,
  kDeviceIoError = 57,
  kFileAlreadyExists = 58,
  kDiskFull = 61,
  kInputPastEnd = 62,
  kBadFileName = 64,
  kTooManyFiles = 67,
  kDeviceUnavailable = 68,
  kPermissionDenied = 70,
  kDiskNotReady = 71,
  kDiskMediaError = 72,
  kRenameAcrossDisks = 74,
  kPathFileAccessError = 75,
  kPathNotFound = 76,
};

// Where an error was raised. The fatal report prints it as the "address"
// SSSS:OOOO, so every failing operation has a value of its own: the high
// half names the module, the low half the operation within it.
enum Site : uint32_t {
  kSiteUnknown = 0x0000'0000,
  kSiteOpenFile = 0x1A2C'0104,
  kSiteReadLine = 0x1A2C'0228,
  kSiteWriteLine = 0x1A2C'0346,
  kSiteCloseFile = 0x1A2C'045A,
  kSiteStringStore = 0x1B07'0030,
  kSiteJoin = 0x1B07'0052,
  kSiteNumber = 0x1C40'0016,
  kSiteToInteger = 0x1C40'0094,
  kSiteHintList = 0x1C40'0120,
  kSiteChangeDirectory = 0x1D11'0062,
  kSiteBackupFile = 0x1D11'00E4,
  kSiteLockDirectory = 0x1D11'0126,
  kSiteLockFile = 0x1D11'0148,
  kSiteSoundTone = 0x1E5C'0038,
};

struct ErrorRaised {
  uint16_t number;
  Site site;
  // What the operator is told beside the number: the file or directory the
  // failing operation worked on (empty when there is none), and the
  // system's reason (an errno value, 0 when the system gave none).
  std::string subject;
  int osError = 0;
  // A reason of the run's own, in words, for a refusal the system did not
  // make (a file too large, a directory others can write): it stands in
  // for the system's reason. Empty for every other error.
  std::string reason = {};
  // What the operator can do about it, as a command or words that work
  // typed in the start directory ("as root: chown 1000 lang/LANGUAGE.004").
  // The run's line and --check print the same one. Empty when there is
  // nothing better to say than the reason.
  std::string remedy = {};
};

// A guard's answer: nothing when the run may go on, else the refusal the
// run raises and --check prints.
using Verdict = std::optional<ErrorRaised>;

// Raises the refusal `refusal` as it is. Never returns.
[[noreturn]] void raiseVerdict(const ErrorRaised& refusal);

// Raises `number` from `site`. Never returns.
[[noreturn]] void raiseError(uint16_t number, Site site, std::string_view subject = {},
                             int osError = 0);

// Raises `number` from `site` with the run's own `reason` (see
// ErrorRaised::reason). Never returns.
[[noreturn]] void raiseRefusal(uint16_t number, Site site, std::string_view subject,
                               std::string_view reason);

// "NAME line N": the subject that names line `line` of the file `name`.
std::string lineSubject(std::string_view name, int line);

// Raises `error` again with line `line` of `name` as its subject, its
// number, site and system reason kept, so that the operator is told where
// to look.
[[noreturn]] void raiseOnLine(const ErrorRaised& error, std::string_view name, int line);

// Runs `step` and returns what it returns. An error it raises is raised
// again as raiseOnLine() does.
template <typename Step>
auto onLineOf(std::string_view name, int line, Step step) -> decltype(step()) {
  try {
    return step();
  } catch (const ErrorRaised& error) {
    raiseOnLine(error, name, line);
  }
}

// The fixed text of an error number; "Unprintable error" for one that has
// none.
std::string_view errorText(uint16_t number);

// The words for `error`, the one way every report of a run or of --check
// puts an error: "REASON[: REMEDY] (error N, TEXT)", where REASON is the run's own
// reason (ErrorRaised::reason) when it has one, else the system's reason,
// else what the number means for the operator; and where a system reason
// whose text does not say what to change is named after TEXT:
//   No space left on device (error 61, Disk full)
//   Read-only file system (error 70, Permission denied; the file system is
//   mounted read-only: remount it read-write)
// The subject is not part of it. Bytes are as the parts give them; a
// caller that writes the words out escapes them.
std::string describeError(const ErrorRaised& error);
// The parts of describeError(), for a report that puts more between
// them: REASON, ": REMEDY" (empty without one), and what stands in the
// parentheses.
std::string errorReason(const ErrorRaised& error);
std::string remedyWords(const ErrorRaised& error);
std::string errorNumberWords(const ErrorRaised& error);

// The name, beside the error number, of a system reason whose text does
// not say what to change ("the file system is mounted read-only"); empty
// for the others.
std::string_view systemReasonNote(int osError);

// The kinds of operation whose failures are numbered differently.
enum class OsOp {
  kOpenRead,
  kOpenWrite,
  kCreate,  // making a new file for writing
  kRead,
  kWrite,  // write, fsync and the publishing rename of a written file
  kRename,
  kChangeDirectory,
};

// The error number for a failure of `op` with `err` (an errno value).
// `directoryMissing` tells, for ENOENT, that a directory on the way (or the
// current directory itself) is gone, not the file.
uint16_t errorNumberFor(OsOp op, int err, bool directoryMissing = false);

// Raises the number errorNumberFor() gives for `op` failing with `err` on
// `subject`, telling a missing directory from a missing file by looking at
// the current directory.
[[noreturn]] void raiseOsError(OsOp op, int err, Site site, std::string_view subject = {});

}  // namespace peldron
