#include "runtime/files/entries.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <vector>

#include "runtime/os.h"

namespace peldron {
namespace {

bool rootOnlyReads = false;

// As many links as the kernel follows in one path.
constexpr int kMaxLinks = 40;

// The components of `path` in reverse order, so that the next one to walk
// is the last; empty ones (a doubled or trailing slash) are left out.
void pushComponents(std::string_view path, std::vector<std::string>& pending) {
  std::vector<std::string> parts;
  size_t at = 0;
  while (at <= path.size()) {
    size_t slash = path.find('/', at);
    if (slash == std::string_view::npos) {
      slash = path.size();
    }
    if (slash > at) {
      parts.emplace_back(path.substr(at, slash - at));
    }
    at = slash + 1;
  }
  pending.insert(pending.end(), parts.rbegin(), parts.rend());
}

}  // namespace

std::string_view entryKind(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG:
      return "regular file";
    case S_IFDIR:
      return "directory";
    case S_IFLNK:
      return "symbolic link";
    case S_IFIFO:
      return "FIFO";
    case S_IFSOCK:
      return "socket";
    case S_IFCHR:
      return "character device";
    case S_IFBLK:
      return "block device";
    default:
      return "special file";
  }
}

bool trustedLinkOwner(uid_t uid) {
  return uid == os.geteuid() || uid == 0;
}

EntryClass classifyEntry(const struct stat& st) {
  if (S_ISREG(st.st_mode)) {
    return EntryClass::kFile;
  }
  if (S_ISDIR(st.st_mode)) {
    return EntryClass::kDirectory;
  }
  if (S_ISLNK(st.st_mode) && trustedLinkOwner(st.st_uid)) {
    return EntryClass::kTrustedLink;
  }
  return EntryClass::kRefused;
}

namespace {

// The binary form of an access ACL, as the kernel gives it: a version
// word, then entries of a tag, a permission and an id, little-endian.
constexpr uint32_t kAclVersion = 2;
constexpr uint16_t kAclUser = 0x02;
constexpr uint16_t kAclGroupObj = 0x04;
constexpr uint16_t kAclGroup = 0x08;
constexpr uint16_t kAclMask = 0x10;
constexpr uint16_t kAclWrite = 0x02;
constexpr size_t kAclEntryBytes = 8;
constexpr const char* kAclName = "system.posix_acl_access";

uint32_t littleEndian(std::string_view bytes, size_t at, size_t width) {
  uint32_t value = 0;
  for (size_t i = 0; i < width; ++i) {
    value |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  }
  return value;
}

// Reads the ACL with `get` (a size, 0 asks for the size needed).
template <typename Get>
AclWriters readAcl(Get get) {
  std::string bytes(1024, '\0');
  ssize_t n = get(bytes.data(), bytes.size());
  if (n < 0 && errno == ERANGE) {
    n = get(nullptr, 0);
    if (n > 0 && n <= 65536) {
      bytes.resize(static_cast<size_t>(n));
      n = get(bytes.data(), bytes.size());
    }
  }
  if (n < 0) {
    AclWriters none;
    // No ACL, no ACLs on this file system, or no entry any more (which the
    // caller's own look then meets).
    none.unknown = errno != ENODATA && errno != ENOTSUP && errno != EOPNOTSUPP && errno != ENOSYS &&
                   errno != ENOENT;
    return none;
  }
  bytes.resize(static_cast<size_t>(n));
  return parseAclWriters(bytes);
}

bool anyBut(const std::vector<uid_t>& ids, uid_t a, uid_t b) {
  return std::any_of(ids.begin(), ids.end(), [&](uid_t id) { return id != a && id != b; });
}

}  // namespace

AclWriters parseAclWriters(std::string_view bytes) {
  AclWriters writers;
  if (bytes.size() < 4 || (bytes.size() - 4) % kAclEntryBytes != 0 ||
      littleEndian(bytes, 0, 4) != kAclVersion) {
    writers.unknown = true;
    return writers;
  }
  // Without a mask entry (an ACL of the mode alone) nothing is masked.
  uint16_t mask = 07;
  bool masked = false;
  for (size_t at = 4; at < bytes.size(); at += kAclEntryBytes) {
    if (littleEndian(bytes, at, 2) == kAclMask) {
      mask = static_cast<uint16_t>(littleEndian(bytes, at + 2, 2));
      masked = true;
    }
  }
  for (size_t at = 4; at < bytes.size(); at += kAclEntryBytes) {
    const uint32_t tag = littleEndian(bytes, at, 2);
    const uint32_t perm = littleEndian(bytes, at + 2, 2) & mask;
    const uint32_t id = littleEndian(bytes, at + 4, 4);
    if (tag == kAclGroupObj && masked) {
      writers.owningGroupBits = static_cast<int>(perm & 07);
    }
    if ((perm & kAclWrite) == 0) {
      continue;
    }
    if (tag == kAclUser) {
      writers.users.push_back(static_cast<uid_t>(id));
    } else if (tag == kAclGroup) {
      writers.groups.push_back(static_cast<gid_t>(id));
    }
  }
  return writers;
}

AclWriters aclWritersAt(const std::string& path) {
  return readAcl([&path](void* value, size_t size) {
    return os.lgetxattr(path.c_str(), kAclName, value, size);
  });
}

AclWriters aclWritersOf(int fd) {
  return readAcl(
      [fd](void* value, size_t size) { return os.fgetxattr(fd, kAclName, value, size); });
}

bool owningGroupWrites(const struct stat& st, const AclWriters& acl) {
  if (acl.owningGroupBits >= 0) {
    return (acl.owningGroupBits & kAclWrite) != 0;
  }
  return (st.st_mode & S_IWGRP) != 0;
}

bool writableByNonRoot(const struct stat& st, const AclWriters& acl) {
  return st.st_uid != 0 || (owningGroupWrites(st, acl) && st.st_gid != 0) ||
         (st.st_mode & S_IWOTH) != 0 || anyBut(acl.users, 0, 0) || anyBut(acl.groups, 0, 0) ||
         acl.unknown;
}

bool writableByOthers(const struct stat& st, uid_t uid, const AclWriters& acl) {
  return (st.st_uid != uid && st.st_uid != 0) || owningGroupWrites(st, acl) ||
         (st.st_mode & S_IWOTH) != 0 || anyBut(acl.users, uid, 0) || !acl.groups.empty() ||
         acl.unknown;
}

std::string nonRootWriters(const struct stat& st, const AclWriters& acl) {
  std::string who;
  auto add = [&who](const std::string& one) {
    who += who.empty() ? "" : ", ";
    who += one;
  };
  if (st.st_uid != 0) {
    add("uid " + std::to_string(st.st_uid) + " (its owner)");
  }
  if (owningGroupWrites(st, acl) && st.st_gid != 0) {
    add("group " + std::to_string(st.st_gid));
  }
  if ((st.st_mode & S_IWOTH) != 0) {
    add("every user");
  }
  for (uid_t user : acl.users) {
    if (user != 0) {
      add("uid " + std::to_string(user) + " (by its ACL)");
    }
  }
  for (gid_t group : acl.groups) {
    if (group != 0) {
      add("group " + std::to_string(group) + " (by its ACL)");
    }
  }
  if (acl.unknown) {
    add("whoever its unreadable ACL names");
  }
  return who;
}

std::string octalMode(const struct stat& st) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  return text;
}

std::string readRefusal(const struct stat& st) {
  if (st.st_size > kMaxFileBytes) {
    return std::string(kTooLargeReason);
  }
  return {};
}

void setRootWritableReads(bool on) {
  rootOnlyReads = on;
}

bool rootWritableReads() {
  return rootOnlyReads;
}

namespace {

std::string uidText(uid_t uid) {
  return "uid " + std::to_string(uid);
}

EntryVerdict refused(EntryVerdict verdict, EntryRefusal why, std::string reason) {
  verdict.refusal = why;
  verdict.reason = std::move(reason);
  return verdict;
}

// The verdict on what a name reaches, `st`, which is no link.
EntryVerdict judgeReached(EntryVerdict verdict, const struct stat& st, EntryUse use,
                          const AclWriters& acl) {
  verdict.st = st;
  if (!S_ISREG(st.st_mode)) {
    std::string whose =
        st.st_uid == os.geteuid() ? "" : " (it belongs to " + uidText(st.st_uid) + ")";
    return refused(std::move(verdict), EntryRefusal::kNotRegular,
                   "a " + std::string(entryKind(st.st_mode)) +
                       "; a run reads and replaces only regular files" + whose);
  }
  if (use != EntryUse::kReplace && !readRefusal(st).empty()) {
    return refused(std::move(verdict), EntryRefusal::kTooLarge, readRefusal(st));
  }
  if (use == EntryUse::kRead && rootWritableReads() && writableByNonRoot(st, acl)) {
    // The remedy is the caller's to give, naming the file as the operator
    // types it.
    return refused(std::move(verdict), EntryRefusal::kOthersCanWrite,
                   "can be written by " + nonRootWriters(st, acl) + " (mode " + octalMode(st) +
                       "), and a run as root reads only files that root alone can write");
  }
  return verdict;
}

}  // namespace

EntryVerdict judgeEntry(const struct stat& named, const struct stat* target, EntryUse use,
                        const AclWriters& acl) {
  EntryVerdict verdict;
  if (!S_ISLNK(named.st_mode)) {
    return judgeReached(std::move(verdict), named, use, acl);
  }
  verdict.link = named;
  verdict.st = named;
  if (!trustedLinkOwner(named.st_uid)) {
    return refused(std::move(verdict), EntryRefusal::kForeignLink,
                   "a symbolic link owned by " + uidText(named.st_uid) +
                       ", and a run follows only links of its own user (" + uidText(os.geteuid()) +
                       ") or root");
  }
  verdict.viaLink = true;
  if (target == nullptr) {
    return verdict;
  }
  if (S_ISLNK(target->st_mode)) {
    verdict.st = *target;
    return refused(std::move(verdict), EntryRefusal::kLinkToLink,
                   "a link to a link, and a run follows one symbolic link, no more");
  }
  return judgeReached(std::move(verdict), *target, use, acl);
}

std::string linkTargetPath(const std::string& path, const std::string& target) {
  size_t slash = path.rfind('/');
  if (target.starts_with('/') || slash == std::string::npos) {
    return target;
  }
  return path.substr(0, slash + 1) + target;
}

namespace {

std::string joinName(const std::string& walked, const std::string& name) {
  if (walked.empty()) {
    return name;
  }
  return walked.ends_with('/') ? walked + name : walked + "/" + name;
}

// Why names may not be taken from the directory `dir` (`st`) on a link's
// way; empty when they may. `sticky` is set for a sticky directory that
// others can write, where only an entry of the run's user or root passes.
std::string wayRefusal(const std::string& dir, const struct stat& st, bool* sticky) {
  const uid_t user = os.geteuid();
  *sticky = false;
  if (!trustedLinkOwner(st.st_uid)) {
    return "the directory " + dir + " on its way belongs to " + uidText(st.st_uid);
  }
  if (!writableByOthers(st, user, aclWritersAt(dir))) {
    return {};
  }
  if ((st.st_mode & S_ISVTX) != 0) {
    *sticky = true;
    return {};
  }
  return "others can write the directory " + dir + " on its way (mode " + octalMode(st) + ")";
}

int refuseWay(EntryVerdict* verdict, const std::string& why) {
  *verdict = refused(std::move(*verdict), EntryRefusal::kForeignLink,
                     "a symbolic link that a run does not follow: " + why +
                         ", and a run follows a link only through directories and links of its "
                         "own user (" +
                         uidText(os.geteuid()) + ") or root that no one else can change");
  return kRefusedEntry;
}

}  // namespace

bool targetBesideLink(std::string_view target) {
  if (target.starts_with('/')) {
    return false;
  }
  std::vector<std::string> names;
  pushComponents(target, names);
  return std::count_if(names.begin(), names.end(), [](const std::string& n) { return n != "."; }) ==
             1 &&
         names.front() != ".";
}

int walkLinkWay(const std::string& path, const std::string& target, std::string* reached,
                EntryVerdict* verdict) {
  std::vector<std::string> pending;
  pushComponents(target, pending);
  // The walk starts where the link lies, a name its caller has judged
  // already. Only directories are ever added to `walked`, so no name built
  // on it passes a link but the ones this walk followed.
  const size_t slash = path.rfind('/');
  std::string walked = target.starts_with('/')      ? "/"
                       : slash == std::string::npos ? ""
                                                    : path.substr(0, slash + 1);
  // What `walked` is, once looked at.
  struct stat dir {};
  bool dirSeen = false;
  // A name beside the link, reached before any other, is judged by the
  // rules of the directory the link lies in, as the names there are.
  bool besideLink = !target.starts_with('/');
  const std::string linkDirectory = walked;
  int links = 0;
  int components = 0;
  while (!pending.empty()) {
    std::string name = std::move(pending.back());
    pending.pop_back();
    if (++components > kMaxLinkWayComponents) {
      errno = ENAMETOOLONG;
      return -1;
    }
    if (name == "." && !pending.empty()) {
      continue;
    }
    const std::string here = walked.empty() ? "." : walked;
    const std::string next = joinName(walked, name);
    const bool last = pending.empty();
    if (last && besideLink && walked == linkDirectory) {
      *reached = next;
      return 0;
    }
    if (!dirSeen && sysLstat(here.c_str(), &dir) != 0) {
      return -1;
    }
    dirSeen = true;
    bool sticky = false;
    if (std::string why = wayRefusal(here, dir, &sticky); !why.empty()) {
      return refuseWay(verdict, why);
    }
    if (last && !sticky) {
      *reached = next;
      return 0;
    }
    struct stat seen {};
    if (sysLstat(next.c_str(), &seen) != 0) {
      return -1;
    }
    if (sticky && !trustedLinkOwner(seen.st_uid)) {
      std::string why = next;
      why += " belongs to " + uidText(seen.st_uid);
      why += " in " + here + ", a sticky directory that others can write";
      return refuseWay(verdict, why);
    }
    if (last) {
      *reached = next;
      return 0;
    }
    if (S_ISDIR(seen.st_mode)) {
      walked = next;
      dir = seen;
      continue;
    }
    if (!S_ISLNK(seen.st_mode)) {
      errno = ENOTDIR;
      return -1;
    }
    if (!trustedLinkOwner(seen.st_uid)) {
      return refuseWay(
          verdict, "the symbolic link " + next + " on its way belongs to " + uidText(seen.st_uid));
    }
    if (++links > kMaxLinks) {
      errno = ELOOP;
      return -1;
    }
    char text[4096];
    ssize_t length = os.readlinkat(AT_FDCWD, next.c_str(), text, sizeof text);
    if (length < 0) {
      return -1;
    }
    if (length == 0 || static_cast<size_t>(length) >= sizeof text) {
      errno = length == 0 ? ENOENT : ENAMETOOLONG;
      return -1;
    }
    std::string_view more(text, static_cast<size_t>(length));
    pushComponents(more, pending);
    besideLink = false;
    if (more.starts_with('/')) {
      walked = "/";
      dirSeen = false;
    }
  }
  // A text of slashes and dots alone names the directory it ends in.
  *reached = walked.empty() ? "." : walked;
  return 0;
}

EntryVerdict lookUpEntry(const std::string& path, EntryUse use) {
  EntryVerdict verdict;
  // Anything but a link is judged by what one lstat sees; nothing is kept
  // open past the verdict either way, so pinning it would add two calls a
  // file and no guarantee.
  struct stat seen {};
  if (sysLstat(path.c_str(), &seen) != 0) {
    verdict.err = errno;
    return verdict;
  }
  if (!S_ISLNK(seen.st_mode)) {
    return judgeEntry(seen, nullptr, use, rootWritableReads() ? aclWritersAt(path) : AclWriters{});
  }
  // The link is pinned and its text read from that very link, so that a
  // name swapped in between is never what the verdict is about.
  int fd = sysOpen(path.c_str(), O_PATH | O_NOFOLLOW);
  struct stat named {};
  if (fd < 0 || sysFstat(fd, &named) != 0) {
    verdict.err = errno;
    if (fd >= 0) {
      sysClose(fd);
    }
    return verdict;
  }
  verdict =
      judgeEntry(named, nullptr, use, rootWritableReads() ? aclWritersAt(path) : AclWriters{});
  if (!verdict.viaLink || !verdict.usable()) {
    sysClose(fd);
    return verdict;
  }
  char text[4096];
  ssize_t length = os.readlinkat(fd, "", text, sizeof text);
  int err = errno;
  sysClose(fd);
  if (length <= 0 || static_cast<size_t>(length) >= sizeof text) {
    verdict.err = length < 0 ? err : ENOENT;
    return verdict;
  }
  verdict.target.assign(text, static_cast<size_t>(length));
  struct stat target {};
  std::string targetPath;
  int walk = walkLinkWay(path, verdict.target, &targetPath, &verdict);
  if (walk == kRefusedEntry) {
    return verdict;
  }
  if (walk != 0 || sysLstat(targetPath.c_str(), &target) != 0) {
    verdict.err = errno;
    return verdict;
  }
  EntryVerdict judged = judgeEntry(named, &target, use,
                                   rootWritableReads() ? aclWritersAt(targetPath) : AclWriters{});
  judged.target = std::move(verdict.target);
  return judged;
}

void raiseRefusedEntry(Site site, const std::string& path, const EntryVerdict& verdict) {
  raiseRefusal(kPathFileAccessError, site, path, verdict.reason);
}

int resolveDirectoryPath(const std::string& path, std::string* resolved, struct stat* st,
                         std::string* refused) {
  std::vector<std::string> pending;
  pushComponents(path, pending);
  // Only directories are ever added to `walked`, so every name looked at
  // through it has no link on the way but the ones this walk followed.
  std::string walked = path.starts_with('/') ? "/" : "";
  int links = 0;
  int components = 0;
  if (sysLstat(walked.empty() ? "." : walked.c_str(), st) != 0) {
    return -1;
  }
  while (!pending.empty()) {
    std::string name = std::move(pending.back());
    pending.pop_back();
    if (++components > kMaxLinkWayComponents) {
      errno = ENAMETOOLONG;
      return -1;
    }
    if (name == ".") {
      continue;
    }
    std::string next = walked;
    if (!next.empty() && !next.ends_with('/')) {
      next += '/';
    }
    next += name;
    struct stat seen {};
    if (sysLstat(next.c_str(), &seen) != 0) {
      return -1;
    }
    switch (classifyEntry(seen)) {
      case EntryClass::kDirectory:
        walked = std::move(next);
        *st = seen;
        continue;
      case EntryClass::kFile:
        errno = ENOTDIR;
        return -1;
      case EntryClass::kRefused:
        if (!S_ISLNK(seen.st_mode)) {
          errno = ENOTDIR;
          return -1;
        }
        *st = seen;
        *refused = next;
        return kRefusedEntry;
      case EntryClass::kTrustedLink:
        break;
    }
    // A link the run trusts: its text takes the place of its name.
    char target[4096];
    ssize_t length = os.readlinkat(AT_FDCWD, next.c_str(), target, sizeof target);
    if (length < 0) {
      return -1;
    }
    if (length == 0 || static_cast<size_t>(length) >= sizeof target || ++links > kMaxLinks) {
      errno = length == 0 ? ENOENT : ELOOP;
      return -1;
    }
    std::string_view text(target, static_cast<size_t>(length));
    pushComponents(text, pending);
    if (text.starts_with('/')) {
      walked = "/";
    }
  }
  *resolved = walked.empty() ? "." : walked;
  return 0;
}

}  // namespace peldron
