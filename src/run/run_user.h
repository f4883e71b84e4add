// Who a run is, who it acts as, and how the remedies name users.
//
// The rest of the run and --check alike ask here whom a run as root
// becomes before it touches a directory, so that the inspection looks
// as the user the run would be and never decides that by a rule of its
// own.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <optional>
#include <string>

#include "runtime/files/entries.h"

namespace peldron {

// The user a run as root becomes before it touches the directory `dir`
// (the start directory before PELDRON.CFG is read, the language directory
// before it is entered): its owner when that is not root. Nothing for a
// run that is not root, or a directory of root's, which a run as root
// works in as root.
std::optional<uid_t> ownerToBecome(const struct stat& dir);

// Whether a run as root works as root in the directory `dir`, who else
// may write it by its ACL in `acl`: one of root's that no one else can
// write. In one of another user's it becomes that user (ownerToBecome());
// one of root's that others can write it refuses to work in (the start
// and language directory verdicts, verdicts.h). Asked also where this run
// is not root, by a remedy that would offer a run as root.
bool rootWorksAsRootIn(const struct stat& dir, const AclWriters& acl);

// Whether this run gave up root for another user.
bool actsAsDirectoryOwner();
// Set by the drop of root, cleared when a run's state is forgotten.
void noteActingAsOwner(bool acting);

// The entry of `uid` in the user database: its name and primary group.
// `error` is the errno value of a lookup that failed for another reason
// than a missing entry, else 0.
struct UserEntry {
  bool found = false;
  std::string name;
  gid_t gid = 0;
  int error = 0;
};
UserEntry lookUpUser(uid_t uid);
// The name of the group `gid` in the group database; empty when it has
// none.
std::string lookUpGroupName(gid_t gid);

// The name of `uid` in the user database; empty when it has none.
std::string userName(uid_t uid);
// "uid 1001 (host)", or "uid 1001" for a uid with no name.
std::string userNamed(uid_t uid);
// "group 1001 (host)", or "group 1001" for a gid with no name.
std::string groupNamed(gid_t gid);

// The command that runs peldron as `uid`, for a remedy: runuser -u NAME
// -- peldron, or for a uid with no name setpriv with its number and the
// group of its directory `gid`.
std::string runAsCommand(uid_t uid, gid_t gid);

}  // namespace peldron
