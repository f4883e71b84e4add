#include "run/owner_rights.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/error.h"
#include "runtime/os.h"
#include "test_support.h"

namespace peldron {
namespace {

std::vector<std::string> steps;
int refuseStep = 0;  // the step (1: groups, 2: gid, 3: uid) to refuse
bool keepSavedRoot = false;

int fakeSetgroups(size_t count, const gid_t* groups) {
  std::string text = "groups";
  for (size_t i = 0; i < count; ++i) {
    text += " " + std::to_string(groups[i]);
  }
  steps.push_back(text);
  return refuseStep == 1 ? (errno = EPERM, -1) : 0;
}
int fakeSetresgid(gid_t r, gid_t e, gid_t s) {
  steps.push_back("gid " + std::to_string(r) + " " + std::to_string(e) + " " + std::to_string(s));
  return refuseStep == 2 ? (errno = EPERM, -1) : 0;
}
int fakeSetresuid(uid_t r, uid_t e, uid_t s) {
  steps.push_back("uid " + std::to_string(r) + " " + std::to_string(e) + " " + std::to_string(s));
  return refuseStep == 3 ? (errno = EPERM, -1) : 0;
}
int fakeGetresuid(uid_t* r, uid_t* e, uid_t* s) {
  *r = *e = 4242;
  *s = keepSavedRoot ? 0 : 4242;
  return 0;
}
char userName[] = "host";
int fakeGetpwuid(uid_t uid, struct passwd* entry, char*, size_t, struct passwd** result) {
  std::memset(entry, 0, sizeof *entry);
  entry->pw_name = userName;
  entry->pw_uid = uid;
  entry->pw_gid = 4242;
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

// Root gives up every right for good, in the one order that can: the
// groups while it still may set them, then the group, then the uid with
// the saved one; any refusal, or a saved root left behind, ends the run.
TEST(OwnerRightsTest, RootBecomesTheUserForGoodOrTheRunEnds) {
  struct Case {
    const char* what;
    int refuse;
    bool savedRoot;
    std::vector<std::string> steps;
    std::string reason;  // empty: no error
  };
  const std::vector<std::string> all = {"groups 4242 27 100 50", "gid 50 50 50",
                                        "uid 4242 4242 4242"};
  const Case cases[] = {
      {"every step taken", 0, false, all, ""},
      {"groups refused", 1, false, {all[0]}, "setting its groups was refused"},
      {"group refused", 2, false, {all[0], all[1]}, "the directory's group was refused"},
      {"uid refused", 3, false, all, "taking its uid was refused"},
      {"root still saved", 0, true, all, "giving up root for good was refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::OsOverride keep;
    os.setgroups = fakeSetgroups;
    os.setresgid = fakeSetresgid;
    os.setresuid = fakeSetresuid;
    os.getresuid = fakeGetresuid;
    os.getpwuidR = fakeGetpwuid;
    os.getgrouplist = fakeGrouplist;
    steps.clear();
    refuseStep = c.refuse;
    keepSavedRoot = c.savedRoot;
    ErrorRaised raised = test::outcome([] { becomeUser(4242, 50, "/srv/lang"); });
    EXPECT_EQ(steps, c.steps);
    if (c.reason.empty()) {
      EXPECT_EQ(raised.number, 0);
      EXPECT_TRUE(actsAsDirectoryOwner());
    } else {
      EXPECT_EQ(raised.number, kPathFileAccessError);
      EXPECT_EQ(raised.subject, "/srv/lang");
      EXPECT_NE(raised.reason.find(c.reason), std::string::npos) << raised.reason;
    }
    resetOwnerRights();
  }
}

// A directory swapped between the walk and the entering: the run must not
// stay in what it entered, whether it stays root or acts as the owner.
int enterTheOther(const char*) {
  return ::chdir("OTHER");
}
int openTheOther(const char* path, int flags, mode_t mode) {
  return ::open(std::string(path) == "LANG" ? "OTHER" : path, flags, mode);
}

TEST(OwnerRightsTest, ADirectorySwappedWhileTheRunEntersItIsRefused) {
  struct Case {
    const char* what;
    uid_t owner;  // of LANG and OTHER; another user's needs a run as root
    bool swapAtOpen;
  };
  const Case cases[] = {
      {"the run's own directory, swapped before the change into it", 0, false},
      {"another user's directory, swapped before root holds it", 65534, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.owner != 0 && ::geteuid() != 0) {
      continue;  // only root acts as another user
    }
    test::CurrentTempDir dir;
    ASSERT_EQ(::mkdir("LANG", 0700), 0);
    ASSERT_EQ(::mkdir("OTHER", 0700), 0);
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown("LANG", c.owner, c.owner), 0);
      ASSERT_EQ(::chown("OTHER", c.owner, c.owner), 0);
    }
    test::OsOverride keep;
    if (c.swapAtOpen) {
      os.open = openTheOther;
    } else {
      os.chdir = enterTheOther;
    }
    ErrorRaised raised = test::outcome([] { enterLanguageDirectory("LANG", "."); });
    EXPECT_EQ(raised.number, kPathFileAccessError);
    EXPECT_NE(raised.reason.find("replaced while the run entered it"), std::string::npos)
        << raised.reason;
    EXPECT_FALSE(actsAsDirectoryOwner());
    resetOwnerRights();
  }
}

}  // namespace
}  // namespace peldron
