#include "runtime/files/lock_holders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "runtime/os.h"

namespace peldron {

HolderLookBudget holderLookBudget;

namespace {

// A file as /proc/locks names it: the device of its file system's
// superblock and its inode.
struct LockedFile {
  unsigned devMajor = 0;
  unsigned devMinor = 0;
  unsigned long long inode = 0;
};

// The next line of `text`, which loses it.
std::string nextLine(std::string_view& text) {
  size_t end = text.find('\n');
  std::string line(text.substr(0, end));
  text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
  return line;
}

// How /proc/locks names the file open as `fd`. The device there is the
// superblock's, which differs from what stat says on a btrfs subvolume:
// it is the one the mount table gives the descriptor's mount. Where /proc
// tells neither, what stat says.
LockedFile lockedFileOf(int fd, const struct stat& st) {
  LockedFile file{major(st.st_dev), minor(st.st_dev), st.st_ino};
  std::string info = readSmallFile("/proc/self/fdinfo/" + std::to_string(fd), 4096);
  size_t at = info.find("mnt_id:");
  if (at == std::string::npos) {
    return file;
  }
  const int mount = std::atoi(info.c_str() + at + 7);
  std::string table = readSmallFile("/proc/self/mountinfo", size_t{4} << 20);
  std::string_view rest = table;
  while (!rest.empty()) {
    std::string line = nextLine(rest);
    int id = 0;
    unsigned devMajor = 0;
    unsigned devMinor = 0;
    if (std::sscanf(line.c_str(), "%d %*d %u:%u", &id, &devMajor, &devMinor) == 3 && id == mount) {
      file.devMajor = devMajor;
      file.devMinor = devMinor;
      break;
    }
  }
  return file;
}

// The pids that took a flock on `file`, from the lines of /proc/locks,
// which read like
//   3: FLOCK  ADVISORY  WRITE 4242 00:2a:131081 0 EOF
//   3: -> FLOCK  ADVISORY  WRITE 4250 00:2a:131081 0 EOF
// (the second a waiter, not a holder). Only the very device and inode
// count: the same inode number on another file system is another file.
// Whether any lock of the file is listed at all goes to `listed` (its pid
// may be 0, a process outside this pid namespace).
std::vector<pid_t> lockTakersIn(std::string_view locks, const LockedFile& file, bool& listed) {
  std::vector<pid_t> takers;
  while (!locks.empty()) {
    std::string line = nextLine(locks);
    char kind[16];
    int pid = 0;
    LockedFile named;
    if (std::sscanf(line.c_str(), "%*d: %15s %*s %*s %d %x:%x:%llu", kind, &pid, &named.devMajor,
                    &named.devMinor, &named.inode) != 5 ||
        std::strcmp(kind, "FLOCK") != 0 || named.inode != file.inode ||
        named.devMajor != file.devMajor || named.devMinor != file.devMinor) {
      continue;
    }
    listed = true;
    if (pid > 0 && std::find(takers.begin(), takers.end(), pid) == takers.end()) {
      takers.push_back(pid);
    }
  }
  return takers;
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

// What is left of one look's budget.
struct Budget {
  int64_t deadline = 0;
  int linksLeft = holderLookBudget.linksRead;
  bool spent = false;  // the look stopped for the budget somewhere
};

bool budgetLeft(Budget& budget) {
  if (budget.linksLeft <= 0 || monotonicNs() >= budget.deadline) {
    budget.spent = true;
  }
  return !budget.spent;
}

enum class Has { kNo, kYes, kUnknown };

// Whether process `pid` has a descriptor on `path` (as its descriptor
// links name it), within the budget: kUnknown when the budget ran out, or
// the listing failed, before its descriptors were all seen.
Has hasOpen(pid_t pid, const std::string& path, Budget& budget) {
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  int fd = sysOpen(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) {
    // Ended, or not this user's to see.
    return Has::kNo;
  }
  dir += '/';
  Has has = Has::kNo;
  int linksLeft = holderLookBudget.linksPerProcess;
  int err = visitDirectoryNames(fd, [&](std::string_view name) {
    if (!isNumber(name)) {
      return true;
    }
    if (linksLeft <= 0 || !budgetLeft(budget)) {
      has = Has::kUnknown;
      return false;
    }
    --linksLeft;
    --budget.linksLeft;
    if (linkTarget(dir + std::string(name)) == path) {
      has = Has::kYes;
      return false;
    }
    return true;
  });
  sysClose(fd);
  // A process that ends while it is listed has nothing open any more.
  if (err != 0 && err != ENOENT && err != ESRCH && has == Has::kNo) {
    has = Has::kUnknown;
  }
  return has;
}

// The parent of process `pid`, as /proc/PID/stat gives it; 0 when it
// cannot be read.
pid_t parentOf(pid_t pid) {
  std::string stat = readSmallFile("/proc/" + std::to_string(pid) + "/stat", 512);
  size_t close = stat.rfind(')');
  int parent = 0;
  if (close == std::string::npos ||
      std::sscanf(stat.c_str() + close + 1, " %*c %d", &parent) != 1) {
    return 0;
  }
  return parent;
}

// Every process /proc lists but `self`, nearest to `near` first; `more`
// set when the listing failed or the budget ran out before its end.
std::vector<pid_t> processesNear(pid_t near, pid_t self, Budget& budget, bool& more) {
  std::vector<pid_t> pids;
  int proc = sysOpen("/proc", O_RDONLY | O_DIRECTORY);
  if (proc < 0) {
    more = true;
    return pids;
  }
  int err = visitDirectoryNames(proc, [&](std::string_view name) {
    if (!isNumber(name)) {
      return true;
    }
    if (!budgetLeft(budget)) {
      return false;
    }
    auto pid = static_cast<pid_t>(std::strtol(std::string(name).c_str(), nullptr, 10));
    if (pid != self) {
      pids.push_back(pid);
    }
    return true;
  });
  sysClose(proc);
  more = more || err != 0 || budget.spent;
  auto distance = [near](pid_t pid) { return pid > near ? pid - near : near - pid; };
  std::stable_sort(pids.begin(), pids.end(),
                   [&](pid_t a, pid_t b) { return distance(a) < distance(b); });
  return pids;
}

}  // namespace

std::string commandName(pid_t pid) {
  std::string name = readSmallFile("/proc/" + std::to_string(pid) + "/comm", 64);
  while (!name.empty() && name.back() == '\n') {
    name.pop_back();
  }
  return name;
}

LockHolders lockHoldersOf(int fd) {
  LockHolders holders;
  Budget budget;
  budget.deadline = monotonicNs() + holderLookBudget.ns;
  struct stat st;
  if (sysFstat(fd, &st) != 0) {
    return holders;
  }
  const LockedFile file = lockedFileOf(fd, st);
  std::string locks = readSmallFile("/proc/locks", kHolderLocksBytes);
  bool listed = false;
  std::vector<pid_t> takers = lockTakersIn(locks, file, listed);
  if (!listed) {
    // A list cut at its bound may hold the line further on.
    holders.more = locks.size() >= kHolderLocksBytes;
    return holders;
  }
  const pid_t self = os.getpid();
  const std::string path = linkTarget("/proc/self/fd/" + std::to_string(fd));
  if (path.empty()) {
    return holders;
  }
  auto add = [&holders](pid_t pid) {
    if (holders.pids.size() == kHolderNamesShown) {
      holders.more = true;
      return false;
    }
    holders.pids.push_back(pid);
    return true;
  };
  for (pid_t taker : takers) {
    // The taker as /proc/locks names it stays the best guess while it
    // lives, also when the budget ends before its descriptors do. It may
    // be this very process, on another open file.
    if (hasOpen(taker, path, budget) != Has::kNo && !add(taker)) {
      return holders;
    }
  }
  std::vector<pid_t> others =
      processesNear(takers.empty() ? self : takers.front(), self, budget, holders.more);
  if (!takers.empty()) {
    // The taker's parent and children, who share its open files most
    // often, go before the nearest of the rest: a crowd of processes with
    // pids between them cannot use the budget up first.
    const pid_t taker = takers.front();
    const pid_t parent = parentOf(taker);
    auto kin = [taker, parent](pid_t pid) { return pid == parent || parentOf(pid) == taker; };
    auto end =
        others.begin() + static_cast<std::ptrdiff_t>(std::min(others.size(), kHolderKinLooks));
    std::stable_partition(others.begin(), end, kin);
  }
  for (pid_t pid : others) {
    if (std::find(takers.begin(), takers.end(), pid) != takers.end()) {
      continue;
    }
    if (!budgetLeft(budget)) {
      holders.more = true;
      break;
    }
    Has has = hasOpen(pid, path, budget);
    if (has == Has::kUnknown) {
      holders.more = true;
    }
    // A peldron run that waits for the lock has the file open too.
    if (has == Has::kYes && commandName(pid) != "peldron" && !add(pid)) {
      break;
    }
  }
  return holders;
}

std::string describeLockHolders(const LockHolders& holders) {
  if (holders.pids.empty()) {
    return "another process";
  }
  std::vector<std::string> items;
  for (pid_t pid : holders.pids) {
    std::string item = std::to_string(pid);
    std::string name = commandName(pid);
    if (!name.empty()) {
      item += " (" + name + ")";
    }
    items.push_back(item);
  }
  if (holders.more) {
    items.emplace_back("others");
  }
  std::string text = holders.pids.size() == 1 ? "process " : "processes ";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) {
      text += i + 1 == items.size() ? " and " : ", ";
    }
    text += items[i];
  }
  return text;
}

}  // namespace peldron
