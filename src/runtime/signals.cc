#include "runtime/signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace peldron {
namespace {

constexpr size_t kNameRoom = 64;

// Written only by the run's thread while the signals may arrive on it, read
// only by the handler: the handler sees either no name or a whole one.
char cleanupName[kNameRoom];
std::atomic<int> cleanupDir{AT_FDCWD};
std::atomic<bool> cleanupSet{false};

}  // namespace

void setSignalCleanup(int dirFd, const char* name) {
  cleanupSet.store(false);
  if (name == nullptr) {
    return;
  }
  size_t length = std::strlen(name);
  if (length >= kNameRoom) {
    return;
  }
  std::memcpy(cleanupName, name, length + 1);
  cleanupDir.store(dirFd);
  cleanupSet.store(true);
}

void runSignalCleanup() {
  if (cleanupSet.load()) {
    ::unlinkat(cleanupDir.load(), cleanupName, 0);
  }
}

}  // namespace peldron
