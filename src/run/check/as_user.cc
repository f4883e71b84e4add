/*
 * Runs part of an inspection in a forked child and brings its findings back, and words users and
 * groups for the report. The child adds to its own copy of the report, encodes what is new and
 * writes it to a pipe. The parent reads to the end, waits for the child, then decodes the text
 * into its own report. A failed pipe, fork or child becomes a mistake in the report.
 */
#include "run/check/as_user.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "run/check/remedy.h"
#include "run/owner_rights.h"
#include "runtime/error.h"
#include "runtime/os.h"

namespace peldron {
namespace {

// The findings from `first` on, and the verdict: "1" or "0", then each
// line as its length, a colon and its bytes (a line may hold any byte).
std::string encoded(const Report& report, size_t first) {
  // A good verdict with the one line "ok" gives "12:ok": verdict 1, then length 2.
  std::string text = report.runWouldSucceed ? "1" : "0";
  for (size_t i = first; i < report.lines.size(); ++i) {
    text += std::to_string(report.lines[i].size()) + ":" + report.lines[i];
  }
  return text;
}

// Adds the findings of `text` to `report`; returns whether it was whole.
bool decode(std::string_view text, Report& report) {
  if (text.empty() || (text[0] != '0' && text[0] != '1')) {
    return false;
  }
  bool succeeds = text[0] == '1';
  text.remove_prefix(1);
  while (!text.empty()) {
    size_t colon = text.find(':');
    // At most ten digits, so the sum below cannot overflow a 64-bit size_t.
    if (colon == std::string_view::npos || colon == 0 || colon > 10) {
      return false;
    }
    size_t length = 0;
    for (char c : text.substr(0, colon)) {
      if (c < '0' || c > '9') {
        return false;
      }
      length = length * 10 + static_cast<size_t>(c - '0');
    }
    if (text.size() - colon - 1 < length) {
      return false;
    }
    report.lines.emplace_back(text.substr(colon + 1, length));
    text.remove_prefix(colon + 1 + length);
  }
  // Set only once the whole text has parsed; lines added before a failure stay in the report.
  report.runWouldSucceed = succeeds;
  return true;
}

[[noreturn]] void childEnds(Report& report, size_t first, int fd) {
  std::string text = encoded(report, first);
  bool sent = sysWriteAll(fd, text.data(), text.size()) == text.size();
  bool closed = sysClose(fd) == 0;
  // Nothing of the parent's (its buffers, its exit handlers, a test
  // runner's) may run twice.
  ::_exit(sent && closed ? 0 : 1);
}

}  // namespace

void inspectInChild(Report& report, const std::function<void()>& inspect) {
  int fds[2];
  if (os.pipe2(fds, O_CLOEXEC) != 0) {
    mistake(report, std::string("the inspection cannot look as the run's user (a pipe: ") +
                        std::strerror(errno) + ")");
    return;
  }
  // The child's copy already holds the parent's earlier lines; sending them back would list them
  // twice.
  size_t first = report.lines.size();
  pid_t child = os.fork();
  if (child < 0) {
    // Kept because closing the pipe ends may change errno.
    int err = errno;
    sysClose(fds[0]);
    sysClose(fds[1]);
    mistake(report, std::string("the inspection cannot look as the run's user (fork: ") +
                        std::strerror(err) + ")");
    return;
  }
  if (child == 0) {
    sysClose(fds[0]);
    try {
      inspect();
    } catch (const ErrorRaised& error) {
      mistake(report, "a run as root would end here: " +
                          (error.subject.empty() ? std::string() : error.subject + ": ") +
                          describeError(error));
    } catch (...) {
      mistake(report, "the inspection as the run's user failed");
    }
    childEnds(report, first, fds[1]);
  }
  // While the parent held a write end itself, the read loop would never see the end of the pipe.
  sysClose(fds[1]);
  std::string text;
  char block[4096];
  // Reading comes before waiting: a child with more findings than the pipe holds would block in
  // its write while the parent waited for it.
  for (;;) {
    ssize_t n = sysRead(fds[0], block, sizeof block);
    if (n <= 0) {
      break;
    }
    text.append(block, static_cast<size_t>(n));
  }
  sysClose(fds[0]);
  int status = 0;
  pid_t waited = -1;
  do {
    waited = os.waitpid(child, &status, 0);
  } while (waited < 0 && errno == EINTR);
  bool whole = decode(text, report);
  // A text cut between two lines still decodes, so the exit status counts too: it is 0 only after
  // a full write and close.
  if (!whole || waited != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    mistake(report, "the inspection as the run's user ended before it was done" +
                        (waited == child && WIFSIGNALED(status)
                             ? " (signal " + std::to_string(WTERMSIG(status)) + ")"
                             : std::string()) +
                        ": what follows is not known; run peldron --check as that user");
  }
}

std::optional<uid_t> startDirectoryOwner() {
  struct stat st {};
  if (os.geteuid() != 0 || sysStat(".", &st) != 0 || st.st_uid == 0) {
    return std::nullopt;
  }
  return st.st_uid;
}

std::string userName(uid_t uid) {
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> text(16384);
  // The buffer doubles from 16 KiB while it is too small; the last try is made with 1 MiB.
  while (os.getpwuidR(uid, &entry, text.data(), text.size(), &found) == ERANGE &&
         text.size() < (1U << 20)) {
    text.resize(text.size() * 2);
  }
  // The name points into the local buffer, so it is copied out before that goes.
  return found != nullptr && found->pw_name != nullptr ? std::string(found->pw_name) : "";
}

std::string userNamed(uid_t uid) {
  std::string name = userName(uid);
  return "uid " + std::to_string(uid) + (name.empty() ? "" : " (" + name + ")");
}

std::string groupNamed(gid_t gid) {
  struct group entry {};
  struct group* found = nullptr;
  std::vector<char> text(16384);
  while (os.getgrgidR(gid, &entry, text.data(), text.size(), &found) == ERANGE &&
         text.size() < (1U << 20)) {
    text.resize(text.size() * 2);
  }
  std::string name = found != nullptr && found->gr_name != nullptr ? found->gr_name : "";
  return "group " + std::to_string(gid) + (name.empty() ? "" : " (" + name + ")");
}

std::string runAsCommand(uid_t uid, gid_t gid) {
  std::string name = userName(uid);
  if (!name.empty()) {
    return "runuser -u " + shellWord(name) + " -- peldron";
  }
  // With no name there is no user entry to take groups from, so the group is given by number and
  // the caller's supplementary groups are dropped.
  return "setpriv --reuid=" + std::to_string(uid) + " --regid=" + std::to_string(gid) +
         " --clear-groups peldron";
}

}  // namespace peldron
