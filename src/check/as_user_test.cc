// The inspection's child: what it hands back over the pipe, how the
// parent judges a child that ends short, badly, by a signal or not at
// all, and its way back to the start directory. fork, waitpid, poll and
// kill are faked through the seam where a real child could not show the
// case; the real ones show what only the kernel decides (an ignored
// SIGCHLD, a stopped child).
#include "check/as_user.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "check/check.h"
#include "run/owner_rights.h"
#include "test_support.h"

namespace peldron {
namespace {

std::string allOf(const Report& report) {
  std::string text;
  for (const std::string& line : report.lines) {
    text += line + "\n";
  }
  return text;
}

// Every byte a finding may hold, the encoding's own among them.
TEST(AsUser, FindingsComeBackExactlyFromTheFirstLineOn) {
  std::string everyByte;
  for (int c = 0; c < 256; ++c) {
    everyByte += static_cast<char>(c);
  }
  for (bool succeeds : {true, false}) {
    Report child;
    child.lines = {"before the fork", "3:abc", "", "12345678901:", everyByte, ":", "0"};
    child.runWouldSucceed = succeeds;
    Report parent;
    parent.lines = {"the parent's own"};
    parent.runWouldSucceed = !succeeds;
    ASSERT_TRUE(decodeFindings(encodeFindings(child, 1), parent));
    std::vector<std::string> expected = {"the parent's own"};
    expected.insert(expected.end(), child.lines.begin() + 1, child.lines.end());
    EXPECT_EQ(parent.lines, expected);
    EXPECT_EQ(parent.runWouldSucceed, succeeds);
  }
  Report none;
  none.runWouldSucceed = false;
  Report parent;
  ASSERT_TRUE(decodeFindings(encodeFindings(none, 0), parent));
  EXPECT_TRUE(parent.lines.empty());
  EXPECT_FALSE(parent.runWouldSucceed);
}

struct BrokenCase {
  const char* what;
  std::string text;
};

void PrintTo(const BrokenCase& c, std::ostream* out) {
  *out << c.what;
}

class BrokenFindings : public testing::TestWithParam<BrokenCase> {};

// A text cut short or made up is never whole, and never sets the verdict.
TEST_P(BrokenFindings, AreNotWholeAndLeaveTheVerdict) {
  Report report;
  report.runWouldSucceed = false;
  EXPECT_FALSE(decodeFindings(GetParam().text, report));
  EXPECT_FALSE(report.runWouldSucceed);
}

INSTANTIATE_TEST_SUITE_P(AsUser, BrokenFindings,
                         testing::Values(BrokenCase{"nothing at all", ""},
                                         BrokenCase{"no verdict", "5:hello"},
                                         BrokenCase{"a verdict of another digit", "2"},
                                         BrokenCase{"a line cut inside its bytes", "15:hel"},
                                         BrokenCase{"a line cut inside its length", "11"},
                                         BrokenCase{"a length with no digits", "1:abc"},
                                         BrokenCase{"a length with a letter", "11x:a"},
                                         BrokenCase{"a length of eleven digits", "100000000001:a"},
                                         BrokenCase{"a whole line, then a cut one", "12:ok7:cut"}),
                         [](const auto& info) { return test::caseName(info.param.what); });

// The fakes of one child that never runs: what it leaves in the pipe, how
// it ends, and whether poll waits for the pipe or answers that time is up.
constexpr pid_t kChild = 4242;
int pipeWriteEnd = -1;
std::string childText;
int childStatus = 0;
enum class Wait { kForThePipe, kInterruptedFirst, kTimeUp, kFails, kClockAtTheDeadline };
Wait waitFor = Wait::kForThePipe;
std::vector<std::string> calls;

int fakePipe2(int fds[2], int flags) {
  int rc = ::pipe2(fds, flags);
  pipeWriteEnd = fds[1];
  return rc;
}
pid_t fakeFork() {
  EXPECT_EQ(::write(pipeWriteEnd, childText.data(), childText.size()),
            static_cast<ssize_t>(childText.size()));
  return kChild;
}
int fakePoll(struct pollfd* fds, nfds_t count, int timeoutMs) {
  EXPECT_EQ(timeoutMs, kDroppedDeadlineSeconds * 1000) << "the deadline is not the bound";
  if (waitFor == Wait::kTimeUp) {
    return 0;
  }
  if (waitFor == Wait::kFails) {
    errno = EINVAL;
    return -1;
  }
  if (waitFor == Wait::kInterruptedFirst) {
    waitFor = Wait::kForThePipe;
    errno = EINTR;
    return -1;
  }
  return ::poll(fds, count, 0);
}
int fakeKill(pid_t pid, int sig) {
  calls.push_back("kill " + std::to_string(pid) + " " + std::to_string(sig));
  return 0;
}
// The clock stands still; or, past its reading at the fork, it reads the
// very instant of the deadline.
int clockReadings = 0;
bool clockMoves = false;
int fakeClock(clockid_t, struct timespec* ts) {
  ts->tv_sec = 1000 + (clockMoves && clockReadings++ > 0 ? kDroppedDeadlineSeconds : 0);
  ts->tv_nsec = 0;
  return 0;
}
pid_t fakeWaitpid(pid_t pid, int* status, int options) {
  calls.push_back("waitpid " + std::to_string(pid) + " " + std::to_string(options));
  *status = childStatus;
  return pid;
}

struct ChildCase {
  const char* what;
  std::string text;  // what the child left in the pipe
  int status;        // as waitpid gives it
  Wait wait;
  std::string says;  // a piece of the mistake; empty: none
  bool killed;
  std::string shown = "before\nfound one\n";  // when there is no mistake
};

void PrintTo(const ChildCase& c, std::ostream* out) {
  *out << c.what;
}

class FakedChild : public testing::TestWithParam<ChildCase> {};

TEST_P(FakedChild, IsJudgedByItsFindingsItsEndAndTheDeadline) {
  const ChildCase& c = GetParam();
  test::OsOverride keep;
  os.pipe2 = fakePipe2;
  os.fork = fakeFork;
  os.poll = fakePoll;
  os.kill = fakeKill;
  os.waitpid = fakeWaitpid;
  childText = c.text;
  childStatus = c.status;
  waitFor = c.wait;
  os.clockGettime = fakeClock;
  clockMoves = c.wait == Wait::kClockAtTheDeadline;
  clockReadings = 0;
  calls.clear();
  Report report;
  report.lines = {"before"};
  inspectInChild(report, [] { ADD_FAILURE() << "the faked child ran in the parent"; });
  const std::string all = allOf(report);
  std::vector<std::string> expectCalls;
  if (c.killed) {
    expectCalls.push_back("kill 4242 9");
  }
  expectCalls.push_back("waitpid 4242 0");
  EXPECT_EQ(calls, expectCalls);
  if (c.says.empty()) {
    EXPECT_EQ(all, c.shown);
    EXPECT_TRUE(report.runWouldSucceed);
    return;
  }
  EXPECT_FALSE(report.runWouldSucceed) << all;
  EXPECT_NE(all.find("MISTAKE: the inspection as the run's user " + c.says), std::string::npos)
      << all;
  EXPECT_NE(all.find("what follows is not known; run peldron --check as that user"),
            std::string::npos)
      << all;
  EXPECT_EQ(all.find("(signal"), c.status == SIGKILL ? all.find("(signal 9)") : std::string::npos)
      << all;
}

INSTANTIATE_TEST_SUITE_P(
    AsUser, FakedChild,
    testing::Values(
        ChildCase{"whole findings and exit 0", "19:found one", 0, Wait::kForThePipe, "", false},
        ChildCase{"no findings, and a verdict", "1", 0, Wait::kForThePipe, "", false, "before\n"},
        ChildCase{"a wait interrupted by a signal", "19:found one", 0, Wait::kInterruptedFirst, "",
                  false},
        ChildCase{"a pipe cut short", "19:found", 0, Wait::kForThePipe,
                  "ended before it was done:", false},
        ChildCase{"a child killed by SIGKILL", "19:found one", SIGKILL, Wait::kForThePipe,
                  "ended before it was done (signal 9):", false},
        ChildCase{"an exit status of 1", "19:found one", W_EXITCODE(1, 0), Wait::kForThePipe,
                  "ended before it was done:", false},
        ChildCase{"a stopped status", "19:found one", W_STOPCODE(SIGSTOP), Wait::kForThePipe,
                  "ended before it was done:", false},
        ChildCase{"no findings before the deadline", "", SIGKILL, Wait::kTimeUp,
                  "did not finish within 600 s and was ended", true},
        ChildCase{"half the findings before the deadline", "19:fo", SIGKILL, Wait::kTimeUp,
                  "did not finish within 600 s and was ended", true},
        ChildCase{"the clock at the deadline between two reads", "19:found one", SIGKILL,
                  Wait::kClockAtTheDeadline, "did not finish within 600 s and was ended", true},
        ChildCase{"a wait that fails", "", SIGKILL, Wait::kFails,
                  "was ended, as its findings could not be waited for (poll: Invalid argument)",
                  true}),
    [](const auto& info) { return test::caseName(info.param.what); });

// waitpid answering ECHILD, as it does where SIGCHLD is ignored: the
// child's exit is unknown, so its findings are not taken as whole.
TEST(AsUser, AChildThatCannotBeWaitedForIsAMistake) {
  test::OsOverride keep;
  os.pipe2 = fakePipe2;
  os.fork = fakeFork;
  os.waitpid = [](pid_t, int*, int) -> pid_t {
    errno = ECHILD;
    return -1;
  };
  childText = "19:found one";
  Report report;
  inspectInChild(report, [] {});
  EXPECT_FALSE(report.runWouldSucceed);
  EXPECT_NE(allOf(report).find("ended before it was done: what follows"), std::string::npos)
      << allOf(report);
}

// Real children: the kernel decides these.
struct SigchldCase {
  const char* what;
  void (*handler)(int);
};

void PrintTo(const SigchldCase& c, std::ostream* out) {
  *out << c.what;
}

void onChild(int) {}

class ParentsSigchld : public testing::TestWithParam<SigchldCase> {};

TEST_P(ParentsSigchld, IsDefaultWhileTheChildLivesAndPutBackAfter) {
  struct sigaction given {};
  given.sa_handler = GetParam().handler;
  sigemptyset(&given.sa_mask);
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGCHLD, &given, &before), 0);
  Report report;
  inspectInChild(report, [&report] {
    struct sigaction now {};
    ::sigaction(SIGCHLD, nullptr, &now);
    say(report, now.sa_handler == SIG_DFL ? "default in the child" : "not default in the child");
  });
  struct sigaction after {};
  ASSERT_EQ(::sigaction(SIGCHLD, &before, &after), 0);
  EXPECT_EQ(allOf(report), "default in the child\n");
  EXPECT_TRUE(report.runWouldSucceed);
  EXPECT_EQ(after.sa_handler, GetParam().handler) << "the parent's SIGCHLD was not put back";
}

INSTANTIATE_TEST_SUITE_P(AsUser, ParentsSigchld,
                         testing::Values(SigchldCase{"ignored", SIG_IGN},
                                         SigchldCase{"caught", onChild},
                                         SigchldCase{"default", SIG_DFL}),
                         [](const auto& info) { return test::caseName(info.param.what); });

TEST(AsUser, AChildKilledBySignalNineSaysSo) {
  Report report;
  inspectInChild(report, [&report] {
    say(report, "half way");
    ::raise(SIGKILL);
  });
  EXPECT_FALSE(report.runWouldSucceed);
  EXPECT_NE(allOf(report).find("ended before it was done (signal 9): "), std::string::npos)
      << allOf(report);
}

// A child whose findings could not all be written, cut where a line
// ends: what came is whole by its form, and only the child's exit says
// that lines are missing.
ssize_t writesFourBytesThenFails(int fd, const void* buf, size_t count) {
  static bool wrote = false;
  if (wrote) {
    errno = EIO;
    return -1;
  }
  wrote = true;
  return ::write(fd, buf, std::min<size_t>(count, 4));
}

TEST(AsUser, AChildThatCouldNotHandEverythingBackIsAMistake) {
  Report report;
  inspectInChild(report, [&report] {
    os.write = writesFourBytesThenFails;
    say(report, "a");
    say(report, "b");
  });
  const std::string all = allOf(report);
  EXPECT_FALSE(report.runWouldSucceed);
  EXPECT_NE(all.find("ended before it was done: "), std::string::npos) << all;
}

// The child's user stops it at its first step and never lets it go on:
// once the deadline has passed, the parent ends it and goes on.
pid_t realChild = -1;
pid_t forkAndNote() {
  pid_t pid = ::fork();
  if (pid > 0) {
    realChild = pid;
  }
  return pid;
}
int timeUpOnceStopped(struct pollfd*, nfds_t, int) {
  siginfo_t info{};
  EXPECT_EQ(::waitid(P_PID, static_cast<id_t>(realChild), &info, WSTOPPED | WNOWAIT), 0);
  EXPECT_EQ(info.si_code, CLD_STOPPED);
  return 0;
}

TEST(AsUser, AStoppedChildIsEndedAtTheDeadline) {
  test::OsOverride keep;
  os.fork = forkAndNote;
  os.poll = timeUpOnceStopped;
  Report report;
  inspectInChild(report, [&report] {
    ::raise(SIGSTOP);
    say(report, "went on");
  });
  const std::string all = allOf(report);
  EXPECT_FALSE(report.runWouldSucceed);
  EXPECT_EQ(all.find("went on"), std::string::npos) << all;
  EXPECT_NE(all.find("did not finish within 600 s and was ended"), std::string::npos) << all;
  EXPECT_EQ(::kill(realChild, 0), -1) << "the stopped child is still there";
  EXPECT_EQ(errno, ESRCH);
}

// The way back to the start directory, held open: a failure is said, and
// nothing is judged from where the inspection was left.
int failingFchdir(int) {
  errno = EIO;
  return -1;
}

TEST(AsUser, TheReturnToTheStartDirectoryIsCheckedAndSaid) {
  test::CurrentTempDir start;
  test::TempDir elsewhere;
  {
    int held = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::chdir(elsewhere.path.c_str()), 0);
    Report report;
    EXPECT_TRUE(returnToStart(report, held));
    EXPECT_EQ(allOf(report), "");
    EXPECT_EQ(::fcntl(held, F_GETFD), -1) << "the held directory is left open";
    char now[4096];
    ASSERT_NE(::getcwd(now, sizeof now), nullptr);
    EXPECT_EQ(std::string(now), start.path);
  }
  {
    test::OsOverride keep;
    os.fchdir = failingFchdir;
    int held = ::open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    Report report;
    EXPECT_FALSE(returnToStart(report, held));
    EXPECT_FALSE(report.runWouldSucceed);
    EXPECT_NE(allOf(report).find(
                  "MISTAKE: the inspection cannot go back to the start directory (Input/output "
                  "error), so the home directory on line 1 is not looked at"),
              std::string::npos)
        << allOf(report);
    EXPECT_EQ(::fcntl(held, F_GETFD), -1) << "the held directory is left open";
  }
  Report report;
  EXPECT_FALSE(returnToStart(report, -1));
  EXPECT_NE(allOf(report).find("start directory (it could not be held open)"), std::string::npos)
      << allOf(report);
}

// The whole inspection, with the return to the start directory refused:
// in the test process over a language directory of the run's own, and in
// the child over one of another user's.
dev_t startDev = 0;
ino_t startIno = 0;
int refuseTheStart(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_dev == startDev && st.st_ino == startIno) {
    errno = EIO;
    return -1;
  }
  return ::fchdir(fd);
}

class CheckReturn : public testing::TestWithParam<bool> {};

TEST_P(CheckReturn, LeadsToTheHomeDirectoryOrIsAMistake) {
  const uid_t owner = GetParam() ? uid_t{65534} : ::geteuid();
  if (owner != ::geteuid() && ::geteuid() != 0) {
    GTEST_SKIP() << "only root looks as another user";
  }
  if (owner != ::geteuid() && ::getpwuid(owner) == nullptr) {
    GTEST_SKIP() << "no user " << owner << " in the user database";
  }
  test::TempDir root;
  ASSERT_EQ(::chmod(root.path.c_str(), 0755), 0);
  test::Tree tree =
      test::makeTree(root, 1, 1, {"ONE"}, {{"LANGUAGE.001", test::crlf(test::promptLines("A"))}});
  ASSERT_EQ(::chmod(tree.home.c_str(), 0755), 0);
  ASSERT_EQ(::chown(tree.lang.c_str(), owner, owner), 0);
  ASSERT_EQ(::chown((tree.lang + "/LANGUAGE.001").c_str(), owner, owner), 0);
  struct stat st {};
  ASSERT_EQ(::stat(tree.home.c_str(), &st), 0);
  startDev = st.st_dev;
  startIno = st.st_ino;
  char before[4096];
  ASSERT_NE(::getcwd(before, sizeof before), nullptr);
  for (bool refused : {false, true}) {
    SCOPED_TRACE(refused ? "the return refused" : "the return made");
    ASSERT_EQ(::chdir(tree.home.c_str()), 0);
    Report report;
    {
      test::OsOverride keep;
      if (refused) {
        os.fchdir = refuseTheStart;
      }
      report = inspectRun();
    }
    ASSERT_EQ(::chdir(before), 0);
    const std::string all = allOf(report);
    const std::string home = "home directory \"" + tree.home + "\": can be entered";
    const std::string noReturn =
        "MISTAKE: the inspection cannot go back to the start directory (Input/output error)";
    EXPECT_NE(all.find("LANGUAGE.001"), std::string::npos) << "the language files were looked at";
    if (!refused) {
      EXPECT_NE(all.find(home), std::string::npos) << all;
      EXPECT_EQ(all.find(noReturn), std::string::npos) << all;
      continue;
    }
    EXPECT_FALSE(report.runWouldSucceed) << all;
    EXPECT_NE(all.find(noReturn), std::string::npos) << all;
    for (const std::string& verdict :
         {home, "the home directory \"" + tree.home + "\" cannot be entered"}) {
      EXPECT_EQ(all.find(verdict), std::string::npos)
          << "the home directory was judged from elsewhere: " << all;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(AsUser, CheckReturn, testing::Bool(), [](const auto& info) {
  return info.param ? std::string("AsAnotherUserInTheChild") : std::string("OfTheRunsOwnDirectory");
});

// Whom root's --check becomes for the start directory: the owner of the
// directory it was started in, as "." gives it, unless that is root; no
// one for a user's --check or a start directory that cannot be looked at.
uid_t ownerEuid = 0;
int startOwner = -1;  // the owner "." has; -1: its stat fails
uid_t fakeOwnerEuid() {
  return ownerEuid;
}
int fakeStartStat(const char* path, struct stat* st) {
  if (std::string(path) != "." || startOwner < 0) {
    errno = EACCES;
    return -1;
  }
  *st = {};
  st->st_mode = S_IFDIR | 0755;
  st->st_uid = static_cast<uid_t>(startOwner);
  return 0;
}

struct StartOwnerCase {
  const char* what;
  uid_t euid;
  int owner;
  std::optional<uid_t> becomes;
};

void PrintTo(const StartOwnerCase& c, std::ostream* out) {
  *out << c.what;
}

class StartDirectoryOwner : public testing::TestWithParam<StartOwnerCase> {};

TEST_P(StartDirectoryOwner, IsTheUserRootsCheckBecomesForIt) {
  const StartOwnerCase& c = GetParam();
  test::OsOverride keep;
  os.geteuid = fakeOwnerEuid;
  os.stat = fakeStartStat;
  ownerEuid = c.euid;
  startOwner = c.owner;
  EXPECT_EQ(startDirectoryOwner(), c.becomes);
}

INSTANTIATE_TEST_SUITE_P(
    AsUser, StartDirectoryOwner,
    testing::Values(StartOwnerCase{"root in a user's directory", 0, 4242, uid_t{4242}},
                    StartOwnerCase{"root in its own directory", 0, 0, std::nullopt},
                    StartOwnerCase{"root where the directory cannot be looked at", 0, -1,
                                   std::nullopt},
                    StartOwnerCase{"a user in another user's directory", 4242, 4243, std::nullopt}),
    [](const auto& info) { return test::caseName(info.param.what); });

}  // namespace
}  // namespace peldron
