// The program as the system tests of the lock run it: the very sources of
// peldron, with the system-call table's open and readlinkat answering for
// /proc from the directory PELDRON_FAKE_PROC names (its "locks", and for
// each process a directory with "comm", "stat" and "fd/N" links), so that
// the look for a lock's holders sees the processes the test made and no
// others, and takes the same time on any machine. /proc/self stays the
// real one. Without PELDRON_FAKE_PROC it is the program itself.
#include <fcntl.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "runtime/os.h"

// The program's own main, under another name, so that this one runs first.
#define main peldronMain
#include "main.cc"  // NOLINT(bugprone-suspicious-include)
#undef main

namespace {

std::string fakeRoot;
peldron::OsCalls real;

// Where `path` is read from: under the fake root for /proc but its self.
std::string whereFrom(const char* path) {
  if (std::strncmp(path, "/proc", 5) != 0 || (path[5] != '/' && path[5] != '\0') ||
      std::strncmp(path, "/proc/self", 10) == 0 ||
      std::strncmp(path, "/proc/thread-self", 17) == 0) {
    return path;
  }
  return fakeRoot + (path + 5);
}

int fakeOpen(const char* path, int flags, mode_t mode) {
  return real.open(whereFrom(path).c_str(), flags, mode);
}

ssize_t fakeReadlinkat(int dirFd, const char* path, char* buf, size_t size) {
  if (dirFd != AT_FDCWD) {
    return real.readlinkat(dirFd, path, buf, size);
  }
  return real.readlinkat(dirFd, whereFrom(path).c_str(), buf, size);
}

}  // namespace

int main(int argc, char** argv) {
  const char* root = std::getenv("PELDRON_FAKE_PROC");
  if (root != nullptr && root[0] == '/') {
    fakeRoot = root;
    real = peldron::os;
    peldron::os.open = fakeOpen;
    peldron::os.readlinkat = fakeReadlinkat;
  }
  return peldronMain(argc, argv);
}
