#include "run/remedy.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>
#include <vector>

#include "language/names.h"
#include "run/diagnostic.h"
#include "run/run_user.h"
#include "runtime/files/dir_files.h"
#include "runtime/files/entries.h"
#include "runtime/files/lock_holders.h"
#include "runtime/os.h"

namespace peldron {
namespace {

// The mount table's escapes (\040 for a blank, \011, \012, \134) undone.
std::string unescapeMountField(std::string_view field) {
  std::string out;
  for (size_t i = 0; i < field.size(); ++i) {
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
    if (fields.size() < 6) {
      continue;
    }
    std::string point = unescapeMountField(fields[4]);
    bool covers = point == "/" || path == point ||
                  (path.size() > point.size() && path.compare(0, point.size(), point) == 0 &&
                   path[point.size()] == '/');
    if (!covers || point.size() < best.size()) {
      continue;
    }
    best = point;
    std::string_view superOptions;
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

// Whether a run as root started where this run started would stay root
// past its start guard: one of root's that no one else can write. Only a
// run that is not root asks, and its own guard looked at nothing there;
// a remedy is built only on a refusal, so a run that succeeds pays nothing
// for the look.
bool rootPassesTheStartDirectory() {
  const std::string& start = startDirectoryName();
  struct stat st {};
  return !start.empty() && sysStat(start.c_str(), &st) == 0 &&
         rootWorksAsRootIn(st, aclWritersAt(start));
}

}  // namespace

// A run as root is offered only where the run's own rule keeps it root in
// the start directory and in the current one, where it works on the entry:
// where it would act as either directory's owner, it meets the same
// refusal, and where it would refuse a directory, it gets nowhere at all.
// Root's entry is a run as root's own, so only a run that is not root, or
// one that gave up root, gets this far. A run as another user is that
// user wherever it starts: no directory makes a run that is not root
// anyone else, so that way out needs no such look.
std::string ownerWayOutOf(const struct stat& st) {
  uid_t owner = st.st_uid;
  if (owner == os.geteuid()) {
    return {};
  }
  if (owner == 0) {
    struct stat here {};
    bool staysRoot = !actsAsDirectoryOwner() && sysStat(".", &here) == 0 &&
                     rootWorksAsRootIn(here, aclWritersAt(".")) && rootPassesTheStartDirectory();
    return staysRoot ? ", or run peldron as root, its owner" : "";
  }
  return ", or run it as its owner, " + userNamed(owner) +
         ": as root: " + runAsCommand(owner, st.st_gid);
}

std::string asOwnerOrRoot(uid_t owner) {
  if (owner == os.geteuid()) {
    return {};
  }
  return owner == 0 ? "as root: " : "as " + userNamed(owner) + " or root: ";
}

namespace {

// The other name of a language file's pair in the current directory:
// LANGBACK.7 for LANGUAGE.007 and the other way round; empty for any other
// name.
std::string pairedName(const std::string& name) {
  for (auto [prefix, digits] : {std::pair{std::string_view("LANGUAGE."), size_t{3}},
                                std::pair{std::string_view("LANGBACK."), size_t{0}}}) {
    if (!name.starts_with(prefix)) {
      continue;
    }
    std::string_view number = std::string_view(name).substr(prefix.size());
    if (number.empty() || number.size() > 3 || (digits != 0 && number.size() != digits) ||
        number.find_first_not_of("0123456789") != std::string_view::npos) {
      return {};
    }
    int n = std::stoi(std::string(number));
    return digits != 0 ? "LANGBACK." + std::to_string(n) : languageName(n);
  }
  return {};
}

// The names of `st` beyond the one at `path`, leaving out the other name
// of its pair beside it: a backup made by a link is the run's own second
// name for the language file, not one that anyone could have put anywhere.
nlink_t otherNames(const std::string& path, const struct stat& st) {
  nlink_t others = st.st_nlink > 0 ? st.st_nlink - 1 : 0;
  std::string pair = pairedName(path.substr(path.rfind('/') + 1));
  struct stat paired {};
  if (others > 0 && !pair.empty() && sysLstat(pair.c_str(), &paired) == 0 &&
      paired.st_dev == st.st_dev && paired.st_ino == st.st_ino) {
    --others;
  }
  return others;
}

}  // namespace

std::string swappableNameRemedy(const std::string& path) {
  const uid_t user = os.geteuid();
  struct stat here {};
  struct stat named {};
  const std::string name = path.substr(path.rfind('/') + 1);
  if (sysStat(".", &here) != 0 || sysLstat(name.c_str(), &named) != 0 || S_ISDIR(named.st_mode) ||
      !writableByOthers(here, user, aclWritersAt("."))) {
    return {};
  }
  const bool sticky = (here.st_mode & S_ISVTX) != 0;
  // In a sticky directory no one else may rename or remove the run's own
  // file, and a file with one name is changed nowhere else.
  if (sticky && named.st_uid == user && otherNames(path, named) == 0 && S_ISREG(named.st_mode)) {
    return {};
  }
  const std::string by = sticky && here.st_uid != user ? asOwnerOrRoot(named.st_uid) : "";
  return "in a directory that others can write, the name can be swapped for a link or a second "
         "name of any file, so no change of its owner or mode is offered; remove the name (which "
         "removes a link or a second name, never its target) and put a file of the run's user's "
         "own there: " +
         by + "rm " + shellWord(path);
}

std::string sharedFileRemedy(const std::string& path, const struct stat& st, bool throughLink) {
  if (S_ISDIR(st.st_mode)) {
    return {};
  }
  const bool foreign = st.st_uid != os.geteuid();
  std::string how;
  if (S_ISLNK(st.st_mode)) {
    how = "a symbolic link, and chown and chmod act on the file it points to";
  } else if (foreign && throughLink) {
    how = "reached through a symbolic link, and a chown or chmod of it would change " +
          userNamed(st.st_uid) + "'s file it points to";
  } else if (foreign && otherNames(path, st) > 0) {
    how = "a file of " + userNamed(st.st_uid) + " with " + std::to_string(st.st_nlink) +
          " names, and a chown or chmod of it would change it under every name";
  }
  if (how.empty()) {
    return {};
  }
  return shellWord(path) + " is " + how +
         ", wherever that lies, so no command is offered: put a file of the run's user's own "
         "under this name";
}

std::string accessRemedy(const std::string& path, const struct stat& st, Access need,
                         bool throughLink) {
  if (!S_ISDIR(st.st_mode)) {
    if (std::string removal = swappableNameRemedy(path); !removal.empty()) {
      return removal;
    }
  }
  if (std::string shared = sharedFileRemedy(path, st, throughLink); !shared.empty()) {
    return shared;
  }
  const char* bits = need == Access::kRead        ? "r"
                     : need == Access::kReadWrite ? "rw"
                     : need == Access::kSearch    ? "x"
                                                  : "rwx";
  const std::string word = shellWord(path);
  if (st.st_uid == os.geteuid()) {
    return std::string("give its owner, the run's user, the permission: chmod u+") + bits + " " +
           word;
  }
  if (need == Access::kWriteDir || need == Access::kReadWrite) {
    // Write permission for a group or for everyone would let others plant
    // or change the host's prompts: the run's user should own them.
    return "make the run's user, " + userNamed(os.geteuid()) + ", its owner: as root: chown " +
           std::to_string(os.geteuid()) + " " + word + ownerWayOutOf(st);
  }
  if (st.st_gid == os.getegid()) {
    return "give its group, the run's group, the permission: " + asOwnerOrRoot(st.st_uid) +
           "chmod g+" + bits + " " + word + ownerWayOutOf(st);
  }
  return "give others the permission: " + asOwnerOrRoot(st.st_uid) + "chmod o+" + bits + " " +
         word + ownerWayOutOf(st);
}

std::string remedyOr(const std::string& remedy, std::string_view fallback) {
  return remedy.empty() ? std::string(fallback) : remedy;
}

std::string refusedOpenRemedy(const std::string& path, int osError, const struct stat& st,
                              Access need, bool throughLink) {
  if (osError != EACCES && osError != EPERM) {
    return {};
  }
  return ": " + accessRemedy(path, st, need, throughLink);
}

std::string searchRemedy(const std::string& path, Access last, const std::string& here) {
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
    if (os.faccessat(AT_FDCWD, prefix.c_str(), mode, AT_EACCESS) == 0) {
      continue;
    }
    if (errno != EACCES) {
      return {};
    }
    struct stat st {};
    if (sysStat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return {};
    }
    std::string shown = prefix;
    if (prefix[0] != '/' && !here.empty()) {
      shown.insert(0, here.ends_with('/') ? here : here + "/");
    }
    return (isLast ? std::string()
                   : "the directory " + shown + " on the way is closed to the run's user: ") +
           accessRemedy(shown, st, need);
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
  ssize_t length = os.readlinkat(AT_FDCWD, link.c_str(), target, sizeof target);
  bool onlyTheMount = false;
  std::string point;
  if (length > 0 && static_cast<size_t>(length) < sizeof target) {
    point = mountPointOf(std::string(target, static_cast<size_t>(length)), onlyTheMount);
  }
  if (point.empty()) {
    return text + " (as root: mount -o remount,rw and its mount point)";
  }
  return text + ", as root: mount -o " + (onlyTheMount ? "remount,bind,rw " : "remount,rw ") +
         shellWord(point);
}

}  // namespace peldron
