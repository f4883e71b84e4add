#include "runtime/files/attributes.h"

#include <cerrno>
#include <cstring>
#include <string_view>

#include "runtime/files/dir_files.h"
#include "runtime/files/entries.h"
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

}  // namespace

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
