#include "runtime/os.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ostream>
#include <string>
#include <vector>

#include "test_support.h"

namespace peldron {
namespace {

// The real listing call, as the table had it before a test replaced it.
long restoredGetdents64(int fd, void* buf, size_t count) {
  return ::syscall(SYS_getdents64, fd, buf, count);
}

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

// A listing that fails part way is told from one that ended: what came
// before the failure is kept and the failure is given, while an
// interruption only resumes the listing.
struct ListingFault {
  int calls = 0;
  int interruptAt = -1;  // the call that is interrupted
  int failAt = -1;       // the call that fails with EIO, and every later one
};
ListingFault listingFault;

long faultyGetdents64(int fd, void* buf, size_t count) {
  int call = listingFault.calls++;
  if (call == listingFault.interruptAt) {
    errno = EINTR;
    return -1;
  }
  if (listingFault.failAt >= 0 && call >= listingFault.failAt) {
    errno = EIO;
    return -1;
  }
  // One entry a call at most, so that a failure leaves names unlisted.
  return restoredGetdents64(fd, buf, std::min<size_t>(count, 32));
}

struct ListingCase {
  const char* name;
  int interruptAt;
  int failAt;
  size_t names;  // of "." , ".." and the three files
  int error;
};

void PrintTo(const ListingCase& c, std::ostream* out) {
  *out << c.name;
}

class DirectoryListing : public ::testing::TestWithParam<ListingCase> {};

TEST_P(DirectoryListing, AFailureIsToldFromTheEnd) {
  const ListingCase& c = GetParam();
  test::TempDir dir;
  for (const char* name : {"A", "B", "C"}) {
    test::writeFile(dir / name, "");
  }
  int fd = ::open(dir.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  int error = -1;
  std::vector<std::string> names;
  {
    test::OsOverride table;
    listingFault = ListingFault{0, c.interruptAt, c.failAt};
    os.getdents64 = faultyGetdents64;
    names = directoryNames(fd, nullptr, &error);
  }
  ::close(fd);
  EXPECT_EQ(names.size(), c.names);
  EXPECT_EQ(error, c.error);
}

INSTANTIATE_TEST_SUITE_P(Faults, DirectoryListing,
                         ::testing::Values(ListingCase{"Whole", -1, -1, 5, 0},
                                           ListingCase{"Interrupted", 1, -1, 5, 0},
                                           ListingCase{"FailsAfterTwoBatches", -1, 2, 2, EIO},
                                           ListingCase{"FailsAtOnce", -1, 0, 0, EIO}),
                         [](const ::testing::TestParamInfo<ListingCase>& info) {
                           return std::string(info.param.name);
                         });

// Each wrapper retries a call that a signal interrupted, and only that:
// any other failure comes back at once, errno kept.
struct RetryCase {
  const char* name;
  void (*install)();  // points the wrapper's entry at answer()
  int (*call)();
};

void PrintTo(const RetryCase& c, std::ostream* out) {
  *out << c.name;
}

class Retried : public ::testing::TestWithParam<RetryCase> {
 public:
  // Interrupted `interruptions` times, then `finalErr` (0: success).
  static int answer() {
    ++calls;
    if (interruptions > 0) {
      --interruptions;
      errno = EINTR;
      return -1;
    }
    if (finalErr != 0) {
      errno = finalErr;
      return -1;
    }
    return 0;
  }
  static inline int calls = 0;
  static inline int interruptions = 0;
  static inline int finalErr = 0;

 protected:
  test::OsOverride table_;
};

TEST_P(Retried, UntilTheCallAnswersOtherwiseThanEintr) {
  GetParam().install();
  calls = 0;
  interruptions = 3;
  finalErr = 0;
  EXPECT_EQ(GetParam().call(), 0);
  EXPECT_EQ(calls, 4);

  calls = 0;
  interruptions = 1;
  finalErr = EIO;
  EXPECT_EQ(GetParam().call(), -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(calls, 2);
}

INSTANTIATE_TEST_SUITE_P(
    Wrappers, Retried,
    ::testing::Values(
        RetryCase{"Fchdir", [] { os.fchdir = [](int) { return Retried::answer(); }; },
                  [] { return sysFchdir(3); }},
        RetryCase{"Ftruncate", [] { os.ftruncate = [](int, off_t) { return Retried::answer(); }; },
                  [] { return sysFtruncate(3, 512); }},
        RetryCase{"Chdir", [] { os.chdir = [](const char*) { return Retried::answer(); }; },
                  [] { return sysChdir("lang"); }},
        RetryCase{"Fsync", [] { os.fsync = [](int) { return Retried::answer(); }; },
                  [] { return sysFsync(3); }},
        RetryCase{"Flock", [] { os.flock = [](int, int) { return Retried::answer(); }; },
                  [] { return sysFlock(3, 0); }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace peldron
