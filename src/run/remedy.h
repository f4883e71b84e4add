// The remedies --check prints for what keeps a run from a file or a
// directory: each names the one change that lets the run's own user in
// (the mode bit, the owner, the mount, the process holding the lock), as a
// command that works when typed in the start directory, where --check and
// the run start.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>

#include "runtime/escape.h"

namespace peldron {

// Who must type a command that changes an entry of `owner`'s: nothing
// when that is the reader, else "as root: " or "as uid N (name) or root: ".
std::string asOwnerOrRoot(uid_t owner);

// ", or run it as its owner, uid N (name): as root: runuser -u name --
// peldron" for an entry `st` of another user's; empty where running as
// its owner cannot help: the reader's own entry, or root's where a run as
// root would not stay root, by the run's own rule, in the start directory
// and in the current one (it would act as the owner of either, or refuse
// it).
std::string ownerWayOutOf(const struct stat& st);

// What the run's user needs of an entry.
enum class Access {
  kRead,       // a file it reads
  kReadWrite,  // a language file: read for its backup, and rewritten
  kSearch,     // a directory it enters or passes through
  kWriteDir,   // the language directory: entered, and written in
};

// The remedy for an entry `st` that the run's user cannot use as `need`
// asks; `path` as a command typed in the start directory gives it. The mode
// bit of the owner when that is the run's user, the group bit when the
// group is its own; else, for reading and searching, the bit of others,
// and for what the run writes the owner: it is the run's to write.
// Ends with the other way out, running as the owner with a literal
// command, where that can help (not root's, where a run as root would act
// as the directory's owner and meet the same refusal). A command that
// needs root says so ("as root: "). A name that others may swap
// (swappableNameRemedy()) is to be removed, not changed. Where a chown or
// chmod of `path`
// would change more than the run's own entry (sharedFileRemedy()), that
// is said instead and no command is offered. `throughLink`: `st` is what
// a symbolic link under `path` points to.
std::string accessRemedy(const std::string& path, const struct stat& st, Access need,
                         bool throughLink = false);

// A chown or chmod acts on the file a name reaches, under all its names.
// When `st` (what `path` reaches, through a symbolic link when
// `throughLink`) is a symbolic link, or another user's file reached
// through one or with a second name (a hard link), such a command would
// change a file wherever whoever made the name chose, a root-only one
// included: then the words that say so and offer none. Empty otherwise.
std::string sharedFileRemedy(const std::string& path, const struct stat& st, bool throughLink);

// In a directory that others can write (by its mode or its ACL), the name
// `path` (an entry of the current directory, as typed in the start
// directory) is not to be changed by chown or chmod: whoever can write
// there may swap it for a link or a second name of any file between the
// advice and its use. Then the remedy that removes the name, with who
// must type it; empty where the name stays put (the run's own file with
// one name in a sticky directory) or the directory is the run's alone.
std::string swappableNameRemedy(const std::string& path);

// ": " and accessRemedy() when an open failed with `osError` because the
// system refused access; empty for every other failure.
std::string refusedOpenRemedy(const std::string& path, int osError, const struct stat& st,
                              Access need, bool throughLink = false);

// `remedy`, or `fallback` when it is empty.
std::string remedyOr(const std::string& remedy, std::string_view fallback);

// Where `path` (a directory, absolute or relative to the current directory)
// cannot be entered by the run's user because some directory on the way,
// or the directory itself, refuses it: the remedy for the first such
// directory, in the words of accessRemedy(). Empty when the refusal is not
// one of permission bits. `here`: the current directory as typed in the
// start directory, which a relative `path` is named from in the remedy
// (empty: the current directory is the start directory).
std::string searchRemedy(const std::string& path, Access last, const std::string& here = {});

// When the file system holding the directory open as `dirFd` is mounted
// read-only, the remedy: "remount it read-write with mount -o remount,rw
// MOUNTPOINT" (remount,bind,rw for a bind mount made read-only on its
// own). Empty otherwise.
std::string readOnlyRemedy(int dirFd);

}  // namespace peldron
