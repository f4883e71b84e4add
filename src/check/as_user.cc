#include "check/as_user.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "run/owner_rights.h"
#include "run/remedy.h"
#include "run/run_user.h"
#include "runtime/error.h"
#include "runtime/os.h"

namespace peldron {

std::string encodeFindings(const Report& report, size_t first) {
  std::string text = report.runWouldSucceed ? "1" : "0";
  for (size_t i = first; i < report.lines.size(); ++i) {
    text += std::to_string(report.lines[i].size()) + ":" + report.lines[i];
  }
  return text;
}

bool decodeFindings(std::string_view text, Report& report) {
  if (text.empty() || (text[0] != '0' && text[0] != '1')) {
    return false;
  }
  bool succeeds = text[0] == '1';
  text.remove_prefix(1);
  while (!text.empty()) {
    size_t colon = text.find(':');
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
  report.runWouldSucceed = succeeds;
  return true;
}

namespace {

[[noreturn]] void childEnds(Report& report, size_t first, int fd) {
  std::string text = encodeFindings(report, first);
  bool sent = sysWriteAll(fd, text.data(), text.size()) == text.size();
  // The pipe is left for the exit to close: its end is then the parent's
  // sign that this process is past the point where its user could stop
  // it, and the wait for its status that follows cannot hang. Nothing of
  // the parent's (its buffers, its exit handlers, a test runner's) may
  // run twice.
  ::_exit(sent ? 0 : 1);
}

// Reads `fd` to its end into `text`, until the CLOCK_MONOTONIC instant
// `deadlineNs`. Returns 0 at the end, ETIMEDOUT when the deadline came
// first, or the errno value of a wait that failed.
int readBefore(int fd, int64_t deadlineNs, std::string& text) {
  char block[4096];
  for (;;) {
    int64_t left = deadlineNs - monotonicNs();
    if (left <= 0) {
      return ETIMEDOUT;
    }
    struct pollfd ready {};
    ready.fd = fd;
    ready.events = POLLIN;
    // Rounded up: poll's answer 0 then means the deadline has passed.
    int rc = os.poll(&ready, 1, static_cast<int>((left + 999'999) / 1'000'000));
    if (rc == 0) {
      return ETIMEDOUT;
    }
    if (rc < 0) {
      if (errno == EINTR) {
        continue;
      }
      return errno;
    }
    ssize_t n = sysRead(fd, block, sizeof block);
    if (n <= 0) {
      return 0;
    }
    text.append(block, static_cast<size_t>(n));
  }
}

void inspectWithDefaultChildSignal(Report& report, const std::function<void()>& inspect) {
  int fds[2];
  if (os.pipe2(fds, O_CLOEXEC) != 0) {
    mistake(report, std::string("the inspection cannot look as the run's user (a pipe: ") +
                        std::strerror(errno) + ")");
    return;
  }
  size_t first = report.lines.size();
  const int64_t deadlineNs = monotonicNs() + int64_t{kDroppedDeadlineSeconds} * 1'000'000'000;
  pid_t child = os.fork();
  if (child < 0) {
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
  sysClose(fds[1]);
  std::string text;
  int waitError = readBefore(fds[0], deadlineNs, text);
  sysClose(fds[0]);
  if (waitError != 0) {
    // Its user may have stopped it: SIGKILL ends a stopped process too.
    os.kill(child, SIGKILL);
  }
  int status = 0;
  pid_t waited = -1;
  do {
    waited = os.waitpid(child, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waitError == ETIMEDOUT) {
    mistake(report, "the inspection as the run's user did not finish within " +
                        std::to_string(kDroppedDeadlineSeconds) +
                        " s and was ended, as a run as that user would be: what follows is not "
                        "known; run peldron --check as that user");
    return;
  }
  if (waitError != 0) {
    mistake(report, std::string("the inspection as the run's user was ended, as its findings "
                                "could not be waited for (poll: ") +
                        std::strerror(waitError) +
                        "): what follows is not known; run peldron --check as that user");
    return;
  }
  bool whole = decodeFindings(text, report);
  if (!whole || waited != child || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    mistake(report, "the inspection as the run's user ended before it was done" +
                        (waited == child && WIFSIGNALED(status)
                             ? " (signal " + std::to_string(WTERMSIG(status)) + ")"
                             : std::string()) +
                        ": what follows is not known; run peldron --check as that user");
  }
}

}  // namespace

void inspectInChild(Report& report, const std::function<void()>& inspect) {
  // An ignored SIGCHLD (left so across exec by some daemons and wrappers)
  // has the system reap the child by itself, and waitpid then finds none.
  struct sigaction byDefault {};
  byDefault.sa_handler = SIG_DFL;
  sigemptyset(&byDefault.sa_mask);
  struct sigaction parents {};
  if (os.sigaction(SIGCHLD, &byDefault, &parents) != 0) {
    mistake(report, std::string("the inspection cannot look as the run's user (SIGCHLD: ") +
                        std::strerror(errno) + ")");
    return;
  }
  inspectWithDefaultChildSignal(report, inspect);
  os.sigaction(SIGCHLD, &parents, nullptr);
}

bool returnToStart(Report& report, int start) {
  std::string why = "it could not be held open";
  if (start >= 0) {
    int rc = sysFchdir(start);
    why = rc == 0 ? "" : std::strerror(errno);
    sysClose(start);
  }
  if (!why.empty()) {
    mistake(report, "the inspection cannot go back to the start directory (" + why +
                        "), so the home directory on line 1 is not looked at from there as a "
                        "run's end would name it: what it would meet is not known");
    return false;
  }
  return true;
}

std::optional<uid_t> startDirectoryOwner() {
  struct stat st {};
  if (sysStat(".", &st) != 0) {
    return std::nullopt;
  }
  return ownerToBecome(st);
}

}  // namespace peldron
