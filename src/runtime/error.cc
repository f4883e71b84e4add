#include "runtime/error.h"

#include <cerrno>
#include <cstring>

#include "runtime/os.h"
#include "runtime/string_limits.h"

namespace peldron {

void raiseError(uint16_t number, Site site, std::string_view subject, int osError) {
  throw ErrorRaised{number, site, std::string(subject), osError};
}

void raiseRefusal(uint16_t number, Site site, std::string_view subject, std::string_view reason) {
  throw ErrorRaised{number, site, std::string(subject), 0, std::string(reason)};
}

void raiseVerdict(const ErrorRaised& refusal) {
  throw refusal;
}

std::string lineSubject(std::string_view name, int line) {
  return std::string(name) + " line " + std::to_string(line);
}

void raiseOnLine(const ErrorRaised& error, std::string_view name, int line) {
  ErrorRaised onLine = error;
  onLine.subject = lineSubject(name, line);
  // The run's own reason stands in for the system's, as it did at first.
  if (!onLine.reason.empty()) {
    onLine.osError = 0;
  }
  throw onLine;
}

void raiseOsError(OsOp op, int err, Site site, std::string_view subject) {
  bool dirGone = err == ENOENT && currentDirectoryGone();
  raiseError(errorNumberFor(op, err, dirGone), site, subject, err);
}

namespace {

struct ErrorTextEntry {
  uint16_t number;
  std::string_view text;
};

// clang-format off
constexpr ErrorTextEntry kErrorTexts[] = {
    {kIllegalFunctionCall, "Illegal function call"},
    {kOverflow,            "Overflow"},
    {kOutOfMemory,         "Out of memory"},
    {kSubscriptOutOfRange, "Subscript out of range"},
    {kTypeMismatch,        "Type mismatch"},
    {kOutOfStringSpace,    "Out of string space"},
    {kDeviceFault,         "Device fault"},
    {kBadFileNameOrNumber, "Bad file name or number"},
    {kFileNotFound,        "File not found"},
    {kBadFileMode,         "Bad file mode"},
    {kFileAlreadyOpen,     "File already open"},
    {kDeviceIoError,       "Device I/O error"},
    {kFileAlreadyExists,   "File already exists"},
    {kDiskFull,            "Disk full"},
    {kInputPastEnd,        "Input past end of file"},
    {kBadFileName,         "Bad file name"},
    {kTooManyFiles,        "Too many files"},
    {kDeviceUnavailable,   "Device unavailable"},
    {kPermissionDenied,    "Permission denied"},
    {kDiskNotReady,        "Disk not ready"},
    {kDiskMediaError,      "Disk-media error"},
    {kRenameAcrossDisks,   "Rename across disks"},
    {kPathFileAccessError, "Path/File access error"},
    {kPathNotFound,        "Path not found"},
};
// clang-format on

}  // namespace

std::string_view errorText(uint16_t number) {
  for (const ErrorTextEntry& entry : kErrorTexts) {
    if (entry.number == number) {
      return entry.text;
    }
  }
  return "Unprintable error";
}

namespace {

// What an error number means for the operator when neither the run nor the
// system gave a reason of its own.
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

std::string_view systemReasonNote(int osError) {
  switch (osError) {
    case EROFS:
      return "the file system is mounted read-only: remount it read-write";
    default:
      return {};
  }
}

std::string errorReason(const ErrorRaised& error) {
  if (!error.reason.empty()) {
    return error.reason;
  }
  if (error.osError != 0) {
    return std::strerror(error.osError);
  }
  return explanation(error);
}

std::string errorNumberWords(const ErrorRaised& error) {
  std::string words = "error " + std::to_string(error.number) + ", ";
  words += errorText(error.number);
  std::string_view note = systemReasonNote(error.osError);
  if (!note.empty()) {
    words += "; ";
    words += note;
  }
  return words;
}

std::string remedyWords(const ErrorRaised& error) {
  return error.remedy.empty() ? std::string() : ": " + error.remedy;
}

std::string describeError(const ErrorRaised& error) {
  return errorReason(error) + remedyWords(error) + " (" + errorNumberWords(error) + ")";
}

namespace {

// One row per errno that gets a number of its own; kElse in a column means
// "use that operation's fallback". The reasons for the Linux choices:
//  - EACCES, EPERM, EISDIR: the system refused access (a directory opened
//    as a file is refused access too).
//  - ETXTBSY, EBUSY: the file is in use, the nearest thing to a sharing
//    violation; EROFS: a write-protected medium. Both give 70.
//  - EMFILE, ENFILE: no free handle; read mode folds it into 53, write mode
//    reports 67.
//  - ENOSPC on creation: the directory cannot take another entry (67); on a
//    write it is a full disk (61), as are EDQUOT and EFBIG.
//  - A rename the system refuses (EACCES, EPERM, EISDIR, EROFS) gives 58.
//  - EIO: a device failure during the transfer (57).
//  - ENXIO, ENODEV: the unit does not exist (68).
struct Row {
  int err;
  uint16_t openRead, openWrite, create, read, write, rename, changeDirectory;
};

// Short names, so that one errno fits on one line of the table.
constexpr uint16_t kElse = 0;
constexpr uint16_t kIllegal = kIllegalFunctionCall;  // 5
constexpr uint16_t kNoFile = kFileNotFound;          // 53
constexpr uint16_t kIo = kDeviceIoError;             // 57
constexpr uint16_t kExists = kFileAlreadyExists;     // 58
constexpr uint16_t kFull = kDiskFull;                // 61
constexpr uint16_t kTooMany = kTooManyFiles;         // 67
constexpr uint16_t kNoUnit = kDeviceUnavailable;     // 68
constexpr uint16_t kDenied = kPermissionDenied;      // 70
constexpr uint16_t kAcross = kRenameAcrossDisks;     // 74
constexpr uint16_t kAccess = kPathFileAccessError;   // 75
constexpr uint16_t kNoPath = kPathNotFound;          // 76

// clang-format off
constexpr Row kRows[] = {
  // errno      openRead   openWrite  create     read       write      rename     changeDirectory
    {EACCES,    kAccess,   kAccess,   kAccess,   kAccess,   kAccess,   kExists,   kAccess},
    {EPERM,     kAccess,   kAccess,   kAccess,   kAccess,   kAccess,   kExists,   kAccess},
    {EISDIR,    kAccess,   kAccess,   kAccess,   kAccess,   kAccess,   kExists,   kNoPath},
    {ETXTBSY,   kDenied,   kDenied,   kDenied,   kDenied,   kDenied,   kElse,     kElse},
    {EBUSY,     kDenied,   kDenied,   kDenied,   kDenied,   kDenied,   kElse,     kElse},
    {EROFS,     kDenied,   kDenied,   kDenied,   kDenied,   kDenied,   kExists,   kElse},
    {EMFILE,    kNoFile,   kTooMany,  kTooMany,  kElse,     kElse,     kElse,     kElse},
    {ENFILE,    kNoFile,   kTooMany,  kTooMany,  kElse,     kElse,     kElse,     kElse},
    {ENOSPC,    kNoFile,   kTooMany,  kTooMany,  kElse,     kFull,     kElse,     kElse},
    {EDQUOT,    kNoFile,   kTooMany,  kTooMany,  kElse,     kFull,     kElse,     kElse},
    {EFBIG,     kElse,     kElse,     kElse,     kElse,     kFull,     kElse,     kElse},
    {EIO,       kIo,       kIo,       kIo,       kIo,       kIo,       kElse,     kElse},
    {ENXIO,     kNoUnit,   kNoUnit,   kNoUnit,   kNoUnit,   kNoUnit,   kElse,     kElse},
    {ENODEV,    kNoUnit,   kNoUnit,   kNoUnit,   kNoUnit,   kNoUnit,   kElse,     kElse},
    {EEXIST,    kNoFile,   kTooMany,  kTooMany,  kElse,     kElse,     kExists,   kElse},
    {ENOTEMPTY, kElse,     kElse,     kElse,     kElse,     kElse,     kExists,   kElse},
    {EXDEV,     kElse,     kElse,     kElse,     kElse,     kElse,     kAcross,   kElse},
    {ENOTDIR,   kNoPath,   kNoPath,   kNoPath,   kElse,     kElse,     kNoPath,   kNoPath},
};

// What a failure not in the table gives.
constexpr Row kFallback =
    {0,         kNoFile,   kTooMany,  kTooMany,  kAccess,   kAccess,   kIllegal,  kNoPath};
// clang-format on

uint16_t column(const Row& row, OsOp op) {
  switch (op) {
    case OsOp::kOpenRead:
      return row.openRead;
    case OsOp::kOpenWrite:
      return row.openWrite;
    case OsOp::kCreate:
      return row.create;
    case OsOp::kRead:
      return row.read;
    case OsOp::kWrite:
      return row.write;
    case OsOp::kRename:
      return row.rename;
    case OsOp::kChangeDirectory:
      return row.changeDirectory;
  }
  return 0;
}

}  // namespace

uint16_t errorNumberFor(OsOp op, int err, bool directoryMissing) {
  if (err == ENOENT) {
    // A bare name that is missing is a missing file, unless the directory
    // it would live in is gone.
    if (directoryMissing) {
      return kPathNotFound;
    }
    // Only a file being read or renamed can be missing; for the rest a
    // missing name is a missing path.
    return op == OsOp::kOpenRead || op == OsOp::kRename ? kFileNotFound : kPathNotFound;
  }
  for (const Row& row : kRows) {
    if (row.err == err) {
      uint16_t number = column(row, op);
      if (number != 0) {
        return number;
      }
      break;
    }
  }
  return column(kFallback, op);
}

}  // namespace peldron
