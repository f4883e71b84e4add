/*
 * Answers /proc lookups from memory: four entries of the system-call table are swapped for
 * functions that consult the one active FakeProc and pass other paths and descriptors on to the
 * saved entries. A file comes back as a memfd holding its text, a directory as a placeholder
 * descriptor whose names sit in a map until it is closed. That state is file-wide, so one FakeProc
 * may live at a time. The remaining helpers write the same data to a real directory for a child
 * program, lift the look's budget, and read or build lock lines.
 */
#include "fake_proc.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <stdexcept>

#include "runtime/os.h"

namespace peldron::test {
namespace {

// The fakes dereference this unchecked, so they may run only between FakeProc's constructor and
// destructor.
FakeProc* active = nullptr;
OsCalls before;

// A directory of the fake being listed: /proc itself (pid 0) or a
// process's fd directory.
struct Listing {
  pid_t pid = 0;
  std::vector<std::string> names;
  // Position across calls: it counts through `names` first, then on through the process's
  // descriptors.
  size_t next = 0;
  bool batchGiven = false;
};
// Keyed by descriptor number. The kernel reuses numbers, so an entry must go when its descriptor
// closes, or a later file would be read as a listing.
std::map<int, Listing> listings;

const FakeProcess* processOf(pid_t pid) {
  for (const FakeProcess& process : active->processes) {
    if (process.pid == pid) {
      return &process;
    }
  }
  return nullptr;
}

// "/proc/self/fd/3" and "/process" are real; "/proc", "/proc/locks" and "/proc/42/fd" are not.
bool isReal(const char* path) {
  if (std::strncmp(path, "/proc/self", 10) == 0 ||
      std::strncmp(path, "/proc/thread-self", 17) == 0) {
    return true;
  }
  return std::strcmp(path, "/proc") != 0 && std::strncmp(path, "/proc/", 6) != 0;
}

int textFile(const std::string& text) {
  int fd = ::memfd_create("fake-proc", MFD_CLOEXEC);
  // The write leaves the offset at the end, so without the seek the reader would see an empty
  // file.
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
      ::lseek(fd, 0, SEEK_SET) != 0) {
    throw std::runtime_error("memfd for the fake /proc");
  }
  return fd;
}

int listingOf(Listing listing) {
  // Opened only to reserve a number no other open file has; the entries of "/" are never read
  // through it.
  int fd = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    throw std::runtime_error("a descriptor for a fake listing");
  }
  listings[fd] = std::move(listing);
  return fd;
}

// "/proc/PID/REST": the pid, and REST in `rest`; 0 for anything else.
pid_t pidIn(const char* path, std::string& rest) {
  char* end = nullptr;
  // Starts after the six characters of "/proc/". "/proc/42/fd/3" gives 42 with "/fd/3" in `rest`;
  // "/proc/locks" has no digits and "/proc/42x" a stray letter, so both give 0.
  long pid = std::strtol(path + 6, &end, 10);
  if (end == path + 6 || (*end != '/' && *end != '\0')) {
    return 0;
  }
  rest = end;
  return static_cast<pid_t>(pid);
}

int fakeOpen(const char* path, int flags, mode_t mode) {
  if (isReal(path)) {
    return before.open(path, flags, mode);
  }
  if (std::strcmp(path, "/proc/locks") == 0) {
    return textFile(active->locks);
  }
  if (std::strcmp(path, "/proc") == 0) {
    Listing listing;
    listing.names = {".", "..", "self", "thread-self", "locks", "sys"};
    for (const FakeProcess& process : active->processes) {
      // Names are taken at open: a process added later is missing from this listing, though its
      // own paths already resolve.
      listing.names.push_back(std::to_string(process.pid));
    }
    return listingOf(std::move(listing));
  }
  std::string rest;
  pid_t pid = pidIn(path, rest);
  const FakeProcess* process = pid > 0 ? processOf(pid) : nullptr;
  if (process == nullptr) {
    errno = ENOENT;
    return -1;
  }
  if (rest == "/comm") {
    return textFile(process->comm + "\n");
  }
  if (rest == "/stat") {
    // For pid 42, comm "sh", state 'S' and parent 1 this reads "42 (sh) S 1 1 1 0 -1".
    return textFile(std::to_string(pid) + " (" + process->comm + ") " + process->state + " " +
                    std::to_string(process->parent) + " 1 1 0 -1\n");
  }
  if (rest == "/fd") {
    Listing listing;
    // The pid lets nameAt make descriptor names on demand, so a huge fdCount costs no list of
    // strings.
    listing.pid = pid;
    listing.names = {".", ".."};
    return listingOf(std::move(listing));
  }
  errno = ENOENT;
  return -1;
}

int fakeClose(int fd) {
  // Does nothing for a descriptor that is no listing, so every close can pass through here.
  listings.erase(fd);
  return before.close(fd);
}

// The name of entry `index` of `listing`: its own names first, then a
// process's descriptors, made as they are asked for.
bool nameAt(const Listing& listing, size_t index, std::string& name) {
  if (index < listing.names.size()) {
    name = listing.names[index];
    return true;
  }
  const FakeProcess* process = listing.pid > 0 ? processOf(listing.pid) : nullptr;
  // With "." and ".." first and fdCount 3, indexes 2 to 4 give "0" to "2", and index 5 ends the
  // listing.
  size_t fd = index - listing.names.size();
  if (process == nullptr || fd >= static_cast<size_t>(process->fdCount)) {
    return false;
  }
  name = std::to_string(fd);
  return true;
}

long fakeGetdents64(int fd, void* buf, size_t count) {
  auto found = listings.find(fd);
  if (found == listings.end()) {
    return before.getdents64(fd, buf, count);
  }
  Listing& listing = found->second;
  // Only the listing of /proc itself fails, and only from its second call on.
  if (listing.pid == 0 && listing.batchGiven && active->procListingError != 0) {
    errno = active->procListingError;
    return -1;
  }
  auto* out = static_cast<char*>(buf);
  size_t used = 0;
  std::string name;
  // Small batches, as a busy directory gives them, so that a failure
  // after the first one leaves names unlisted.
  for (int inBatch = 0; inBatch < 64 && nameAt(listing, listing.next, name); ++inBatch) {
    // 19 bytes of header, the name and its NUL, rounded up to a multiple of 8: "42" needs 22 and
    // takes 24.
    size_t length = (19 + name.size() + 1 + 7) & ~size_t{7};
    // `next` has not moved, so the entry that did not fit leads the next batch.
    if (used + length > count) {
      break;
    }
    // Also leaves the type byte at offset 18 zero, which is DT_UNKNOWN.
    std::memset(out + used, 0, length);
    uint64_t inode = listing.next + 1;
    auto offset = static_cast<int64_t>(listing.next + 1);
    auto reclen = static_cast<unsigned short>(length);
    std::memcpy(out + used, &inode, 8);
    std::memcpy(out + used + 8, &offset, 8);
    std::memcpy(out + used + 16, &reclen, 2);
    std::memcpy(out + used + 19, name.c_str(), name.size() + 1);
    used += length;
    ++listing.next;
  }
  listing.batchGiven = true;
  // Zero once the names run out, which a reader takes as the end of the directory.
  return static_cast<long>(used);
}

ssize_t fakeReadlinkat(int dirFd, const char* path, char* buf, size_t size) {
  if (dirFd != AT_FDCWD || isReal(path)) {
    return before.readlinkat(dirFd, path, buf, size);
  }
  std::string rest;
  pid_t pid = pidIn(path, rest);
  const FakeProcess* process = pid > 0 ? processOf(pid) : nullptr;
  if (process == nullptr || !rest.starts_with("/fd/")) {
    errno = ENOENT;
    return -1;
  }
  int fd = std::atoi(rest.c_str() + 4);
  if (fd >= process->fdCount) {
    errno = ENOENT;
    return -1;
  }
  // Counts only links that resolve; the ENOENT answers above leave it alone.
  ++active->linksRead;
  auto link = process->links.find(fd);
  std::string target = link == process->links.end() ? "/dev/null" : link->second;
  // As readlink does: no NUL, cut at `size`.
  return static_cast<ssize_t>(target.copy(buf, size));
}

}  // namespace

FakeProc::FakeProc() {
  // Must precede the assignments below, or the fakes would forward to themselves.
  before = os;
  active = this;
  os.open = fakeOpen;
  os.close = fakeClose;
  os.getdents64 = fakeGetdents64;
  os.readlinkat = fakeReadlinkat;
}

FakeProc::~FakeProc() {
  // Closes what the look left open by the system's own close: going through fakeClose would erase
  // from the map while it is being walked.
  for (auto& [fd, listing] : listings) {
    ::close(fd);
  }
  listings.clear();
  os.open = before.open;
  os.close = before.close;
  os.getdents64 = before.getdents64;
  os.readlinkat = before.readlinkat;
  active = nullptr;
}

WholeHolderLook::WholeHolderLook() : saved(holderLookBudget) {
  // About 146 years, yet half of int64's range, so a clock reading below 2^62 can still be added
  // without overflow.
  holderLookBudget.ns = int64_t{1} << 62;
  holderLookBudget.linksRead = std::numeric_limits<int>::max();
  holderLookBudget.linksPerProcess = std::numeric_limits<int>::max();
}

WholeHolderLook::~WholeHolderLook() {
  holderLookBudget = saved;
}

testing::AssertionResult namesTheHolder(const std::string& said, const std::string& expected,
                                        const std::string& named) {
  std::string withOthers = expected;
  // If `named` does not occur in `expected`, both forms stay equal and only an exact match passes.
  size_t at = withOthers.find(named);
  if (at != std::string::npos) {
    withOthers.insert(at + named.size(), " and others");
  }
  if (said == expected || said == withOthers) {
    return testing::AssertionSuccess();
  }
  return testing::AssertionFailure() << "said:\n" << said << "expected:\n" << expected;
}

std::string realLockName(int fd) {
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    return {};
  }
  std::ifstream locks("/proc/locks");
  std::string line;
  // The spaces keep pid 42 from matching inside 1421; the colon and space around the inode do the
  // same.
  const std::string pid = " " + std::to_string(::getpid()) + " ";
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  while (std::getline(locks, line)) {
    size_t at = line.find(inode);
    // "->" marks a request still waiting for the lock, not a holder.
    if (line.find("FLOCK") == std::string::npos || line.find("->") != std::string::npos ||
        at == std::string::npos || line.find(pid) == std::string::npos) {
      continue;
    }
    // In "WRITE 42 08:01:77 0 EOF" the match is ":77 "; going back to the space before it and
    // dropping the trailing one yields "08:01:77".
    size_t start = line.rfind(' ', at);
    return line.substr(start + 1, at + inode.size() - 1 - (start + 1));
  }
  return {};
}

// Has no pid filter, so it also finds a lock held by a child process.
std::string realLockNameOf(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return {};
  }
  std::ifstream locks("/proc/locks");
  std::string line;
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  while (std::getline(locks, line)) {
    size_t at = line.find(inode);
    if (line.find("FLOCK") == std::string::npos || line.find("->") != std::string::npos ||
        at == std::string::npos) {
      continue;
    }
    size_t start = line.rfind(' ', at);
    return line.substr(start + 1, at + inode.size() - 1 - (start + 1));
  }
  return {};
}

FakeProcDir::FakeProcDir() {
  // Makes the locks file exist from the start, so a test that sets no locks still has one to open.
  setLocks("");
}

void FakeProcDir::setLocks(const std::string& text) const {
  writeFile(dir / "locks", text);
}

void FakeProcDir::add(const FakeProcess& process) const {
  const std::string at = dir / std::to_string(process.pid);
  makeDirectory(at);
  makeDirectory(at + "/fd");
  writeFile(at + "/comm", process.comm + "\n");
  writeFile(at + "/stat", std::to_string(process.pid) + " (" + process.comm + ") " + process.state +
                              " " + std::to_string(process.parent) + " 1 1 0 -1\n");
  for (int fd = 0; fd < process.fdCount; ++fd) {
    auto link = process.links.find(fd);
    const std::string target = link == process.links.end() ? "/dev/null" : link->second;
    // A symlink's target need not exist, so any text can serve as a descriptor's name.
    if (::symlink(target.c_str(), (at + "/fd/" + std::to_string(fd)).c_str()) != 0) {
      throw std::runtime_error("a descriptor link of the fake /proc");
    }
  }
}

std::string FakeProcDir::environment() const {
  // The program ignores a value that does not start with '/', so the directory's path has to be
  // absolute.
  return "PELDRON_FAKE_PROC=" + dir.path;
}

std::string fakeProcBinary() {
  const char* override = std::getenv("PELDRON_TEST_BINARY");
  // A variable set to nothing counts as unset.
  return override != nullptr && *override != 0 ? override : PELDRON_FAKE_PROC_BINARY;
}

std::string wholeLookBinary() {
  const char* override = std::getenv("PELDRON_TEST_BINARY");
  return override != nullptr && *override != 0 ? override : PELDRON_WHOLE_LOOK_BINARY;
}

std::string locksLine(pid_t pid, const std::string& name) {
  return "1: FLOCK  ADVISORY  WRITE " + std::to_string(pid) + " " + name + " 0 EOF\n";
}

std::string descriptorPath(int fd) {
  char target[4096];
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  ssize_t length = ::readlink(link.c_str(), target, sizeof target);
  // readlink writes no NUL, so the length bounds the string; a failure gives an empty one.
  return length > 0 ? std::string(target, static_cast<size_t>(length)) : std::string();
}

}  // namespace peldron::test
