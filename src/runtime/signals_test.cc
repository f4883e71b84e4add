// The file an ending signal removes: any name the system takes can be
// registered, the registration is a copy, and only the last one counts.
#include "runtime/signals.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>

#include "runtime/os.h"
#include "test_support.h"

namespace peldron {
namespace {

// A directory of its own, open as `dirFd`, and nothing registered around
// each case.
class SignalCleanupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dirFd = ::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dirFd, 0);
    setSignalCleanup(-1, nullptr);
  }
  void TearDown() override {
    setSignalCleanup(-1, nullptr);
    ::close(dirFd);
  }

  // Makes the file `name` (its directories too) below the directory.
  void make(const std::string& name) {
    for (size_t slash = name.find('/'); slash != std::string::npos;
         slash = name.find('/', slash + 1)) {
      ASSERT_EQ(::mkdirat(dirFd, name.substr(0, slash).c_str(), 0700), 0) << std::strerror(errno);
    }
    int fd = ::openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ::close(fd);
  }
  bool present(const std::string& name) {
    struct stat st;
    return ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
  }

  test::TempDir dir;
  int dirFd = -1;
};

// `parts` directories of `width` bytes each, then the file PELDAB12.TMP.
std::string nestedName(int parts, size_t width) {
  std::string name;
  for (int i = 0; i < parts; ++i) {
    name += std::string(width, static_cast<char>('a' + i % 26)) + "/";
  }
  return name + "PELDAB12.TMP";
}

struct NameCase {
  const char* name;
  std::string path;  // relative to the directory
};

void PrintTo(const NameCase& c, std::ostream* out) {
  *out << c.name << " (" << c.path.size() << " bytes)";
}

class RegisteredName : public SignalCleanupTest, public ::testing::WithParamInterface<NameCase> {};

TEST_P(RegisteredName, IsRemovedByTheCleanup) {
  const std::string& path = GetParam().path;
  make(path);
  ASSERT_TRUE(present(path));
  EXPECT_TRUE(setSignalCleanup(dirFd, path.c_str()));
  runSignalCleanup();
  EXPECT_FALSE(present(path)) << "the temporary is left behind";
}

INSTANTIATE_TEST_SUITE_P(Lengths, RegisteredName,
                         ::testing::Values(NameCase{"Temporary", "PELDAB12.TMP"},
                                           NameCase{"Bytes63", std::string(63, 'x')},
                                           NameCase{"Bytes64", std::string(64, 'x')},
                                           NameCase{"LongestComponent", std::string(NAME_MAX, 'x')},
                                           // A deep language directory named from the current one.
                                           NameCase{"DeepPath", nestedName(15, 250)}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(SignalCleanupTest, TheNameIsCopiedAndOnlyTheLastOneCounts) {
  make("FIRST.TMP");
  make("SECOND.TMP");
  char name[] = "FIRST.TMP";
  ASSERT_TRUE(setSignalCleanup(dirFd, name));
  name[0] = 'X';  // the caller's buffer is its own again
  ASSERT_TRUE(setSignalCleanup(dirFd, "SECOND.TMP"));
  runSignalCleanup();
  EXPECT_TRUE(present("FIRST.TMP")) << "a replaced registration still removed its file";
  EXPECT_FALSE(present("SECOND.TMP"));
}

TEST_F(SignalCleanupTest, ANullNameOrOneNoFileCanHaveLeavesNothingRegistered) {
  make("KEPT.TMP");
  ASSERT_TRUE(setSignalCleanup(dirFd, "KEPT.TMP"));
  EXPECT_TRUE(setSignalCleanup(-1, nullptr));
  runSignalCleanup();
  EXPECT_TRUE(present("KEPT.TMP")) << "a published file was removed";

  ASSERT_TRUE(setSignalCleanup(dirFd, "KEPT.TMP"));
  std::string tooLong(PATH_MAX, 'x');
  EXPECT_FALSE(setSignalCleanup(dirFd, tooLong.c_str()));
  runSignalCleanup();
  EXPECT_TRUE(present("KEPT.TMP")) << "the earlier registration outlived a refused one";
}

// The removal goes through the system-call table like every other call,
// so that a test can watch it or make it fail.
TEST_F(SignalCleanupTest, TheRemovalGoesThroughTheTable) {
  static int seenDir;
  static std::string seenName;
  seenDir = -1;
  seenName.clear();
  make("PELDAB12.TMP");
  test::OsOverride table;
  os.unlinkat = [](int dirFd, const char* path, int) {
    seenDir = dirFd;
    seenName = path;
    errno = EIO;
    return -1;
  };
  ASSERT_TRUE(setSignalCleanup(dirFd, "PELDAB12.TMP"));
  runSignalCleanup();
  EXPECT_EQ(seenDir, dirFd);
  EXPECT_EQ(seenName, "PELDAB12.TMP");
  EXPECT_TRUE(present("PELDAB12.TMP"));
}

}  // namespace
}  // namespace peldron
