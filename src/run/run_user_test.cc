// Who a run is and whom it becomes: the one rule for whom a run as root
// becomes, whether the run says it acts as a directory's owner and forgets
// it with the rest of a run's state, and the user and group databases as
// the remedies name users from them. geteuid and the database lookups are
// faked through the seam, so no case depends on who runs the tests or on
// what this machine's databases hold.
#include "run/run_user.h"

#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>

#include "run/owner_rights.h"
#include "run/run.h"
#include "runtime/os.h"
#include "test_support.h"

namespace peldron {
namespace {

// The user a run as root becomes: a directory's owner unless that is root,
// and never anyone for a run that is not root, whoever owns the directory.
uid_t fakeEuid = 0;
uid_t fakeGeteuid() {
  return fakeEuid;
}

struct BecomeCase {
  const char* what;
  uid_t euid;
  uid_t owner;  // of the directory
  std::optional<uid_t> becomes;
};

void PrintTo(const BecomeCase& c, std::ostream* out) {
  *out << c.what;
}

class OwnerToBecome : public testing::TestWithParam<BecomeCase> {};

TEST_P(OwnerToBecome, IsTheOwnerOfAnotherUsersDirectoryForRootAlone) {
  const BecomeCase& c = GetParam();
  test::OsOverride keep;
  os.geteuid = fakeGeteuid;
  fakeEuid = c.euid;
  struct stat dir {};
  dir.st_mode = S_IFDIR | 0755;
  dir.st_uid = c.owner;
  // A group of its own, so that a rule that read the group shows.
  dir.st_gid = 4999;
  EXPECT_EQ(ownerToBecome(dir), c.becomes);
}

INSTANTIATE_TEST_SUITE_P(
    RunUser, OwnerToBecome,
    testing::Values(BecomeCase{"root in another user's directory", 0, 4242, uid_t{4242}},
                    BecomeCase{"root in nobody's directory", 0, 65534, uid_t{65534}},
                    BecomeCase{"root in its own directory", 0, 0, std::nullopt},
                    BecomeCase{"a user in another user's directory", 1000, 4242, std::nullopt},
                    BecomeCase{"a user in its own directory", 4242, 4242, std::nullopt},
                    BecomeCase{"a user in root's directory", 4242, 0, std::nullopt}),
    [](const auto& info) { return test::caseName(info.param.what); });

// Whether a run acts as a directory's owner is run state: the next run in
// the same process starts as itself, whichever reset forgets it.
struct ActingCase {
  const char* what;
  void (*reset)();
};

void PrintTo(const ActingCase& c, std::ostream* out) {
  *out << c.what;
}

class ActingAsOwner : public testing::TestWithParam<ActingCase> {};

TEST_P(ActingAsOwner, IsSaidUntilTheRunsStateIsForgotten) {
  EXPECT_FALSE(actsAsDirectoryOwner()) << "left behind by an earlier test";
  noteActingAsOwner(true);
  EXPECT_TRUE(actsAsDirectoryOwner());
  GetParam().reset();
  EXPECT_FALSE(actsAsDirectoryOwner());
  noteActingAsOwner(true);
  noteActingAsOwner(false);
  EXPECT_FALSE(actsAsDirectoryOwner());
}

INSTANTIATE_TEST_SUITE_P(RunUser, ActingAsOwner,
                         testing::Values(ActingCase{"the owner rights' reset", resetOwnerRights},
                                         ActingCase{"the reset of a whole run", resetRun}),
                         [](const auto& info) { return test::caseName(info.param.what); });

// The user and group databases, faked: an entry has the name `name` (none
// when null) and group 4300 ("staff"), needs a buffer of at least `needs`
// bytes (smaller ones are told ERANGE), and the lookup answers `answer`.
struct FakeDatabase {
  const char* name = nullptr;
  size_t needs = 0;
  int answer = 0;
};
FakeDatabase database;
constexpr uid_t kUser = 4242;
constexpr gid_t kPrimary = 4300;
char staff[] = "staff";

int fakeGetpwuid(uid_t uid, struct passwd* entry, char*, size_t size, struct passwd** result) {
  std::memset(entry, 0, sizeof *entry);
  *result = nullptr;
  if (size < database.needs) {
    return ERANGE;
  }
  if (database.name != nullptr) {
    entry->pw_name = const_cast<char*>(database.name);
    entry->pw_uid = uid;
    entry->pw_gid = kPrimary;
    *result = entry;
  }
  return database.answer;
}

int fakeGetgrgid(gid_t gid, struct group* entry, char*, size_t size, struct group** result) {
  std::memset(entry, 0, sizeof *entry);
  *result = nullptr;
  if (size < database.needs) {
    return ERANGE;
  }
  if (database.name != nullptr) {
    entry->gr_name = staff;
    entry->gr_gid = gid;
    *result = entry;
  }
  return database.answer;
}

// Fakes both databases as `faked` says until the end of the scope.
struct FakedDatabases {
  explicit FakedDatabases(const FakeDatabase& faked) {
    os.getpwuidR = fakeGetpwuid;
    os.getgrgidR = fakeGetgrgid;
    database = faked;
  }
  test::OsOverride keep;
};

// The names a remedy gives a user, and the command that runs as it: the
// name as the shell must be given it, or the uid and group where the
// database has no name or an entry too large for any buffer.
struct NameCase {
  const char* what;
  const char* name;  // in the user database; null: no entry
  size_t needs;      // the buffer the entry needs
  std::string named;
  std::string command;
};

void PrintTo(const NameCase& c, std::ostream* out) {
  *out << c.what;
}

class UserNames : public testing::TestWithParam<NameCase> {};

TEST_P(UserNames, NameTheUserAndTheCommandThatRunsAsIt) {
  const NameCase& c = GetParam();
  FakedDatabases faked({c.name, c.needs, 0});
  EXPECT_EQ(userNamed(4243), c.named);
  EXPECT_EQ(runAsCommand(4243, 4300), c.command);
}

INSTANTIATE_TEST_SUITE_P(
    RunUser, UserNames,
    testing::Values(
        NameCase{"a plain name", "host", 0, "uid 4243 (host)", "runuser -u host -- peldron"},
        NameCase{"a name with a blank", "bbs host", 0, "uid 4243 (bbs host)",
                 "runuser -u 'bbs host' -- peldron"},
        NameCase{"a name with a quote", "o'hara", 0, "uid 4243 (o'hara)",
                 "runuser -u 'o'\"'\"'hara' -- peldron"},
        NameCase{"an entry larger than the first buffer", "host", 100000, "uid 4243 (host)",
                 "runuser -u host -- peldron"},
        NameCase{"an entry of the largest buffer", "host", size_t{1} << 20, "uid 4243 (host)",
                 "runuser -u host -- peldron"},
        NameCase{"an entry just over the largest buffer", "host", (size_t{1} << 20) + 1, "uid 4243",
                 "setpriv --reuid=4243 --regid=4300 --clear-groups peldron"},
        NameCase{"an entry larger than any buffer", "host", size_t{4} << 20, "uid 4243",
                 "setpriv --reuid=4243 --regid=4300 --clear-groups peldron"},
        NameCase{"no entry", nullptr, 0, "uid 4243",
                 "setpriv --reuid=4243 --regid=4300 --clear-groups peldron"}),
    [](const auto& info) { return test::caseName(info.param.what); });

// The one lookup of the user and group databases: a missing entry is
// no error, and any other failure is kept to be said.
struct LookUpCase {
  const char* what;
  int answer;
  bool finds;
  std::string user;  // name|gid|error
  std::string group;
  std::string groupNamed;
};

void PrintTo(const LookUpCase& c, std::ostream* out) {
  *out << c.what;
}

class LookUp : public testing::TestWithParam<LookUpCase> {};

TEST_P(LookUp, TellsAMissingEntryFromAFailedLookup) {
  const LookUpCase& c = GetParam();
  FakedDatabases faked({c.finds ? "host" : nullptr, 0, c.answer});
  UserEntry user = lookUpUser(kUser);
  EXPECT_EQ((user.found ? user.name : "-") + "|" + std::to_string(user.gid) + "|" +
                std::to_string(user.error),
            c.user);
  EXPECT_EQ(lookUpGroupName(kPrimary), c.group);
  EXPECT_EQ(groupNamed(kPrimary), c.groupNamed);
}

INSTANTIATE_TEST_SUITE_P(
    RunUser, LookUp,
    testing::Values(LookUpCase{"an entry", 0, true, "host|4300|0", "staff", "group 4300 (staff)"},
                    LookUpCase{"no entry", 0, false, "-|0|0", "", "group 4300"},
                    LookUpCase{"no entry, said as ENOENT", ENOENT, false, "-|0|0", "",
                               "group 4300"},
                    LookUpCase{"a lookup that fails", EIO, false, "-|0|" + std::to_string(EIO), "",
                               "group 4300"}),
    [](const auto& info) { return test::caseName(info.param.what); });

}  // namespace
}  // namespace peldron
