#include "run/file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "runtime/error.h"
#include "runtime/os.h"

namespace peldron {
namespace {

// The home directory held by a run that gave up root, and the name it was
// held under.
int heldHome = -1;
std::string heldHomeName;

// The return to the held home directory `name`: into that very directory,
// whatever the name leads to now. Returns 0 when it is current, or when
// the run's user may not enter it and it still exists (the process ends
// right after, so where it ends matters to no one); -1 when there is no
// such held directory or it is gone, for the change by name to report.
int returnToHeldHome(const std::string& name) {
  if (!holdsHomeDirectory(name)) {
    return -1;
  }
  return sysFchdir(heldHome) == 0 || errno == EACCES ? 0 : -1;
}

}  // namespace

bool holdsHomeDirectory(const std::string& name) {
  if (heldHome < 0 || name != heldHomeName) {
    return false;
  }
  struct stat st {};
  return sysFstat(heldHome, &st) == 0 && S_ISDIR(st.st_mode) && st.st_nlink != 0;
}

void changeDirectory(const std::string& name) {
  if (name.empty()) {
    raiseError(kPathNotFound, kSiteChangeDirectory);
  }
  if (returnToHeldHome(name) == 0) {
    return;
  }
  if (sysChdir(name.c_str()) != 0) {
    int err = errno;
    raiseError(errorNumberFor(OsOp::kChangeDirectory, err), kSiteChangeDirectory, name, err);
  }
}

void holdHomeDirectory(int dirFd, const std::string& name) {
  releaseHomeDirectory();
  if (!name.empty()) {
    heldHome = sysOpenAt(dirFd, name.c_str(), O_PATH | O_DIRECTORY);
    heldHomeName = name;
  }
}

void releaseHomeDirectory() {
  if (heldHome >= 0) {
    sysClose(heldHome);
  }
  heldHome = -1;
  heldHomeName.clear();
}

}  // namespace peldron
