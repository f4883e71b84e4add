/*
 * Picks the user that a run started as root turns into for a directory, and renders uids and gids
 * as labels and commands for remedies. The choice needs only the effective uid and the directory's
 * stat, while one process-wide flag records that the switch was made. Names are looked up through
 * the `os` table, and a failed lookup leaves the name empty, so labels and commands fall back to
 * bare numbers.
 */
#include "run/run_user.h"

#include <grp.h>
#include <pwd.h>

#include <cerrno>
#include <vector>

#include "runtime/escape.h"
#include "runtime/os.h"

namespace peldron {
namespace {

bool acting = false;

// Calls `lookUp(buffer, size)`, a getpwuid_r or getgrgid_r, with a buffer
// that grows while the answer is ERANGE (up to 1 MiB); returns its answer.
template <typename LookUp>
int withGrowingBuffer(std::vector<char>& text, LookUp lookUp) {
  text.resize(16384);
  int rc = 0;
  // Six doublings take 16384 to 1048576; that size is still tried once, and an ERANGE from it is
  // returned.
  while ((rc = lookUp(text.data(), text.size())) == ERANGE && text.size() < (1U << 20)) {
    text.resize(text.size() * 2);
  }
  return rc;
}

}  // namespace

std::optional<uid_t> ownerToBecome(const struct stat& dir) {
  if (os.geteuid() != 0 || dir.st_uid == 0) {
    return std::nullopt;
  }
  return dir.st_uid;
}

bool rootWorksAsRootIn(const struct stat& dir, const AclWriters& acl) {
  return dir.st_uid == 0 && !writableByNonRoot(dir, acl);
}

bool actsAsDirectoryOwner() {
  return acting;
}

void noteActingAsOwner(bool actingNow) {
  acting = actingNow;
}

UserEntry lookUpUser(uid_t uid) {
  struct passwd entry {};
  struct passwd* found = nullptr;
  // Must outlive the reads of `entry`, whose strings point into this buffer.
  std::vector<char> text;
  int rc = withGrowingBuffer(text, [&](char* buffer, size_t size) {
    return os.getpwuidR(uid, &entry, buffer, size, &found);
  });
  UserEntry user;
  if (found == nullptr) {
    // A missing entry may be answered with 0 or ENOENT; both give 0 here.
    user.error = rc != ENOENT ? rc : 0;
    return user;
  }
  user.found = true;
  user.name = entry.pw_name != nullptr ? entry.pw_name : "";
  user.gid = entry.pw_gid;
  return user;
}

std::string lookUpGroupName(gid_t gid) {
  struct group entry {};
  struct group* found = nullptr;
  std::vector<char> text;
  withGrowingBuffer(text, [&](char* buffer, size_t size) {
    return os.getgrgidR(gid, &entry, buffer, size, &found);
  });
  return found != nullptr && found->gr_name != nullptr ? found->gr_name : "";
}

std::string userName(uid_t uid) {
  return lookUpUser(uid).name;
}

std::string userNamed(uid_t uid) {
  std::string name = userName(uid);
  return "uid " + std::to_string(uid) + (name.empty() ? "" : " (" + name + ")");
}

std::string groupNamed(gid_t gid) {
  std::string name = lookUpGroupName(gid);
  return "group " + std::to_string(gid) + (name.empty() ? "" : " (" + name + ")");
}

std::string runAsCommand(uid_t uid, gid_t gid) {
  std::string name = userName(uid);
  if (!name.empty()) {
    return "runuser -u " + shellWord(name) + " -- peldron";
  }
  // setpriv refuses --regid unless told what to do with the supplementary groups.
  return "setpriv --reuid=" + std::to_string(uid) + " --regid=" + std::to_string(gid) +
         " --clear-groups peldron";
}

}  // namespace peldron
