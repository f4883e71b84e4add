#include "run/owner_rights.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "run/file_ops.h"
#include "runtime/error.h"
#include "runtime/files/dir_files.h"
#include "runtime/files/entries.h"
#include "runtime/os.h"

namespace peldron {
namespace {

bool dropped = false;

// The groups of `uid`'s entry in the user database, with `gid` among them.
std::vector<gid_t> groupsOf(uid_t uid, gid_t gid) {
  std::vector<gid_t> groups;
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> text(16384);
  while (os.getpwuidR(uid, &entry, text.data(), text.size(), &found) == ERANGE &&
         text.size() < (1U << 20)) {
    text.resize(text.size() * 2);
  }
  if (found != nullptr) {
    int count = 32;
    for (int tries = 0; tries < 8; ++tries) {
      groups.resize(static_cast<size_t>(count));
      int given = count;
      if (os.getgrouplist(entry.pw_name, entry.pw_gid, groups.data(), &given) >= 0) {
        groups.resize(static_cast<size_t>(given));
        break;
      }
      count = std::max(given, count * 2);
      groups.clear();
    }
  }
  if (std::find(groups.begin(), groups.end(), gid) == groups.end()) {
    groups.push_back(gid);
  }
  return groups;
}

[[noreturn]] void refuseDrop(const std::string& subject, uid_t uid, const char* step, int err) {
  raiseRefusal(kPathFileAccessError, kSiteChangeDirectory, subject,
               "a run as root works here as the directory's owner (uid " + std::to_string(uid) +
                   "), and " + step + " was refused: " + std::strerror(err));
}

[[noreturn]] void raiseChangeError(const std::string& name, int err) {
  raiseError(errorNumberFor(OsOp::kChangeDirectory, err), kSiteChangeDirectory, name, err);
}

[[noreturn]] void raiseSwapped(const std::string& name) {
  raiseRefusal(kPathFileAccessError, kSiteChangeDirectory, name,
               "a directory on the way was replaced while the run entered it");
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

void enterAsOwner(const std::string& name, const std::string& resolved, const struct stat& st,
                  const std::string& homeDir);

}  // namespace

void becomeUser(uid_t uid, gid_t gid, const std::string& subject) {
  std::vector<gid_t> groups = groupsOf(uid, gid);
  if (os.setgroups(groups.size(), groups.data()) != 0) {
    refuseDrop(subject, uid, "setting its groups", errno);
  }
  if (os.setresgid(gid, gid, gid) != 0) {
    refuseDrop(subject, uid, "taking the directory's group", errno);
  }
  if (os.setresuid(uid, uid, uid) != 0) {
    refuseDrop(subject, uid, "taking its uid", errno);
  }
  uid_t real = 0;
  uid_t effective = 0;
  uid_t saved = 0;
  if (os.getresuid(&real, &effective, &saved) != 0 || real != uid || effective != uid ||
      saved != uid) {
    refuseDrop(subject, uid, "giving up root for good", EPERM);
  }
  dropped = true;
}

void guardStartDirectory() {
  if (os.geteuid() != 0) {
    return;
  }
  struct stat st {};
  // What cannot be looked at is left to the open of PELDRON.CFG to report.
  if (sysStat(".", &st) == 0 && writableByNonRoot(st)) {
    raiseRefusal(kPathFileAccessError, kSiteOpenFile, ".",
                 "a run as root starts only in a directory that root alone can write, and " +
                     nonRootWriters(st) + " can write this one (mode " + octalMode(st) +
                     "): chown it to root and chmod go-w it, or run PELDRON as that user");
  }
  setRootWritableReads(true);
}

void enterLanguageDirectory(const std::string& name, const std::string& homeDir) {
  setRootWritableReads(false);
  if (name.empty()) {
    raiseError(kPathNotFound, kSiteChangeDirectory);
  }
  struct stat st {};
  std::string resolved;
  std::string refused;
  int rc = resolveDirectoryPath(name, &resolved, &st, &refused);
  if (rc == kRefusedEntry) {
    raiseRefusal(kPathFileAccessError, kSiteChangeDirectory, name,
                 "the symlink " + refused + " belongs to uid " + std::to_string(st.st_uid) +
                     ", and a run follows only links of its own user (uid " +
                     std::to_string(os.geteuid()) + ") or root");
  }
  if (rc != 0) {
    raiseChangeError(name, errno);
  }
  if (os.geteuid() == 0 && st.st_uid != 0) {
    enterAsOwner(name, resolved, st, homeDir);
    return;
  }
  if (os.geteuid() == 0 && writableByNonRoot(st)) {
    raiseRefusal(kPathFileAccessError, kSiteChangeDirectory, name,
                 "root owns this directory and " + nonRootWriters(st) + " can write it (mode " +
                     octalMode(st) +
                     "): a run as root works only where root alone can write, or as the "
                     "directory's owner; chmod go-w it, or chown it to the user whose files "
                     "these are");
  }
  if (sysChdir(resolved.c_str()) != 0) {
    raiseChangeError(name, errno);
  }
  // A name on the way swapped since the walk would have led elsewhere.
  struct stat entered {};
  if (sysStat(".", &entered) != 0 || !sameFile(entered, st)) {
    raiseSwapped(name);
  }
}

namespace {

// Root holds the directory the walk found, checks that it is still that
// directory, gives up root and only then enters it: the new user needs no
// way through the directories above it, only into its own.
void enterAsOwner(const std::string& name, const std::string& resolved, const struct stat& st,
                  const std::string& homeDir) {
  int fd = sysOpen(resolved.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW);
  if (fd < 0) {
    raiseChangeError(name, errno == ELOOP ? ENOTDIR : errno);
  }
  struct stat held {};
  if (sysFstat(fd, &held) != 0 || !sameFile(held, st)) {
    sysClose(fd);
    raiseSwapped(name);
  }
  holdHomeDirectory(homeDir);
  try {
    becomeUser(st.st_uid, st.st_gid, name);
  } catch (...) {
    sysClose(fd);
    throw;
  }
  int rc = sysFchdir(fd);
  int err = errno;
  sysClose(fd);
  if (rc != 0) {
    raiseChangeError(name, err);
  }
}

}  // namespace

bool actsAsDirectoryOwner() {
  return dropped;
}

void resetOwnerRights() {
  setRootWritableReads(false);
  dropped = false;
  releaseHomeDirectory();
}

}  // namespace peldron
