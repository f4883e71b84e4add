// The one door to the operating system.
//
// Every system call PELDRON makes goes through the table `os`. By default
// each entry points at the real call; a test replaces one entry to inject a
// fault and calls restoreOsCalls() afterwards. The entries are the raw calls
// and nothing more: every fallback (a rename that must not replace, on a
// file system that cannot say so) is built above the table, on its entries,
// so that a test can make each step fail in turn. The wrappers below the
// table add what every caller needs (EINTR retry, O_CLOEXEC) so that the
// rest of the program never touches errno handling loops itself.
#pragma once

#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/vfs.h>
#include <termios.h>

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace peldron {

// The renameat2 flag that refuses to replace an existing name.
inline constexpr unsigned kRenameNoReplace = 1U << 0;

struct OsCalls {
  int (*open)(const char* path, int flags, mode_t mode);
  int (*openat)(int dirFd, const char* path, int flags, mode_t mode);
  ssize_t (*read)(int fd, void* buf, size_t count);
  // With SEEK_DATA and SEEK_HOLE, where a file's data and holes begin.
  off_t (*lseek)(int fd, off_t offset, int whence);
  ssize_t (*write)(int fd, const void* buf, size_t count);
  int (*fsync)(int fd);
  int (*close)(int fd);
  // The renameat2 system call itself (glibc may lack a wrapper). With
  // RENAME_NOREPLACE it fails with EEXIST rather than replace; a file
  // system that cannot promise that answers EINVAL.
  int (*renameat2)(int fromDir, const char* from, int toDir, const char* to, unsigned flags);
  // Renames, replacing `to` atomically if it exists.
  int (*rename)(const char* from, const char* to);
  int (*link)(const char* from, const char* to);
  int (*unlink)(const char* path);
  int (*fstat)(int fd, struct stat* st);
  int (*stat)(const char* path, struct stat* st);
  int (*lstat)(const char* path, struct stat* st);
  int (*faccessat)(int dirFd, const char* path, int mode, int flags);
  int (*fchmod)(int fd, mode_t mode);
  int (*fchown)(int fd, uid_t uid, gid_t gid);
  int (*chdir)(const char* path);
  int (*flock)(int fd, int operation);
  // The getdents64 system call: fills `buf` with linux_dirent64 records.
  long (*getdents64)(int fd, void* buf, size_t count);
  uid_t (*geteuid)();
  gid_t (*getegid)();
  pid_t (*getpid)();
  int (*clockGettime)(clockid_t clock, struct timespec* ts);
  struct tm* (*localtime)(const time_t* t, struct tm* out);
  // Sleeps until the CLOCK_MONOTONIC instant `deadlineNs`; returns 0, or an
  // errno value other than EINTR.
  int (*sleepUntil)(int64_t deadlineNs);
  int (*isatty)(int fd);
  int (*ioctl)(int fd, unsigned long request, void* arg);
  int (*tcgetattr)(int fd, struct termios* attributes);
  int (*tcsetattr)(int fd, int when, const struct termios* attributes);
  int (*tcflush)(int fd, int queue);
  int (*sigaction)(int sig, const struct sigaction* action, struct sigaction* old);
  // pthread_sigmask: the mask of the calling thread only.
  int (*threadSignalMask)(int how, const sigset_t* set, sigset_t* old);
  int (*raise)(int sig);
  // The foreground process group of the terminal on `fd`, and the caller's
  // own group: a run is in the foreground when the two agree.
  pid_t (*tcgetpgrp)(int fd);
  pid_t (*getpgrp)();
  // pthread_create and pthread_join: a thread that cannot start is a
  // returned error number, never an exception.
  int (*threadCreate)(pthread_t* thread, void* (*body)(void*), void* arg);
  int (*threadJoin)(pthread_t thread);
  // For the inspection of --check, which must learn what a run would meet
  // without writing anything.
  int (*fstatfs)(int fd, struct statfs* st);
  int (*fchdir)(int fd);
  ssize_t (*readlinkat)(int dirFd, const char* path, char* buf, size_t size);
  // For the bounded copy of a backup: the length of a copy whose holes
  // stay holes (lseek above tells where data and holes lie).
  int (*ftruncate)(int fd, off_t length);
  // For a root run that takes the rights of the language directory's
  // owner. The glibc calls, which change every thread of the process (the
  // raw system calls would change the calling thread alone).
  int (*setgroups)(size_t count, const gid_t* groups);
  int (*setresgid)(gid_t real, gid_t effective, gid_t saved);
  int (*setresuid)(uid_t real, uid_t effective, uid_t saved);
  int (*getresuid)(uid_t* real, uid_t* effective, uid_t* saved);
  // getpwuid_r and getgrouplist: the user's name and primary group, and the
  // groups the user belongs to.
  int (*getpwuidR)(uid_t uid, struct passwd* entry, char* buf, size_t size, struct passwd** result);
  int (*getgrouplist)(const char* user, gid_t group, gid_t* groups, int* count);
  // For confirming that a root run gave up root for good.
  int (*getresgid)(gid_t* real, gid_t* effective, gid_t* saved);
  int (*getgroups)(int size, gid_t* groups);
  int (*setuid)(uid_t uid);
  int (*setgid)(gid_t gid);
  // An extended attribute (the access ACL) of a name, not followed, and of
  // an open file.
  ssize_t (*lgetxattr)(const char* path, const char* name, void* value, size_t size);
  ssize_t (*fgetxattr)(int fd, const char* name, void* value, size_t size);
  // For the rights a replaced file or a backup copy carries over: the
  // names of a file's extended attributes, and setting or removing one on
  // the new file.
  ssize_t (*llistxattr)(const char* path, char* list, size_t size);
  ssize_t (*flistxattr)(int fd, char* list, size_t size);
  int (*fsetxattr)(int fd, const char* name, const void* value, size_t size, int flags);
  int (*fremovexattr)(int fd, const char* name);
  // For root's --check, which looks as another user in a child process.
  pid_t (*fork)();
  int (*pipe2)(int fds[2], int flags);
  pid_t (*waitpid)(pid_t pid, int* status, int options);
  // getgrgid_r: a group's name, for the remedies of --check.
  int (*getgrgidR)(gid_t gid, struct group* entry, char* buf, size_t size, struct group** result);
  // Removes the temporary an ending signal leaves; async-signal-safe.
  int (*unlinkat)(int dirFd, const char* path, int flags);
  // The real user and group, beside the effective ones: a set-id run.
  uid_t (*getuid)();
  gid_t (*getgid)();
  // umask: sets the mask and returns the old one (read once per run).
  mode_t (*umask)(mode_t mask);
  // getrandom: the random characters of the temporaries' names.
  ssize_t (*getrandom)(void* buf, size_t count, unsigned flags);
  // The bound on a process that gave up root: --check waits for its child
  // with poll and ends it with kill; a dropped run carries timers, made
  // while it is root, whose signals end it however its user treats it.
  int (*poll)(struct pollfd* fds, nfds_t count, int timeoutMs);
  int (*kill)(pid_t pid, int sig);
  int (*timerCreate)(clockid_t clock, struct sigevent* event, timer_t* timer);
  int (*timerSettime)(timer_t timer, int flags, const struct itimerspec* value,
                      struct itimerspec* old);
  int (*timerDelete)(timer_t timer);
  // mkdirat: the private place of a lock on a file system without modes.
  int (*mkdirat)(int dirFd, const char* path, mode_t mode);
};

extern OsCalls os;

// Puts every entry of `os` back to the real call.
void restoreOsCalls();

// EINTR-safe wrappers. Each returns what the call returns; on failure -1
// with errno set, never EINTR.
int sysOpen(const char* path, int flags, mode_t mode = 0);               // adds O_CLOEXEC
int sysOpenAt(int dirFd, const char* path, int flags, mode_t mode = 0);  // adds O_CLOEXEC
ssize_t sysRead(int fd, void* buf, size_t count);
// Writes until all of `count` is taken or the system refuses. Returns the
// count taken; when that is short, errno tells why (0 for a plain short
// write that gave no reason).
size_t sysWriteAll(int fd, const void* buf, size_t count);
int sysFsync(int fd);
// Closes exactly once: a close interrupted by a signal has still released
// the descriptor on Linux, so EINTR counts as success.
int sysClose(int fd);
int sysFstat(int fd, struct stat* st);
int sysStat(const char* path, struct stat* st);
int sysLstat(const char* path, struct stat* st);
// Waits for the lock as long as it takes: a signal that interrupts the wait
// and returns starts it again.
int sysFlock(int fd, int operation);
int sysChdir(const char* path);
int sysFchdir(int fd);
int sysFtruncate(int fd, off_t length);
int sysIoctl(int fd, unsigned long request, void* arg);
int sysTcgetattr(int fd, struct termios* modes);
int sysTcsetattr(int fd, int when, const struct termios* modes);
int sysTcflush(int fd, int queue);

// Opens /dev/null on each of descriptors 0, 1 and 2 that is closed (or,
// without /dev/null, an O_PATH descriptor of "/", on which every read and
// write fails), so that no file the program opens later can take one and
// receive what is meant for the console. Call before anything else.
void openMissingStandardStreams();

// Nanoseconds of CLOCK_MONOTONIC, through the table.
int64_t monotonicNs();

// Whether the current directory has been removed: a bare name that is
// missing then means a missing directory, not a missing file.
bool currentDirectoryGone();

// The first `limit` bytes of the file `path` (a small file of /proc), read
// through the table; empty when it cannot be opened.
std::string readSmallFile(const std::string& path, size_t limit);

// The names that a listing of the directory open as `fd` gives, through
// the table, from where its position stands; only those `keep` accepts
// when it is given, so that a directory of many planted names costs no
// memory for them. A listing that fails part way is not its end: `error`
// gets the errno of the failure (0 when the listing was whole), and the
// names are those listed before it.
std::vector<std::string> directoryNames(int fd, bool (*keep)(std::string_view name), int* error);

// Lists the directory open as `fd` a batch at a time, through the table,
// handing each name to `visit` until it returns false, so that a caller
// can stop half way through a directory of millions of entries. Returns 0
// when the listing ended or `visit` stopped it, or the errno of a listing
// that failed (an interrupted one is resumed).
int visitDirectoryNames(int fd, const std::function<bool(std::string_view name)>& visit);

}  // namespace peldron
