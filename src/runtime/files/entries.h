// What a run may do with an entry it meets: the one rule that the run, its
// backups, its temporaries and the inspection of --check all apply.
//
// An entry is a regular file, a directory, a symlink that the run's own
// user or root owns (followed, one link deep for a file), or refused. A
// link of anyone else is never followed, whatever it names: a privileged
// run over a directory that others can write goes nowhere they point it.
// Nor is a trusted link's way: its target is reached only through
// directories and links of the run's user or root that no one else can
// change, so nobody else can swap a directory in its text for one of
// their choice.
// No file is read or copied beyond 4 GiB less one byte, the largest file
// FAT holds: a larger one is refused with its reason.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.h"

namespace peldron {

// The largest file a run reads or copies.
inline constexpr off_t kMaxFileBytes = 0xFFFF'FFFF;

enum class EntryClass : uint8_t { kFile, kDirectory, kTrustedLink, kRefused };

// What the attributes of an entry, taken without following it (lstat),
// make of it.
EntryClass classifyEntry(const struct stat& st);

// What kind of entry the file type of `mode` (st_mode) is, in words
// without an article ("regular file", "directory", "symbolic link",
// "FIFO", "socket", "character device", "block device"), so that every
// report of the run and of --check calls a kind by the same name; "special
// file" for a type the system does not have.
std::string_view entryKind(mode_t mode);

// Whether the run follows a link that `uid` owns: its own user's or root's.
bool trustedLinkOwner(uid_t uid);

// Who may write an entry by its access ACL (system.posix_acl_access),
// read as the kernel reads it: the named users and named groups whose
// entry grants write once the mask is applied, and the owning group by its
// own entry (GROUP_OBJ) under the mask. With a mask the group bits of the
// mode are the mask, which is no one's right by itself: the owning group
// may write only where its own entry lets it.
struct AclWriters {
  std::vector<uid_t> users;
  std::vector<gid_t> groups;
  // With a mask entry: the owning group's bits (0..7), GROUP_OBJ under the
  // mask. -1 without a mask (or without an ACL), where the mode's group
  // bits are the owning group's.
  int owningGroupBits = -1;
  // The ACL is there but could not be read or understood: anyone might
  // be named in it.
  bool unknown = false;
};

// The writers by the access ACL of the name `path` (not followed) and of
// the open file `fd`. Nothing for an entry without an ACL or on a file
// system without them.
AclWriters aclWritersAt(const std::string& path);
AclWriters aclWritersOf(int fd);

// The writers that the access ACL in its binary xattr form (`bytes`)
// names; `unknown` when it is not such an ACL.
AclWriters parseAclWriters(std::string_view bytes);

// Whether the owning group of what `st` describes may write it: by its
// ACL entry under the mask where `acl` has a mask, else by the mode.
bool owningGroupWrites(const struct stat& st, const AclWriters& acl = {});

// Whether a user other than root can write what `st` describes: an owner
// other than root, a group other than root's with write access, write
// access for everyone, or a user or group other than root's that the
// access ACL `acl` lets write.
bool writableByNonRoot(const struct stat& st, const AclWriters& acl = {});

// Whether someone other than `uid` and root can write the directory `st`
// describes: it belongs to someone else, its group or everyone may write
// it, or its access ACL `acl` lets another user or a group write it.
bool writableByOthers(const struct stat& st, uid_t uid, const AclWriters& acl = {});

// Who besides root can write what `st` describes, in words ("uid 1000 (its
// owner), group 100, uid 65533 (by its ACL)"); empty when nobody can.
std::string nonRootWriters(const struct stat& st, const AclWriters& acl = {});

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

// What a name is looked up for. The rule is the same for all four but
// where a use needs it: a name to be replaced may be missing and has no
// size bound, the rest are read.
enum class EntryUse : uint8_t {
  kRead,          // a line file read: PELDRON.CFG, PELDRON.DAT, a backup
  kReplace,       // the name a written file is put in place under
  kBackupSource,  // the language file a backup is made from
  kInspect,       // what --check looks at, as a run would read it
};

// Why the rule refuses a name.
enum class EntryRefusal : uint8_t {
  kNone,
  kForeignLink,     // a symlink of neither the run's user nor root, or whose way to
                    // its target passes what someone else can change
  kLinkToLink,      // a trusted symlink whose target is a symlink again
  kNotRegular,      // a directory, FIFO, device or socket (directly or as a target)
  kTooLarge,        // a file larger than kMaxFileBytes (not for kReplace)
  kOthersCanWrite,  // while rootWritableReads(): a file others can write
};

// What the rule makes of one name.
struct EntryVerdict {
  // The system's answer when the name (or a trusted link's target) could
  // not be looked at: ENOENT when nothing is there, a trusted link to
  // nothing included; 0 when it was seen. A refusal below has err 0.
  int err = 0;
  EntryRefusal refusal = EntryRefusal::kNone;
  std::string reason;    // the refusal in words, to follow "NAME: "
  bool viaLink = false;  // the name is a link the rule follows
  struct stat link {};   // that link itself, when viaLink
  std::string target;    // its text, when viaLink
  struct stat st {};     // what the name reaches: the file, or the link's target
  bool usable() const { return err == 0 && refusal == EntryRefusal::kNone; }
};

// The rule itself, on what was seen of a name. `named` is the name's own
// attributes, not followed. For a symlink the rule trusts, `target` is what
// its text names, also not followed (nullptr: not looked at yet, which
// yields the verdict on the link alone). The one link is followed and no
// further: a target that is a link again is refused as "a link to a link".
// Whatever is reached must be a regular file, of at most kMaxFileBytes
// unless it is to be replaced, and one only root can write while
// rootWritableReads() holds.
// `acl` is the access ACL of what is reached; only that rule needs it.
EntryVerdict judgeEntry(const struct stat& named, const struct stat* target, EntryUse use,
                        const AclWriters& acl = {});

// Looks the name `path` up by the rule: the name without following it,
// and for a trusted link the text read from that very link and what it
// names, reached along its way by walkLinkWay() and not followed itself.
// Opens nothing that could block or act.
EntryVerdict lookUpEntry(const std::string& path, EntryUse use);

// The name a link's text `target` stands for, seen from where `path` (the
// link) lies.
std::string linkTargetPath(const std::string& path, const std::string& target);

// Whether a link's text `target` names an entry beside the link, in the
// directory the link lies in ("NAME", "./NAME"): what it reaches is then
// as open to others as that directory is, and walkLinkWay() leaves it to
// the rules for the names there.
bool targetBesideLink(std::string_view target);

// What a walk, a lookup or an open by the rule returns for an entry the
// rule refuses, beside a descriptor, 0 and -1.
inline constexpr int kRefusedEntry = -2;

// The most components a link's way may have, links' texts included.
inline constexpr int kMaxLinkWayComponents = 1024;

// Walks the way from the trusted link `path` to what its text `target`
// names, one component at a time, without following anything but links
// of the run's user or root (at most 40 of them, and at most
// kMaxLinkWayComponents components in all). Every directory a name is
// taken from must belong to the run's user or root and be one that no one
// else can write by its mode or its access ACL; a sticky one that others
// can write passes only for an entry of the run's user or root, which its
// sticky bit keeps where it is. Returns 0 with `reached` a name of the
// target that holds no link, whose last component is still to be looked at
// without following it; -1 with errno set (ENOENT, ENOTDIR, ELOOP,
// ENAMETOOLONG, ...); or kRefusedEntry with `verdict` refused as
// kForeignLink with the reason.
int walkLinkWay(const std::string& path, const std::string& target, std::string* reached,
                EntryVerdict* verdict);

// Raises the rule's refusal of `path`: 75 "Path/File access error" with
// the verdict's reason.
[[noreturn]] void raiseRefusedEntry(Site site, const std::string& path,
                                    const EntryVerdict& verdict);

// Walks the directory name `path` one component at a time, without
// following anything on the way but the symlinks classifyEntry() trusts
// (at most 40 in all, and at most kMaxLinkWayComponents components, links'
// texts included). Returns 0 with `resolved` a name of the same
// directory that holds no link, and `st` its attributes; -1 with errno set
// (ENOENT, ENOTDIR, EACCES, ELOOP for too many links, ENAMETOOLONG for
// too many components, ...); or
// kRefusedEntry with `refused` the link that was not followed and `st` its
// attributes. A name can be swapped after the walk: whoever enters
// `resolved` checks that the directory entered is the one in `st`.
int resolveDirectoryPath(const std::string& path, std::string* resolved, struct stat* st,
                         std::string* refused);

}  // namespace peldron
