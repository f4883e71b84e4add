/*
 * Turns a refused access, a read-only file system or a held lock into words for the operator,
 * mostly with a shell command to type. accessRemedy() chooses between chmod and chown by the
 * entry's owner and group; refusedOpenRemedy() and searchRemedy() decide whether it applies, the
 * latter by walking a path to the first directory that refuses. readOnlyRemedy() and
 * heldLockFinding() look in /proc for the mount and for the state of the lock's holders. Paths in
 * the commands go through shellWord(), and an empty result means there is nothing to advise.
 */
#include "run/check/remedy.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "run/diagnostic.h"
#include "runtime/files/dir_files.h"
#include "runtime/files/lock_holders.h"
#include "runtime/os.h"

namespace peldron {
namespace {

// Begins with a comma because it is appended to a finished remedy as the alternative to it.
std::string ownerWayOut(const struct stat& st) {
  return ", or run peldron as uid " + std::to_string(st.st_uid) + ", its owner";
}

// The mount table's escapes (\040 for a blank, \011, \012, \134) undone.
std::string unescapeMountField(std::string_view field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
    // An escape needs three more characters, the last at i + 3. For \040 the value goes 0, 4, 32,
    // which is a blank; a backslash without three octal digits is copied as it stands.
    if (field[i] == '\\' && i + 3 < field.size()) {
      int value = 0;
      bool octal = true;
      for (size_t k = 1; k <= 3; ++k) {
        char c = field[i + k];
        octal = octal && c >= '0' && c <= '7';
        value = value * 8 + (c - '0');
      }
      if (octal) {
        out += static_cast<char>(value);
        i += 3;
        continue;
      }
    }
    out += field[i];
  }
  return out;
}

// Compares whole options between commas, so "ro" is not found inside "errors=remount-ro".
bool hasOption(std::string_view options, std::string_view option) {
  while (!options.empty()) {
    size_t comma = options.find(',');
    if (options.substr(0, comma) == option) {
      return true;
    }
    options = comma == std::string_view::npos ? std::string_view{} : options.substr(comma + 1);
  }
  return false;
}

// The mount the canonical `path` lies on, from /proc/self/mountinfo, whose
// lines read "ID PARENT MAJ:MIN ROOT MOUNTPOINT OPTIONS ... - TYPE SOURCE
// SUPEROPTIONS": the longest mount point that is `path` or a directory
// above it. Sets whether only the mount (a bind mount made read-only), not
// its file system, is read-only.
std::string mountPointOf(const std::string& path, bool& onlyTheMount) {
  std::string table = readSmallFile("/proc/self/mountinfo", size_t{4} << 20);
  std::string best;
  // The lines and fields below are views into the table, which must stay unchanged while they are
  // in use.
  std::string_view rest = table;
  while (!rest.empty()) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    std::vector<std::string_view> fields;
    for (size_t at = 0; at < line.size();) {
      size_t blank = line.find(' ', at);
      fields.push_back(line.substr(at, blank - at));
      at = blank == std::string_view::npos ? line.size() : blank + 1;
    }
    // Mount point and options are fields 4 and 5, so a shorter line cannot be read.
    if (fields.size() < 6) {
      continue;
    }
    std::string point = unescapeMountField(fields[4]);
    // The character after the prefix must be a slash: /home covers /home/a but not /home2.
    bool covers = point == "/" || path == point ||
                  (path.size() > point.size() && path.compare(0, point.size(), point) == 0 &&
                   path[point.size()] == '/');
    // Two covering points of equal length are the same point, so the later line replaces the
    // earlier one, as for a mount stacked on another.
    if (!covers || point.size() < best.size()) {
      continue;
    }
    best = point;
    std::string_view superOptions;
    // The number of optional fields before the "-" varies, so it is searched for; the bound makes
    // sure that the third field after it exists.
    for (size_t i = 6; i + 3 < fields.size(); ++i) {
      if (fields[i] == "-") {
        superOptions = fields[i + 3];
        break;
      }
    }
    onlyTheMount = hasOption(fields[5], "ro") && !hasOption(superOptions, "ro");
  }
  return best;
}

}  // namespace

// Plain names stay unquoted. Others go in single quotes, or in $'...' when they hold a backslash
// or an unprintable byte: the writer escapes those, and this form lets the shell turn the escapes
// back into the bytes.
std::string shellWord(std::string_view path) {
  bool plain = !path.empty();
  bool printable = true;
  for (char c : path) {
    bool safe = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '/' || c == '.' || c == '_' || c == '-' || c == '+' || c == ',' || c == ':';
    plain = plain && safe;
    printable = printable && c >= 0x20 && c < 0x7F && c != '\\';
  }
  if (plain) {
    return std::string(path);
  }
  // A quote ends the quoting, stands in double quotes, and the quoting
  // starts again: no backslash, which the writer would double.
  std::string word = printable ? "'" : "$'";
  for (char c : path) {
    if (c == '\'') {
      word += printable ? "'\"'\"'" : "'\"'\"$'";
    } else {
      word += c;
    }
  }
  word += "'";
  return word;
}

std::string accessRemedy(const std::string& path, const struct stat& st, Access need) {
  const char* bits = need == Access::kRead        ? "r"
                     : need == Access::kReadWrite ? "rw"
                     : need == Access::kSearch    ? "x"
                                                  : "rwx";
  const std::string word = shellWord(path);
  // The order follows the kernel's check, which applies the owner's bits alone to the owner, even
  // where the group's or others' bits would allow more.
  if (st.st_uid == os.geteuid()) {
    return std::string("give its owner, the run's user, the permission: chmod u+") + bits + " " +
           word;
  }
  if (need == Access::kWriteDir || need == Access::kReadWrite) {
    // Write permission for a group or for everyone would let others plant
    // or change the host's prompts: the run's user should own them.
    return "make the run's user (uid " + std::to_string(os.geteuid()) + ") its owner: chown " +
           std::to_string(os.geteuid()) + " " + word + ownerWayOut(st);
  }
  if (st.st_gid == os.getegid()) {
    return std::string("give its group, the run's group, the permission: chmod g+") + bits + " " +
           word + ownerWayOut(st);
  }
  return std::string("give others the permission: chmod o+") + bits + " " + word + ownerWayOut(st);
}

std::string remedyOr(const std::string& remedy, std::string_view fallback) {
  return remedy.empty() ? std::string(fallback) : remedy;
}

// Only a permission error has a chmod or chown as its remedy. The text begins with a colon so that
// it can follow the caller's message directly.
std::string refusedOpenRemedy(const std::string& path, int osError, const struct stat& st,
                              Access need) {
  if (osError != EACCES && osError != EPERM) {
    return {};
  }
  return ": " + accessRemedy(path, st, need);
}

std::string searchRemedy(const std::string& path, Access last) {
  if (path.empty()) {
    return {};
  }
  std::string prefix;
  size_t at = 0;
  if (path[0] == '/') {
    prefix = "/";
    at = 1;
  }
  while (at <= path.size()) {
    size_t slash = path.find('/', at);
    std::string part = path.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
    at = slash == std::string::npos ? path.size() + 1 : slash + 1;
    // A doubled slash gives an empty part, which names no directory.
    if (part.empty()) {
      continue;
    }
    if (!prefix.empty() && prefix.back() != '/') {
      prefix += '/';
    }
    prefix += part;
    bool isLast = at > path.size();
    Access need = isLast ? last : Access::kSearch;
    int mode = need == Access::kWriteDir ? (R_OK | W_OK | X_OK) : X_OK;
    // Checks with the effective ids, as opening a file does. The walk stops at the first refusal,
    // since what lies behind that directory cannot be looked at.
    if (os.faccessat(AT_FDCWD, prefix.c_str(), mode, AT_EACCESS) == 0) {
      continue;
    }
    // A missing directory, for example, is not cured by a permission.
    if (errno != EACCES) {
      return {};
    }
    struct stat st {};
    if (sysStat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return {};
    }
    return (isLast ? std::string()
                   : "the directory " + prefix + " on the way is closed to the run's user: ") +
           accessRemedy(prefix, st, need);
  }
  return {};
}

std::string readOnlyRemedy(int dirFd) {
  struct statfs fs {};
  if (os.fstatfs(dirFd, &fs) != 0 || (fs.f_flags & ST_RDONLY) == 0) {
    return {};
  }
  std::string text = "remount it read-write";
  char target[4096];
  std::string link = "/proc/self/fd/" + std::to_string(dirFd);
  // The link of the open descriptor gives the directory's absolute path, as mountPointOf() needs
  // it. readlinkat() adds no terminating null, and a result that fills the buffer may be cut, so
  // it is not used.
  ssize_t length = os.readlinkat(AT_FDCWD, link.c_str(), target, sizeof target);
  bool onlyTheMount = false;
  std::string point;
  if (length > 0 && static_cast<size_t>(length) < sizeof target) {
    point = mountPointOf(std::string(target, static_cast<size_t>(length)), onlyTheMount);
  }
  if (point.empty()) {
    return text + " (mount -o remount,rw and its mount point)";
  }
  // With "bind" the remount changes the flags of this one mount; without it, those of the file
  // system too.
  return text + " with mount -o " + (onlyTheMount ? "remount,bind,rw " : "remount,rw ") +
         shellWord(point);
}

std::string heldLockFinding(int dirFd, const std::string& languageDir) {
  std::string path = languageDir;
  if (!path.empty() && path.back() != '/') {
    path += '/';
  }
  path += kLockFileName;
  std::string reason;
  int lockFd = openLockFile(dirFd, false, os.geteuid(), &reason);
  if (lockFd == kRefusedEntry) {
    return "the lock file " + shellWord(path) + " is refused (" + reason +
           "), so a run ends without changing a file, and one that finds none makes its own: "
           "remove it with rm " +
           shellWord(path);
  }
  if (lockFd < 0) {
    return {};
  }
  // Tries the lock without waiting. Getting it means that nobody holds it, and closing the
  // descriptor gives it up again at once; an error other than EWOULDBLOCK tells nothing about a
  // holder.
  if (sysFlock(lockFd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK) {
    sysClose(lockFd);
    return {};
  }
  // Asks for the holders while the descriptor is still open, since it is what identifies the lock.
  LockHolders holders = lockHoldersOf(lockFd);
  sysClose(lockFd);
  std::string text = "the language directory is locked by " + describeLockHolders(holders) +
                     ", so a run started now waits for it at most " +
                     std::to_string(kLockWaitSeconds) +
                     " s and then gives up without changing a file: ";
  if (holders.pids.empty()) {
    return text + "let the process that holds it end";
  }
  std::string pids;
  bool stopped = false;
  for (pid_t holder : holders.pids) {
    const std::string pid = std::to_string(holder);
    pids += " " + pid;
    std::string stat = readSmallFile("/proc/" + pid + "/stat", 4096);
    // The process name stands in parentheses and may itself contain blanks or a ")", so the last
    // one is sought: the state letter is two characters after it.
    size_t close = stat.rfind(')');
    stopped = stopped || (close != std::string::npos && close + 2 < stat.size() &&
                          (stat[close + 2] == 'T' || stat[close + 2] == 't'));
  }
  // A stopped process takes no signal but SIGKILL and SIGCONT.
  if (stopped) {
    return text + "it is stopped; let it go on with kill -CONT" + pids +
           ", or end it with kill -KILL" + pids;
  }
  return text + "let it end, or end it with kill" + pids;
}

}  // namespace peldron
