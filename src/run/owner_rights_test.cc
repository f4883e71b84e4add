// Giving up root. Every drop here happens in a forked child, whether its
// calls are faked through the seam or real: a drop that goes wrong, or a
// call that slips past the fakes, takes the child's root and never the
// test runner's.
#include "run/owner_rights.h"
#include "run/run_user.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "run/diagnostic.h"
#include "run/remedy.h"
#include "runtime/error.h"
#include "runtime/os.h"
#include "test_support.h"

namespace peldron {
namespace {

// Runs `body` in a forked child and returns what it returned, or a word
// on how the child ended when it did not return.
std::string inChild(const std::function<std::string()>& body) {
  int pipeFds[2];
  if (pipe(pipeFds) != 0) {
    return "no pipe";
  }
  pid_t pid = fork();
  if (pid == 0) {
    close(pipeFds[0]);
    std::string said;
    try {
      said = body();
    } catch (const ErrorRaised& error) {
      said = "raised " + std::to_string(error.number) + ": " + error.reason;
    }
    size_t at = 0;
    while (at < said.size()) {
      ssize_t n = write(pipeFds[1], said.data() + at, said.size() - at);
      if (n <= 0) {
        break;
      }
      at += static_cast<size_t>(n);
    }
    _exit(0);
  }
  close(pipeFds[1]);
  std::string said = test::readToEnd(pipeFds[0]);
  close(pipeFds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "the child ended with status " + std::to_string(status);
  }
  return said;
}

// The credentials of a process as the kernel keeps them, for the fakes.
struct Creds {
  uid_t ruid = 0, euid = 0, suid = 0;
  gid_t rgid = 0, egid = 0, sgid = 0;
  std::vector<gid_t> groups = {0};
};

// A fault of one call: a refusal, or a call that reports success and
// leaves something of root behind.
enum class Fault {
  kNone,
  kGroupsRefused,
  kGidRefused,
  kUidRefused,
  kSavedUidKept,
  kSavedGidKept,
  kGroupKept,
  kSetuidStillWorks,
  kSetgidStillWorks,
};

Creds creds;
Fault fault = Fault::kNone;
std::vector<std::string> steps;
bool hasEntry = true;
char userName[] = "host";
constexpr uid_t kUser = 4242;
constexpr gid_t kPrimary = 4300;

int fakeGetpwuid(uid_t uid, struct passwd* entry, char*, size_t, struct passwd** result) {
  std::memset(entry, 0, sizeof *entry);
  if (!hasEntry) {
    *result = nullptr;
    return 0;
  }
  entry->pw_name = userName;
  entry->pw_uid = uid;
  entry->pw_gid = kPrimary;
  *result = entry;
  return 0;
}
int fakeGrouplist(const char*, gid_t group, gid_t* groups, int* count) {
  const gid_t mine[] = {group, 27, 100};
  if (*count < 3) {
    *count = 3;
    return -1;
  }
  std::copy(std::begin(mine), std::end(mine), groups);
  *count = 3;
  return 3;
}
int fakeSetgroups(size_t count, const gid_t* groups) {
  std::string text = "groups";
  for (size_t i = 0; i < count; ++i) {
    text += " " + std::to_string(groups[i]);
  }
  steps.push_back(text);
  if (fault == Fault::kGroupsRefused || creds.euid != 0) {
    errno = EPERM;
    return -1;
  }
  creds.groups.assign(groups, groups + count);
  if (fault == Fault::kGroupKept) {
    creds.groups.push_back(0);
  }
  return 0;
}
int fakeSetresgid(gid_t r, gid_t e, gid_t s) {
  steps.push_back("gid " + std::to_string(r) + " " + std::to_string(e) + " " + std::to_string(s));
  if (fault == Fault::kGidRefused || creds.euid != 0) {
    errno = EPERM;
    return -1;
  }
  creds.rgid = r;
  creds.egid = e;
  creds.sgid = fault == Fault::kSavedGidKept ? 0 : s;
  return 0;
}
int fakeSetresuid(uid_t r, uid_t e, uid_t s) {
  steps.push_back("uid " + std::to_string(r) + " " + std::to_string(e) + " " + std::to_string(s));
  if (fault == Fault::kUidRefused || creds.euid != 0) {
    errno = EPERM;
    return -1;
  }
  creds.ruid = r;
  creds.euid = e;
  creds.suid = fault == Fault::kSavedUidKept ? 0 : s;
  return 0;
}
int fakeGetresuid(uid_t* r, uid_t* e, uid_t* s) {
  *r = creds.ruid;
  *e = creds.euid;
  *s = creds.suid;
  return 0;
}
int fakeGetresgid(gid_t* r, gid_t* e, gid_t* s) {
  *r = creds.rgid;
  *e = creds.egid;
  *s = creds.sgid;
  return 0;
}
int fakeGetgroups(int size, gid_t* groups) {
  auto count = static_cast<int>(creds.groups.size());
  if (size == 0) {
    return count;
  }
  if (size < count) {
    errno = EINVAL;
    return -1;
  }
  std::copy(creds.groups.begin(), creds.groups.end(), groups);
  return count;
}
// As the kernel decides: back to 0 only with root kept somewhere.
int fakeSetuid(uid_t uid) {
  steps.push_back("setuid " + std::to_string(uid));
  bool allowed = creds.euid == 0 || uid == creds.ruid || uid == creds.suid;
  if (!allowed && fault != Fault::kSetuidStillWorks) {
    errno = EPERM;
    return -1;
  }
  return 0;
}
int fakeSetgid(gid_t gid) {
  steps.push_back("setgid " + std::to_string(gid));
  bool allowed = creds.euid == 0 || gid == creds.rgid || gid == creds.sgid;
  if (!allowed && fault != Fault::kSetgidStillWorks) {
    errno = EPERM;
    return -1;
  }
  return 0;
}

void fakeEveryCredentialCall() {
  os.getpwuidR = fakeGetpwuid;
  os.getgrouplist = fakeGrouplist;
  os.setgroups = fakeSetgroups;
  os.setresgid = fakeSetresgid;
  os.setresuid = fakeSetresuid;
  os.getresuid = fakeGetresuid;
  os.getresgid = fakeGetresgid;
  os.getgroups = fakeGetgroups;
  os.setuid = fakeSetuid;
  os.setgid = fakeSetgid;
}

struct DropCase {
  const char* what;
  Fault fault;
  bool hasEntry;
  std::string reason;  // a piece of it; empty: the drop holds
  size_t stepsTaken;   // of setgroups, setresgid, setresuid
};

void PrintTo(const DropCase& c, std::ostream* out) {
  *out << c.what;
}

class Drop : public testing::TestWithParam<DropCase> {};

// Root becomes exactly the user: its primary group and its listed groups
// (the directory's group never, unless listed), in the one order that
// can; then the drop is confirmed, and every refusal, every right left
// behind and a user the database does not know end the run.
TEST_P(Drop, BecomesExactlyTheUserOrSaysWhyNot) {
  const DropCase& c = GetParam();
  std::string said = inChild([&c] {
    fakeEveryCredentialCall();
    creds = Creds{};
    fault = c.fault;
    hasEntry = c.hasEntry;
    steps.clear();
    ErrorRaised raised = test::outcome([] { becomeUser(kUser, kSiteChangeDirectory, "/srv/l"); });
    std::string text = std::to_string(raised.number) + "|" + raised.subject + "|" + raised.reason +
                       "|" + (actsAsDirectoryOwner() ? "owner" : "root");
    for (const std::string& step : steps) {
      text += "|" + step;
    }
    return text;
  });
  const std::vector<std::string> all = {"groups 4300 27 100", "gid 4300 4300 4300",
                                        "uid 4242 4242 4242"};
  std::string expectSteps;
  for (size_t i = 0; i < c.stepsTaken; ++i) {
    expectSteps += "|" + all[i];
  }
  if (c.reason.empty()) {
    EXPECT_EQ(said, "0|||owner" + expectSteps + "|setuid 0|setgid 0");
    return;
  }
  EXPECT_TRUE(said.starts_with("75|/srv/l|a run as root works here as the owner (uid 4242), and "))
      << said;
  EXPECT_NE(said.find(c.reason), std::string::npos) << said;
  EXPECT_NE(said.find("|root"), std::string::npos) << "a failed drop is no drop: " << said;
  EXPECT_NE(said.find(expectSteps), std::string::npos) << said;
}

INSTANTIATE_TEST_SUITE_P(
    OwnerRights, Drop,
    testing::Values(
        DropCase{"every step taken", Fault::kNone, true, "", 3},
        DropCase{"no entry in the user database", Fault::kNone, false,
                 "no entry in the user database to take its groups from, and a run as root "
                 "guesses none: run it as that uid with setpriv --reuid=4242 --regid=4242 "
                 "--clear-groups peldron",
                 0},
        DropCase{"groups refused", Fault::kGroupsRefused, true, "setting its groups was refused",
                 1},
        DropCase{"group refused", Fault::kGidRefused, true, "taking its group was refused", 2},
        DropCase{"uid refused", Fault::kUidRefused, true, "taking its uid was refused", 3},
        DropCase{"root kept as the saved uid", Fault::kSavedUidKept, true,
                 "could not be confirmed: the uids are 4242 4242 0", 3},
        DropCase{"group 0 kept as the saved gid", Fault::kSavedGidKept, true,
                 "could not be confirmed: the gids are 4300 4300 0", 3},
        DropCase{"group 0 kept among the groups", Fault::kGroupKept, true,
                 "the groups are 0 27 100 4300, not 27 100 4300", 3},
        DropCase{"setuid(0) still works", Fault::kSetuidStillWorks, true,
                 "setuid(0) still succeeds", 3},
        DropCase{"setgid(0) still works", Fault::kSetgidStillWorks, true,
                 "setgid(0) still succeeds", 3}),
    [](const auto& info) { return test::caseName(info.param.what); });

// The real calls, in a child: root becomes an account of the system and
// has then exactly its uid and groups, and cannot come back.
TEST(OwnerRightsTest, TheRealDropLeavesExactlyTheUsersRights) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "only root can give up root";
  }
  struct passwd* nobody = getpwuid(65534);
  if (nobody == nullptr) {
    GTEST_SKIP() << "no user 65534 in the user database";
  }
  const gid_t primary = nobody->pw_gid;
  std::string said = inChild([] {
    std::string why = dropRootFor(65534);
    uid_t r = 0;
    uid_t e = 0;
    uid_t s = 0;
    gid_t gr = 0;
    gid_t ge = 0;
    gid_t gs = 0;
    getresuid(&r, &e, &s);
    getresgid(&gr, &ge, &gs);
    gid_t groups[64];
    int count = getgroups(64, groups);
    std::string text = why + "|" + std::to_string(r) + " " + std::to_string(e) + " " +
                       std::to_string(s) + "|" + std::to_string(gr) + " " + std::to_string(ge) +
                       " " + std::to_string(gs) + "|";
    for (int i = 0; i < count; ++i) {
      text += std::to_string(groups[i]) + ",";
    }
    text += setuid(0) == 0 ? "|root again" : "|";
    return text;
  });
  const std::string g = std::to_string(primary);
  EXPECT_EQ(said.substr(0, said.find('|')), "") << said;
  EXPECT_NE(said.find("|65534 65534 65534|" + g + " " + g + " " + g + "|"), std::string::npos)
      << said;
  EXPECT_EQ(said.find(",0,"), std::string::npos) << "group 0 kept: " << said;
  EXPECT_EQ(said.find("root again"), std::string::npos) << said;
  EXPECT_EQ(geteuid(), 0u) << "the test runner keeps its root";
}

// A uid the user database does not know: nothing changes, and the reason
// says how to run PELDRON as that uid.
TEST(OwnerRightsTest, AnUnknownUidIsRefusedBeforeAnythingChanges) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "only root can give up root";
  }
  constexpr uid_t kUnknown = 3999999;
  if (getpwuid(kUnknown) != nullptr) {
    GTEST_SKIP() << "uid 3999999 has an entry here";
  }
  std::string said = inChild([] {
    std::string why = dropRootFor(kUnknown);
    return why + "|" + std::to_string(geteuid()) + "|" + std::to_string(getegid());
  });
  EXPECT_NE(said.find("setpriv --reuid=3999999 --regid=3999999 --clear-groups peldron|0|0"),
            std::string::npos)
      << said;
}

// A directory swapped between the walk and the entering: the run must not
// stay in what it entered, whether it stays root or acts as the owner.
int enterTheOther(const char*) {
  return ::chdir("OTHER");
}
int openTheOther(const char* path, int flags, mode_t mode) {
  return ::open(std::string(path) == "LANG" ? "OTHER" : path, flags, mode);
}

struct SwapCase {
  const char* what;
  uid_t owner;  // of LANG and OTHER; another user's needs a run as root
  bool swapAtOpen;
};

void PrintTo(const SwapCase& c, std::ostream* out) {
  *out << c.what;
}

class SwappedDirectory : public testing::TestWithParam<SwapCase> {};

TEST_P(SwappedDirectory, IsRefusedWhileTheRunEntersIt) {
  const SwapCase& c = GetParam();
  if (c.owner != 0 && ::geteuid() != 0) {
    GTEST_SKIP() << "only root acts as another user";
  }
  test::CurrentTempDir dir;
  ASSERT_EQ(::mkdir("LANG", 0700), 0);
  ASSERT_EQ(::mkdir("OTHER", 0700), 0);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown("LANG", c.owner, c.owner), 0);
    ASSERT_EQ(::chown("OTHER", c.owner, c.owner), 0);
  }
  // The refusal comes before any drop; should it not, the child drops.
  std::string said = inChild([&c] {
    if (c.swapAtOpen) {
      os.open = openTheOther;
    } else {
      os.chdir = enterTheOther;
    }
    ErrorRaised raised = test::outcome([] { enterLanguageDirectory("LANG", "."); });
    return std::to_string(raised.number) + "|" + raised.reason + "|" +
           (actsAsDirectoryOwner() ? "owner" : "root");
  });
  EXPECT_EQ(said, "75|a directory on the way was replaced while the run entered it|root");
}

INSTANTIATE_TEST_SUITE_P(
    OwnerRights, SwappedDirectory,
    testing::Values(
        SwapCase{"the run's own directory, swapped before the change into it", 0, false},
        SwapCase{"another user's directory, swapped before root holds it", 65534, true}),
    [](const auto& info) { return test::caseName(info.param.what); });

// The deadline of a run that gives up root: its timers are made while it
// is still root, before the first step of the drop, and a run whose
// timers cannot be made does not drop.
enum class TimerFault { kNone, kCreateRefused, kSecondCreateRefused, kSecondSetRefused };
TimerFault timerFault = TimerFault::kNone;
int timersMade = 0;
// The fake timers are these slots; a timer is named by its slot's number.
int timerSlots[8] = {1, 2, 3, 4, 5, 6, 7, 8};
int timerNumber(timer_t timer) {
  return *static_cast<int*>(timer);
}

int fakeTimerCreate(clockid_t clock, struct sigevent* event, timer_t* timer) {
  if (timerFault == TimerFault::kCreateRefused ||
      (timerFault == TimerFault::kSecondCreateRefused && timersMade == 1)) {
    errno = EAGAIN;
    return -1;
  }
  ++timersMade;
  steps.push_back("timer " + std::to_string(timersMade) + " clock " + std::to_string(clock) +
                  " signal " + std::to_string(event->sigev_signo));
  *timer = &timerSlots[timersMade - 1];
  return 0;
}
int fakeTimerSettime(timer_t timer, int flags, const struct itimerspec* value, struct itimerspec*) {
  int n = timerNumber(timer);
  steps.push_back("set " + std::to_string(n) + " flags " + std::to_string(flags) + " after " +
                  std::to_string(value->it_value.tv_sec) + "." +
                  std::to_string(value->it_value.tv_nsec) + " every " +
                  std::to_string(value->it_interval.tv_sec));
  if (timerFault == TimerFault::kSecondSetRefused && n == 2) {
    errno = EINVAL;
    return -1;
  }
  return 0;
}
int fakeTimerDelete(timer_t timer) {
  steps.push_back("delete " + std::to_string(timerNumber(timer)));
  return 0;
}

struct DeadlineCase {
  const char* what;
  TimerFault fault;
  std::string said;
};

void PrintTo(const DeadlineCase& c, std::ostream* out) {
  *out << c.what;
}

class DropDeadline : public testing::TestWithParam<DeadlineCase> {};

TEST_P(DropDeadline, IsSetBeforeRootIsGivenUpOrTheRunDoesNotDrop) {
  const DeadlineCase& c = GetParam();
  std::string said = inChild([&c] {
    fakeEveryCredentialCall();
    os.timerCreate = fakeTimerCreate;
    os.timerSettime = fakeTimerSettime;
    os.timerDelete = fakeTimerDelete;
    creds = Creds{};
    fault = Fault::kNone;
    hasEntry = true;
    timerFault = c.fault;
    timersMade = 0;
    steps.clear();
    ErrorRaised raised = test::outcome([] { becomeUser(kUser, kSiteChangeDirectory, "/srv/l"); });
    std::string text = std::to_string(raised.number) + "|" + raised.reason + "|" +
                       (actsAsDirectoryOwner() ? "owner" : "root");
    // The next run starts with no timer of this one.
    steps.emplace_back("reset");
    resetOwnerRights();
    for (const std::string& step : steps) {
      text += "|" + step;
    }
    return text;
  });
  EXPECT_EQ(said, c.said);
}

INSTANTIATE_TEST_SUITE_P(
    OwnerRights, DropDeadline,
    testing::Values(
        DeadlineCase{"both timers made", TimerFault::kNone,
                     "0||owner|timer 1 clock 1 signal 15|set 1 flags 0 after 600.0 every 0"
                     "|timer 2 clock 1 signal 9|set 2 flags 0 after 605.0 every 0"
                     "|groups 4300 27 100|gid 4300 4300 4300|uid 4242 4242 4242|setuid 0"
                     "|setgid 0|reset|delete 1|delete 2"},
        DeadlineCase{"no timer can be made", TimerFault::kCreateRefused,
                     "75|a run as root works here as the owner (uid 4242), and its deadline "
                     "could not be set: timer_create: Resource temporarily unavailable|root"
                     "|reset"},
        DeadlineCase{"the second timer cannot be made", TimerFault::kSecondCreateRefused,
                     "75|a run as root works here as the owner (uid 4242), and its deadline "
                     "could not be set: timer_create: Resource temporarily unavailable|root"
                     "|timer 1 clock 1 signal 15|set 1 flags 0 after 600.0 every 0"
                     "|delete 1|reset"},
        DeadlineCase{"the second timer cannot be set", TimerFault::kSecondSetRefused,
                     "75|a run as root works here as the owner (uid 4242), and its deadline "
                     "could not be set: timer_settime: Invalid argument|root"
                     "|timer 1 clock 1 signal 15|set 1 flags 0 after 600.0 every 0"
                     "|timer 2 clock 1 signal 9|set 2 flags 0 after 605.0 every 0"
                     "|delete 1|delete 2|reset"}),
    [](const auto& info) { return test::caseName(info.param.what); });

// How a forked child that runs `body` ended: "exit N" or "signal N";
// "still running" when it has not ended within 20 s (it is then killed).
std::string endOf(const std::function<void()>& body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    body();
    _exit(0);
  }
  int status = 0;
  for (int tenths = 0; tenths < 200; ++tenths) {
    pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      return WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                 : "exit " + std::to_string(WEXITSTATUS(status));
    }
    ::usleep(100'000);
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, &status, 0);
  return "still running";
}

struct EndCase {
  const char* what;
  void (*afterTheDrop)();
  std::string end;
};

void PrintTo(const EndCase& c, std::ostream* out) {
  *out << c.what;
}

class RealDeadline : public testing::TestWithParam<EndCase> {};

// Real timers, 50 and 100 ms where a run has 600 and 605 s: a process of
// the user's that waits is ended by SIGTERM; one that its user stopped,
// or that ignores SIGTERM, by SIGKILL.
TEST_P(RealDeadline, EndsTheProcessHoweverItsUserTreatsIt) {
  const EndCase& c = GetParam();
  const bool drop = ::geteuid() == 0 && ::getpwuid(65534) != nullptr;
  std::string end = endOf([&c, drop] {
    if (!armDeadline(50'000'000, 100'000'000).empty()) {
      _exit(3);
    }
    if (drop && !dropRootFor(65534).empty()) {
      _exit(4);
    }
    c.afterTheDrop();
  });
  EXPECT_EQ(end, c.end) << (drop ? "after the drop to uid 65534" : "with no drop");
}

INSTANTIATE_TEST_SUITE_P(
    OwnerRights, RealDeadline,
    testing::Values(EndCase{"waiting", [] { ::pause(); }, "signal 15"},
                    EndCase{"stopped by its user", [] { ::raise(SIGSTOP); }, "signal 9"},
                    EndCase{"ignoring SIGTERM",
                            [] {
                              ::signal(SIGTERM, SIG_IGN);
                              ::pause();
                            },
                            "signal 9"},
                    EndCase{"armed again for later",
                            [] {
                              if (armDeadline(10'000'000'000, 20'000'000'000).empty()) {
                                ::usleep(300'000);
                              }
                            },
                            "exit 0"},
                    EndCase{"disarmed by the reset of a run",
                            [] {
                              resetOwnerRights();
                              ::usleep(300'000);
                            },
                            "exit 0"}),
    [](const auto& info) { return test::caseName(info.param.what); });

// The remedies' other way out, a run as the entry's owner, follows the
// run's own guards over both directories it passes: a run as root is
// offered for root's entry only where such a run, started in the same
// start directory, would stay root there and in the language directory.
// Each case starts in its start directory and enters the language
// directory as the run does, as root (the drop faked) or as a user.
struct WayOutCase {
  const char* what;
  bool asRoot;
  uid_t startOwner;
  mode_t startMode;
  uid_t languageOwner;
  bool rootOffered;   // for an entry of root's
  bool otherOffered;  // for an entry of kOther's
};

void PrintTo(const WayOutCase& c, std::ostream* out) {
  *out << c.what;
}

constexpr uid_t kOther = 4343;

class OwnerWayOut : public testing::TestWithParam<WayOutCase> {};

TEST_P(OwnerWayOut, OffersOnlyARunThatWouldActAsTheOwner) {
  const WayOutCase& c = GetParam();
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to give the directories to other users";
  }
  test::TempDir dir;
  const std::string start = dir / "start";
  const std::string language = dir / "lang";
  ASSERT_EQ(::mkdir(start.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(language.c_str(), 0755), 0);
  ASSERT_EQ(::chown(start.c_str(), c.startOwner, c.startOwner), 0);
  ASSERT_EQ(::chmod(start.c_str(), c.startMode), 0);
  ASSERT_EQ(::chown(language.c_str(), c.languageOwner, c.languageOwner), 0);
  std::string said = inChild([&] {
    resetOwnerRights();
    fakeEveryCredentialCall();
    os.timerCreate = fakeTimerCreate;
    os.timerSettime = fakeTimerSettime;
    os.timerDelete = fakeTimerDelete;
    os.geteuid = [] { return creds.euid; };
    os.getegid = [] { return creds.egid; };
    creds = Creds{};
    if (!c.asRoot) {
      creds = Creds{kUser, kUser, kUser, kPrimary, kPrimary, kPrimary, {kPrimary}};
    }
    fault = Fault::kNone;
    hasEntry = true;
    timersMade = 0;
    if (::chdir(start.c_str()) != 0) {
      return std::string("no start directory");
    }
    noteStartDirectory();
    // --check goes on past a start directory that a run as root refuses.
    ErrorRaised atStart = test::outcome(guardStartDirectory);
    ErrorRaised entering = test::outcome([&] { enterLanguageDirectory(language, start); });
    if (entering.number != 0) {
      return "entering raised " + std::to_string(entering.number) + ": " + entering.reason;
    }
    struct stat roots {};
    struct stat others {};
    others.st_uid = kOther;
    const std::string toRoot = ownerWayOutOf(roots);
    const std::string toOther = ownerWayOutOf(others);
    return std::string(atStart.number != 0 ? "refused at start|" : "") + "root:" + toRoot +
           "|other:" + toOther.substr(0, toOther.find(" ("));
  });
  const std::string expected =
      std::string(c.startMode == 0777 && c.asRoot ? "refused at start|" : "") +
      "root:" + (c.rootOffered ? ", or run peldron as root, its owner" : "") +
      "|other:" + (c.otherOffered ? ", or run it as its owner, uid 4343" : "");
  EXPECT_EQ(said, expected);
}

INSTANTIATE_TEST_SUITE_P(
    OwnerRights, OwnerWayOut,
    testing::Values(
        WayOutCase{"as root, both root's: root's entry is its own", true, 0, 0755, 0, false, true},
        WayOutCase{"as root, the language directory the user's", true, 0, 0755, kUser, false, true},
        WayOutCase{"as root, the start directory the user's", true, kUser, 0755, 0, false, true},
        WayOutCase{"as root, the start directory another's", true, kOther, 0755, 0, false, false},
        WayOutCase{"as root, a start directory of root's that everyone writes", true, 0, 0777, 0,
                   false, true},
        WayOutCase{"as a user, both root's", false, 0, 0755, 0, true, true},
        WayOutCase{"as a user, the language directory its own", false, 0, 0755, kUser, false, true},
        WayOutCase{"as a user, the start directory its own", false, kUser, 0755, 0, false, true},
        WayOutCase{"as a user, the start directory another's", false, kOther, 0755, 0, false, true},
        WayOutCase{"as a user, a start directory of root's that everyone writes", false, 0, 0777, 0,
                   false, true}),
    [](const auto& info) { return test::caseName(info.param.what); });

}  // namespace
}  // namespace peldron
