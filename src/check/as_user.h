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

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "check/report.h"

namespace peldron {

// Runs `inspect` in a child process and adds to `report` the findings it
// made there, and whether a run would succeed, as if it had run here.
// `inspect` gives up root itself, as the run does at that point; an error
// it raises is a mistake, in the run's words. A child that cannot be
// started, or ends before it has handed back its findings, is a mistake
// too, and so is one that has not handed them back within
// kDroppedDeadlineSeconds (owner_rights.h): its user may have stopped it,
// and it is ended with SIGKILL. SIGCHLD is at its default while the child
// lives, whatever the caller left, and put back after.
//
// Call it only while the process has one thread (--check never starts
// the tone player): the child of a fork has the calling thread alone, and
// a lock that another thread held at the fork would stay held in it.
void inspectInChild(Report& report, const std::function<void()>& inspect);

// The findings of `report` from line `first` on, and its verdict, as the
// child hands them over: "1" or "0", then each line as its length, a
// colon and its bytes (a line may hold any byte).
std::string encodeFindings(const Report& report, size_t first);
// Adds the findings of `text` to `report`, and its verdict when `text` is
// whole; returns whether it was.
bool decodeFindings(std::string_view text, Report& report);

// Makes the start directory, held open as `start` (-1 when it could not
// be), current again and closes it. Returns false with a mistake when it
// cannot: the home directory would then be judged from elsewhere.
bool returnToStart(Report& report, int start);

// As root, in a start directory of another user's: that user, whom a run
// becomes before it reads PELDRON.CFG. Nothing for a run that is not
// root, or a start directory of root's.
std::optional<uid_t> startDirectoryOwner();

}  // namespace peldron
