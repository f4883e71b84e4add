#include "run/file_ops.h"

#include <cerrno>

#include "runtime/error.h"
#include "runtime/files/dir_files.h"
#include "runtime/files/file_name.h"
#include "runtime/files/line_file.h"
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

void renameFile(const std::string& oldName, const std::string& newName) {
  std::string from = normaliseName(oldName);
  std::string to = normaliseName(newName);
  if (isOpenPath(from) || isOpenPath(to)) {
    raiseError(kFileAlreadyOpen, kSiteRenameFile, isOpenPath(from) ? from : to);
  }
  if (renameNoReplace(from.c_str(), to.c_str()) != 0) {
    raiseOsError(OsOp::kRename, errno, kSiteRenameFile, from);
  }
  int err = syncDirectoryOf(to.c_str());
  if (err != 0) {
    raiseError(errorNumberFor(OsOp::kWrite, err), kSiteRenameFile, to, err);
  }
}

}  // namespace peldron
