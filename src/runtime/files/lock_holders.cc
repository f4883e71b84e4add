#include "runtime/files/lock_holders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "runtime/os.h"

namespace peldron {
namespace {

// The pid that took a flock on `st`'s file, from the lines of /proc/locks,
// which read like
//   3: FLOCK  ADVISORY  WRITE 4242 00:2a:131081 0 EOF
//   3: -> FLOCK  ADVISORY  WRITE 4250 00:2a:131081 0 EOF
// (the second a waiter, not a holder); 0 when none is listed. The device is
// the one of the file system's superblock, which differs from what stat
// says on a btrfs subvolume; so a line with the inode alone counts when it
// is the only one. Whether any lock is listed at all goes to `listed`.
pid_t lockTakerIn(std::string_view locks, const struct stat& st, bool& listed) {
  pid_t exact = 0;
  pid_t byInode = 0;
  int inodeMatches = 0;
  while (!locks.empty()) {
    size_t end = locks.find('\n');
    std::string line(locks.substr(0, end));
    locks = end == std::string_view::npos ? std::string_view{} : locks.substr(end + 1);
    char kind[16];
    int pid = 0;
    unsigned devMajor = 0;
    unsigned devMinor = 0;
    unsigned long long inode = 0;
    if (std::sscanf(line.c_str(), "%*d: %15s %*s %*s %d %x:%x:%llu", kind, &pid, &devMajor,
                    &devMinor, &inode) != 5 ||
        std::strcmp(kind, "FLOCK") != 0 || inode != st.st_ino) {
      continue;
    }
    ++inodeMatches;
    byInode = pid;
    if (devMajor == major(st.st_dev) && devMinor == minor(st.st_dev)) {
      exact = pid;
      listed = true;
    }
  }
  listed = listed || inodeMatches == 1;
  pid_t taker = exact != 0 ? exact : (inodeMatches == 1 ? byInode : 0);
  return taker > 0 ? taker : 0;
}

bool isNumber(std::string_view name) {
  if (name.empty()) {
    return false;
  }
  for (char c : name) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

// What the descriptor link `link` (/proc/PID/fd/N) names; empty when it
// cannot be read. Reading a link asks nothing of the file system the file
// lies on, so a descriptor on a hung network share cannot stall the look,
// as a stat through the link could.
std::string linkTarget(const std::string& link) {
  char target[4096];
  ssize_t length = os.readlinkat(AT_FDCWD, link.c_str(), target, sizeof target);
  if (length <= 0 || static_cast<size_t>(length) >= sizeof target) {
    return {};
  }
  return std::string(target, static_cast<size_t>(length));
}

// Whether process `pid` has a descriptor on `path` (as its descriptor
// links name it).
bool hasOpen(const std::string& pid, const std::string& path) {
  std::string dir = "/proc/" + pid + "/fd";
  int fd = sysOpen(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) {
    return false;
  }
  bool found = false;
  dir += '/';
  for (const std::string& name : directoryNames(fd)) {
    if (isNumber(name) && linkTarget(dir + name) == path) {
      found = true;
      break;
    }
  }
  sysClose(fd);
  return found;
}

std::string commandName(pid_t pid) {
  std::string name = readSmallFile("/proc/" + std::to_string(pid) + "/comm", 64);
  while (!name.empty() && name.back() == '\n') {
    name.pop_back();
  }
  return name;
}

}  // namespace

std::vector<pid_t> lockHoldersOf(int fd) {
  std::vector<pid_t> holders;
  struct stat st;
  if (sysFstat(fd, &st) != 0) {
    return holders;
  }
  // A list longer than this belongs to a machine with tens of thousands
  // of locks; the holder is then simply not named.
  std::string locks = readSmallFile("/proc/locks", size_t{16} << 20);
  bool listed = false;
  pid_t taker = lockTakerIn(locks, st, listed);
  if (!listed) {
    return holders;
  }
  const pid_t self = os.getpid();
  const std::string path = linkTarget("/proc/self/fd/" + std::to_string(fd));
  if (path.empty()) {
    return holders;
  }
  if (taker > 0 && hasOpen(std::to_string(taker), path)) {
    holders.push_back(taker);
  }
  int proc = sysOpen("/proc", O_RDONLY | O_DIRECTORY);
  if (proc < 0) {
    return holders;
  }
  for (const std::string& name : directoryNames(proc)) {
    if (!isNumber(name)) {
      continue;
    }
    auto pid = static_cast<pid_t>(std::stol(name));
    if (pid == self || pid == taker || commandName(pid) == "peldron" || !hasOpen(name, path)) {
      continue;
    }
    holders.push_back(pid);
  }
  sysClose(proc);
  return holders;
}

std::string describeLockHolders(const std::vector<pid_t>& holders) {
  if (holders.empty()) {
    return "another process";
  }
  std::string text = holders.size() == 1 ? "process " : "processes ";
  for (size_t i = 0; i < holders.size(); ++i) {
    if (i > 0) {
      text += i + 1 == holders.size() ? " and " : ", ";
    }
    text += std::to_string(holders[i]);
    std::string name = commandName(holders[i]);
    if (!name.empty()) {
      text += " (" + name + ")";
    }
  }
  return text;
}

}  // namespace peldron
