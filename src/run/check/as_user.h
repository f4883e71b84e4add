// The parts of --check that a run as root does as another user.
//
// A run as root gives up root for good where it works for another user:
// in a start directory of another user's, before it reads PELDRON.CFG,
// and over a language directory of another user's, before it enters it.
// The inspection looks at what follows in a child process that gives up
// root at the same point, so that it sees what that user sees, and shows
// nothing of a file that only root could read. The inspecting process
// keeps its rights (and the tests their root); the child hands its
// findings back over a pipe and ends.
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>

#include "run/check/report.h"

namespace peldron {

// Runs `inspect` in a child process and adds to `report` the findings it
// made there, and whether a run would succeed, as if it had run here.
// `inspect` gives up root itself, as the run does at that point; an error
// it raises is a mistake, in the run's words. A child that cannot be
// started, or ends before it has handed back its findings, is a mistake
// too.
void inspectInChild(Report& report, const std::function<void()>& inspect);

// As root, in a start directory of another user's: that user, whom a run
// becomes before it reads PELDRON.CFG. Nothing for a run that is not
// root, or a start directory of root's.
std::optional<uid_t> startDirectoryOwner();

// "uid 1001 (host)", or "uid 1001" for a uid with no name.
std::string userNamed(uid_t uid);
// "group 1001 (host)", or "group 1001" for a gid with no name.
std::string groupNamed(gid_t gid);
// The name of `uid` in the user database; empty when it has none.
std::string userName(uid_t uid);

// The command that runs peldron as `uid`, for a remedy: runuser -u NAME
// -- peldron, or for a uid with no name setpriv with its number and the
// group of its directory `gid`.
std::string runAsCommand(uid_t uid, gid_t gid);

}  // namespace peldron
