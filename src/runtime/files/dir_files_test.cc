#include "runtime/files/dir_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "runtime/files/line_file.h"
#include "runtime/os.h"
#include "test_support.h"

namespace peldron {
namespace {

class DirFilesTest : public ::testing::Test {
 protected:
  void TearDown() override {
    restoreOsCalls();
    unlockCurrentDirectory();
  }
  test::CurrentTempDir dir_;
};

TEST(TemporaryNames, OnlyTheRunsOwnPatternAndTheOldFixedName) {
  struct Case {
    const char* name;
    bool temporary;
  };
  const Case cases[] = {
      {"PELDRON.TMP", true},
      {"PELD0000.TMP", true},
      {"PELDZZ9A.TMP", true},
      {"PELDzz9a.TMP", false},
      {"PELD000.TMP", false},
      {"PELD00000.TMP", false},
      {"PELD0000.TXT", false},
      {"LANGUAGE.001", false},
      {"XELD0000.TMP", false},
      {"PELD00-0.TMP", false},
      // Sixteen random characters, bare or after the language file's name.
      {"PELD0123456789ABCDEF.TMP", true},
      {"LANGUAGE.001.PELD0123456789ABCDEF.TMP", true},
      {"LANGUAGE.999.PELDVVVVVVVVVVVVVVVV.TMP", true},
      {"PELD0123456789ABCDE.TMP", false},
      {"PELD0123456789ABCDEFG.TMP", false},
      {"LANGUAGE.001.PELD0000.TMP", false},
      {"LANGUAGE.01.PELD0123456789ABCDEF.TMP", false},
      {"LANGBACK.1.PELD0123456789ABCDEF.TMP", false},
      {"HOST.PELD0123456789ABCDEF.TMP", false},
      {"PELDRON.PELD0123456789ABCDEF.TMP", false},
      {"XPELD0123456789ABCDEF.TMP", false},
      {"LANGUAGE.001.XPELD0123456789ABCDE.TMP", false},
      {"LANGUAGE.001.LANGUAGE.001.PELD0123456789ABCDEF.TMP", false},
      {"LANGUAGE.0A1.PELD0123456789ABCDEF.TMP", false},
      {"PELDRON1.EXE", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isTemporaryName(c.name), c.temporary) << c.name;
  }
}

// A run's name whose sixteen random characters spell PELD from `at` on,
// bare or after `prefix`.
std::string nameSpellingPeld(const std::string& prefix, int at) {
  std::string random = "0123456789ABCDEF";
  random.replace(static_cast<size_t>(at), 4, "PELD");
  return prefix + "PELD" + random + ".TMP";
}

// The random characters spell PELD in about one name in 80,000, at any
// place among them: the name is still the run's own.
class RandomCharactersSpellingThePrefix
    : public ::testing::TestWithParam<std::tuple<const char*, int>> {};

TEST_P(RandomCharactersSpellingThePrefix, StillMakeATemporaryName) {
  const auto& [prefix, at] = GetParam();
  std::string name = nameSpellingPeld(prefix, at);
  EXPECT_TRUE(isTemporaryName(name)) << name;
  // One character more or less is no name a run makes.
  EXPECT_FALSE(isTemporaryName(name.substr(0, name.size() - 5) + ".TMP")) << name;
  EXPECT_FALSE(isTemporaryName(name.substr(0, name.size() - 4) + "0.TMP")) << name;
}

INSTANTIATE_TEST_SUITE_P(TemporaryNames, RandomCharactersSpellingThePrefix,
                         ::testing::Combine(::testing::Values("", "LANGUAGE.007."),
                                            ::testing::Range(0, 13)),
                         [](const auto& info) {
                           return std::string(*std::get<0>(info.param) == 0 ? "Bare" : "Language") +
                                  "At" + std::to_string(std::get<1>(info.param));
                         });

int takenNames = 0;
std::set<std::string> triedNames;
int takenOpenat(int dirFd, const char* path, int flags, mode_t mode) {
  triedNames.insert(path);
  if (takenNames-- > 0) {
    errno = EEXIST;
    return -1;
  }
  return ::openat(dirFd, path, flags, mode);
}

// A name that is taken, by anything, is skipped for a fresh one; only when
// every try finds its name taken does making a temporary fail.
TEST_F(DirFilesTest, TakenNamesAreSkippedUntilTheTriesRunOut) {
  os.openat = takenOpenat;
  takenNames = 5;
  triedNames.clear();
  std::string name;
  int fd = makeTemporary(0644, &name);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_TRUE(isTemporaryName(name)) << name;
  EXPECT_EQ(triedNames.size(), 6u) << "a fresh name for every try";
  EXPECT_TRUE(test::exists(dir_ / name));
  dropTemporary(name);
  EXPECT_FALSE(test::exists(dir_ / name));

  takenNames = 1000;
  EXPECT_EQ(makeTemporary(0644, &name), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_TRUE(test::listDirectory(dir_.path).empty());
}

int noLocks(int, int) {
  errno = ENOLCK;
  return -1;
}

// Where the file system has no locks the run goes on unguarded, and then
// leaves every temporary alone: it might be another run's, at work.
TEST_F(DirFilesTest, WithoutLocksLeftoversStay) {
  test::writeFile(dir_ / "PELDK1LL.TMP", "left or at work");
  os.flock = noLocks;
  lockCurrentDirectory();
  EXPECT_FALSE(directoryLocked());
  EXPECT_TRUE(test::exists(dir_ / "PELDK1LL.TMP"));
  restoreOsCalls();
  lockCurrentDirectory();
  EXPECT_TRUE(directoryLocked());
  EXPECT_FALSE(test::exists(dir_ / "PELDK1LL.TMP"));
}

// A killed run's temporary goes with the next lock whatever its random
// characters spell; a look-alike that no run makes stays.
TEST_F(DirFilesTest, LeftoversGoWhateverTheirRandomCharactersSpell) {
  std::vector<std::string> leftovers;
  for (int at = 0; at <= 12; ++at) {
    for (const char* prefix : {"", "LANGUAGE.001."}) {
      leftovers.push_back(nameSpellingPeld(prefix, at));
      test::writeFile(dir_ / leftovers.back(), "killed");
    }
  }
  const std::string lookAlike = "HOST." + nameSpellingPeld("", 4);
  test::writeFile(dir_ / lookAlike, "someone else's");
  lockCurrentDirectory();
  ASSERT_TRUE(directoryLocked());
  for (const std::string& name : leftovers) {
    EXPECT_FALSE(test::exists(dir_ / name)) << name;
  }
  EXPECT_TRUE(test::exists(dir_ / lookAlike));
}

// The lock is the lock file's: another open of it cannot take it while it
// is held, and can once it is given back.
TEST_F(DirFilesTest, TheLockKeepsOthersOutUntilGivenBack) {
  lockCurrentDirectory();
  ASSERT_TRUE(directoryLocked());
  int other = ::open((dir_ / kLockFileName).c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(other, 0);
  EXPECT_NE(::flock(other, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(errno, EWOULDBLOCK);
  unlockCurrentDirectory();
  EXPECT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
  ::close(other);
}

// A link of the run's own user is followed by what that very link says:
// an entry swapped in by name once the link has been looked at is not what
// opens. The swap happens inside the open that pins the link.
int swapAfterPinning(const char* path, int flags, mode_t mode) {
  int fd = ::open(path, flags, mode);
  if ((flags & O_PATH) != 0) {
    // Without the swap the test would show nothing: it must not pass then.
    if (::rename("LANGUAGE.001", "MOVED") != 0 || ::symlink("SECRET", "LANGUAGE.001") != 0) {
      std::abort();
    }
  }
  return fd;
}

TEST_F(DirFilesTest, ReadingFollowsOnlyTheOwnLinkItLookedAt) {
  test::writeFile(dir_ / "PROMPTS", "the prompts");
  test::writeFile(dir_ / "SECRET", "not for the host");
  ASSERT_EQ(::symlink("PROMPTS", "LANGUAGE.001"), 0);
  test::OsOverride restore;
  os.open = swapAfterPinning;
  EntryVerdict verdict;
  int fd = openForReading("LANGUAGE.001", &verdict);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(test::readToEnd(fd), "the prompts");
  ::close(fd);
}

// The open of every read follows one link and no further, and opens only
// a regular file: what it refuses comes with the rule's reason.
TEST_F(DirFilesTest, ReadingRefusesWhatARunMayNotRead) {
  test::writeFile(dir_ / "PROMPTS", "the prompts");
  ASSERT_EQ(::symlink("PROMPTS", "ONE"), 0);
  ASSERT_EQ(::symlink("ONE", "CHAIN"), 0);
  ASSERT_EQ(::mkfifo("FIFO", 0600), 0);
  ASSERT_EQ(::mkdir("DIR", 0700), 0);
  ASSERT_EQ(::symlink("/dev/null", "DEVICE"), 0);
  ASSERT_EQ(::symlink("GONE", "NOTHING"), 0);
  struct Case {
    const char* name;
    int expected;  // kRefusedEntry, -1 for an error, or 0 for a descriptor
    EntryRefusal refusal;
  };
  const Case cases[] = {
      {"PROMPTS", 0, EntryRefusal::kNone},
      {"ONE", 0, EntryRefusal::kNone},
      {"CHAIN", kRefusedEntry, EntryRefusal::kLinkToLink},
      {"FIFO", kRefusedEntry, EntryRefusal::kNotRegular},
      {"DIR", kRefusedEntry, EntryRefusal::kNotRegular},
      {"DEVICE", kRefusedEntry, EntryRefusal::kNotRegular},
      {"NOTHING", -1, EntryRefusal::kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EntryVerdict verdict;
    errno = 0;
    int fd = openForReading(c.name, &verdict);
    if (c.expected == 0) {
      ASSERT_GE(fd, 0);
      EXPECT_EQ(test::readToEnd(fd), "the prompts");
      ::close(fd);
    } else {
      EXPECT_EQ(fd, c.expected);
    }
    if (c.expected == -1) {
      EXPECT_EQ(errno, ENOENT);
    }
    EXPECT_EQ(verdict.refusal, c.refusal) << verdict.reason;
    EXPECT_EQ(verdict.reason.empty(), c.refusal == EntryRefusal::kNone) << verdict.reason;
  }
}

// The random source, made to give the same bytes every time, so that the
// name a run will try is known in advance, as no one else can know it.
ssize_t sameBytes(void* buf, size_t count, unsigned) {
  std::memset(buf, 0x5A, count);
  return static_cast<ssize_t>(count);
}

// The name makeTemporaryFor() tries first under sameBytes().
std::string foreseenName(const std::string& target) {
  os.getrandom = sameBytes;  // the foreseen name's bytes, however many are asked for
  forgetRandomBytes();
  std::string name;
  int fd = makeTemporaryFor(target, 0600, &name);
  EXPECT_GE(fd, 0);
  ::close(fd);
  dropTemporary(name);
  return name;
}

TEST_F(DirFilesTest, ANameIsSixteenRandomCharactersFromTheSystemAfterTheLanguageFilesName) {
  std::string name;
  int fd = makeTemporaryFor("LANGUAGE.042", 0600, &name);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_TRUE(isTemporaryName(name)) << name;
  EXPECT_EQ(name.rfind("LANGUAGE.042.PELD", 0), 0u) << name;
  EXPECT_EQ(name.size(), std::string("LANGUAGE.042.PELD0123456789ABCDEF.TMP").size());
  std::string second;
  fd = makeTemporaryFor("LANGUAGE.042", 0600, &second);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_NE(second, name) << "each name afresh";
  dropTemporary(name);
  dropTemporary(second);
  // What is not a language file gets the bare pattern.
  fd = makeTemporaryFor("PELDRON.CFG", 0600, &name);
  ASSERT_GE(fd, 0);
  ::close(fd);
  EXPECT_EQ(name.rfind("PELD", 0), 0u) << name;
  EXPECT_TRUE(isTemporaryName(name)) << name;
  dropTemporary(name);
}

TEST_F(DirFilesTest, WithoutRandomBytesNoTemporaryIsMade) {
  os.getrandom = [](void*, size_t, unsigned) -> ssize_t {
    errno = ENOSYS;
    return -1;
  };
  forgetRandomBytes();
  std::string name;
  EXPECT_EQ(makeTemporaryFor("LANGUAGE.001", 0600, &name), -1);
  EXPECT_EQ(errno, ENOSYS);
  EXPECT_TRUE(test::listDirectory(dir_.path).empty());
}

// Another user's entry on the name a run drew is a refusal that says so;
// an entry of root's or the run's own user is only a name to pass over.
TEST_F(DirFilesTest, AThirdUsersEntryOnTheNameIsRefusedWithItsReason) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to give the entry to another user";
  }
  struct Case {
    const char* what;
    uid_t owner;
    bool refused;
  };
  const Case cases[] = {
      {"a FIFO of uid 65533", 65533, true},
      {"a FIFO of root's", 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string foreseen = foreseenName("LANGUAGE.001");
    ASSERT_EQ(mkfifo((dir_ / foreseen).c_str(), 0666), 0);
    ASSERT_EQ(lchown((dir_ / foreseen).c_str(), c.owner, c.owner), 0);
    // The first name is the foreseen one; the next ones are new. Ten bytes
    // a call, one name's worth (the system may give fewer than asked).
    static int served = 0;
    served = 0;
    os.getrandom = [](void* buf, size_t count, unsigned) -> ssize_t {
      size_t n = std::min<size_t>(count, 10);
      std::memset(buf, served++ == 0 ? 0x5A : 0x33 + served, n);
      return static_cast<ssize_t>(n);
    };
    forgetRandomBytes();
    std::string name;
    int fd = makeTemporaryFor("LANGUAGE.001", 0600, &name);
    if (c.refused) {
      EXPECT_EQ(fd, kRefusedEntry);
      EXPECT_EQ(name, foreseen);
      EXPECT_NE(takenTemporaryReason().find("FIFO of uid 65533"), std::string::npos)
          << takenTemporaryReason();
    } else {
      ASSERT_GE(fd, 0);
      ::close(fd);
      EXPECT_NE(name, foreseen);
      dropTemporary(name);
    }
    struct stat st {};
    EXPECT_EQ(lstat((dir_ / foreseen).c_str(), &st), 0) << "the entry is left as it was";
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
    ::unlink((dir_ / foreseen).c_str());
    restoreOsCalls();
    lineFilesReset();
  }
}

}  // namespace
}  // namespace peldron
