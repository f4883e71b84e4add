#include "runtime/files/dir_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <vector>

#include "runtime/error.h"
#include "runtime/files/entries.h"
#include "runtime/files/lock_holders.h"
#include "runtime/files/run_facts.h"
#include "runtime/os.h"
#include "runtime/signals.h"

namespace peldron {
namespace {

// The current directory as opened for the lock; -1 when it could not be.
int directoryFd = -1;
// The lock file, open while the run holds (or waits for) its lock.
int lockFd = -1;
bool locked = false;

constexpr std::string_view kPrefix = "PELD";
constexpr std::string_view kSuffix = ".TMP";
// Sixteen characters of 32 kinds from the system's random source: 80 bits,
// so that no one can plant an entry on the name a run will try next, nor
// enough entries to fill the names it might. What versions before this one
// used: four characters of 36 kinds (a directory of all 36^4 names planted
// made every run fail), and before those one fixed name. A killed one may
// have left either.
constexpr size_t kRandomChars = 16;
constexpr size_t kOldRandomChars = 4;
constexpr std::string_view kOldName = "PELDRON.TMP";
// With 2^80 names a second try only follows an entry of the run's own or
// root's on the name; a handful is plenty.
constexpr int kNameTries = 8;

// Random bytes, taken from the system in blocks: one call serves the names
// of many files.
uint8_t pool[240];
size_t poolLeft = 0;

// Fills `out` with `count` random bytes. Returns false (errno set) when the
// system gives none.
bool randomBytes(uint8_t* out, size_t count) {
  while (count > 0) {
    if (poolLeft == 0) {
      ssize_t n;
      do {
        n = os.getrandom(pool, sizeof pool, 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) {
        if (n == 0) {
          errno = EIO;
        }
        return false;
      }
      // Used from the end down: what is left is always the start.
      poolLeft = static_cast<size_t>(n);
    }
    *out++ = pool[--poolLeft];
    --count;
  }
  return true;
}

// `prefix`, then PELD, the random characters and .TMP.
bool candidateName(std::string_view prefix, std::string* name) {
  static constexpr char kDigits[] = "0123456789ABCDEFGHIJKLMNOPQRSTUV";
  uint8_t bytes[kRandomChars * 5 / 8];
  if (!randomBytes(bytes, sizeof bytes)) {
    return false;
  }
  name->assign(prefix);
  *name += kPrefix;
  uint32_t bits = 0;
  int held = 0;
  size_t next = 0;
  for (size_t i = 0; i < kRandomChars; ++i) {
    if (held < 5) {
      bits = (bits << 8) | bytes[next++];
      held += 8;
    }
    held -= 5;
    *name += kDigits[(bits >> held) & 31U];
  }
  *name += kSuffix;
  return true;
}

// Whether `prefix` is one that makeTemporaryFor() gives: "LANGUAGE.nnn.".
bool languagePrefix(std::string_view prefix) {
  constexpr std::string_view kLanguage = "LANGUAGE.";
  if (prefix.size() != kLanguage.size() + 4 || !prefix.starts_with(kLanguage) ||
      !prefix.ends_with('.')) {
    return false;
  }
  return std::all_of(prefix.begin() + kLanguage.size(), prefix.end() - 1,
                     [](char c) { return c >= '0' && c <= '9'; });
}

int dirForCalls() {
  return directoryFd >= 0 ? directoryFd : AT_FDCWD;
}

// Under the lock no other run is writing, so a temporary is a leftover of
// a run that was killed. Only regular files and symlinks go: removing a
// symlink never touches what it points to, and anything else was never
// made by a run and is left to whoever put it there.
void removeLeftovers() {
  // A listing that fails part way leaves the rest for the next run: a
  // leftover harms no one, and this run picks fresh names of its own.
  int listingError = 0;
  for (const std::string& name : directoryNames(directoryFd, isTemporaryName, &listingError)) {
    struct stat st;
    if (sysLstat(name.c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) {
      // Another user's file in a sticky directory refuses: it stays, and
      // harms no one, since no run writes to a name it did not make.
      os.unlink(name.c_str());
    }
  }
}

}  // namespace

namespace {

// The wait polls: a non-blocking try, then a sleep to the next step. A
// blocking flock cut short by a timer signal would need a handler without
// SA_RESTART, a timer per run and care that the tone thread never takes
// the signal, and every wrapper here restarts an interrupted call. A step
// of a tenth of a second costs ten wake-ups a second and at most that much
// delay once the lock is free; the whole wait is at most kLockWaitSeconds
// of such steps, and no step ever runs without a sleep before it.
constexpr int64_t kLockStepNs = 100'000'000;
constexpr int64_t kLockWaitNs = int64_t{kLockWaitSeconds} * 1'000'000'000;

LockHolders waitHolders;

// Waits for the lock on lockFd that a first try found taken. Returns
// 0 with the lock taken, -1 with errno set when the file system refuses
// locks after all, or raises 70 when the wait has lasted its bound.
int waitForLock(std::string_view shownName, LockWaitNotice notice) {
  const int64_t start = monotonicNs();
  bool told = false;
  for (int64_t step = start + kLockStepNs;; step += kLockStepNs) {
    if (step - start > kLockWaitNs) {
      break;
    }
    if (os.sleepUntil(step) != 0) {
      // A sleep that fails would make this loop spin: stop waiting.
      break;
    }
    if (sysFlock(lockFd, LOCK_EX | LOCK_NB) == 0) {
      return 0;
    }
    if (errno != EWOULDBLOCK) {
      return -1;
    }
    if (!told && monotonicNs() - start >= kLockNoticeNs) {
      told = true;
      waitHolders = lockHoldersOf(lockFd);
      if (notice != nullptr) {
        notice(shownName, waitHolders);
      }
    }
  }
  LockHolders holders = lockHoldersOf(lockFd);
  if (!holders.pids.empty()) {
    waitHolders = holders;
  }
  unlockCurrentDirectory();
  raiseError(kPermissionDenied, kSiteLockDirectory, shownName);
}

}  // namespace

std::string lockFileRefusal(const struct stat& st, const struct stat& dir, uid_t runUser) {
  if (!S_ISREG(st.st_mode)) {
    return "not a regular file, so not a lock file a run made; it belongs to uid " +
           std::to_string(st.st_uid);
  }
  if (st.st_uid != runUser && st.st_uid != 0 && st.st_uid != dir.st_uid) {
    return "it belongs to uid " + std::to_string(st.st_uid) + ", not to the run's user (uid " +
           std::to_string(runUser) + "), who could hold every run up with it";
  }
  // A run makes its lock file under this one name. A second name is a
  // file someone linked here (as a stranger may, in a directory others can
  // write, where fs.protected_hardlinks is off), and whoever can open it
  // under that other name holds every run up.
  if (st.st_nlink > 1) {
    return "it has " + std::to_string(st.st_nlink) +
           " names, and a lock file a run made has one: whoever can open it under another name "
           "could hold every run up with it";
  }
  // Root's file here, readable or writable by others, can be opened by
  // them, and a flock needs nothing more. The directory owner's is left
  // as it is: on a file system without owners (FAT) every file is the
  // mount's and its mode is the mount's too.
  if (st.st_uid != runUser && st.st_uid != dir.st_uid && (st.st_mode & 066) != 0) {
    return "it belongs to uid " + std::to_string(st.st_uid) + " and others may open it (mode " +
           octalMode(st) + "), so anyone could hold every run up with it";
  }
  return {};
}

int openLockFile(int dirFd, bool create, uid_t runUser, std::string* reason) {
  struct stat dir;
  if (sysFstat(dirFd, &dir) != 0) {
    return kNoLockFile;
  }
  // O_NONBLOCK: a FIFO opens at once instead of waiting for a writer, and
  // is then refused; read-only is all a flock needs.
  const int flags = O_RDONLY | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW;
  // A second run may make the file between this run's two opens: then the
  // next round opens that one.
  for (int round = 0; round < 3; ++round) {
    int fd = sysOpenAt(dirFd, kLockFileName, flags);
    if (fd < 0 && errno == ELOOP) {
      *reason = "a symbolic link, so not a lock file a run made";
      return kRefusedEntry;
    }
    // An entry that cannot be opened is refused when it is not one a run
    // may take; else (root's, or the directory owner's, or a fault of the
    // disk) it is as a file system without locks.
    if (fd < 0 && errno != ENOENT) {
      // A path descriptor needs no right on the entry itself.
      const int err = errno;
      int entryFd = sysOpenAt(dirFd, kLockFileName, O_PATH | O_NOFOLLOW);
      struct stat entry;
      if (entryFd >= 0 && sysFstat(entryFd, &entry) == 0) {
        sysClose(entryFd);
        *reason = lockFileRefusal(entry, dir, runUser);
        errno = reason->empty() ? err : EPERM;
        return reason->empty() ? kNoLockFile : kRefusedEntry;
      }
      if (entryFd >= 0) {
        sysClose(entryFd);
      } else if (errno == ENOENT) {
        continue;  // gone in between: the next round makes it
      }
      errno = err;
      return kNoLockFile;
    }
    if (fd < 0 && errno == ENOENT) {
      if (!create) {
        return kNoLockFile;
      }
      fd = sysOpenAt(dirFd, kLockFileName, flags | O_CREAT | O_EXCL, 0600);
      if (fd < 0) {
        if (errno == EEXIST) {
          continue;
        }
        return kNoLockFile;
      }
      // The umask may have taken the owner's read: later runs open it
      // for reading. Where modes are not stored (FAT), the mount's are.
      os.fchmod(fd, 0600);
    }
    struct stat st;
    if (sysFstat(fd, &st) != 0) {
      int err = errno;
      sysClose(fd);
      errno = err;
      return kNoLockFile;
    }
    *reason = lockFileRefusal(st, dir, runUser);
    if (!reason->empty()) {
      sysClose(fd);
      errno = EPERM;
      return kRefusedEntry;
    }
    return fd;
  }
  // Made and removed again by someone who can write here, round after
  // round: that one could undo any lock anyway.
  errno = EEXIST;
  return kNoLockFile;
}

void lockCurrentDirectory(std::string_view shownName, LockWaitNotice notice) {
  unlockCurrentDirectory();
  waitHolders = LockHolders{};
  directoryFd = sysOpen(".", O_RDONLY | O_DIRECTORY);
  if (directoryFd < 0) {
    return;
  }
  std::string reason;
  lockFd = openLockFile(directoryFd, true, os.geteuid(), &reason);
  if (lockFd == kRefusedEntry) {
    lockFd = -1;
    std::string subject(shownName);
    if (!subject.empty() && subject.back() != '/') {
      subject += '/';
    }
    subject += kLockFileName;
    unlockCurrentDirectory();
    raiseRefusal(kPathFileAccessError, kSiteLockFile, subject,
                 reason + ": remove it, and the next run makes its own");
  }
  if (lockFd < 0) {
    lockFd = -1;
    return;
  }
  int rc = sysFlock(lockFd, LOCK_EX | LOCK_NB);
  if (rc != 0 && errno == EWOULDBLOCK) {
    rc = waitForLock(shownName, notice);
  }
  // Every other failure of flock (ENOLCK, EOPNOTSUPP, EINVAL on some
  // network and FUSE file systems) means "no locks here": the run does
  // its job unguarded, as it would have before runs took turns.
  if (rc != 0) {
    return;
  }
  locked = true;
  removeLeftovers();
}

const LockHolders& lastLockHolders() {
  return waitHolders;
}

void unlockCurrentDirectory() {
  if (lockFd >= 0) {
    // Closing the only descriptor of the open lock file drops the lock.
    sysClose(lockFd);
  }
  if (directoryFd >= 0) {
    sysClose(directoryFd);
  }
  lockFd = -1;
  directoryFd = -1;
  locked = false;
}

bool directoryLocked() {
  return locked;
}

void resetDirectoryLock() {
  unlockCurrentDirectory();
  waitHolders = LockHolders{};
}

namespace {

// Closes `fd` keeping errno.
void closeKeepingErrno(int fd) {
  int err = errno;
  sysClose(fd);
  errno = err;
}

}  // namespace

int openForReading(const char* path, EntryVerdict* verdict, EntryUse use) {
  // O_NONBLOCK: a FIFO opens at once instead of waiting for a writer, and
  // is then refused below; regular files ignore the flag.
  const int flags = O_RDONLY | O_NOCTTY | O_NONBLOCK;
  *verdict = EntryVerdict{};
  int fd = sysOpen(path, flags | O_NOFOLLOW);
  if (fd < 0 && errno == ELOOP) {
    // A link. It is pinned first and its text read from that very link,
    // so an entry swapped in between is never what gets followed; its
    // target is not followed further.
    int link = sysOpen(path, O_PATH | O_NOFOLLOW);
    if (link < 0) {
      return -1;
    }
    struct stat named {};
    if (sysFstat(link, &named) != 0) {
      closeKeepingErrno(link);
      return -1;
    }
    *verdict = judgeEntry(named, nullptr, use);
    char text[4096];
    ssize_t length = -1;
    if (verdict->viaLink) {
      length = os.readlinkat(link, "", text, sizeof text);
    }
    closeKeepingErrno(link);
    if (!verdict->usable()) {
      return kRefusedEntry;
    }
    if (!verdict->viaLink) {
      errno = ELOOP;  // no longer the link the open met: swapped meanwhile
      return -1;
    }
    if (length <= 0 || static_cast<size_t>(length) >= sizeof text) {
      if (length >= 0) {
        errno = length == 0 ? ENOENT : ENAMETOOLONG;
      }
      return -1;
    }
    verdict->target.assign(text, static_cast<size_t>(length));
    std::string target;
    if (int walk = walkLinkWay(path, verdict->target, &target, verdict); walk != 0) {
      return walk;
    }
    fd = sysOpen(target.c_str(), flags | O_NOFOLLOW);
    if (fd < 0 && errno == ELOOP) {
      struct stat again {};
      if (sysLstat(target.c_str(), &again) != 0 || !S_ISLNK(again.st_mode)) {
        again.st_mode = S_IFLNK;  // ELOOP from O_NOFOLLOW says as much
      }
      std::string kept = std::move(verdict->target);
      *verdict = judgeEntry(named, &again, use);
      verdict->target = std::move(kept);
      return kRefusedEntry;
    }
    if (fd < 0) {
      return -1;
    }
    struct stat reached {};
    if (sysFstat(fd, &reached) != 0) {
      closeKeepingErrno(fd);
      return -1;
    }
    std::string kept = std::move(verdict->target);
    *verdict =
        judgeEntry(named, &reached, use, rootWritableReads() ? aclWritersOf(fd) : AclWriters{});
    verdict->target = std::move(kept);
  } else if (fd >= 0) {
    struct stat st {};
    if (sysFstat(fd, &st) != 0) {
      closeKeepingErrno(fd);
      return -1;
    }
    *verdict = judgeEntry(st, nullptr, use, rootWritableReads() ? aclWritersOf(fd) : AclWriters{});
  }
  if (fd >= 0 && !verdict->usable()) {
    sysClose(fd);
    return kRefusedEntry;
  }
  return fd;
}

bool isTemporaryName(std::string_view name) {
  if (name == kOldName) {
    return true;
  }
  if (!name.ends_with(kSuffix)) {
    return false;
  }
  // Read from the front: the random characters may spell PELD themselves
  // (one name in some 80,000 does), so the last PELD in a name need not be
  // where its random part begins.
  constexpr size_t kLanguagePrefixSize = std::string_view("LANGUAGE.nnn.").size();
  std::string_view prefix;
  if (name.size() >= kLanguagePrefixSize && languagePrefix(name.substr(0, kLanguagePrefixSize))) {
    prefix = name.substr(0, kLanguagePrefixSize);
  }
  std::string_view rest = name.substr(prefix.size());
  if (!rest.starts_with(kPrefix)) {
    return false;
  }
  std::string_view middle =
      rest.substr(kPrefix.size(), rest.size() - kPrefix.size() - kSuffix.size());
  bool fits = prefix.empty() ? middle.size() == kRandomChars || middle.size() == kOldRandomChars
                             : middle.size() == kRandomChars;
  return fits && std::all_of(middle.begin(), middle.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z');
         });
}

namespace {

std::string takenReason;

const char* kindOf(const struct stat& st) {
  if (S_ISFIFO(st.st_mode)) {
    return "FIFO";
  }
  if (S_ISDIR(st.st_mode)) {
    return "directory";
  }
  if (S_ISLNK(st.st_mode)) {
    return "symlink";
  }
  return S_ISREG(st.st_mode) ? "file" : "special file";
}

// Creates a temporary named `prefix` + PELD + random + .TMP, opened by
// `open` (which adds the directory); as makeTemporary() returns.
template <typename Open>
int createTemporary(std::string_view prefix, mode_t mode, std::string* name, Open open) {
  // Never through a link and never onto anything that exists: whatever
  // holds a name already, planted or a run's, is never written.
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY;
  std::string candidate;
  for (int attempt = 0; attempt < kNameTries; ++attempt) {
    if (!candidateName(prefix, &candidate)) {
      return -1;
    }
    int fd = open(candidate.c_str(), flags, mode);
    if (fd >= 0) {
      setSignalCleanup(dirForCalls(), candidate.c_str());
      *name = std::move(candidate);
      return fd;
    }
    if (errno != EEXIST) {
      return -1;
    }
    // Someone else's entry on a name no one could foresee: say so, rather
    // than try names on against whoever watches the directory.
    struct stat st {};
    if (sysLstat(candidate.c_str(), &st) == 0 && st.st_uid != runFacts().user && st.st_uid != 0) {
      takenReason =
          std::string("a name the run drew at random for its temporary file is taken by a ") +
          kindOf(st) + " of uid " + std::to_string(st.st_uid) +
          ", which no one could have foreseen; the run stops there: take that user's "
          "write access to the directory away";
      *name = std::move(candidate);
      errno = EEXIST;
      return kRefusedEntry;
    }
  }
  errno = EEXIST;
  return -1;
}

}  // namespace

const std::string& takenTemporaryReason() {
  return takenReason;
}

int makeTemporary(mode_t mode, std::string* name) {
  return createTemporary("", mode, name, [](const char* path, int flags, mode_t m) {
    return sysOpenAt(dirForCalls(), path, flags, m);
  });
}

int makeTemporaryFor(std::string_view target, mode_t mode, std::string* name) {
  std::string prefix(target);
  prefix += '.';
  if (!languagePrefix(prefix)) {
    prefix.clear();
  }
  // Relative to the directory the run has locked where it holds it, else
  // to the current one: the same directory either way.
  return createTemporary(prefix, mode, name, [](const char* path, int flags, mode_t m) {
    return directoryFd >= 0 ? sysOpenAt(directoryFd, path, flags, m) : sysOpen(path, flags, m);
  });
}

void forgetRandomBytes() {
  poolLeft = 0;
}

std::string freshTemporaryName() {
  std::string name;
  if (!candidateName("", &name)) {
    // No randomness to be had: a fixed name of the old pattern, which a
    // link then finds free or taken like any other.
    name = "PELD0000.TMP";
  }
  return name;
}

void dropTemporary(const std::string& name) {
  int saved = errno;
  os.unlink(name.c_str());
  setSignalCleanup(-1, nullptr);
  errno = saved;
}

int publishTemporary(const std::string& name, const std::string& target) {
  if (os.rename(name.c_str(), target.c_str()) != 0) {
    return -1;
  }
  setSignalCleanup(-1, nullptr);
  return 0;
}

bool linksUnsupported(int err) {
  return err == EPERM || err == EOPNOTSUPP || err == ENOSYS || err == EXDEV;
}

bool attributesUnsupported(int err) {
  return err == ENOSYS || err == EPERM || err == EOPNOTSUPP || err == EINVAL;
}

int renameNoReplace(const char* from, const char* to) {
  if (os.renameat2(AT_FDCWD, from, AT_FDCWD, to, kRenameNoReplace) == 0) {
    return 0;
  }
  if (errno != EINVAL && errno != ENOSYS) {
    return -1;
  }
  // No no-replace rename here: a hard link never replaces, and dropping
  // the old name afterwards completes the move.
  if (os.link(from, to) == 0) {
    return os.unlink(from);
  }
  // `from` is a file the run made, so a refusal here is the file
  // system's (see linksUnsupported()). A file with as many links as it may
  // have moves all the same: the rename below gives it no new link.
  if (!linksUnsupported(errno) && errno != EMLINK) {
    return -1;
  }
  // Neither (FAT, some network shares): a plain rename, once the new name
  // is seen to be free. The directory lock keeps every other run out of the
  // gap between the look and the rename; another writer could still slip a
  // file in there, and the rename would replace it.
  struct stat st;
  if (sysLstat(to, &st) == 0) {
    errno = EEXIST;
    return -1;
  }
  if (errno != ENOENT) {
    return -1;
  }
  return os.rename(from, to);
}

}  // namespace peldron
