/*
 * Tries the language directory's lock without waiting and turns the result into a finding a report
 * can print. lockFinding() first takes over what the lock file's own judgement says, then tries
 * the lock itself, and when someone has it, reads each holder's name, age and state from /proc.
 * Young, running holders that are all runs of PELDRON give a plain notice; other holders give a
 * mistake, worded by heldLockFinding() with the command that ends or resumes them. The answer
 * holds only for the moment of the look, since holders may come and go meanwhile.
 */
#include "check/lock_check.h"

#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <string_view>
#include <vector>

#include "run/diagnostic.h"
#include "run/remedy.h"
#include "runtime/error.h"
#include "runtime/files/dir_files.h"
#include "runtime/files/lock_holders.h"
#include "runtime/os.h"

namespace peldron {
namespace {

// lockFinding() calls a holder overdue by the first constant and quotes the second as the longest
// wait, so changing one alone stops the build.
static_assert(kLongestRunSeconds == 2 * kLockWaitSeconds);

// The fields of /proc/PID/stat after the command name, which is in
// parentheses and may hold blanks and parentheses itself: field 3 (the
// state) is the first.
std::vector<std::string> statFields(pid_t pid) {
  std::string stat = readSmallFile("/proc/" + std::to_string(pid) + "/stat", 4096);
  // Searching from the end skips parentheses inside the name: "7 (a) b) S 1" gives "S" and "1".
  size_t close = stat.rfind(')');
  std::vector<std::string> fields;
  if (close == std::string::npos) {
    return fields;
  }
  // Split by hand: a string stream would bring the standard library's
  // locales into the program, and with them a megabyte of code.
  std::string_view rest = std::string_view(stat).substr(close + 1);
  while (!rest.empty()) {
    size_t start = rest.find_first_not_of(" \t\n");
    if (start == std::string_view::npos) {
      break;
    }
    rest.remove_prefix(start);
    // The last word may have no blank after it; min() then turns npos into the length of the rest.
    size_t end = std::min(rest.find_first_of(" \t\n"), rest.size());
    fields.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end);
  }
  return fields;
}

}  // namespace

// Returns -1 when the age cannot be told, as for a process that has ended. With 100 ticks a
// second, a start at tick 95000 and a clock at 1000 s give 1000 - 950 = 50 s.
long processAgeSeconds(pid_t pid) {
  // Field 22, the start in clock ticks after boot.
  constexpr size_t kStartTime = 22 - 3;
  std::vector<std::string> fields = statFields(pid);
  struct timespec now {};
  long ticks = sysconf(_SC_CLK_TCK);
  if (fields.size() <= kStartTime || ticks <= 0 || os.clockGettime(CLOCK_BOOTTIME, &now) != 0) {
    return -1;
  }
  unsigned long long start = 0;
  try {
    start = std::stoull(fields[kStartTime]);
  } catch (const std::exception&) {
    return -1;
  }
  long age = static_cast<long>(now.tv_sec) -
             static_cast<long>(start / static_cast<unsigned long long>(ticks));
  // Negative results are kept for failure, so an age below zero becomes 0.
  return age < 0 ? 0 : age;
}

// A process whose state cannot be read counts as not stopped.
bool processStopped(pid_t pid) {
  std::vector<std::string> fields = statFields(pid);
  return !fields.empty() && (fields[0] == "T" || fields[0] == "t");
}

// `held` means there is something to report, even a refused lock file; `mistake` decides whether
// it is an error or a notice.
LockFinding lockFinding(int dirFd, const std::string& languageDir) {
  LockFinding finding;
  int lockFd = -1;
  const LockVerdict verdict = judgeLockFile(dirFd, languageDir, os.geteuid(), false, &lockFd);
  const std::string named = "the lock file " + shellWord(verdict.subject);
  if (verdict.refused()) {
    // The run's own words, with its remedy last, where it can be typed.
    ErrorRaised error = verdict.error();
    error.reason = verdict.reason;
    finding.held = true;
    finding.mistake = true;
    finding.text = named + " is refused: " + describeError(error) +
                   "; a run ends there without changing a file: " + verdict.remedy;
    return finding;
  }
  if (!verdict.note.empty()) {
    finding.held = true;
    finding.mistake = true;
    finding.text = named + ": " + verdict.note;
  } else if (!verdict.found.empty()) {
    finding.held = true;
    finding.text = named + ": " + verdict.found;
  }
  if (lockFd < 0) {
    return finding;
  }
  std::string modeless;
  int privateFd = openModelessLock(dirFd, os.geteuid(), false, &modeless);
  // Any value but -1 takes the place of the first descriptor; another negative one ends at the
  // check below.
  if (privateFd != -1) {
    sysClose(lockFd);
    lockFd = privateFd;
  }
  if (!modeless.empty()) {
    finding.held = true;
    finding.mistake = true;
    finding.text = named + ": " + modeless;
  }
  if (lockFd < 0) {
    return finding;
  }
  // Getting the lock proves that nobody holds it, and closing the descriptor gives it up again. A
  // note found earlier is still returned.
  if (sysFlock(lockFd, LOCK_EX | LOCK_NB) == 0) {
    sysClose(lockFd);
    return finding;
  }
  if (errno != EWOULDBLOCK) {
    // Saved first, because closing may change errno.
    const int err = errno;
    sysClose(lockFd);
    finding.held = true;
    finding.mistake = true;
    finding.text = named + ": " + noLocksNote(err);
    return finding;
  }
  finding.held = true;
  finding.mistake = true;
  const LockHolders holders = lockHoldersOf(lockFd);
  sysClose(lockFd);
  std::string why;  // what makes a run of PELDRON a holder to act on
  // A look cut short may have missed a holder that is no run.
  bool runs = !holders.pids.empty() && !holders.more;
  bool stopped = false;
  long oldest = 0;
  for (pid_t holder : holders.pids) {
    long age = processAgeSeconds(holder);
    // One holder of another name, or one already gone, is enough to drop the verdict that only
    // runs hold the lock.
    if (commandName(holder) != "peldron" || age < 0) {
      runs = false;
      break;
    }
    oldest = std::max(oldest, age);
    if (processStopped(holder)) {
      stopped = true;  // the finding itself says so
    } else if (age > kLongestRunSeconds && why.empty()) {
      why = "the holder is a run of PELDRON that has held on for " + std::to_string(age) +
            " s, longer than a run can take (" + std::to_string(kLongestRunSeconds) + " s): ";
    }
  }
  if (runs && !stopped && why.empty()) {
    finding.mistake = false;
    finding.text = "run in progress: the language directory is locked by " +
                   describeLockHolders(holders) + ", started " + std::to_string(oldest) +
                   " s ago; a run started now waits until it ends (at most " +
                   std::to_string(kLockWaitSeconds) + " s) and then does its whole job";
    return finding;
  }
  finding.text = heldLockFinding(holders);
  // `why` may come from a holder seen before a foreign one ended the loop, so it is used only if
  // all are runs.
  if (runs && !stopped) {
    finding.text = why + finding.text;
  }
  return finding;
}

std::string heldLockFinding(const LockHolders& holders) {
  std::string text = "the language directory is locked by " + describeLockHolders(holders) +
                     ", so a run started now waits for it at most " +
                     std::to_string(kLockWaitSeconds) +
                     " s and then gives up without changing a file: ";
  if (holders.pids.empty()) {
    return text + "let the process that holds it end";
  }
  std::string pids;
  bool stopped = false;
  bool othersProcess = false;  // a signal to it needs its user or root
  for (pid_t holder : holders.pids) {
    const std::string pid = std::to_string(holder);
    // The leading blank lets the list follow "kill" directly, as in "kill 12 34".
    pids += " " + pid;
    struct stat process {};
    // A process that cannot be looked at counts as another user's, so the advice then says root.
    othersProcess = othersProcess || sysStat(("/proc/" + pid).c_str(), &process) != 0 ||
                    process.st_uid != os.geteuid();
    std::string stat = readSmallFile("/proc/" + pid + "/stat", 4096);
    size_t close = stat.rfind(')');
    // The state letter stands two places after the parenthesis: in "7 (sh) T" that is index 5, and
    // the letter is at 7.
    stopped = stopped || (close != std::string::npos && close + 2 < stat.size() &&
                          (stat[close + 2] == 'T' || stat[close + 2] == 't'));
  }
  // A stopped process takes no signal but SIGKILL and SIGCONT.
  const char* as = othersProcess ? "as root: " : "";
  if (stopped) {
    return text + "it is stopped; let it go on with " + as + "kill -CONT" + pids +
           ", or end it with " + as + "kill -KILL" + pids;
  }
  return text + "let it end, or end it with " + as + "kill" + pids;
}

}  // namespace peldron
