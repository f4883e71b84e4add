#include "runtime/error.h"

#include <cerrno>

#include "runtime/os.h"

namespace peldron {

namespace {
ErrorRaised lastRaised{0, kSiteUnknown, {}, 0};
}  // namespace

void raiseError(uint16_t number, Site site, std::string_view subject, int osError) {
  ErrorRaised error{number, site, std::string(subject), osError};
  lastRaised = error;
  throw error;
}

const ErrorRaised& lastRaisedError() {
  return lastRaised;
}

void raiseOsError(OsOp op, int err, Site site, std::string_view subject) {
  bool dirGone = err == ENOENT && currentDirectoryGone();
  raiseError(errorNumberFor(op, err, dirGone), site, subject, err);
}

std::string_view errorText(uint16_t number) {
  switch (number) {
    case 5:
      return "Illegal function call";
    case 6:
      return "Overflow";
    case 7:
      return "Out of memory";
    case 9:
      return "Subscript out of range";
    case 13:
      return "Type mismatch";
    case 14:
      return "Out of string space";
    case 25:
      return "Device fault";
    case 52:
      return "Bad file name or number";
    case 53:
      return "File not found";
    case 54:
      return "Bad file mode";
    case 55:
      return "File already open";
    case 57:
      return "Device I/O error";
    case 58:
      return "File already exists";
    case 61:
      return "Disk full";
    case 62:
      return "Input past end of file";
    case 64:
      return "Bad file name";
    case 67:
      return "Too many files";
    case 68:
      return "Device unavailable";
    case 70:
      return "Permission denied";
    case 71:
      return "Disk not ready";
    case 72:
      return "Disk-media error";
    case 74:
      return "Rename across disks";
    case 75:
      return "Path/File access error";
    case 76:
      return "Path not found";
    default:
      return "Unprintable error";
  }
}

namespace {

// One row per errno that gets a number of its own; `0` in a column means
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

constexpr Row kRows[] = {
    //  errno       openR openW create read write rename chdir
    {EACCES, 75, 75, 75, 75, 75, 58, 75}, {EPERM, 75, 75, 75, 75, 75, 58, 75},
    {EISDIR, 75, 75, 75, 75, 75, 58, 76}, {ETXTBSY, 70, 70, 70, 70, 70, 0, 0},
    {EBUSY, 70, 70, 70, 70, 70, 0, 0},    {EROFS, 70, 70, 70, 70, 70, 58, 0},
    {EMFILE, 53, 67, 67, 0, 0, 0, 0},     {ENFILE, 53, 67, 67, 0, 0, 0, 0},
    {ENOSPC, 53, 67, 67, 0, 61, 0, 0},    {EDQUOT, 53, 67, 67, 0, 61, 0, 0},
    {EFBIG, 0, 0, 0, 0, 61, 0, 0},        {EIO, 57, 57, 57, 57, 57, 0, 0},
    {ENXIO, 68, 68, 68, 68, 68, 0, 0},    {ENODEV, 68, 68, 68, 68, 68, 0, 0},
    {EEXIST, 53, 67, 67, 0, 0, 58, 0},    {ENOTEMPTY, 0, 0, 0, 0, 0, 58, 0},
    {EXDEV, 0, 0, 0, 0, 0, 74, 0},        {ENOTDIR, 76, 76, 76, 0, 0, 76, 76},
};

// What a failure not in the table gives.
constexpr Row kFallback = {0, 53, 67, 67, 75, 75, 5, 76};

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
