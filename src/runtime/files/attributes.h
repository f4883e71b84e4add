// The rights of a file that its owner, group and mode bits do not hold,
// carried over to the file that takes its place (a rewritten language file,
// a backup copy), as logrotate, editors and cp -p carry them: the access
// ACL verbatim, the SELinux label, and every user. extended attribute.
// Nothing else is carried: a capability, an IMA hash or a trusted.
// attribute of the old file says nothing about the new one's bytes.
//
// They are set last, after the owner, group and mode bits
// (takeOwnerAndMode()), since setting an access ACL sets the mode's bits.
//
// A file without extended attributes costs one call to learn so (the
// listing); one with some, a read of each kept one and a write of it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <vector>

namespace peldron {

inline constexpr const char* kAccessAclName = "system.posix_acl_access";
inline constexpr const char* kSelinuxLabelName = "security.selinux";

struct ExtendedAttribute {
  std::string name;
  std::string value;
};

struct CarriedRights {
  // In the order the file system listed them.
  std::vector<ExtendedAttribute> attributes;
  bool hasAccessAcl = false;
  // With an access ACL that has a mask, the group bits of the mode are the
  // mask, and the owning group's own right is its GROUP_OBJ entry under
  // the mask: these bits (0..7). -1 where the mode's group bits are the
  // owning group's.
  int owningGroupBits = -1;
};

// Whether a run carries the attribute `name` over.
bool carriedAttribute(const char* name);

// Reads the rights to carry of the name `path`, not followed, or of the
// open file `fd`. Returns 0, or the errno of a listing or read that failed
// for a reason other than "nothing there" or "not on this file system"
// (both leave `rights` empty of that attribute).
int readCarriedRightsAt(const std::string& path, CarriedRights* rights);
int readCarriedRightsOf(int fd, CarriedRights* rights);

// The permission bits a new file gets before its ACL is set: the mode of
// `st` with the owning group's own bits in the group's place. Where the
// ACL cannot be stored, the owning group so gains nothing that the mask
// would have lent it, and the named entries lose their rights rather than
// hand them to the group.
mode_t plainModeBits(const struct stat& st, const CarriedRights& rights);

// Sets every attribute of `rights` on the new file `fd`, after its owner
// and mode bits (setting an access ACL sets the mode's bits from it). An
// attribute the file system or the security policy will not take is left
// out and the rest go on. `mayHaveInheritedAcl`: the directory has a
// default ACL, so the new file may carry an access ACL the old one did not
// have; it is removed. Returns 0 or the errno of a refusal of another kind.
int applyCarriedRights(int fd, const CarriedRights& rights, bool mayHaveInheritedAcl);

// Gives the new file `fd` the place of the file `existing` describes in
// every way the file system can store: its permission bits (never a
// set-id or sticky bit), where they differ from the run's own its owner
// and group, and then the rest of its rights, `rights`: its
// access ACL, its SELinux label, its user. attributes. Returns 0, or
// the errno of a refusal that is not just "this file system cannot store
// that". `createdWith`, when not -1, is the mode `fd` was created with
// (plainModeBits() of the two): what the create gave already is not set
// again. `ownerMustStay`: `existing` is the very file `fd` replaces, not
// what a link reaches, and a file system that stores owners refusing its
// owner (EPERM) is a refusal, not "this file system cannot store that".
int takeOwnerAndMode(int fd, const struct stat& existing, const CarriedRights& rights,
                     int createdWith = -1, bool ownerMustStay = false);

// Errors that say "this file system cannot store that" for a change of
// mode or owner, as opposed to "no".
bool attributesUnsupported(int err);

}  // namespace peldron
