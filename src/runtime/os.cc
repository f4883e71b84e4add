#include "runtime/os.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>

#ifndef RENAME_NOREPLACE
#define RENAME_NOREPLACE (1 << 0)
#endif

namespace peldron {
namespace {

int realOpen(const char* path, int flags, mode_t mode) {
  return ::open(path, flags, mode);
}
ssize_t realRead(int fd, void* buf, size_t count) {
  return ::read(fd, buf, count);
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

int realRenameNoReplace(const char* from, const char* to) {
  int rc =
      static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE));
  if (rc == 0 || (errno != EINVAL && errno != ENOSYS)) {
    return rc;
  }
  // The file system cannot rename without replacing: a hard link never
  // replaces, and dropping the old name afterwards completes the move.
  if (::link(from, to) != 0) {
    return -1;
  }
  return ::unlink(from);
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
int realFchmod(int fd, mode_t mode) {
  return ::fchmod(fd, mode);
}
int realFchown(int fd, uid_t uid, gid_t gid) {
  return ::fchown(fd, uid, gid);
}
int realChdir(const char* path) {
  return ::chdir(path);
}
int realClockGettime(clockid_t clock, struct timespec* ts) {
  return ::clock_gettime(clock, ts);
}
struct tm* realLocaltime(const time_t* t, struct tm* out) {
  return ::localtime_r(t, out);
}

int realSleepUntil(int64_t deadlineNs) {
  struct timespec ts;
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
int realSigmask(int how, const sigset_t* set, sigset_t* old) {
  return ::pthread_sigmask(how, set, old);
}
int realRaise(int sig) {
  return ::raise(sig);
}
int realFstatfs(int fd, struct statfs* st) {
  return ::fstatfs(fd, st);
}
int realAccessAs(const char* path, int mode) {
  return ::faccessat(AT_FDCWD, path, mode, AT_EACCESS);
}
int realFchdir(int fd) {
  return ::fchdir(fd);
}

constexpr OsCalls kRealCalls = {
    realOpen,   realRead,      realWrite,        realFsync,     realClose,      realRenameNoReplace,
    realRename, realLink,      realUnlink,       realFstat,     realStat,       realFchmod,
    realFchown, realChdir,     realClockGettime, realLocaltime, realSleepUntil, realIsatty,
    realIoctl,  realTcgetattr, realTcsetattr,    realTcflush,   realSigaction,  realSigmask,
    realRaise,  realFstatfs,   realAccessAs,     realFchdir,
};

}  // namespace

OsCalls os = kRealCalls;

void restoreOsCalls() {
  os = kRealCalls;
}

int sysOpen(const char* path, int flags, mode_t mode) {
  int fd;
  do {
    fd = os.open(path, flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

ssize_t sysRead(int fd, void* buf, size_t count) {
  ssize_t n;
  do {
    n = os.read(fd, buf, count);
  } while (n < 0 && errno == EINTR);
  return n;
}

size_t sysWriteAll(int fd, const void* buf, size_t count) {
  const char* p = static_cast<const char*>(buf);
  size_t done = 0;
  while (done < count) {
    ssize_t n = os.write(fd, p + done, count - done);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return done;
    }
    if (n == 0) {
      errno = 0;
      return done;
    }
    done += static_cast<size_t>(n);
  }
  return done;
}

int sysFsync(int fd) {
  int rc;
  do {
    rc = os.fsync(fd);
  } while (rc < 0 && errno == EINTR);
  return rc;
}

int sysClose(int fd) {
  int rc = os.close(fd);
  if (rc < 0 && errno == EINTR) {
    return 0;
  }
  return rc;
}

int sysFstat(int fd, struct stat* st) {
  int rc;
  do {
    rc = os.fstat(fd, st);
  } while (rc < 0 && errno == EINTR);
  return rc;
}

int sysStat(const char* path, struct stat* st) {
  int rc;
  do {
    rc = os.stat(path, st);
  } while (rc < 0 && errno == EINTR);
  return rc;
}

int sysChdir(const char* path) {
  int rc;
  do {
    rc = os.chdir(path);
  } while (rc < 0 && errno == EINTR);
  return rc;
}

int sysIoctl(int fd, unsigned long request, void* arg) {
  int rc;
  do {
    rc = os.ioctl(fd, request, arg);
  } while (rc < 0 && errno == EINTR);
  return rc;
}

int64_t monotonicNs() {
  struct timespec ts {};
  os.clockGettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

bool currentDirectoryGone() {
  struct stat st;
  // A directory removed while current still answers stat, with no links.
  return sysStat(".", &st) != 0 ? errno == ENOENT : st.st_nlink == 0;
}

int syncDirectoryOf(const char* path) {
  std::string_view whole(path);
  size_t slash = whole.rfind('/');
  std::string dir =
      slash == std::string_view::npos ? "." : std::string(whole.substr(0, slash == 0 ? 1 : slash));
  int fd = sysOpen(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) {
    return errno;
  }
  int err = 0;
  if (sysFsync(fd) != 0) {
    err = errno;
  }
  sysClose(fd);
  // Some file systems cannot sync a directory; the rename is then as
  // durable as that file system makes it.
  return (err == EINVAL || err == EROFS) ? 0 : err;
}

}  // namespace peldron
