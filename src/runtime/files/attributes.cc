#include "runtime/files/attributes.h"

#include <cerrno>
#include <cstring>
#include <string_view>

#include "runtime/files/entries.h"
#include "runtime/files/run_facts.h"
#include "runtime/os.h"

namespace peldron {
namespace {

// The most a listing or a value may hold (the kernel's own limit for
// both).
constexpr size_t kMaxAttributeBytes = 65536;
// What a first call asks for: room for a label and a few ACL entries, so
// that most files take one call, not a size query and a read.
constexpr size_t kFirstTry = 1024;
// A listing or value that grows between the size query and the read is
// asked again, but not for ever.
constexpr int kSizeTries = 4;

// Neither the attribute nor the file system's support for it is there:
// nothing to carry.
bool nothingThere(int err) {
  return err == ENODATA || err == ENOTSUP || err == EOPNOTSUPP || err == ENOSYS;
}

// Fills `bytes` by `get` (a size of 0 asks for the size needed): 0, or
// the errno of the failure.
template <typename Get>
int readBytes(Get get, std::string* bytes) {
  bytes->resize(kFirstTry);
  for (int attempt = 0; attempt < kSizeTries; ++attempt) {
    ssize_t n = get(bytes->data(), bytes->size());
    if (n >= 0) {
      bytes->resize(static_cast<size_t>(n));
      return 0;
    }
    if (errno != ERANGE) {
      return errno;
    }
    n = get(nullptr, 0);
    if (n < 0) {
      return errno;
    }
    if (static_cast<size_t>(n) > kMaxAttributeBytes) {
      return E2BIG;
    }
    // One byte more than asked tells a value that grew from one that fits.
    bytes->resize(static_cast<size_t>(n) + 1);
  }
  return ERANGE;
}

template <typename List, typename Get>
int readRights(List list, Get get, CarriedRights* rights) {
  *rights = CarriedRights{};
  std::string names;
  if (int err = readBytes(list, &names); err != 0) {
    // A name gone since it was looked at is the caller's to meet.
    return nothingThere(err) || err == ENOENT ? 0 : err;
  }
  size_t at = 0;
  while (at < names.size()) {
    const char* name = names.c_str() + at;
    at += std::strlen(name) + 1;
    if (!carriedAttribute(name)) {
      continue;
    }
    ExtendedAttribute attribute{name, {}};
    int err = readBytes([&](void* value, size_t size) { return get(name, value, size); },
                        &attribute.value);
    if (err != 0) {
      // Removed since the listing, or one this user may not read (a
      // user. attribute of a file it can write but not read): not carried.
      if (nothingThere(err) || err == ENOENT || err == EACCES || err == EPERM) {
        continue;
      }
      return err;
    }
    if (attribute.name == kAccessAclName) {
      rights->hasAccessAcl = true;
      AclWriters acl = parseAclWriters(attribute.value);
      // An ACL past understanding tells nothing of the group's own right:
      // it gets none until the ACL itself is set.
      rights->owningGroupBits = acl.unknown ? 0 : acl.owningGroupBits;
    }
    rights->attributes.push_back(std::move(attribute));
  }
  return 0;
}

// A refusal of one attribute by the new file's file system or by the
// security policy (a label it will not let this run set, an ACL naming an
// id it cannot map, no room for attributes): that one is left out.
bool refusedAttribute(int err) {
  return attributesUnsupported(err) || err == ENOTSUP || err == EACCES || err == E2BIG ||
         err == ENOSPC || err == EDQUOT || err == ERANGE;
}

// Whether the refused chown (`err`) of the new file `fd`, which takes the
// place of `existing`, only says that the file system keeps no owners.
// EPERM says so on FAT, where every file has the owner the mount gives it,
// and the new one then has that owner already. Anywhere else, for a file
// that must keep another owner, it is the system refusing the run's user
// that owner: the new file would be the run user's with the mode the
// owner chose, so it is a refusal.
bool ownerNotStored(int fd, const struct stat& existing, int err, bool ownerMustStay) {
  if (!attributesUnsupported(err)) {
    return false;
  }
  if (err != EPERM || !ownerMustStay || existing.st_uid == runFacts().user) {
    return true;
  }
  struct stat made {};
  return sysFstat(fd, &made) == 0 && made.st_uid == existing.st_uid;
}

}  // namespace

int takeOwnerAndMode(int fd, const struct stat& existing, const CarriedRights& rights,
                     int createdWith, bool ownerMustStay) {
  // The create gave the file the run's user, the group by the directory's
  // rule and its mode less the umask: only what differs is changed, since
  // a call per file that changes nothing is still a call per file.
  const RunFacts& facts = runFacts();
  if ((existing.st_uid != facts.user || existing.st_gid != facts.newFileGroup) &&
      os.fchown(fd, existing.st_uid, existing.st_gid) != 0) {
    if (int err = errno; !ownerNotStored(fd, existing, err, ownerMustStay)) {
      return err;
    }
  }
  // The owning group's own bits, not the mask, until the ACL is set: where
  // the file system will not store the ACL, no one gains a right.
  const mode_t wanted = plainModeBits(existing, rights);
  mode_t created = 0;
  const bool same = createdWith >= 0 &&
                    createdModeKnown(static_cast<mode_t>(createdWith), &created) &&
                    created == wanted;
  if (!same && os.fchmod(fd, wanted) != 0 && !attributesUnsupported(errno)) {
    return errno;
  }
  // Last, since setting an access ACL sets the mode's bits from it.
  return applyCarriedRights(fd, rights, facts.directoryDefaultAcl);
}

bool attributesUnsupported(int err) {
  return err == ENOSYS || err == EPERM || err == EOPNOTSUPP || err == EINVAL;
}

bool carriedAttribute(const char* name) {
  return std::strcmp(name, kAccessAclName) == 0 || std::strcmp(name, kSelinuxLabelName) == 0 ||
         std::string_view(name).starts_with("user.");
}

int readCarriedRightsAt(const std::string& path, CarriedRights* rights) {
  return readRights(
      [&path](void* list, size_t size) {
        return os.llistxattr(path.c_str(), static_cast<char*>(list), size);
      },
      [&path](const char* name, void* value, size_t size) {
        return os.lgetxattr(path.c_str(), name, value, size);
      },
      rights);
}

int readCarriedRightsOf(int fd, CarriedRights* rights) {
  return readRights(
      [fd](void* list, size_t size) { return os.flistxattr(fd, static_cast<char*>(list), size); },
      [fd](const char* name, void* value, size_t size) {
        return os.fgetxattr(fd, name, value, size);
      },
      rights);
}

mode_t plainModeBits(const struct stat& st, const CarriedRights& rights) {
  const mode_t mode = st.st_mode & 0777;
  if (rights.owningGroupBits < 0) {
    return mode;
  }
  return (mode & 0707) | (static_cast<mode_t>(rights.owningGroupBits & 07) << 3);
}

int applyCarriedRights(int fd, const CarriedRights& rights, bool mayHaveInheritedAcl) {
  for (const ExtendedAttribute& attribute : rights.attributes) {
    if (os.fsetxattr(fd, attribute.name.c_str(), attribute.value.data(), attribute.value.size(),
                     0) != 0 &&
        !refusedAttribute(errno)) {
      return errno;
    }
  }
  // An ACL the directory's default lent the new file would give named
  // users rights the old file never gave them.
  if (mayHaveInheritedAcl && !rights.hasAccessAcl && os.fremovexattr(fd, kAccessAclName) != 0 &&
      !nothingThere(errno)) {
    return errno;
  }
  return 0;
}

}  // namespace peldron
