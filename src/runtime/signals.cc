#include "runtime/signals.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

#include "runtime/os.h"

namespace peldron {
namespace {

// Room for every name the system takes: the handler cannot allocate, and
// a temporary whose name did not fit would be left behind.
constexpr size_t kNameRoom = PATH_MAX;

// Written only by the run's thread while the signals may arrive on it, read
// only by the handler: the handler sees either no name or a whole one.
char cleanupName[kNameRoom];
std::atomic<int> cleanupDir{AT_FDCWD};
std::atomic<bool> cleanupSet{false};

}  // namespace

bool setSignalCleanup(int dirFd, const char* name) {
  cleanupSet.store(false);
  if (name == nullptr) {
    return true;
  }
  size_t length = std::strlen(name);
  if (length >= kNameRoom) {
    return false;
  }
  std::memcpy(cleanupName, name, length + 1);
  cleanupDir.store(dirFd);
  cleanupSet.store(true);
  return true;
}

void resetSignalCleanup() {
  cleanupSet.store(false);
}

void runSignalCleanup() {
  if (cleanupSet.load()) {
    os.unlinkat(cleanupDir.load(), cleanupName, 0);
  }
}

}  // namespace peldron
