#include "runtime/os.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>

#include "test_support.h"

namespace peldron {
namespace {

int interruptions = 0;
ssize_t interruptedWrite(int fd, const void* buf, size_t count) {
  if (interruptions-- > 0) {
    errno = EINTR;
    return -1;
  }
  // Take at most 3 bytes a call, as a slow pipe might.
  return ::write(fd, buf, std::min<size_t>(count, 3));
}

TEST(OsCalls, WriteAllRetriesInterruptionsAndPartialWrites) {
  test::TempDir dir;
  int fd = ::open((dir / "f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  {
    test::OsOverride table;
    interruptions = 2;
    os.write = interruptedWrite;
    EXPECT_EQ(sysWriteAll(fd, "0123456789", 10), 10u);
  }
  ::close(fd);
  EXPECT_EQ(test::readFile(dir / "f"), "0123456789");
}

TEST(OsCalls, OpenAddsCloexecAndRestoreBringsBackRealCalls) {
  static int seenFlags = 0;
  // restoreOsCalls() is what this case checks; the override only guards an
  // ASSERT that leaves early.
  test::OsOverride table;
  os.open = [](const char* path, int flags, mode_t mode) {
    seenFlags = flags;
    return ::open(path, flags, mode);
  };
  int fd = sysOpen("/", O_RDONLY);
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(seenFlags & O_CLOEXEC);
  EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  sysClose(fd);
  restoreOsCalls();
  seenFlags = 0;
  fd = sysOpen("/", O_RDONLY);
  EXPECT_EQ(seenFlags, 0);
  sysClose(fd);
}

TEST(OsCalls, RawRenameat2WithNoReplaceNeverReplaces) {
  test::TempDir dir;
  test::writeFile(dir / "a", "A");
  test::writeFile(dir / "b", "B");
  EXPECT_NE(
      os.renameat2(AT_FDCWD, (dir / "a").c_str(), AT_FDCWD, (dir / "b").c_str(), kRenameNoReplace),
      0);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(test::readFile(dir / "b"), "B");
  EXPECT_EQ(
      os.renameat2(AT_FDCWD, (dir / "a").c_str(), AT_FDCWD, (dir / "c").c_str(), kRenameNoReplace),
      0);
  EXPECT_EQ(test::readFile(dir / "c"), "A");
  EXPECT_FALSE(test::exists(dir / "a"));
}

}  // namespace
}  // namespace peldron
