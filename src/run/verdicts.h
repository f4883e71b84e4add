// The guards of a run, each a verdict: nothing when the run may go on,
// else the refusal it raises, with the remedy its line carries. --check
// asks the same functions, in the run's order and as the run's user, and
// prints what they answer, so that the two never tell the operator two
// things about one refusal.
#pragma once

#include <sys/stat.h>

#include <string>

#include "runtime/error.h"

namespace peldron {

// As root, in a start directory of root's that anyone else can write (by
// its mode or its ACL): 75 with the reason and the remedy. Nothing for a
// run that is not root, for a directory that cannot be looked at (the open
// of PELDRON.CFG reports it) and for one of another user, whom a run as
// root becomes.
Verdict startDirectoryVerdict();

// The language directory `name` (line 2, from the start directory) as the
// run's walk finds it: an empty name (76), a link on the way that the run
// does not follow (75), a name that leads nowhere or that the run's user
// may not enter (what a change of directory raises), and, as root, a
// directory of root's that anyone else can write (75). Nothing is looked
// at through a link the run would not follow. Where there is no refusal,
// `resolved` is the directory's name without links and `st` what it is.
Verdict languageDirectoryVerdict(const std::string& name, std::string* resolved, struct stat* st);

// The directory the run works in, as line 2 names it from the start
// directory, once the run is in it (empty before): the remedies name the
// files there by it, so that they work typed in the start directory.
void setShownDirectory(const std::string& languageDir);
// `name`, a file of the current directory, as typed in the start directory.
std::string shownPath(const std::string& name);

// `error`, raised on a file of the current directory, with the remedy that
// --check gives for the same refusal, where it has none yet: a home
// directory (line 1) that a change from the language directory failed on
// (homeDirectoryRefusal()); a file the system refused the run's user
// (EACCES, EPERM), or a file of another user that the run refuses (75
// with a reason of its own); while a run as root reads only files that
// root alone can write, a file others can write (chown it to root and
// take their write away, or run as its owner).
// A file of the start directory that is no regular file (a FIFO, a
// directory, a device): kNotRegularStartFileRemedy.
// Looks, raises nothing and changes nothing; any other error comes back as
// it is.
ErrorRaised withRemedy(const ErrorRaised& error);

inline constexpr const char* kNotRegularStartFileRemedy = "put the real file there";

// The remedy for a home directory (line 1) that leads nowhere, as the
// run's end changes to it from the language directory.
inline constexpr const char* kMissingHomeRemedy =
    "give a directory that exists, absolute or relative to the language directory";

// The home directory `home` (line 1) as the run's end changes to it from
// the current directory (the language directory once the run is in it,
// else the start directory). Nothing where the run gets there: the held
// directory of a run that gave up root while it stands (file_ops.h), or
// a directory the run's user may enter. Else what the change raises,
// with the remedy --check prints: 76 for an empty name or one that leads
// nowhere (kMissingHomeRemedy), 75 for a directory the run's user may
// not enter (the permission, named as typed in the start directory).
// Looks and changes nothing.
Verdict homeDirectoryVerdict(const std::string& home);

// The refusal of the change to the home directory `home` that failed
// with `err`, with the remedy of homeDirectoryVerdict().
ErrorRaised homeDirectoryRefusal(const std::string& home, int err);

// Whether the run's user may list, enter and write in the current
// directory, as the kernel answers for it. A run has no guard of its own
// for that: the kernel refuses its first new file there, which --check
// cannot make without changing the directory, so both ask the kernel
// beforehand through this one call.
bool mayWriteCurrentDirectory();

// Forgets the shown directory (start of a run, tests).
void resetVerdicts();

}  // namespace peldron
