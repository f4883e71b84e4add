#include "run/file_ops.h"

#include <cerrno>

#include "runtime/error.h"
#include "runtime/os.h"

namespace peldron {

void changeDirectory(const std::string& name) {
  if (name.empty()) {
    raiseError(kPathNotFound, kSiteChangeDirectory);
  }
  if (sysChdir(name.c_str()) != 0) {
    int err = errno;
    raiseError(errorNumberFor(OsOp::kChangeDirectory, err), kSiteChangeDirectory, name, err);
  }
}

}  // namespace peldron
