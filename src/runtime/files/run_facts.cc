#include "runtime/files/run_facts.h"

#include <cerrno>

#include "runtime/files/entries.h"
#include "runtime/os.h"

namespace peldron {
namespace {

RunFacts facts;
bool known = false;

}  // namespace

const RunFacts& runFacts() {
  if (known) {
    return facts;
  }
  facts = RunFacts{};
  facts.user = os.geteuid();
  facts.group = os.getegid();
  facts.directoryKnown = sysStat(".", &facts.directory) == 0;
  facts.newFileGroup = facts.directoryKnown && (facts.directory.st_mode & S_ISGID) != 0
                           ? facts.directory.st_gid
                           : facts.group;
  // umask() only sets: the old mask comes back and is put back at once.
  facts.umask = os.umask(022);
  os.umask(facts.umask);
  // Where it cannot be told (no extended attributes here, or a refusal),
  // there is no default ACL to reckon with: the file system then applies
  // the umask alone.
  int saved = errno;
  facts.directoryDefaultAcl = os.lgetxattr(".", "system.posix_acl_default", nullptr, 0) > 0;
  errno = saved;
  facts.directoryOpenToOthers =
      facts.directoryKnown && writableByOthers(facts.directory, facts.user, aclWritersAt("."));
  known = true;
  return facts;
}

void forgetRunFacts() {
  known = false;
}

bool createdModeKnown(mode_t mode, mode_t* created) {
  const RunFacts& f = runFacts();
  if (f.directoryDefaultAcl) {
    return false;
  }
  *created = mode & 0777 & ~f.umask;
  return true;
}

}  // namespace peldron
