#include "run/file_ops.h"

#include <cerrno>

#include "runtime/error.h"
#include "runtime/file_name.h"
#include "runtime/line_file.h"
#include "runtime/os.h"

namespace peldron {

void changeDirectory(const std::string& name) {
  if (name.empty()) {
    raiseError(kPathNotFound, kSiteChangeDirectory);
  }
  if (sysChdir(name.c_str()) != 0) {
    raiseError(errorNumberFor(OsOp::kChangeDirectory, errno), kSiteChangeDirectory);
  }
}

void renameFile(const std::string& oldName, const std::string& newName) {
  std::string from = normaliseName(oldName);
  std::string to = normaliseName(newName);
  if (isOpenPath(from) || isOpenPath(to)) {
    raiseError(kFileAlreadyOpen, kSiteRenameFile);
  }
  if (os.renameNoReplace(from.c_str(), to.c_str()) != 0) {
    int err = errno;
    bool dirGone = err == ENOENT && currentDirectoryGone();
    raiseError(errorNumberFor(OsOp::kRename, err, dirGone), kSiteRenameFile);
  }
  int err = syncDirectoryOf(to.c_str());
  if (err != 0) {
    raiseError(errorNumberFor(OsOp::kWrite, err), kSiteRenameFile);
  }
}

}  // namespace peldron
