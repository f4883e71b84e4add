#include "runtime/files/dir_sync.h"

#include <fcntl.h>

#include <cerrno>
#include <string>
#include <string_view>

#include "runtime/os.h"

namespace peldron {
namespace {

// The directory of the changes noted since the last sync, held open; -1
// when none is noted.
int notedDirectory = -1;

// Syncs and closes `fd`. Some file systems cannot sync a directory; a
// rename there is as durable as that file system makes it.
int syncAndClose(int fd) {
  int err = 0;
  if (sysFsync(fd) != 0) {
    err = errno;
  }
  sysClose(fd);
  return (err == EINVAL || err == EROFS) ? 0 : err;
}

}  // namespace

int syncDirectoryOf(const char* path) {
  std::string_view whole(path);
  size_t slash = whole.rfind('/');
  std::string dir =
      slash == std::string_view::npos ? "." : std::string(whole.substr(0, slash == 0 ? 1 : slash));
  int fd = sysOpen(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) {
    return errno;
  }
  return syncAndClose(fd);
}

int noteDirectoryChange() {
  if (notedDirectory >= 0) {
    return 0;
  }
  // Held open, not named again at the sync: a run that has moved on to
  // another directory still syncs this one.
  notedDirectory = sysOpen(".", O_RDONLY | O_DIRECTORY);
  return notedDirectory < 0 ? errno : 0;
}

int syncNotedChanges() {
  if (notedDirectory < 0) {
    return 0;
  }
  int err = syncAndClose(notedDirectory);
  notedDirectory = -1;
  return err;
}

}  // namespace peldron
