#include "language/backup.h"

#include <fcntl.h>

#include <array>
#include <cerrno>

#include "language/names.h"
#include "run/traps.h"
#include "runtime/error.h"
#include "runtime/file_name.h"
#include "runtime/line_file.h"
#include "runtime/os.h"
#include "runtime/tones.h"

namespace peldron {
namespace {

[[noreturn]] void raiseLinkError(int err, const std::string& name) {
  raiseOsError(OsOp::kRename, err, kSiteBackupFile, name);
}

// Errors that say "this file system has no hard links here", as opposed
// to "no".
bool linksUnsupported(int err) {
  return err == EPERM || err == EOPNOTSUPP || err == ENOSYS || err == EXDEV || err == EMLINK;
}

[[noreturn]] void failCopy(int fd, int from, OsOp op, int err, const std::string& name) {
  if (fd >= 0) {
    sysClose(fd);
  }
  if (from >= 0) {
    sysClose(from);
  }
  os.unlink(kTemporaryName);
  raiseOsError(op, err, kSiteBackupFile, name);
}

void copyIntoPlace(const std::string& from, const std::string& to) {
  int source = sysOpen(from.c_str(), O_RDONLY | O_NOCTTY);
  if (source < 0) {
    raiseLinkError(errno, from);
  }
  struct stat st;
  if (sysFstat(source, &st) != 0) {
    failCopy(-1, source, OsOp::kRead, errno, from);
  }
  if (os.unlink(kTemporaryName) != 0 && errno != ENOENT) {
    failCopy(-1, source, OsOp::kCreate, errno, to);
  }
  int target = sysOpen(kTemporaryName, O_WRONLY | O_CREAT | O_EXCL | O_NOCTTY, st.st_mode & 07777);
  if (target < 0) {
    failCopy(-1, source, OsOp::kCreate, errno, to);
  }
  std::array<char, 8192> block;
  for (;;) {
    ssize_t n = sysRead(source, block.data(), block.size());
    if (n < 0) {
      failCopy(target, source, OsOp::kRead, errno, from);
    }
    if (n == 0) {
      break;
    }
    if (sysWriteAll(target, block.data(), static_cast<size_t>(n)) != static_cast<size_t>(n)) {
      failCopy(target, source, OsOp::kWrite, errno == 0 ? ENOSPC : errno, to);
    }
  }
  sysClose(source);
  if (sysFsync(target) != 0) {
    failCopy(target, -1, OsOp::kWrite, errno, to);
  }
  if (sysClose(target) != 0) {
    failCopy(-1, -1, OsOp::kWrite, errno, to);
  }
  if (os.renameNoReplace(kTemporaryName, to.c_str()) != 0) {
    failCopy(-1, -1, OsOp::kRename, errno, to);
  }
}

// The host may have written its file moments ago. Its bytes must be on
// the disk before a second name for them is, or a power cut after the
// rewrite could leave a backup naming an empty file beside a language file
// that already carries hints.
void syncSource(const std::string& from) {
  int fd = sysOpen(from.c_str(), O_RDONLY | O_NOCTTY);
  if (fd < 0) {
    raiseLinkError(errno, from);
  }
  int err = sysFsync(fd) != 0 ? errno : 0;
  sysClose(fd);
  // A file system that cannot sync keeps the bytes as well as it can.
  if (err != 0 && err != EINVAL && err != EROFS) {
    raiseError(errorNumberFor(OsOp::kWrite, err), kSiteBackupFile, from, err);
  }
}

}  // namespace

void makeBackup(const std::string& languageName, const std::string& backupName) {
  std::string from = normaliseName(languageName);
  std::string to = normaliseName(backupName);
  if (isOpenPath(from) || isOpenPath(to)) {
    raiseError(kFileAlreadyOpen, kSiteBackupFile, isOpenPath(from) ? from : to);
  }
  syncSource(from);
  if (os.link(from.c_str(), to.c_str()) != 0) {
    int err = errno;
    if (!linksUnsupported(err)) {
      raiseLinkError(err, to);
    }
    copyIntoPlace(from, to);
  }
  int err = syncDirectoryOf(to.c_str());
  if (err != 0) {
    raiseError(errorNumberFor(OsOp::kWrite, err), kSiteBackupFile, to, err);
  }
}

int openBackup() {
  setTrap(Trap::kBackupOpen);
  int number = availableFileNumber();
  trapped([number] { openFile(currentNames.backup, number, FileMode::kRead); });
  setTrap(Trap::kGeneral);
  confirmBeep();
  return number;
}

}  // namespace peldron
