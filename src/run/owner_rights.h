// Who a run acts as.
//
// A run as root over a language directory that belongs to another user
// gives up root for good before it enters that directory and becomes that
// user: its uid, the directory's group and the user's own groups. Whatever
// an entry planted there points at, the run then reaches only what that
// user could, and the files it makes belong to that user by themselves.
// What only root may open (the terminal, the speaker) is opened before, at
// the start of the run. A run that stays root works only where root alone
// can write: a start directory, PELDRON.CFG, PELDRON.DAT or language
// directory that anyone else can write is refused with a reason that says
// what to change, as logrotate refuses such a directory. A run that is not
// root keeps the rules every run follows.
#pragma once

#include <string>

namespace peldron {

// Before anything of the start directory is read. As root: raises 75
// "Path/File access error" with its reason when anyone but root can write
// the start directory, and makes every read until the language directory
// is entered demand a file that root alone can write (rootWritableReads()).
// Does nothing for a run that is not root.
void guardStartDirectory();

// Makes the language directory `name` current, as the run's change to it:
// entered one component at a time, following no link that neither the
// run's user nor root owns (openDirectoryPath()). As root, a directory of
// another user makes the run that user first, and a directory of root's
// that others can write is refused (75 with the reason). `homeDir` is
// where the run returns at its end: it is held open before root is given
// up, so that the return does not depend on what the new user may enter.
// Raises 76 for a name that is empty or leads nowhere, 75 for a refusal,
// and what a change of directory raises for the rest.
void enterLanguageDirectory(const std::string& name, const std::string& homeDir);

// Whether this run gave up root for the owner of its language directory.
bool actsAsDirectoryOwner();

// Gives up root for good: becomes `uid` with the group `gid` and the
// groups of `uid`'s own entry in the user database (just `gid` when it has
// none). Raises 75 with the reason when any step is refused.
void becomeUser(uid_t uid, gid_t gid, const std::string& subject);

// Forgets what the last run did (start of a run, tests).
void resetOwnerRights();

}  // namespace peldron
