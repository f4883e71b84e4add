/*
 * Checks the TZ rule on its own, then the whole clean-up under faked user and group ids. The first
 * suite passes strings straight to systemTimeZone() and touches no process state. The second
 * changes the real environment of the test process, so its fixture saves the variables before each
 * case and puts them back afterwards. Ids reach the code through the `os` table, which lets one
 * ordinary process play root or a set-id program.
 */
#include "runtime/environment.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "runtime/os.h"
#include "test_support.h"

namespace peldron {
namespace {

struct ZoneCase {
  const char* tz;
  bool system;
};

void PrintTo(const ZoneCase& c, std::ostream* out) {
  *out << '"' << c.tz << '"';
}

class TimeZone : public ::testing::TestWithParam<ZoneCase> {};

TEST_P(TimeZone, IsTheSystemsOnlyInsideItsZoneFiles) {
  EXPECT_EQ(systemTimeZone(GetParam().tz), GetParam().system);
}

// Some cases fail for one reason alone. "/usr/share/zoneinfo/../../../tmp/fifo" has the right
// prefix, so the ".." scan must catch it; "/usr/share/zoneinfoX/Berlin" is stopped by the slash
// that ends kZoneInfoDir. Tests are named by index because the values hold characters a test name
// may not.
INSTANTIATE_TEST_SUITE_P(Environment, TimeZone,
                         ::testing::Values(ZoneCase{"", true}, ZoneCase{":", true},
                                           ZoneCase{"UTC", true}, ZoneCase{":Europe/Berlin", true},
                                           ZoneCase{"CET-1CEST,M3.5.0,M10.5.0/3", true},
                                           ZoneCase{"/usr/share/zoneinfo/Europe/Berlin", true},
                                           ZoneCase{":/etc/localtime", true},
                                           // The C library opens these as files, wherever they lie.
                                           ZoneCase{":/tmp/fifo", false},
                                           ZoneCase{"/home/user/zone", false},
                                           ZoneCase{"/usr/share/zoneinfo/", false},
                                           ZoneCase{"/usr/share/zoneinfo/../../../tmp/fifo", false},
                                           ZoneCase{"../../../tmp/fifo", false},
                                           ZoneCase{":Europe/..", false},
                                           ZoneCase{"/usr/share/zoneinfoX/Berlin", false},
                                           ZoneCase{"/etc/localtime.d/x", false}),
                         [](const auto& info) { return std::to_string(info.index); });

// Who the run is: effective, real user and group.
struct Ids {
  // The effective id comes first in each pair; the braced cases below rely on this order.
  uid_t euid, uid;
  gid_t egid, gid;
};
// Kept at namespace scope because the fake id calls capture nothing; each case sets it before they
// run.
Ids ids;

struct RunCase {
  const char* what;
  Ids ids;
  bool privileged;
};

void PrintTo(const RunCase& c, std::ostream* out) {
  *out << c.what;
}

class UserEnvironment : public ::testing::TestWithParam<RunCase> {
 protected:
  void SetUp() override {
    for (const char* name : kNames) {
      const char* value = std::getenv(name);
      if (value != nullptr) {
        saved_[name] = value;
      }
    }
  }
  void TearDown() override {
    for (const char* name : kNames) {
      auto it = saved_.find(name);
      if (it != saved_.end()) {
        ::setenv(name, it->second.c_str(), 1);
      } else {
        ::unsetenv(name);
      }
    }
  }
  // Must list each variable the test sets, TERM and LANG included, or a case would leak into later
  // tests.
  static constexpr const char* kNames[] = {"TERM",  "TERMINFO", "TERMINFO_DIRS", "TERMCAP", "HOME",
                                           "TZDIR", "TZ",       "LANG"};
  // A name with no entry was unset before the test, so TearDown removes it instead of setting it
  // empty.
  std::map<std::string, std::string> saved_;
  test::OsOverride override_;
};

// Tells an unset variable (nullopt) from an empty one, and copies the text so that later changes
// to the environment do not affect it.
std::optional<std::string> variable(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? std::nullopt : std::optional<std::string>(value);
}

// A privileged run drops every variable that would take a terminal
// description or a zone file from outside the system's own, and keeps
// what names only those; any other run keeps its environment as it is.
TEST_P(UserEnvironment, LeavesAPrivilegedRunOnlyTheSystemsFiles) {
  const RunCase& c = GetParam();
  ids = c.ids;
  os.geteuid = [] { return ids.euid; };
  os.getuid = [] { return ids.uid; };
  os.getegid = [] { return ids.egid; };
  os.getgid = [] { return ids.gid; };
  EXPECT_EQ(privilegedRun(), c.privileged);
  for (const char* name : {"TERMINFO", "TERMINFO_DIRS", "TERMCAP", "HOME", "TZDIR"}) {
    ::setenv(name, "/home/user/.mine", 1);
  }
  ::setenv("TERM", "xterm", 1);
  ::setenv("LANG", "C.UTF-8", 1);
  ::setenv("TZ", ":/home/user/fifo", 1);
  keepToSystemFiles();
  // TZ belongs here too: without its colon, ":/home/user/fifo" is an absolute name outside the
  // system's places.
  for (const char* name : {"TERMINFO", "TERMINFO_DIRS", "TERMCAP", "HOME", "TZDIR", "TZ"}) {
    EXPECT_EQ(variable(name).has_value(), !c.privileged) << name;
  }
  EXPECT_EQ(variable("TERM"), "xterm");
  EXPECT_EQ(variable("LANG"), "C.UTF-8");

  ::setenv("TZ", "Europe/Berlin", 1);
  keepToSystemFiles();
  EXPECT_EQ(variable("TZ"), "Europe/Berlin") << "a zone of the system's own stays";
}

// Each privileged case meets a different part of the condition: equal ids of 0 pass by the root
// test alone, 1001 against 1000 by the user ids, and 50 against 1000 by the group ids.
INSTANTIATE_TEST_SUITE_P(Environment, UserEnvironment,
                         ::testing::Values(RunCase{"RootBySu", {0, 0, 0, 0}, true},
                                           RunCase{"SetUserIdRoot", {0, 1000, 1000, 1000}, true},
                                           RunCase{"SetUserIdUser", {1001, 1000, 1000, 1000}, true},
                                           RunCase{"SetGroupId", {1000, 1000, 50, 1000}, true},
                                           RunCase{
                                               "OrdinaryUser", {1000, 1000, 1000, 1000}, false}),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace peldron
