#include "run/owner_rights.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "run/file_ops.h"
#include "run/run_user.h"
#include "run/verdicts.h"
#include "runtime/error.h"
#include "runtime/files/dir_files.h"
#include "runtime/files/entries.h"
#include "runtime/os.h"

namespace peldron {
namespace {

// The timers of the deadline, made by armDeadline().
timer_t deadlineTimers[2] = {};
int armedTimers = 0;

std::string numbers(const std::vector<gid_t>& ids) {
  std::string text;
  for (gid_t id : ids) {
    text += text.empty() ? "" : " ";
    text += std::to_string(id);
  }
  return text.empty() ? "none" : text;
}

std::vector<gid_t> sortedSet(std::vector<gid_t> ids) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// The primary group and the groups of `uid` from the user database.
// Returns the reason when they cannot be had; no group is ever guessed.
std::string identityOf(uid_t uid, gid_t* gid, std::vector<gid_t>* groups) {
  UserEntry entry = lookUpUser(uid);
  const std::string n = std::to_string(uid);
  if (!entry.found) {
    return "uid " + n + " has no entry in the user database" +
           (entry.error != 0 ? std::string(" (") + std::strerror(entry.error) + ")" : "") +
           " to take its groups from, and a run as root guesses none: run it as that uid with "
           "setpriv --reuid=" +
           n + " --regid=" + n + " --clear-groups peldron";
  }
  *gid = entry.gid;
  int count = 32;
  for (int tries = 0; tries < 8; ++tries) {
    groups->resize(static_cast<size_t>(count));
    int given = count;
    if (os.getgrouplist(entry.name.c_str(), entry.gid, groups->data(), &given) >= 0) {
      groups->resize(static_cast<size_t>(given));
      return {};
    }
    count = std::max(given, count * 2);
  }
  groups->clear();
  return "the groups of uid " + n + " could not be listed";
}

std::string refusedStep(const char* step, int err) {
  return std::string(step) + " was refused: " + std::strerror(err);
}

// Whether the process is exactly `uid` with `gid` and `groups`, and can
// no longer become root. Returns what is not so; empty when all is.
std::string confirmDrop(uid_t uid, gid_t gid, const std::vector<gid_t>& groups) {
  uid_t ur = 0;
  uid_t ue = 0;
  uid_t us = 0;
  if (os.getresuid(&ur, &ue, &us) != 0 || ur != uid || ue != uid || us != uid) {
    return "giving up root for good could not be confirmed: the uids are " + std::to_string(ur) +
           " " + std::to_string(ue) + " " + std::to_string(us);
  }
  gid_t gr = 0;
  gid_t ge = 0;
  gid_t gs = 0;
  if (os.getresgid(&gr, &ge, &gs) != 0 || gr != gid || ge != gid || gs != gid) {
    return "giving up root for good could not be confirmed: the gids are " + std::to_string(gr) +
           " " + std::to_string(ge) + " " + std::to_string(gs);
  }
  int count = os.getgroups(0, nullptr);
  std::vector<gid_t> held(count > 0 ? static_cast<size_t>(count) : 0);
  if (count < 0 || os.getgroups(count, held.data()) != count ||
      sortedSet(held) != sortedSet(groups)) {
    return "giving up root for good could not be confirmed: the groups are " +
           numbers(sortedSet(held)) + ", not " + numbers(sortedSet(groups));
  }
  if (os.setuid(0) == 0) {
    return "giving up root for good could not be confirmed: setuid(0) still succeeds";
  }
  if (gid != 0 && os.setgid(0) == 0) {
    return "giving up root for good could not be confirmed: setgid(0) still succeeds";
  }
  return {};
}

[[noreturn]] void raiseChangeError(const std::string& name, int err) {
  raiseError(errorNumberFor(OsOp::kChangeDirectory, err), kSiteChangeDirectory, name, err);
}

[[noreturn]] void raiseSwapped(const std::string& name) {
  raiseRefusal(kPathFileAccessError, kSiteChangeDirectory, name,
               "a directory on the way was replaced while the run entered it");
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

void enterAsOwner(const std::string& name, const std::string& resolved, const struct stat& st,
                  const std::string& homeDir);

}  // namespace

std::string armDeadline(int64_t endNs, int64_t killNs) {
  disarmDeadline();
  const int signals[2] = {SIGTERM, SIGKILL};
  const int64_t after[2] = {endNs, killNs};
  for (int i = 0; i < 2; ++i) {
    struct sigevent event {};
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = signals[i];
    if (os.timerCreate(CLOCK_MONOTONIC, &event, &deadlineTimers[i]) != 0) {
      int err = errno;
      disarmDeadline();
      return std::string("its deadline could not be set: timer_create: ") + std::strerror(err);
    }
    ++armedTimers;
    struct itimerspec when {};
    when.it_value.tv_sec = static_cast<time_t>(after[i] / 1'000'000'000);
    when.it_value.tv_nsec = static_cast<long>(after[i] % 1'000'000'000);
    if (os.timerSettime(deadlineTimers[i], 0, &when, nullptr) != 0) {
      int err = errno;
      disarmDeadline();
      return std::string("its deadline could not be set: timer_settime: ") + std::strerror(err);
    }
  }
  return {};
}

void disarmDeadline() {
  for (int i = 0; i < armedTimers; ++i) {
    os.timerDelete(deadlineTimers[i]);
  }
  armedTimers = 0;
}

std::string dropRootFor(uid_t uid) {
  gid_t gid = 0;
  std::vector<gid_t> groups;
  if (std::string why = identityOf(uid, &gid, &groups); !why.empty()) {
    return why;
  }
  // The groups while root may still set them, then the group, then the
  // uid with the saved one: the one order in which each step is allowed.
  if (os.setgroups(groups.size(), groups.data()) != 0) {
    return refusedStep("setting its groups", errno);
  }
  if (os.setresgid(gid, gid, gid) != 0) {
    return refusedStep("taking its group", errno);
  }
  if (os.setresuid(uid, uid, uid) != 0) {
    return refusedStep("taking its uid", errno);
  }
  return confirmDrop(uid, gid, groups);
}

void becomeUser(uid_t uid, Site site, const std::string& subject) {
  constexpr int64_t kSecond = 1'000'000'000;
  std::string why =
      armDeadline(int64_t{kDroppedDeadlineSeconds} * kSecond,
                  int64_t{kDroppedDeadlineSeconds + kDeadlineKillGraceSeconds} * kSecond);
  if (why.empty()) {
    why = dropRootFor(uid);
  }
  if (!why.empty()) {
    raiseRefusal(
        kPathFileAccessError, site, subject,
        "a run as root works here as the owner (uid " + std::to_string(uid) + "), and " + why);
  }
  noteActingAsOwner(true);
}

void guardStartDirectory() {
  if (os.geteuid() != 0) {
    return;
  }
  struct stat st {};
  // What cannot be looked at is left to the open of PELDRON.CFG to report.
  if (sysStat(".", &st) != 0) {
    return;
  }
  if (std::optional<uid_t> owner = ownerToBecome(st)) {
    // The files here are that user's: the whole run is that user's.
    becomeUser(*owner, kSiteOpenFile, ".");
    return;
  }
  if (Verdict refused = startDirectoryVerdict()) {
    raiseVerdict(*refused);
  }
  setRootWritableReads(true);
}

void enterLanguageDirectory(const std::string& name, const std::string& homeDir) {
  setRootWritableReads(false);
  struct stat st {};
  std::string resolved;
  if (Verdict refused = languageDirectoryVerdict(name, &resolved, &st)) {
    raiseVerdict(*refused);
  }
  if (ownerToBecome(st)) {
    enterAsOwner(name, resolved, st, homeDir);
    return;
  }
  if (sysChdir(resolved.c_str()) != 0) {
    raiseChangeError(name, errno);
  }
  // A name on the way swapped since the walk would have led elsewhere.
  struct stat entered {};
  if (sysStat(".", &entered) != 0 || !sameFile(entered, st)) {
    raiseSwapped(name);
  }
}

namespace {

// Root holds the directory the walk found, checks that it is still that
// directory, gives up root and only then enters it: the new user needs no
// way through the directories above it, only into its own.
void enterAsOwner(const std::string& name, const std::string& resolved, const struct stat& st,
                  const std::string& homeDir) {
  int fd = sysOpen(resolved.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW);
  if (fd < 0) {
    raiseChangeError(name, errno == ELOOP ? ENOTDIR : errno);
  }
  struct stat held {};
  if (sysFstat(fd, &held) != 0 || !sameFile(held, st)) {
    sysClose(fd);
    raiseSwapped(name);
  }
  // The end of the run names homeDir from the language directory.
  holdHomeDirectory(fd, homeDir);
  try {
    becomeUser(st.st_uid, kSiteChangeDirectory, name);
  } catch (...) {
    sysClose(fd);
    throw;
  }
  int rc = sysFchdir(fd);
  int err = errno;
  sysClose(fd);
  if (rc != 0) {
    raiseChangeError(name, err);
  }
}

}  // namespace

void resetOwnerRights() {
  disarmDeadline();
  setRootWritableReads(false);
  noteActingAsOwner(false);
  releaseHomeDirectory();
}

}  // namespace peldron
