// The change of directory, and the return to a home directory held by a
// run that gave up root: into the very directory held, never into another
// one that only has its name.
#include "run/file_ops.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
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

}  // namespace
}  // namespace peldron
