#include "runtime/files/dir_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/vfs.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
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
// The run goes on without the lock, beside any other run (see
// lockCurrentDirectory()).
bool unguarded = false;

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
    // A link is called what every report calls its kind; any other kind
    // is refused for not being a file, in the words this reason has
    // always used.
    const std::string kind =
        S_ISLNK(st.st_mode) ? "a " + std::string(entryKind(st.st_mode)) : "not a regular file";
    return kind + ", so not a lock file a run made; it belongs to uid " + std::to_string(st.st_uid);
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

ErrorRaised LockVerdict::error() const {
  std::string words = reason;
  if (!remedy.empty()) {
    words += ": " + remedy;
  }
  return ErrorRaised{number, kSiteLockFile, subject, osError, words};
}

namespace {

// `path` as one word for the shell: as it stands when no character needs
// quoting, else in single quotes.
std::string shellQuoted(std::string_view path) {
  const bool plain = !path.empty() && std::all_of(path.begin(), path.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("/._-+,:@%=").find(c) != std::string_view::npos;
  });
  if (plain) {
    return std::string(path);
  }
  std::string word = "'";
  for (char c : path) {
    word += c == '\'' ? std::string("'\\''") : std::string(1, c);
  }
  return word + "'";
}

// Who must type a command that removes an entry of `owner`'s from the
// directory `dir`, for a run of `runUser`: no one but that user where it
// may remove it (the directory is not sticky, or the entry or the
// directory is its own), else its owner or root.
std::string removerOf(const struct stat& entry, const struct stat& dir, uid_t runUser) {
  if (runUser == 0 || (dir.st_mode & S_ISVTX) == 0 || dir.st_uid == runUser ||
      entry.st_uid == runUser) {
    return {};
  }
  return entry.st_uid == 0 ? "as root: " : "as uid " + std::to_string(entry.st_uid) + " or root: ";
}

void addNote(LockVerdict& verdict, const std::string& note) {
  if (!verdict.note.empty()) {
    verdict.note += "; ";
  }
  verdict.note += note;
}

// Whether the mode bits of `st` keep `user` from opening it for reading:
// its owner's bit for its owner, else both the group's and the others'
// (whether the user is in the group is not asked), never for root.
bool modeRefuses(const struct stat& st, uid_t user) {
  if (user == 0) {
    return false;
  }
  if (st.st_uid == user) {
    return (st.st_mode & S_IRUSR) == 0;
  }
  return (st.st_mode & (S_IRGRP | S_IROTH)) == 0;
}

std::string unopenedNote(int err) {
  return "the run could not open it (" + std::string(std::strerror(err)) +
         "), so it took no turns with other runs and left their temporary files alone";
}

LockVerdict lockRefusal(const std::string& subject, int osError, std::string reason,
                        std::string remedy) {
  LockVerdict verdict;
  verdict.number = kPathFileAccessError;
  verdict.subject = subject;
  verdict.osError = osError;
  verdict.reason = std::move(reason);
  verdict.remedy = std::move(remedy);
  return verdict;
}

// Whether the directory at the lock file's name in `dirFd` holds nothing
// (as far as a look can tell: one that cannot be listed counts as empty,
// and the run's removal then tells).
bool directoryEmpty(int dirFd) {
  int fd = sysOpenAt(dirFd, kLockFileName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (fd < 0) {
    return true;
  }
  bool empty = true;
  visitDirectoryNames(fd, [&empty](std::string_view name) {
    empty = name == "." || name == "..";
    return empty;
  });
  sysClose(fd);
  return empty;
}

// An entry `st` at the lock file's name that no run made, for `why`:
// removed when `create` and the run's user may (true); else a refusal in
// `verdict`, or with `create` false what a run would do, in its `found`
// (false either way).
bool removeForeignEntry(int dirFd, const struct stat& st, const struct stat& dir, uid_t runUser,
                        bool create, const std::string& why, LockVerdict* verdict) {
  const std::string remover = removerOf(st, dir, runUser);
  const std::string command =
      remover + (S_ISDIR(st.st_mode) ? "rm -r " : "rm ") + shellQuoted(verdict->subject);
  if (remover.empty() && !create && S_ISDIR(st.st_mode) && !directoryEmpty(dirFd)) {
    *verdict = lockRefusal(verdict->subject, ENOTEMPTY, why + ", and the run could not remove it",
                           "remove it, and the next run makes its own: " + command);
    return false;
  }
  if (remover.empty() && !create) {
    verdict->found = why + ": a run removes it and makes its own";
    return false;
  }
  if (remover.empty()) {
    // Never through it: unlink takes the name, never what a link or a
    // second name leads to. A directory goes only when empty.
    const int flags = S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0;
    if (os.unlinkat(dirFd, kLockFileName, flags) == 0 || errno == ENOENT) {
      return true;
    }
    *verdict = lockRefusal(verdict->subject, errno, why + ", and the run could not remove it",
                           "remove it, and the next run makes its own: " + command);
    return false;
  }
  *verdict =
      lockRefusal(verdict->subject, 0, why + ", and the run's user may not remove it from there",
                  "remove it, and the next run makes its own: " + command);
  return false;
}

}  // namespace

LockVerdict judgeLockFile(int dirFd, std::string_view shownDir, uid_t runUser, bool create,
                          int* fd) {
  *fd = -1;
  LockVerdict verdict;
  verdict.subject = std::string(shownDir);
  if (!verdict.subject.empty() && verdict.subject.back() != '/') {
    verdict.subject += '/';
  }
  verdict.subject += kLockFileName;
  struct stat dir;
  if (sysFstat(dirFd, &dir) != 0) {
    addNote(verdict, unopenedNote(errno));
    return verdict;
  }
  // O_NONBLOCK: a FIFO opens at once instead of waiting for a writer, and
  // is then refused; read-only is all a flock needs.
  const int flags = O_RDONLY | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW;
  // A second run may make the file between this run's two opens, or an
  // entry removed here come back: then the next round looks again.
  for (int round = 0; round < 4; ++round) {
    int lock = sysOpenAt(dirFd, kLockFileName, flags);
    if (lock < 0 && errno == ENOENT) {
      if (!create) {
        return verdict;
      }
      // O_EXCL: whatever stands at the name by now, a link planted in
      // between included, is never opened as the run's new file.
      lock = sysOpenAt(dirFd, kLockFileName, flags | O_CREAT | O_EXCL, 0600);
      if (lock < 0) {
        if (errno == EEXIST) {
          continue;
        }
        // A directory the run's user cannot write, or a read-only file
        // system: the run can change nothing there, and says so at its
        // first write.
        return verdict;
      }
      // The umask may have taken the owner's read: later runs open it
      // for reading. Where modes are not stored (FAT), the mount's are.
      os.fchmod(lock, 0600);
    } else if (lock < 0) {
      // A link (ELOOP), or an entry the run's user may not open: looked
      // at through a path descriptor, which needs no right on it.
      const int err = errno;
      int entryFd = sysOpenAt(dirFd, kLockFileName, O_PATH | O_NOFOLLOW);
      struct stat entry;
      if (entryFd < 0 || sysFstat(entryFd, &entry) != 0) {
        const int lookErr = errno;
        if (entryFd >= 0) {
          sysClose(entryFd);
        }
        if (lookErr == ENOENT) {
          continue;  // gone in between: the next round makes it
        }
        addNote(verdict, unopenedNote(err));
        return verdict;
      }
      sysClose(entryFd);
      const std::string why = lockFileRefusal(entry, dir, runUser);
      if (!why.empty()) {
        if (removeForeignEntry(dirFd, entry, dir, runUser, create, why, &verdict)) {
          continue;
        }
        return verdict;
      }
      // A fault of the disk, or a refusal that no mode bit makes (a
      // security module's): as a file system without locks, said.
      if ((err != EACCES && err != EPERM) || !modeRefuses(entry, runUser)) {
        addNote(verdict, unopenedNote(err));
        return verdict;
      }
      // A lock file that would do, but not for this user: a run that went
      // on without it would overlap others in silence.
      const std::string remover = removerOf(entry, dir, runUser);
      return lockRefusal(verdict.subject, err,
                         "the run's user (uid " + std::to_string(runUser) +
                             ") cannot open this lock file of uid " + std::to_string(entry.st_uid) +
                             " (mode " + octalMode(entry) +
                             "), so it could not take turns with other runs",
                         "remove it, and the next run makes its own: " + remover + "rm " +
                             shellQuoted(verdict.subject));
    }
    struct stat st;
    if (sysFstat(lock, &st) != 0) {
      const int err = errno;
      sysClose(lock);
      addNote(verdict, unopenedNote(err));
      return verdict;
    }
    const std::string why = lockFileRefusal(st, dir, runUser);
    if (!why.empty()) {
      sysClose(lock);
      if (removeForeignEntry(dirFd, st, dir, runUser, create, why, &verdict)) {
        continue;
      }
      return verdict;
    }
    // Removed between the open and now: a lock on it keeps out no run
    // that opens the name afresh.
    if (st.st_nlink == 0) {
      sysClose(lock);
      return lockRefusal(verdict.subject, 0,
                         "it was removed as the run opened it, so a lock on it would keep no "
                         "other run out",
                         "run again, and keep others from removing it: take their write access "
                         "to the directory away");
    }
    // The run's own lock file that others may open (an older version's,
    // or one the owner changed) is made private again where modes stick.
    struct stat after;
    if (create && st.st_uid == runUser && (st.st_mode & 066) != 0 && os.fchmod(lock, 0600) == 0 &&
        sysFstat(lock, &after) == 0) {
      st.st_mode = after.st_mode;
    }
    if (create && st.st_uid == runUser && (st.st_mode & 066) != 0) {
      addNote(verdict,
              "others may open it (mode " + octalMode(st) +
                  "), where the file system keeps no mode of its own, and so hold every run "
                  "up: mount it so that only the owner may open its files (umask=077)");
    }
    *fd = lock;
    return verdict;
  }
  // Made and removed again by someone who can write here, round after
  // round: that one could undo any lock anyway.
  return lockRefusal(verdict.subject, EEXIST,
                     "its entry was made and removed again while the run looked, round after "
                     "round",
                     "take write access to the directory away from whoever does it");
}

namespace {

// File systems where what the mode bits say is not what the kernel checks
// before an open: FAT and exFAT give every file the mount's mode, and a
// FUSE daemon lets in whom it likes (fusefat mounted allow_other lets
// every user open a file it shows as 0700).
bool modesUnkept(int dirFd) {
  struct statfs fs {};
  if (os.fstatfs(dirFd, &fs) != 0) {
    return false;
  }
  constexpr long kMsdos = 0x4d44;
  constexpr long kExfat = 0x2011BAB0;
  constexpr long kFuse = 0x65735546;
  const auto type = static_cast<long>(fs.f_type);
  return type == kMsdos || type == kExfat || type == kFuse;
}

// What openPrivatePlace() returns, with `create` false, where the place
// could be made but is not there yet.
constexpr int kNotMadeYet = -2;

// The directory of `user`'s own where it keeps its locks for such file
// systems, open; -1 when there is none to be had. Its parent must be the
// user's (root's /run, logind's /run/user/UID) and writable by no one
// else, and it the user's alone.
int openPrivatePlace(uid_t user, bool create, std::string* where) {
  const std::string parent = user == 0 ? "/run" : "/run/user/" + std::to_string(user);
  *where = parent + "/peldron";
  int parentFd = sysOpen(parent.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  if (parentFd < 0) {
    return -1;
  }
  struct stat st {};
  if (sysFstat(parentFd, &st) != 0 || st.st_uid != user || (st.st_mode & 022) != 0) {
    sysClose(parentFd);
    return -1;
  }
  if (create) {
    os.mkdirat(parentFd, "peldron", 0700);  // EEXIST, or the open below tells
  }
  int place = sysOpenAt(parentFd, "peldron", O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
  const int err = errno;
  sysClose(parentFd);
  if (place < 0 && err == ENOENT && !create) {
    return kNotMadeYet;  // the run makes it
  }
  if (place >= 0 && (sysFstat(place, &st) != 0 || st.st_uid != user || (st.st_mode & 077) != 0)) {
    sysClose(place);
    place = -1;
  }
  return place;
}

}  // namespace

int openModelessLock(int dirFd, uid_t runUser, bool create, std::string* note) {
  note->clear();
  if (!modesUnkept(dirFd)) {
    return -1;
  }
  struct stat dir {};
  if (sysFstat(dirFd, &dir) != 0) {
    return -1;
  }
  std::string where;
  int place = openPrivatePlace(runUser, create, &where);
  if (place == kNotMadeYet) {
    return kNoPrivatePlace;
  }
  if (place < 0) {
    *note =
        "the file system keeps no modes of its own, so whoever may open a file there may "
        "open the lock file and hold every run up, and uid " +
        std::to_string(runUser) + " has no directory of its own to lock in instead (" + where +
        ", in a directory the user alone may write)";
    return kNoPrivatePlace;
  }
  const std::string name = "LANG-" + std::to_string(major(dir.st_dev)) + "-" +
                           std::to_string(minor(dir.st_dev)) + "-" + std::to_string(dir.st_ino) +
                           ".LCK";
  // No one else can write the place: an open that creates is safe there.
  const int flags = O_RDONLY | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW | (create ? O_CREAT : 0);
  int fd = sysOpenAt(place, name.c_str(), flags, 0600);
  sysClose(place);
  if (fd < 0) {
    if (errno != ENOENT || create) {
      *note = "the file system keeps no modes of its own, and the lock file in " + where +
              " cannot be opened (" + std::string(std::strerror(errno)) + ")";
    }
    return kNoPrivatePlace;
  }
  struct stat st {};
  if (sysFstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != runUser || st.st_nlink != 1) {
    sysClose(fd);
    *note = "the file system keeps no modes of its own, and " + where + "/" + name +
            " is no lock file a run made";
    return kNoPrivatePlace;
  }
  return fd;
}

std::string noLocksNote(int err) {
  return "the file system takes no locks (" + std::string(std::strerror(err)) +
         "), so a run there takes no turns with other runs and leaves their temporary files "
         "alone";
}

LockVerdict lockCurrentDirectory(std::string_view shownName, LockWaitNotice notice) {
  unlockCurrentDirectory();
  waitHolders = LockHolders{};
  directoryFd = sysOpen(".", O_RDONLY | O_DIRECTORY);
  if (directoryFd < 0) {
    return {};
  }
  LockVerdict verdict = judgeLockFile(directoryFd, shownName, os.geteuid(), true, &lockFd);
  if (verdict.refused()) {
    unlockCurrentDirectory();
    throw verdict.error();
  }
  if (lockFd < 0) {
    lockFd = -1;
    unguarded = !verdict.note.empty();
    return verdict;
  }
  // Where anyone who may open the directory's files may open the lock
  // file too, the turns are taken on a lock file that only the run's user
  // can open, elsewhere.
  std::string modeless;
  int privateFd = openModelessLock(directoryFd, os.geteuid(), true, &modeless);
  if (privateFd >= 0) {
    sysClose(lockFd);
    lockFd = privateFd;
  } else if (!modeless.empty()) {
    addNote(verdict, modeless);
  }
  int rc = sysFlock(lockFd, LOCK_EX | LOCK_NB);
  if (rc != 0 && errno == EWOULDBLOCK) {
    rc = waitForLock(shownName, notice);
  }
  // Every other failure of flock (ENOLCK, EOPNOTSUPP, EINVAL on some
  // network and FUSE file systems) means "no locks here": the run does
  // its job without taking turns, as it would have before runs took
  // turns, and says so.
  if (rc != 0) {
    const int err = errno;
    addNote(verdict, noLocksNote(err));
    unguarded = true;
    return verdict;
  }
  locked = true;
  removeLeftovers();
  return verdict;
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
  unguarded = false;
}

bool directoryLocked() {
  return locked;
}

bool runsUnguarded() {
  return unguarded;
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

// What took a temporary's name, in the words this reason has always
// used: shorter ones for a link and a file, and one for a socket or a
// device alike, since what matters to the operator is whose it is.
std::string_view takerKind(mode_t mode) {
  if (S_ISLNK(mode)) {
    return "symlink";
  }
  if (S_ISREG(mode)) {
    return "file";
  }
  return S_ISFIFO(mode) || S_ISDIR(mode) ? entryKind(mode) : "special file";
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
          std::string(takerKind(st.st_mode)) + " of uid " + std::to_string(st.st_uid) +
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
