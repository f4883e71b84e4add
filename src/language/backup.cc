#include "language/backup.h"

#include <fcntl.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "language/names.h"
#include "runtime/console/tones.h"
#include "runtime/error.h"
#include "runtime/files/dir_files.h"
#include "runtime/files/file_name.h"
#include "runtime/files/line_file.h"
#include "runtime/os.h"
#include "runtime/signals.h"

namespace peldron {
namespace {

[[noreturn]] void raiseLinkError(int err, const std::string& name) {
  raiseOsError(OsOp::kRename, err, kSiteBackupFile, name);
}

struct Copy {
  int source = -1;
  int target = -1;
  std::string temporary;
};

[[noreturn]] void failCopy(Copy& copy, OsOp op, int err, const std::string& name) {
  if (copy.target >= 0) {
    sysClose(copy.target);
  }
  if (copy.source >= 0) {
    sysClose(copy.source);
  }
  if (!copy.temporary.empty()) {
    dropTemporary(copy.temporary);
  }
  raiseOsError(op, err, kSiteBackupFile, name);
}

// Opens the language file `from` for reading by the rule of every read (a
// regular file, a link only of the run's own user). `st` receives its
// attributes.
int openSource(const std::string& from, struct stat* st) {
  int fd = openForReading(from.c_str(), st);
  if (fd == kRefusedEntry) {
    raiseError(kPathFileAccessError, kSiteBackupFile, from);
  }
  if (fd < 0) {
    raiseLinkError(errno, from);
  }
  return fd;
}

// Copies the language file into a temporary, syncs it and moves it into
// place without replacing anything. It copies at most the size the file had
// when opened: a file that grows meanwhile cannot make the copy grow
// without end.
void copyIntoPlace(const std::string& from, const std::string& to) {
  Copy copy;
  struct stat st;
  copy.source = openSource(from, &st);
  copy.target = makeTemporary(st.st_mode & 0777, &copy.temporary);
  if (copy.target < 0) {
    failCopy(copy, OsOp::kCreate, errno, to);
  }
  if ((st.st_uid != os.geteuid() || st.st_gid != os.getegid()) &&
      os.fchown(copy.target, st.st_uid, st.st_gid) != 0 && !attributesUnsupported(errno)) {
    failCopy(copy, OsOp::kCreate, errno, to);
  }
  if (os.fchmod(copy.target, st.st_mode & 0777) != 0 && !attributesUnsupported(errno)) {
    failCopy(copy, OsOp::kCreate, errno, to);
  }
  std::array<char, 8192> block;
  off_t left = st.st_size;
  while (left > 0) {
    size_t want = static_cast<size_t>(std::min<off_t>(left, static_cast<off_t>(block.size())));
    ssize_t n = sysRead(copy.source, block.data(), want);
    if (n < 0) {
      failCopy(copy, OsOp::kRead, errno, from);
    }
    if (n == 0) {
      break;
    }
    if (sysWriteAll(copy.target, block.data(), static_cast<size_t>(n)) != static_cast<size_t>(n)) {
      failCopy(copy, OsOp::kWrite, errno == 0 ? ENOSPC : errno, to);
    }
    left -= n;
  }
  sysClose(copy.source);
  copy.source = -1;
  if (sysFsync(copy.target) != 0) {
    failCopy(copy, OsOp::kWrite, errno, to);
  }
  int closed = sysClose(copy.target);
  copy.target = -1;
  if (closed != 0) {
    failCopy(copy, OsOp::kWrite, errno, to);
  }
  if (renameNoReplace(copy.temporary.c_str(), to.c_str()) != 0) {
    failCopy(copy, OsOp::kRename, errno, to);
  }
  setSignalCleanup(-1, nullptr);
}

// The host may have written its file moments ago. Its bytes must be on
// the disk before a second name for them is, or a power cut after the
// rewrite could leave a backup naming an empty file beside a language file
// that already carries hints.
void syncSource(const std::string& from) {
  struct stat st;
  int fd = openSource(from, &st);
  int err = sysFsync(fd) != 0 ? errno : 0;
  sysClose(fd);
  // A file system that cannot sync keeps the bytes as well as it can.
  if (err != 0 && err != EINVAL && err != EROFS) {
    raiseError(errorNumberFor(OsOp::kWrite, err), kSiteBackupFile, from, err);
  }
}

// Checks what the language file is before anything is done with it: 53
// when it is missing (as for the rename), 75 for anything a run may not
// read; sets `followed` for a link of the run's own user, whose target is
// checked once it is open.
void lookUpSource(const std::string& from, bool* followed) {
  struct stat st;
  *followed = false;
  if (sysLstat(from.c_str(), &st) != 0) {
    raiseLinkError(errno, from);
  }
  if (S_ISLNK(st.st_mode)) {
    if (st.st_uid != os.geteuid()) {
      raiseError(kPathFileAccessError, kSiteBackupFile, from);
    }
    *followed = true;
    return;  // what it points to is checked once it is open
  }
  if (!S_ISREG(st.st_mode)) {
    raiseError(kPathFileAccessError, kSiteBackupFile, from);
  }
}

}  // namespace

void makeBackup(const std::string& languageName, const std::string& backupName) {
  std::string from = normaliseName(languageName);
  std::string to = normaliseName(backupName);
  if (isOpenPath(from) || isOpenPath(to)) {
    raiseError(kFileAlreadyOpen, kSiteBackupFile, isOpenPath(from) ? from : to);
  }
  bool followed = false;
  lookUpSource(from, &followed);
  if (followed) {
    copyIntoPlace(from, to);
  } else {
    syncSource(from);
    if (os.link(from.c_str(), to.c_str()) != 0) {
      int err = errno;
      if (!linksUnsupported(err)) {
        raiseLinkError(err, to);
      }
      copyIntoPlace(from, to);
    }
  }
  // The backup's name must be durable before the rewrite renames a new file
  // over the language file, or a power loss could keep the new file and
  // lose the backup. The same sync makes the files put in place before it
  // durable too.
  int err = noteDirectoryChange();
  if (err == 0) {
    err = syncNotedChanges();
  }
  if (err != 0) {
    raiseError(errorNumberFor(OsOp::kWrite, err), kSiteBackupFile, to, err);
  }
}

}  // namespace peldron
