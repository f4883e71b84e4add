// What a run works out once about itself and the directory it works in,
// instead of asking the system again for every file: its user and group,
// the directory's identity and owner, and what a file created there gets
// without being told (its group, its mode bits).
//
// They are worked out on first use after forgetRunFacts(), which the start
// of every run calls (lineFilesReset()). A run first needs them in its
// language directory, once it has entered it as the user it runs as; none
// of them changes under a run that holds the directory's lock, except the
// directory's own mode and owner, which only its owner or root can change
// and which the run reads as they were when it started on its files.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

namespace peldron {

struct RunFacts {
  uid_t user = 0;   // the run's effective user
  gid_t group = 0;  // and group
  // The current directory ("."), when it could be looked at.
  bool directoryKnown = false;
  struct stat directory {};
  // Whether someone besides the run's user and root can write it, by its
  // mode or its ACL (writableByOthers()).
  bool directoryOpenToOthers = false;
  // The group of a file created in the directory: the directory's own
  // where it is set-group-ID, else the run's.
  gid_t newFileGroup = 0;
  // The process's umask, which alone cuts the mode a file is created with
  // where the directory has no default ACL.
  mode_t umask = 0;
  bool directoryDefaultAcl = false;
};

// The facts of the present run, worked out on the first call after
// forgetRunFacts(): geteuid, getegid, a stat of ".", the umask (read and
// put back) and a look at the directory's ACLs.
const RunFacts& runFacts();

// Makes the next runFacts() work them out again (start of a run, tests).
void forgetRunFacts();

// The mode bits a file created in the current directory with `mode`
// (0777 bits) gets, where runFacts() can tell: false where a default ACL
// decides them instead.
bool createdModeKnown(mode_t mode, mode_t* created);

}  // namespace peldron
