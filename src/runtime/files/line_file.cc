#include "runtime/files/line_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "runtime/error.h"
#include "runtime/files/dir_files.h"
#include "runtime/files/file_name.h"
#include "runtime/os.h"
#include "runtime/string_store.h"

namespace peldron {
namespace {

FileTable table;
int lastNumber = 0;

constexpr char kCR = 0x0D;
constexpr char kLF = 0x0A;
constexpr char kCtrlZ = 0x1A;
constexpr char kNUL = 0x00;

LineFile* lookup(int number) {
  if (number < 1 || number > kMaxFileNumber) {
    return nullptr;
  }
  return table[static_cast<size_t>(number)].get();
}

LineFile& openedFile(int number, Site site) {
  LineFile* file = lookup(number);
  if (file == nullptr) {
    raiseError(kBadFileNameOrNumber, site);
  }
  return *file;
}

void release(int number) {
  LineFile* file = lookup(number);
  if (file != nullptr) {
    storeRelease(file->blockCost);
    table[static_cast<size_t>(number)].reset();
  }
}

// Drops an unfinished write: the temporary goes, the old file stays.
void discardWrite(LineFile& file) {
  if (file.handle >= 0) {
    sysClose(file.handle);
    file.handle = -1;
  }
  if (!file.temporary.empty()) {
    dropTemporary(file.temporary);
    file.temporary.clear();
  }
}

[[noreturn]] void refuse(const std::string& path) {
  raiseError(kPathFileAccessError, kSiteOpenFile, path);
}

// What a name is, as far as a run may use it. `st` receives the attributes
// of the file it reaches: the name itself, or the target of a link the
// run's own user owns. Returns false when nothing is there (a link to
// nothing included); raises 75 for a link of another user and for anything
// but a regular file, the open errors of `op` for the rest.
bool lookUp(const std::string& path, OsOp op, struct stat* st, bool* followed) {
  *followed = false;
  if (sysLstat(path.c_str(), st) != 0) {
    if (errno == ENOENT) {
      return false;
    }
    raiseOsError(op, errno, kSiteOpenFile, path);
  }
  if (S_ISLNK(st->st_mode)) {
    if (st->st_uid != os.geteuid()) {
      refuse(path);
    }
    *followed = true;
    if (sysStat(path.c_str(), st) != 0) {
      if (errno == ENOENT) {
        return false;
      }
      raiseOsError(op, errno, kSiteOpenFile, path);
    }
  }
  if (!S_ISREG(st->st_mode)) {
    refuse(path);
  }
  return true;
}

// Tells whether the existing file `path` may be written, as an open for
// writing would. Returns false when it does not exist; raises when access
// is refused or it is not a regular file. `st` receives its attributes.
bool checkExistingForWrite(const std::string& path, struct stat* st) {
  bool followed = false;
  if (!lookUp(path, OsOp::kOpenWrite, st, &followed)) {
    return false;
  }
  if (followed) {
    // What a link names may change under it; asking for access without
    // opening anything means no swap can make this open a device.
    if (os.faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) {
      if (errno == ENOENT) {
        return false;
      }
      raiseOsError(OsOp::kOpenWrite, errno, kSiteOpenFile, path);
    }
    return true;
  }
  // Opening without truncation changes nothing, but asks the system the
  // same access question a writer in place would. It is only asked of what
  // was just seen to be a regular file, and O_NOFOLLOW and O_NONBLOCK keep
  // a swap in the meantime from opening a device or waiting on a FIFO.
  int fd = sysOpen(path.c_str(), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) {
      return false;
    }
    if (errno == ELOOP) {
      refuse(path);
    }
    raiseOsError(OsOp::kOpenWrite, errno, kSiteOpenFile, path);
  }
  struct stat probed;
  bool regular = sysFstat(fd, &probed) == 0 && S_ISREG(probed.st_mode);
  sysClose(fd);
  if (!regular) {
    refuse(path);
  }
  return true;
}

// Gives the new file the place of `existing` in every way the file system
// can store: its permission bits (never a set-id or sticky bit) and, for a
// privileged run, its owner. Returns 0 or the errno of a refusal that is
// not just "this file system cannot".
int takeAttributes(int fd, const struct stat& existing) {
  if ((existing.st_uid != os.geteuid() || existing.st_gid != os.getegid()) &&
      os.fchown(fd, existing.st_uid, existing.st_gid) != 0 && !attributesUnsupported(errno)) {
    return errno;
  }
  if (os.fchmod(fd, existing.st_mode & 0777) != 0 && !attributesUnsupported(errno)) {
    return errno;
  }
  return 0;
}

int openForWrite(const std::string& path, std::string* temporary) {
  struct stat existing {};
  bool exists = checkExistingForWrite(path, &existing);
  mode_t mode = exists ? (existing.st_mode & 0777) : 0666;
  int fd = makeTemporary(mode, temporary);
  if (fd < 0) {
    raiseOsError(OsOp::kCreate, errno, kSiteOpenFile, path);
  }
  if (exists) {
    int err = takeAttributes(fd, existing);
    if (err != 0) {
      sysClose(fd);
      dropTemporary(*temporary);
      raiseOsError(OsOp::kCreate, err, kSiteOpenFile, path);
    }
  }
  return fd;
}

int openForRead(const std::string& path) {
  struct stat st;
  int fd = openForReading(path.c_str(), &st);
  if (fd == kRefusedEntry) {
    refuse(path);
  }
  if (fd < 0) {
    raiseOsError(OsOp::kOpenRead, errno, kSiteOpenFile, path);
  }
  return fd;
}

// Hands the buffered bytes to the file. On any failure the file is
// dropped, its number freed, and the error raised.
void flushBuffer(LineFile& file, Site site) {
  file.truncatePending = false;
  if (file.position == 0) {
    return;
  }
  size_t given = file.position;
  size_t taken = sysWriteAll(file.handle, file.buffer.data(), given);
  file.position = 0;
  if (taken == given) {
    return;
  }
  int err = errno;
  int number = file.fileNumber;
  std::string path = file.path;
  discardWrite(file);
  release(number);
  if (err == 0) {
    raiseError(kDiskFull, site, path);
  }
  raiseOsError(OsOp::kWrite, err, site, path);
}

enum class Take { kByte, kEnd };

Take takeByte(LineFile& file, char* out) {
  if (!file.dataRemains) {
    return Take::kEnd;
  }
  if (file.position == file.filled) {
    ssize_t n = sysRead(file.handle, file.buffer.data(), kFileBufferSize);
    if (n < 0) {
      raiseOsError(OsOp::kRead, errno, kSiteReadLine, file.path);
    }
    if (n == 0) {
      file.dataRemains = false;
      return Take::kEnd;
    }
    file.filled = static_cast<uint16_t>(n);
    file.position = 0;
  }
  char c = file.buffer[file.position++];
  if (c == kCtrlZ) {
    --file.position;
    file.dataRemains = false;
    return Take::kEnd;
  }
  *out = c;
  return Take::kByte;
}

void putBack(LineFile& file) {
  --file.position;
}

// The longest line that still fits in the store as it stands.
size_t longestFitting() {
  size_t room = kStringSpace - storeUsed();
  if (room < 4) {
    return 0;
  }
  // cost(n) = n + 2 rounded up to even <= room  <=>  n <= room - 2 (even room)
  return (room & ~static_cast<size_t>(1)) - 2;
}

// Appends `n` bytes to the line being read, raising exactly where
// appending them one at a time would: 5 once the line reaches 32,767 bytes,
// 14 once it no longer fits in the store, whichever comes first.
void append(std::string& line, const char* p, size_t n, size_t fitting) {
  size_t grown = line.size() + n;
  if (grown >= kMaxStringLength || grown > fitting) {
    raiseError(kMaxStringLength <= fitting + 1 ? kIllegalFunctionCall : kOutOfStringSpace,
               kSiteReadLine);
  }
  line.append(p, n);
}

void append(std::string& line, char c, size_t fitting) {
  append(line, &c, 1, fitting);
}

bool ordinary(char c) {
  return c != kCR && c != kLF && c != kNUL && c != kCtrlZ;
}

// After an ordinary byte, the bytes that follow it in the buffer are
// mostly ordinary too: take them in one go.
void appendOrdinaryRun(LineFile& file, std::string& line, size_t fitting) {
  size_t start = file.position;
  size_t end = start;
  while (end < file.filled && ordinary(file.buffer[end])) {
    ++end;
  }
  if (end > start) {
    append(line, file.buffer.data() + start, end - start, fitting);
    file.position = static_cast<uint16_t>(end);
  }
}

// The LF rule: an LF is data, and so is the run of LFs it starts and the
// one byte after that run, whatever it is (a CR too, so LF CR never ends a
// line), except a NUL, which is dropped as everywhere. Takes the LF that
// starts the run as already taken; returns kEnd when the data ended inside
// the run.
Take appendLineFeedRun(LineFile& file, std::string& line, size_t fitting) {
  char c = kLF;
  do {
    append(line, c, fitting);
    if (takeByte(file, &c) == Take::kEnd) {
      return Take::kEnd;
    }
  } while (c == kLF);
  if (c != kNUL) {
    append(line, c, fitting);
  }
  return Take::kByte;
}

}  // namespace

int availableFileNumber() {
  int number = 1;
  while (number < kMaxFileNumber && table[static_cast<size_t>(number)]) {
    ++number;
  }
  lastNumber = number;
  return number;
}

int lastFileNumber() {
  return lastNumber;
}

void openFile(std::string_view name, int number, FileMode mode) {
  std::string path = normaliseName(name);
  if (number < 1 || number > kMaxFileNumber) {
    raiseError(kBadFileNameOrNumber, kSiteOpenFile);
  }
  if (table[static_cast<size_t>(number)]) {
    raiseError(kFileAlreadyOpen, kSiteOpenFile);
  }
  if (mode == FileMode::kWrite && isOpenPath(path)) {
    raiseError(kFileAlreadyOpen, kSiteOpenFile, path);
  }
  std::string temporary;
  int fd = mode == FileMode::kRead ? openForRead(path) : openForWrite(path, &temporary);
  size_t cost = fileBlockCost(path);
  if (!storeTryCharge(cost)) {
    sysClose(fd);
    if (mode == FileMode::kWrite) {
      dropTemporary(temporary);
    }
    raiseError(kOutOfMemory, kSiteOpenFile, path);
  }
  auto file = std::make_unique<LineFile>();
  file->fileNumber = static_cast<uint8_t>(number);
  file->mode = mode;
  file->handle = fd;
  file->path = std::move(path);
  file->temporary = std::move(temporary);
  file->dataRemains = mode == FileMode::kRead;
  file->truncatePending = mode == FileMode::kWrite;
  file->blockCost = cost;
  table[static_cast<size_t>(number)] = std::move(file);
}

std::string readLine(int number) {
  LineFile& file = openedFile(number, kSiteReadLine);
  if (file.mode != FileMode::kRead) {
    raiseError(kInputPastEnd, kSiteReadLine);
  }
  char c;
  if (takeByte(file, &c) == Take::kEnd) {
    raiseError(kInputPastEnd, kSiteReadLine, file.path);
  }
  const size_t fitting = longestFitting();
  std::string line;
  for (;;) {
    if (c == kCR) {
      char next;
      if (takeByte(file, &next) == Take::kByte && next != kLF) {
        putBack(file);
      }
      break;
    }
    if (c == kLF) {
      if (appendLineFeedRun(file, line, fitting) == Take::kEnd) {
        break;
      }
    } else if (c != kNUL) {
      append(line, c, fitting);
      appendOrdinaryRun(file, line, fitting);
    }
    if (takeByte(file, &c) == Take::kEnd) {
      break;
    }
  }
  return storeKeep(std::move(line));
}

void writeLine(int number, std::string_view text) {
  LineFile& file = openedFile(number, kSiteWriteLine);
  if (file.mode != FileMode::kWrite) {
    raiseError(kBadFileMode, kSiteWriteLine);
  }
  auto put = [&file](const char* p, size_t n) {
    while (n > 0) {
      if (file.position == kFileBufferSize) {
        flushBuffer(file, kSiteWriteLine);
      }
      size_t chunk = std::min(n, kFileBufferSize - file.position);
      std::copy(p, p + chunk, file.buffer.data() + file.position);
      file.position = static_cast<uint16_t>(file.position + chunk);
      p += chunk;
      n -= chunk;
    }
  };
  put(text.data(), text.size());
  static constexpr char kLineEnd[2] = {kCR, kLF};
  put(kLineEnd, 2);
}

void closeFile(int number) {
  LineFile* file = lookup(number);
  if (file == nullptr) {
    return;
  }
  if (file->mode == FileMode::kRead) {
    sysClose(file->handle);
    release(number);
    return;
  }
  flushBuffer(*file, kSiteCloseFile);
  // Publish only what has reached the disk, and make the new name durable.
  int err = 0;
  if (sysFsync(file->handle) != 0) {
    err = errno;
  }
  if (sysClose(file->handle) != 0 && err == 0) {
    err = errno;
  }
  file->handle = -1;
  if (err == 0 && publishTemporary(file->temporary, file->path) != 0) {
    err = errno;
  }
  if (err == 0) {
    file->temporary.clear();
  }
  if (err != 0) {
    std::string path = file->path;
    discardWrite(*file);
    release(number);
    raiseOsError(OsOp::kWrite, err, kSiteCloseFile, path);
  }
  std::string path = file->path;
  release(number);
  err = syncDirectoryOf(path.c_str());
  if (err != 0) {
    raiseOsError(OsOp::kWrite, err, kSiteCloseFile, path);
  }
}

void abandonFile(int number) {
  LineFile* file = lookup(number);
  if (file == nullptr) {
    return;
  }
  if (file->mode == FileMode::kWrite) {
    discardWrite(*file);
  } else {
    sysClose(file->handle);
  }
  release(number);
}

void closeAllFiles() {
  for (int number = 1; number <= kMaxFileNumber; ++number) {
    abandonFile(number);
  }
  unlockCurrentDirectory();
}

bool isOpenPath(std::string_view path) {
  for (const auto& file : table) {
    if (file && file->path == path) {
      return true;
    }
  }
  return false;
}

void lineFilesReset() {
  closeAllFiles();
  lastNumber = 0;
}

const FileTable& fileTable() {
  return table;
}

}  // namespace peldron
