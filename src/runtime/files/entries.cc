#include "runtime/files/entries.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "runtime/files/dir_files.h"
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

std::string kindOf(const struct stat& st) {
  switch (st.st_mode & S_IFMT) {
    case S_IFDIR:
      return "directory";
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

}  // namespace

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

bool writableByNonRoot(const struct stat& st) {
  return st.st_uid != 0 || ((st.st_mode & S_IWGRP) != 0 && st.st_gid != 0) ||
         (st.st_mode & S_IWOTH) != 0;
}

bool writableByOthers(const struct stat& st, uid_t uid) {
  return (st.st_uid != uid && st.st_uid != 0) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0;
}

std::string nonRootWriters(const struct stat& st) {
  std::string who;
  auto add = [&who](const std::string& one) {
    who += who.empty() ? "" : ", ";
    who += one;
  };
  if (st.st_uid != 0) {
    add("uid " + std::to_string(st.st_uid) + " (its owner)");
  }
  if ((st.st_mode & S_IWGRP) != 0 && st.st_gid != 0) {
    add("group " + std::to_string(st.st_gid));
  }
  if ((st.st_mode & S_IWOTH) != 0) {
    add("every user");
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
EntryVerdict judgeReached(EntryVerdict verdict, const struct stat& st, EntryUse use) {
  verdict.st = st;
  if (!S_ISREG(st.st_mode)) {
    std::string whose =
        st.st_uid == os.geteuid() ? "" : " (it belongs to " + uidText(st.st_uid) + ")";
    return refused(std::move(verdict), EntryRefusal::kNotRegular,
                   "a " + kindOf(st) + "; a run reads and replaces only regular files" + whose);
  }
  if (use != EntryUse::kReplace && !readRefusal(st).empty()) {
    return refused(std::move(verdict), EntryRefusal::kTooLarge, readRefusal(st));
  }
  if (use == EntryUse::kRead && rootWritableReads() && writableByNonRoot(st)) {
    return refused(std::move(verdict), EntryRefusal::kOthersCanWrite,
                   "a run as root reads only files that root alone can write, and " +
                       nonRootWriters(st) + " can write this one (mode " + octalMode(st) +
                       "): chown it to root and chmod go-w it, or run PELDRON as that user");
  }
  return verdict;
}

}  // namespace

EntryVerdict judgeEntry(const struct stat& named, const struct stat* target, EntryUse use) {
  EntryVerdict verdict;
  if (!S_ISLNK(named.st_mode)) {
    return judgeReached(std::move(verdict), named, use);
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
  return judgeReached(std::move(verdict), *target, use);
}

std::string linkTargetPath(const std::string& path, const std::string& target) {
  size_t slash = path.rfind('/');
  if (target.starts_with('/') || slash == std::string::npos) {
    return target;
  }
  return path.substr(0, slash + 1) + target;
}

EntryVerdict lookUpEntry(const std::string& path, EntryUse use) {
  EntryVerdict verdict;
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
  verdict = judgeEntry(named, nullptr, use);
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
  if (sysLstat(linkTargetPath(path, verdict.target).c_str(), &target) != 0) {
    verdict.err = errno;
    return verdict;
  }
  EntryVerdict judged = judgeEntry(named, &target, use);
  judged.target = std::move(verdict.target);
  return judged;
}

void raiseRefusedEntry(Site site, const std::string& path, const EntryVerdict& verdict) {
  raiseRefusal(kPathFileAccessError, site, path, verdict.reason);
}

int takeOwnerAndMode(int fd, const struct stat& existing) {
  if ((existing.st_uid != os.geteuid() || existing.st_gid != os.getegid()) &&
      os.fchown(fd, existing.st_uid, existing.st_gid) != 0 && !attributesUnsupported(errno)) {
    return errno;
  }
  if (os.fchmod(fd, existing.st_mode & 0777) != 0 && !attributesUnsupported(errno)) {
    return errno;
  }
  return 0;
}

int resolveDirectoryPath(const std::string& path, std::string* resolved, struct stat* st,
                         std::string* refused) {
  std::vector<std::string> pending;
  pushComponents(path, pending);
  // Only directories are ever added to `walked`, so every name looked at
  // through it has no link on the way but the ones this walk followed.
  std::string walked = path.starts_with('/') ? "/" : "";
  int links = 0;
  if (sysLstat(walked.empty() ? "." : walked.c_str(), st) != 0) {
    return -1;
  }
  while (!pending.empty()) {
    std::string name = std::move(pending.back());
    pending.pop_back();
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
