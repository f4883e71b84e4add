#include "run/verdicts.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "config/config.h"
#include "run/file_ops.h"
#include "run/remedy.h"
#include "run/run_user.h"
#include "runtime/files/dir_files.h"
#include "runtime/files/entries.h"
#include "runtime/os.h"

namespace peldron {
namespace {

std::string shownDirectory;

// What line 2 should give where the language directory cannot be entered
// for a reason of the system's: the permission a directory on the way
// lacks, or a directory that exists.
std::string enterRemedy(const std::string& name, int err) {
  if (err == EACCES || err == EPERM) {
    std::string remedy = searchRemedy(name, Access::kWriteDir);
    if (!remedy.empty()) {
      return remedy;
    }
  }
  return "give the directory that holds LANGUAGE.001, absolute or relative to the start "
         "directory";
}

ErrorRaised changeRefused(const std::string& name, int err) {
  ErrorRaised refusal{errorNumberFor(OsOp::kChangeDirectory, err), kSiteChangeDirectory, name, err};
  refusal.remedy = enterRemedy(name, err);
  return refusal;
}

// The plain name of a file of the current directory that `subject` is:
// neither a path nor a line of a file.
bool plainName(const std::string& subject) {
  return !subject.empty() && subject != "." && subject != ".." &&
         subject.find('/') == std::string::npos && subject.find(' ') == std::string::npos;
}

// What the run's user needs of the file `name`: a backup and the start
// directory's files are read, a language file is read and replaced.
Access needOf(const std::string& name) {
  return name.starts_with("LANGUAGE.") ? Access::kReadWrite : Access::kRead;
}

// A run as root that reads only what root alone can write refuses a file
// for who can write it, not for who may read it: the remedy takes the
// write away from the others, or runs as the file's owner.
ErrorRaised withRootOnlyRemedy(const ErrorRaised& error) {
  EntryVerdict read = lookUpEntry(error.subject, EntryUse::kRead);
  if (error.number != kPathFileAccessError || read.refusal != EntryRefusal::kOthersCanWrite) {
    return error;
  }
  const std::string path = shownPath(error.subject);
  ErrorRaised remedied = error;
  remedied.remedy = sharedFileRemedy(path, read.st, read.viaLink);
  if (remedied.remedy.empty()) {
    const std::string word = shellWord(path);
    remedied.remedy = "as root: chown root " + word + " && chmod go-w " + word +
                      (read.st.st_uid != 0 ? ownerWayOutOf(read.st) : std::string());
  }
  return remedied;
}

}  // namespace

Verdict startDirectoryVerdict() {
  struct stat st {};
  if (os.geteuid() != 0 || sysStat(".", &st) != 0 || ownerToBecome(st)) {
    return std::nullopt;
  }
  AclWriters acl = aclWritersAt(".");
  if (rootWorksAsRootIn(st, acl)) {
    return std::nullopt;
  }
  return ErrorRaised{kPathFileAccessError,
                     kSiteOpenFile,
                     ".",
                     0,
                     "the start directory can be written by " + nonRootWriters(st, acl) +
                         " (mode " + octalMode(st) +
                         "), and a run as root starts only in a directory that root alone can "
                         "write",
                     "as root: chown root . && chmod go-w ., or run PELDRON as the user whose "
                     "files these are"};
}

Verdict languageDirectoryVerdict(const std::string& name, std::string* resolved, struct stat* st) {
  if (name.empty()) {
    ErrorRaised empty{kPathNotFound, kSiteChangeDirectory, {}, 0};
    empty.remedy = enterRemedy(name, ENOENT);
    return empty;
  }
  std::string refused;
  int rc = resolveDirectoryPath(name, resolved, st, &refused);
  if (rc == kRefusedEntry) {
    return ErrorRaised{kPathFileAccessError,
                       kSiteChangeDirectory,
                       name,
                       0,
                       "the symlink " + refused + " belongs to uid " + std::to_string(st->st_uid) +
                           ", and a run follows only links of its own user (uid " +
                           std::to_string(os.geteuid()) + ") or root",
                       "give the directory's real path on line 2"};
  }
  if (rc != 0) {
    return changeRefused(name, errno);
  }
  if (ownerToBecome(*st)) {
    // Entered as its owner, who meets the rest.
    return std::nullopt;
  }
  if (os.faccessat(AT_FDCWD, resolved->c_str(), X_OK, AT_EACCESS) != 0) {
    return changeRefused(name, errno);
  }
  if (os.geteuid() != 0) {
    return std::nullopt;
  }
  AclWriters acl = aclWritersAt(*resolved);
  if (rootWorksAsRootIn(*st, acl)) {
    return std::nullopt;
  }
  return ErrorRaised{kPathFileAccessError,
                     kSiteChangeDirectory,
                     name,
                     0,
                     "the language directory belongs to root and can be written by " +
                         nonRootWriters(*st, acl) + " (mode " + octalMode(*st) +
                         "), and a run as root works only where root alone can write, or as the "
                         "directory's owner",
                     "as root: chmod go-w " + shellWord(name) +
                         ", or chown it to the user whose files these are, whose rights a run "
                         "then takes"};
}

ErrorRaised homeDirectoryRefusal(const std::string& home, int err) {
  ErrorRaised refusal{errorNumberFor(OsOp::kChangeDirectory, err), kSiteChangeDirectory, home, err};
  if (home.empty()) {
    // What the change raises for an empty name: no system error stands
    // behind it.
    refusal = ErrorRaised{kPathNotFound, kSiteChangeDirectory, {}, 0};
  }
  // A change of directory is refused for a permission with EACCES alone.
  std::string search;
  if (err == EACCES) {
    search = searchRemedy(home, Access::kSearch, shownDirectory);
  }
  refusal.remedy = remedyOr(search, kMissingHomeRemedy);
  return refusal;
}

Verdict homeDirectoryVerdict(const std::string& home) {
  if (home.empty()) {
    return homeDirectoryRefusal(home, 0);
  }
  if (holdsHomeDirectory(home)) {
    return std::nullopt;
  }
  // What a change of directory by the name meets: the way, the kind of
  // what it leads to, and the search permission of the run's user.
  struct stat st {};
  if (sysStat(home.c_str(), &st) != 0 ||
      (S_ISDIR(st.st_mode) && os.faccessat(AT_FDCWD, home.c_str(), X_OK, AT_EACCESS) != 0)) {
    return homeDirectoryRefusal(home, errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    return homeDirectoryRefusal(home, ENOTDIR);
  }
  return std::nullopt;
}

void setShownDirectory(const std::string& languageDir) {
  shownDirectory = languageDir;
}

std::string shownPath(const std::string& name) {
  if (shownDirectory.empty()) {
    return name;
  }
  return shownDirectory + (shownDirectory.ends_with('/') ? "" : "/") + name;
}

ErrorRaised withRemedy(const ErrorRaised& error) {
  if (!error.remedy.empty()) {
    return error;
  }
  // Before the run is in the language directory, a change of directory
  // is not the end's, whatever name it has.
  if (error.site == kSiteChangeDirectory && !shownDirectory.empty() &&
      error.subject == runConfig.homeDir && error.osError != 0) {
    ErrorRaised remedied = error;
    remedied.remedy = homeDirectoryRefusal(error.subject, error.osError).remedy;
    return remedied;
  }
  if (!plainName(error.subject)) {
    return error;
  }
  // A start file that is no regular file is put right by the same remedy
  // whoever runs: no access of the run's user changes what it is. In the
  // language directory a file the run replaces has a remedy of its own.
  if (shownDirectory.empty() && error.number == kPathFileAccessError && error.osError == 0 &&
      lookUpEntry(error.subject, EntryUse::kInspect).refusal == EntryRefusal::kNotRegular) {
    ErrorRaised remedied = error;
    remedied.remedy = kNotRegularStartFileRemedy;
    return remedied;
  }
  if (rootWritableReads()) {
    return withRootOnlyRemedy(error);
  }
  struct stat named {};
  if (sysLstat(error.subject.c_str(), &named) != 0) {
    // A name that is not there was refused its making (a backup, the
    // temporary): the refusal is the language directory's, and so is the
    // remedy, as --check words it for that directory.
    const int err = errno;
    struct stat here {};
    if (err == ENOENT && (error.osError == EACCES || error.osError == EPERM) &&
        !shownDirectory.empty() && !mayWriteCurrentDirectory() && sysStat(".", &here) == 0) {
      ErrorRaised remedied = error;
      remedied.remedy = accessRemedy(shownDirectory, here, Access::kWriteDir);
      return remedied;
    }
    return error;
  }
  if (S_ISDIR(named.st_mode)) {
    return error;
  }
  // The remedy is for what the run's open reaches: a trusted link's
  // target, as --check judges it.
  EntryVerdict reached = lookUpEntry(error.subject, EntryUse::kInspect);
  const bool throughLink = reached.viaLink && reached.err == 0;
  const uid_t owner = throughLink ? reached.st.st_uid : named.st_uid;
  const bool refusedBySystem = error.osError == EACCES || error.osError == EPERM;
  const bool othersFile =
      error.number == kPathFileAccessError && error.osError == 0 && owner != os.geteuid();
  if (!refusedBySystem && !othersFile) {
    return error;
  }
  ErrorRaised remedied = error;
  remedied.remedy = accessRemedy(shownPath(error.subject), throughLink ? reached.st : named,
                                 needOf(error.subject), throughLink);
  return remedied;
}

bool mayWriteCurrentDirectory() {
  return os.faccessat(AT_FDCWD, ".", R_OK | W_OK | X_OK, AT_EACCESS) == 0;
}

void resetVerdicts() {
  shownDirectory.clear();
}

}  // namespace peldron
