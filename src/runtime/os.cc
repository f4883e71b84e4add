/*
 * Routes system and library calls through a mutable table of function pointers, so that one entry
 * can be swapped without touching its callers. Thin forwarding functions fill a constant table,
 * which initialises `os` and is copied over it again on restore. The sys wrappers look up their
 * entry at the moment of the call, so a replacement takes effect at once; they share one retry
 * loop, except that writing and closing treat EINTR in their own way. The directory, small-file
 * and standard-stream helpers are built on these layers. Failures travel through errno, so nothing
 * that can change it may run before the caller reads it.
 */
#include "runtime/os.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

namespace peldron {
namespace {

// The libc function is variadic, so its address does not fit the table's pointer type; this gives
// it a fixed signature. `mode` counts only when `flags` can create a file.
int realOpen(const char* path, int flags, mode_t mode) {
  return ::open(path, flags, mode);
}
ssize_t realRead(int fd, void* buf, size_t count) {
  return ::read(fd, buf, count);
}
off_t realLseek(int fd, off_t offset, int whence) {
  return ::lseek(fd, offset, whence);
}
ssize_t realWrite(int fd, const void* buf, size_t count) {
  return ::write(fd, buf, count);
}
int realFsync(int fd) {
  return ::fsync(fd);
}
int realClose(int fd) {
  return ::close(fd);
}

int realOpenat(int dirFd, const char* path, int flags, mode_t mode) {
  return ::openat(dirFd, path, flags, mode);
}
// syscall() itself turns a kernel error into -1 with errno set, so the narrowed result is 0 or -1,
// as with an ordinary libc call.
int realRenameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
  return static_cast<int>(::syscall(SYS_renameat2, fromDir, from, toDir, to, flags));
}
int realRename(const char* from, const char* to) {
  return ::rename(from, to);
}
int realLink(const char* from, const char* to) {
  return ::link(from, to);
}
int realUnlink(const char* path) {
  return ::unlink(path);
}
int realFstat(int fd, struct stat* st) {
  return ::fstat(fd, st);
}
int realStat(const char* path, struct stat* st) {
  return ::stat(path, st);
}
int realLstat(const char* path, struct stat* st) {
  return ::lstat(path, st);
}
int realFaccessat(int dirFd, const char* path, int mode, int flags) {
  return ::faccessat(dirFd, path, mode, flags);
}
int realFchmod(int fd, mode_t mode) {
  return ::fchmod(fd, mode);
}
int realFchown(int fd, uid_t uid, gid_t gid) {
  return ::fchown(fd, uid, gid);
}
int realChdir(const char* path) {
  return ::chdir(path);
}
int realFlock(int fd, int operation) {
  return ::flock(fd, operation);
}
// Returns the number of bytes filled in, 0 at the end of the directory, or -1 with errno set;
// visitDirectoryNames() depends on telling these three apart.
long realGetdents64(int fd, void* buf, size_t count) {
  return ::syscall(SYS_getdents64, fd, buf, count);
}
uid_t realGeteuid() {
  return ::geteuid();
}
gid_t realGetegid() {
  return ::getegid();
}
pid_t realGetpid() {
  return ::getpid();
}
int realClockGettime(clockid_t clock, struct timespec* ts) {
  return ::clock_gettime(clock, ts);
}
struct tm* realLocaltime(const time_t* t, struct tm* out) {
  return ::localtime_r(t, out);
}

// The deadline is absolute, so sleeping again after a signal does not lengthen the wait.
// clock_nanosleep returns its error number instead of setting errno, which is why the loop tests
// `rc` and does not use retryInterrupted().
int realSleepUntil(int64_t deadlineNs) {
  struct timespec ts;
  // For 2500000000 this gives 2 seconds and 500000000 nanoseconds. A negative deadline leaves a
  // negative remainder, which the call refuses with EINVAL.
  ts.tv_sec = static_cast<time_t>(deadlineNs / 1000000000);
  ts.tv_nsec = static_cast<long>(deadlineNs % 1000000000);
  int rc;
  do {
    rc = ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
  } while (rc == EINTR);
  return rc;
}

int realIsatty(int fd) {
  return ::isatty(fd);
}
int realIoctl(int fd, unsigned long request, void* arg) {
  return ::ioctl(fd, request, arg);
}
int realTcgetattr(int fd, struct termios* t) {
  return ::tcgetattr(fd, t);
}
int realTcsetattr(int fd, int when, const struct termios* t) {
  return ::tcsetattr(fd, when, t);
}
int realTcflush(int fd, int queue) {
  return ::tcflush(fd, queue);
}
int realSigaction(int sig, const struct sigaction* action, struct sigaction* old) {
  return ::sigaction(sig, action, old);
}
// Returns an error number directly and does not report through errno, so a test for -1 would miss
// a failure.
int realSigmask(int how, const sigset_t* set, sigset_t* old) {
  return ::pthread_sigmask(how, set, old);
}
int realRaise(int sig) {
  return ::raise(sig);
}
pid_t realTcgetpgrp(int fd) {
  return ::tcgetpgrp(fd);
}
pid_t realGetpgrp() {
  return ::getpgrp();
}
// Null attributes give a joinable thread with default settings, so it holds its resources until it
// is joined.
int realThreadCreate(pthread_t* thread, void* (*body)(void*), void* arg) {
  return ::pthread_create(thread, nullptr, body, arg);
}
// The thread's return value is dropped; a body that has a result must hand it over through its
// argument.
int realThreadJoin(pthread_t thread) {
  return ::pthread_join(thread, nullptr);
}

int realFstatfs(int fd, struct statfs* st) {
  return ::fstatfs(fd, st);
}
int realFchdir(int fd) {
  return ::fchdir(fd);
}
ssize_t realReadlinkat(int dirFd, const char* path, char* buf, size_t size) {
  return ::readlinkat(dirFd, path, buf, size);
}

int realFtruncate(int fd, off_t length) {
  return ::ftruncate(fd, length);
}
int realSetgroups(size_t count, const gid_t* groups) {
  return ::setgroups(count, groups);
}
int realSetresgid(gid_t real, gid_t effective, gid_t saved) {
  return ::setresgid(real, effective, saved);
}
int realSetresuid(uid_t real, uid_t effective, uid_t saved) {
  return ::setresuid(real, effective, saved);
}
int realGetresuid(uid_t* real, uid_t* effective, uid_t* saved) {
  return ::getresuid(real, effective, saved);
}
// An unknown user is not an error: the call returns 0 and sets `*result` to null, so both must be
// checked. The strings of `entry` point into `buf`, which must outlive them.
int realGetpwuidR(uid_t uid, struct passwd* entry, char* buf, size_t size, struct passwd** result) {
  return ::getpwuid_r(uid, entry, buf, size, result);
}
// `count` goes in as the room in `groups` and comes out as the number of groups found; -1 means
// the array was too small, and the new count tells how much to allocate.
int realGetgrouplist(const char* user, gid_t group, gid_t* groups, int* count) {
  return ::getgrouplist(user, group, groups, count);
}
int realGetresgid(gid_t* real, gid_t* effective, gid_t* saved) {
  return ::getresgid(real, effective, saved);
}
int realGetgroups(int size, gid_t* groups) {
  return ::getgroups(size, groups);
}
int realSetuid(uid_t uid) {
  return ::setuid(uid);
}
int realSetgid(gid_t gid) {
  return ::setgid(gid);
}
ssize_t realLgetxattr(const char* path, const char* name, void* value, size_t size) {
  return ::lgetxattr(path, name, value, size);
}
ssize_t realFgetxattr(int fd, const char* name, void* value, size_t size) {
  return ::fgetxattr(fd, name, value, size);
}
ssize_t realLlistxattr(const char* path, char* list, size_t size) {
  return ::llistxattr(path, list, size);
}
ssize_t realFlistxattr(int fd, char* list, size_t size) {
  return ::flistxattr(fd, list, size);
}
int realFsetxattr(int fd, const char* name, const void* value, size_t size, int flags) {
  return ::fsetxattr(fd, name, value, size, flags);
}
int realFremovexattr(int fd, const char* name) {
  return ::fremovexattr(fd, name);
}
pid_t realFork() {
  return ::fork();
}
int realPipe2(int fds[2], int flags) {
  return ::pipe2(fds, flags);
}
pid_t realWaitpid(pid_t pid, int* status, int options) {
  return ::waitpid(pid, status, options);
}
int realGetgrgidR(gid_t gid, struct group* entry, char* buf, size_t size, struct group** result) {
  return ::getgrgid_r(gid, entry, buf, size, result);
}
int realUnlinkat(int dirFd, const char* path, int flags) {
  return ::unlinkat(dirFd, path, flags);
}
uid_t realGetuid() {
  return ::getuid();
}
gid_t realGetgid() {
  return ::getgid();
}

mode_t realUmask(mode_t mask) {
  return ::umask(mask);
}
ssize_t realGetrandom(void* buf, size_t count, unsigned flags) {
  return ::getrandom(buf, count, flags);
}
int realPoll(struct pollfd* fds, nfds_t count, int timeoutMs) {
  return ::poll(fds, count, timeoutMs);
}
int realKill(pid_t pid, int sig) {
  return ::kill(pid, sig);
}
int realTimerCreate(clockid_t clock, struct sigevent* event, timer_t* timer) {
  return ::timer_create(clock, event, timer);
}
int realTimerSettime(timer_t timer, int flags, const struct itimerspec* value,
                     struct itimerspec* old) {
  return ::timer_settime(timer, flags, value, old);
}
int realTimerDelete(timer_t timer) {
  return ::timer_delete(timer);
}

int realMkdirat(int dirFd, const char* path, mode_t mode) {
  return ::mkdirat(dirFd, path, mode);
}

// Designated initialisers must follow the order in which OsCalls declares its members. An entry
// left out here would still compile but be a null pointer, and crash at its first call.
constexpr OsCalls kRealCalls = {
    .open = realOpen,
    .openat = realOpenat,
    .read = realRead,
    .lseek = realLseek,
    .write = realWrite,
    .fsync = realFsync,
    .close = realClose,
    .renameat2 = realRenameat2,
    .rename = realRename,
    .link = realLink,
    .unlink = realUnlink,
    .fstat = realFstat,
    .stat = realStat,
    .lstat = realLstat,
    .faccessat = realFaccessat,
    .fchmod = realFchmod,
    .fchown = realFchown,
    .chdir = realChdir,
    .flock = realFlock,
    .getdents64 = realGetdents64,
    .geteuid = realGeteuid,
    .getegid = realGetegid,
    .getpid = realGetpid,
    .clockGettime = realClockGettime,
    .localtime = realLocaltime,
    .sleepUntil = realSleepUntil,
    .isatty = realIsatty,
    .ioctl = realIoctl,
    .tcgetattr = realTcgetattr,
    .tcsetattr = realTcsetattr,
    .tcflush = realTcflush,
    .sigaction = realSigaction,
    .threadSignalMask = realSigmask,
    .raise = realRaise,
    .tcgetpgrp = realTcgetpgrp,
    .getpgrp = realGetpgrp,
    .threadCreate = realThreadCreate,
    .threadJoin = realThreadJoin,
    .fstatfs = realFstatfs,
    .fchdir = realFchdir,
    .readlinkat = realReadlinkat,
    .ftruncate = realFtruncate,
    .setgroups = realSetgroups,
    .setresgid = realSetresgid,
    .setresuid = realSetresuid,
    .getresuid = realGetresuid,
    .getpwuidR = realGetpwuidR,
    .getgrouplist = realGetgrouplist,
    .getresgid = realGetresgid,
    .getgroups = realGetgroups,
    .setuid = realSetuid,
    .setgid = realSetgid,
    .lgetxattr = realLgetxattr,
    .fgetxattr = realFgetxattr,
    .llistxattr = realLlistxattr,
    .flistxattr = realFlistxattr,
    .fsetxattr = realFsetxattr,
    .fremovexattr = realFremovexattr,
    .fork = realFork,
    .pipe2 = realPipe2,
    .waitpid = realWaitpid,
    .getgrgidR = realGetgrgidR,
    .unlinkat = realUnlinkat,
    .getuid = realGetuid,
    .getgid = realGetgid,
    .umask = realUmask,
    .getrandom = realGetrandom,
    .poll = realPoll,
    .kill = realKill,
    .timerCreate = realTimerCreate,
    .timerSettime = realTimerSettime,
    .timerDelete = realTimerDelete,
    .mkdirat = realMkdirat,
};

}  // namespace

// The initialiser is a constant, so the table is filled before any dynamic initialiser runs and
// can be used from one. Nothing locks it: an entry must not be replaced while another thread may
// be calling through it.
OsCalls os = kRealCalls;

void restoreOsCalls() {
  os = kRealCalls;
}

namespace {

// Calls `call` again for as long as a signal interrupts it: the one place
// where an interrupted call is retried.
template <typename Call>
auto retryInterrupted(Call call) {
  // decltype does not evaluate the call; it only picks the result type, so that int, long and
  // ssize_t results all keep their full width.
  decltype(call()) rc;
  do {
    // errno is looked at only after a negative result, because a successful call may leave an old
    // EINTR in it. Three interruptions followed by a success make four calls.
    rc = call();
  } while (rc < 0 && errno == EINTR);
  return rc;
}

}  // namespace

int sysOpen(const char* path, int flags, mode_t mode) {
  return retryInterrupted([&] { return os.open(path, flags | O_CLOEXEC, mode); });
}

int sysOpenAt(int dirFd, const char* path, int flags, mode_t mode) {
  return retryInterrupted([&] { return os.openat(dirFd, path, flags | O_CLOEXEC, mode); });
}

ssize_t sysRead(int fd, void* buf, size_t count) {
  // Only interruption is handled: a short read comes back as it is, and a caller that needs more
  // must call again.
  return retryInterrupted([&] { return os.read(fd, buf, count); });
}

size_t sysWriteAll(int fd, const void* buf, size_t count) {
  const char* p = static_cast<const char*>(buf);
  size_t done = 0;
  // Each pass offers only what is still unwritten. With 10 bytes and a descriptor that takes 3 at
  // a time, the passes take 3, 3, 3 and 1. A count of 0 returns at once without a call, leaving
  // errno as it was.
  while (done < count) {
    ssize_t n = os.write(fd, p + done, count - done);
    if (n < 0) {
      // A write that fails with EINTR has taken nothing, so `done` stays put and the same range is
      // offered again.
      if (errno == EINTR) {
        continue;
      }
      return done;
    }
    // Trying again after a write that took nothing could loop for ever. Such a write sets no
    // errno, so it is cleared to keep an older error from being read as the reason.
    if (n == 0) {
      errno = 0;
      return done;
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

int sysFsync(int fd) {
  return retryInterrupted([&] { return os.fsync(fd); });
}

int sysClose(int fd) {
  int rc = os.close(fd);
  // A retry would be dangerous here: the number may already belong to a file another thread has
  // just opened, and a second close would take that one away.
  if (rc < 0 && errno == EINTR) {
    return 0;
  }
  return rc;
}

int sysFstat(int fd, struct stat* st) {
  return retryInterrupted([&] { return os.fstat(fd, st); });
}

int sysStat(const char* path, struct stat* st) {
  return retryInterrupted([&] { return os.stat(path, st); });
}

int sysLstat(const char* path, struct stat* st) {
  return retryInterrupted([&] { return os.lstat(path, st); });
}

void openMissingStandardStreams() {
  // The order must be ascending: with the lower numbers already filled, a new open lands on `fd`
  // itself.
  for (int fd = 0; fd <= 2; ++fd) {
    struct stat st;
    // Only EBADF means the descriptor is closed; any other failure of fstat still means it is in
    // use and must be left alone.
    if (sysFstat(fd, &st) == 0 || errno != EBADF) {
      continue;
    }
    // The lowest free descriptor is taken, and every lower one is open.
    int opened = sysOpen("/dev/null", O_RDWR);
    if (opened < 0) {
      opened = sysOpen("/", O_PATH | O_DIRECTORY);
    }
    // If both opens failed for a lower number, a later open may land there instead of on `fd`. It
    // is then closed again, so that no stray descriptor is kept.
    if (opened >= 0 && opened != fd) {
      sysClose(opened);
    }
  }
}

// With LOCK_NB a lock held elsewhere fails with EWOULDBLOCK, which is not retried, so such a
// caller still gets its answer at once.
int sysFlock(int fd, int operation) {
  return retryInterrupted([&] { return os.flock(fd, operation); });
}

int sysChdir(const char* path) {
  return retryInterrupted([&] { return os.chdir(path); });
}

int sysFchdir(int fd) {
  return retryInterrupted([&] { return os.fchdir(fd); });
}

int sysFtruncate(int fd, off_t length) {
  return retryInterrupted([&] { return os.ftruncate(fd, length); });
}

int sysIoctl(int fd, unsigned long request, void* arg) {
  return retryInterrupted([&] { return os.ioctl(fd, request, arg); });
}

int sysTcgetattr(int fd, struct termios* modes) {
  return retryInterrupted([&] { return os.tcgetattr(fd, modes); });
}

int sysTcsetattr(int fd, int when, const struct termios* modes) {
  return retryInterrupted([&] { return os.tcsetattr(fd, when, modes); });
}

int sysTcflush(int fd, int queue) {
  return retryInterrupted([&] { return os.tcflush(fd, queue); });
}

int64_t monotonicNs() {
  // Zeroed first, so that a clock call that fails without filling it in yields 0 and not an
  // indeterminate value.
  struct timespec ts {};
  os.clockGettime(CLOCK_MONOTONIC, &ts);
  // The seconds are widened before multiplying, so the product is computed in 64 bits. 3 seconds
  // and 250 nanoseconds give 3000000250, the same scale as the deadline that `sleepUntil` takes.
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// A stat that fails for another reason, such as EACCES, answers false: the directory is not known
// to be gone.
bool currentDirectoryGone() {
  struct stat st;
  // A directory removed while current still answers stat, with no links.
  return sysStat(".", &st) != 0 ? errno == ENOENT : st.st_nlink == 0;
}

std::string readSmallFile(const std::string& path, size_t limit) {
  std::string text;
  int fd = sysOpen(path.c_str(), O_RDONLY);
  if (fd < 0) {
    return text;
  }
  char buffer[4096];
  // One read may return less than the file holds, so reading goes on until the end of the file or
  // until `limit` is reached.
  while (text.size() < limit) {
    ssize_t n = sysRead(fd, buffer, sizeof buffer);
    // A read error ends the loop just as the end of the file does, so the caller gets what came
    // before it and no sign of the failure.
    if (n <= 0) {
      break;
    }
    text.append(buffer, static_cast<size_t>(n));
  }
  sysClose(fd);
  return text;
}

int visitDirectoryNames(int fd, const std::function<bool(std::string_view name)>& visit) {
  // Each record begins with 64-bit fields, hence the alignment of 8.
  alignas(8) char buffer[8192];
  for (;;) {
    // The kernel keeps the position in the directory, so each call goes on after the last batch,
    // and an interrupted one can simply be repeated.
    long n = retryInterrupted([&] { return os.getdents64(fd, buffer, sizeof buffer); });
    if (n < 0) {
      return errno;
    }
    if (n == 0) {
      return 0;
    }
    // `n` counts bytes, not entries. If the first record is 24 bytes long, the next one starts at
    // 24, and the batch is finished when `at` reaches `n`.
    for (long at = 0; at < n;) {
      // struct linux_dirent64: d_ino (8), d_off (8), d_reclen (2),
      // d_type (1), then the name.
      unsigned short length;
      std::memcpy(&length, buffer + at + 16, sizeof length);
      // The name starts at 8 + 8 + 2 + 1 = 19 and ends at its NUL. The view points into `buffer`,
      // which the next batch overwrites, so `visit` must copy a name it keeps. "." and ".." are
      // passed on too. Stopping here leaves the descriptor past the whole batch, so a later
      // listing on it would skip the names not yet visited.
      if (!visit(std::string_view(buffer + at + 19))) {
        return 0;
      }
      // A length of 0 would leave `at` where it is and visit the same name for ever, so the rest
      // of the batch is dropped and the next one is asked for.
      if (length == 0) {
        break;
      }
      at += length;
    }
  }
}

// `error` is written on success as well, so it must not be null. If two names are listed and the
// next call fails with EIO, the result holds those two and `*error` is EIO.
std::vector<std::string> directoryNames(int fd, bool (*keep)(std::string_view name), int* error) {
  std::vector<std::string> names;
  *error = visitDirectoryNames(fd, [&names, keep](std::string_view name) {
    // The filter runs before the copy, so a refused name is never stored.
    if (keep == nullptr || keep(name)) {
      names.emplace_back(name);
    }
    // Always asks for more: a refused name is skipped and does not end the listing.
    return true;
  });
  return names;
}

}  // namespace peldron
