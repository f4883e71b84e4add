#include "run/file_ops.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include "runtime/error.h"
#include "runtime/os.h"

namespace peldron {
namespace {

int heldHome = -1;
std::string heldHomeName;

// Whether the held home directory `name` is still there, for a run whose
// new user may not enter it.
bool heldHomeRemains(const std::string& name) {
  struct stat st {};
  return heldHome >= 0 && name == heldHomeName && sysFstat(heldHome, &st) == 0 &&
         S_ISDIR(st.st_mode) && st.st_nlink > 0;
}

}  // namespace

void changeDirectory(const std::string& name) {
  if (name.empty()) {
    raiseError(kPathNotFound, kSiteChangeDirectory);
  }
  if (sysChdir(name.c_str()) != 0) {
    int err = errno;
    if (err == EACCES && heldHomeRemains(name)) {
      return;
    }
    raiseError(errorNumberFor(OsOp::kChangeDirectory, err), kSiteChangeDirectory, name, err);
  }
}

void holdHomeDirectory(const std::string& name) {
  releaseHomeDirectory();
  if (!name.empty()) {
    heldHome = sysOpen(name.c_str(), O_PATH | O_DIRECTORY);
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
