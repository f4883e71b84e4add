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

void raiseRefusedEntry(Site site, const std::string& path, int err, const struct stat& st) {
  if (err == EFBIG) {
    raiseRefusal(kPathFileAccessError, site, path, kTooLargeReason);
  }
  if (err == EPERM) {
    raiseRefusal(kPathFileAccessError, site, path,
                 "a run as root reads only files that root alone can write, and " +
                     nonRootWriters(st) + " can write this one (mode " + octalMode(st) +
                     "): chown it to root and chmod go-w it, or run PELDRON as that user");
  }
  if (err == EINVAL) {
    raiseRefusal(
        kPathFileAccessError, site, path,
        "a " + kindOf(st) + ", not a regular file; it belongs to uid " + std::to_string(st.st_uid));
  }
  raiseError(kPathFileAccessError, site, path);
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
