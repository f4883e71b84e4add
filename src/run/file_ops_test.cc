// The change of directory, and the return to a home directory held by a
// run that gave up root: into the very directory held, never into another
// one that only has its name.
#include "run/file_ops.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <ostream>
#include <string>

#include "runtime/error.h"
#include "runtime/os.h"
#include "test_support.h"

namespace peldron {
namespace {

ino_t inodeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// The start directory and the language directory each hold a directory
// named "home"; the run holds the one the end of the run names, seen from
// the language directory.
class HeldHome : public testing::Test {
 protected:
  void SetUp() override {
    test::makeDirectory(dir_ / "lang");
    test::makeDirectory(dir_ / "lang/home");
    test::makeDirectory(dir_ / "home");
    int lang = ::open((dir_ / "lang").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(lang, 0);
    holdHomeDirectory(lang, "home");
    ::close(lang);
  }
  void TearDown() override { releaseHomeDirectory(); }
  test::CurrentTempDir dir_;
};

TEST_F(HeldHome, TheReturnEntersTheHeldDirectoryNotAnotherOfTheSameName) {
  // From the start directory, "home" names the other directory.
  changeDirectory("home");
  EXPECT_EQ(inodeOf("."), inodeOf(dir_ / "lang/home"));
}

int refuseEntering(int) {
  errno = EACCES;
  return -1;
}

TEST_F(HeldHome, AReturnTheUserMayNotMakeStaysPutWhileTheHeldDirectoryExists) {
  test::OsOverride keep;
  os.fchdir = refuseEntering;
  EXPECT_EQ(test::raisedNumber([] { changeDirectory("home"); }), 0);
  EXPECT_EQ(inodeOf("."), inodeOf(dir_.path)) << "the run stays where it is";
}

TEST_F(HeldHome, AHeldDirectoryThatIsGoneLeavesTheReturnToTheName) {
  ASSERT_EQ(::rmdir((dir_ / "lang/home").c_str()), 0);
  ASSERT_EQ(::rmdir((dir_ / "home").c_str()), 0);
  ErrorRaised raised = test::outcome([] { changeDirectory("home"); });
  EXPECT_EQ(raised.number, kPathNotFound);
  EXPECT_EQ(raised.subject, "home");
  EXPECT_EQ(inodeOf("."), inodeOf(dir_.path));
}

TEST_F(HeldHome, AnotherNameIsChangedToByName) {
  test::makeDirectory(dir_ / "elsewhere");
  changeDirectory("elsewhere");
  EXPECT_EQ(inodeOf("."), inodeOf(dir_ / "elsewhere"));
  EXPECT_EQ(test::raisedNumber([] { changeDirectory("nowhere"); }), kPathNotFound);
  EXPECT_EQ(test::raisedNumber([] { changeDirectory(""); }), kPathNotFound);
}

// A change of directory the system refuses, by its reason: the number the
// traps tell apart, with the name and the system's reason kept for the
// line on standard error.
struct RefusedChangeCase {
  const char* name;
  int err;
  uint16_t number;
};

void PrintTo(const RefusedChangeCase& c, std::ostream* out) {
  *out << c.name;
}

class RefusedChange : public testing::TestWithParam<RefusedChangeCase> {
 protected:
  static inline int refusal = 0;
  static int refuse(const char*) {
    errno = refusal;
    return -1;
  }
  test::OsOverride table_;
};

TEST_P(RefusedChange, RaisesItsNumberWithTheNameAndTheReason) {
  refusal = GetParam().err;
  os.chdir = refuse;
  ErrorRaised raised = test::outcome([] { changeDirectory("/srv/bbs/lang"); });
  EXPECT_EQ(raised.number, GetParam().number);
  EXPECT_EQ(raised.site, kSiteChangeDirectory);
  EXPECT_EQ(raised.subject, "/srv/bbs/lang");
  EXPECT_EQ(raised.osError, GetParam().err);
}

INSTANTIATE_TEST_SUITE_P(
    Errno, RefusedChange,
    testing::Values(RefusedChangeCase{"AccessRefused", EACCES, kPathFileAccessError},
                    RefusedChangeCase{"NotPermitted", EPERM, kPathFileAccessError},
                    RefusedChangeCase{"Missing", ENOENT, kPathNotFound},
                    RefusedChangeCase{"NotADirectory", ENOTDIR, kPathNotFound},
                    RefusedChangeCase{"TooManyLinks", ELOOP, kPathNotFound},
                    RefusedChangeCase{"DeviceFailure", EIO, kPathNotFound}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ChangeDirectory, AnEmptyNameNeverReachesTheSystem) {
  test::OsOverride table;
  static int calls;
  calls = 0;
  os.chdir = [](const char*) {
    ++calls;
    return 0;
  };
  ErrorRaised raised = test::outcome([] { changeDirectory(""); });
  EXPECT_EQ(raised.number, kPathNotFound);
  EXPECT_EQ(raised.subject, "");
  EXPECT_EQ(calls, 0) << "an empty name would be the current directory to some calls";
}

}  // namespace
}  // namespace peldron
