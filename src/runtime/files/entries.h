// What a run may do with an entry it meets: the one rule that the run, its
// backups, its temporaries and the inspection of --check all apply.
//
// An entry is a regular file, a directory, a symlink that the run's own
// user or root owns (followed, one link deep for a file), or refused. A
// link of anyone else is never followed, whatever it names: a privileged
// run over a directory that others can write goes nowhere they point it.
// No file is read or copied beyond 4 GiB less one byte, the largest file
// FAT holds: a larger one is refused with its reason.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "runtime/error.h"

namespace peldron {

// The largest file a run reads or copies.
inline constexpr off_t kMaxFileBytes = 0xFFFF'FFFF;

enum class EntryClass : uint8_t { kFile, kDirectory, kTrustedLink, kRefused };

// What the attributes of an entry, taken without following it (lstat),
// make of it.
EntryClass classifyEntry(const struct stat& st);

// Whether the run follows a link that `uid` owns: its own user's or root's.
bool trustedLinkOwner(uid_t uid);

// Whether a user other than root can write what `st` describes: an owner
// other than root, a group other than root's with write access, or write
// access for everyone.
bool writableByNonRoot(const struct stat& st);

// Whether someone other than `uid` and root can write the directory `st`
// describes: it belongs to someone else, or its group or everyone may
// write it.
bool writableByOthers(const struct stat& st, uid_t uid);

// Who besides root can write what `st` describes, in words ("uid 1000 (its
// owner), group 100"); empty when nobody can.
std::string nonRootWriters(const struct stat& st);

// The mode bits of `st` as chmod takes them, four octal digits.
std::string octalMode(const struct stat& st);

// Why a run may not read the regular file `st` describes; empty when it
// may. Today that is a file larger than kMaxFileBytes.
std::string readRefusal(const struct stat& st);

// The reason text for a file too large to read.
inline constexpr std::string_view kTooLargeReason =
    "larger than 4294967295 bytes (4 GiB less one), the largest file a run reads";

// While on, every read demands a file that root alone can write (the start
// directory's files of a root run); a file others can write is refused.
void setRootWritableReads(bool on);
bool rootWritableReads();

// The refusal of the entry `path` whose open was refused (kRefusedEntry,
// with `err` the errno that came with it and `st` what was opened, when
// anything was): 75 "Path/File access error", with the reason when there
// is one to tell.
[[noreturn]] void raiseRefusedEntry(Site site, const std::string& path, int err,
                                    const struct stat& st);

// Walks the directory name `path` one component at a time, without
// following anything on the way but the symlinks classifyEntry() trusts
// (at most 40 in all). Returns 0 with `resolved` a name of the same
// directory that holds no link, and `st` its attributes; -1 with errno set
// (ENOENT, ENOTDIR, EACCES, ELOOP for too many links, ...); or
// kRefusedEntry with `refused` the link that was not followed and `st` its
// attributes. A name can be swapped after the walk: whoever enters
// `resolved` checks that the directory entered is the one in `st`.
int resolveDirectoryPath(const std::string& path, std::string* resolved, struct stat* st,
                         std::string* refused);

}  // namespace peldron
