#include "runtime/files/dir_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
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

// Makes an entry of the file type `type` at `path`.
void plantEntry(const std::string& path, mode_t type) {
  switch (type) {
    case S_IFIFO:
      ASSERT_EQ(mkfifo(path.c_str(), 0666), 0);
      break;
    case S_IFDIR:
      ASSERT_EQ(mkdir(path.c_str(), 0777), 0);
      break;
    case S_IFLNK:
      ASSERT_EQ(symlink("elsewhere", path.c_str()), 0);
      break;
    case S_IFSOCK:
      ASSERT_EQ(mknod(path.c_str(), S_IFSOCK | 0666, 0), 0);
      break;
    default:
      test::writeFile(path, "x");
  }
}

// Another user's entry on the name a run drew is a refusal that says so,
// naming what it is; an entry of root's or the run's own user is only a
// name to pass over.
TEST_F(DirFilesTest, AThirdUsersEntryOnTheNameIsRefusedWithItsReason) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to give the entry to another user";
  }
  struct Case {
    const char* what;
    mode_t type;
    uid_t owner;
    const char* words;  // what the reason calls it; nullptr: passed over
  };
  const Case cases[] = {
      {"a FIFO of uid 65533", S_IFIFO, 65533, "taken by a FIFO of uid 65533"},
      {"a directory of uid 65533", S_IFDIR, 65533, "taken by a directory of uid 65533"},
      {"a link of uid 65533", S_IFLNK, 65533, "taken by a symlink of uid 65533"},
      {"a file of uid 65533", S_IFREG, 65533, "taken by a file of uid 65533"},
      {"a socket of uid 65533", S_IFSOCK, 65533, "taken by a special file of uid 65533"},
      {"a FIFO of root's", S_IFIFO, 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string foreseen = foreseenName("LANGUAGE.001");
    plantEntry(dir_ / foreseen, c.type);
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
    if (c.words != nullptr) {
      EXPECT_EQ(fd, kRefusedEntry);
      EXPECT_EQ(name, foreseen);
      EXPECT_NE(takenTemporaryReason().find(c.words), std::string::npos) << takenTemporaryReason();
    } else {
      ASSERT_GE(fd, 0);
      ::close(fd);
      EXPECT_NE(name, foreseen);
      dropTemporary(name);
    }
    struct stat st {};
    EXPECT_EQ(lstat((dir_ / foreseen).c_str(), &st), 0) << "the entry is left as it was";
    EXPECT_EQ(st.st_mode & S_IFMT, c.type);
    ::remove((dir_ / foreseen).c_str());
    restoreOsCalls();
    lineFilesReset();
  }
}

// What stands at the lock file's name before a look, in a directory of
// uid 65534, as a run of `runUser` meets it.
struct LockEntryCase {
  const char* name;
  mode_t dirMode;
  // The entry: a regular file of `owner` with `mode`, or a FIFO, or a
  // link to a file beside it; none with neither.
  enum Kind { kNone, kFile, kFifo, kLink, kSecondName } kind;
  uid_t owner;
  mode_t mode;
  uid_t runUser;
  // What the look finds, with create false (--check) and then true (a run).
  enum Outcome { kTaken, kTold, kRefused, kNothing, kNoted } look;
  enum RunOutcome { kLocks, kRemovesAndLocks, kStops, kGoesOnUnlocked } run;
  std::string words;           // in the reason or the note
  int openError = EACCES;      // what an open the mode refuses fails with
  bool refusedAnyway = false;  // every open of the lock file fails with openError
};

void PrintTo(const LockEntryCase& c, std::ostream* out) {
  *out << c.name;
}

class LockEntry : public ::testing::TestWithParam<LockEntryCase> {
 protected:
  void TearDown() override { restoreOsCalls(); }
  test::TempDir dir_;
};

constexpr uid_t kOwner = 65534;     // whose directory it is
constexpr uid_t kCoWorker = 65532;  // another user who may write it
constexpr uid_t kSquatter = 65533;  // someone who planted an entry

TEST_P(LockEntry, IsJudgedAsTheRunWouldMeetIt) {
  const LockEntryCase& c = GetParam();
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root, to give entries to other users";
  }
  ASSERT_EQ(::chown(dir_.path.c_str(), kOwner, kOwner), 0);
  ASSERT_EQ(::chmod(dir_.path.c_str(), c.dirMode), 0);
  const std::string lock = dir_ / kLockFileName;
  const std::string beside = dir_ / "BESIDE";
  test::writeFile(beside, "");
  ASSERT_EQ(::chmod(beside.c_str(), 0644), 0);
  switch (c.kind) {
    case LockEntryCase::kNone:
      break;
    case LockEntryCase::kFile:
      test::writeFile(lock, "");
      break;
    case LockEntryCase::kFifo:
      ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0);
      break;
    case LockEntryCase::kLink:
      ASSERT_EQ(::symlink("BESIDE", lock.c_str()), 0);
      break;
    case LockEntryCase::kSecondName:
      ASSERT_EQ(::link(beside.c_str(), lock.c_str()), 0);
      break;
  }
  if (c.kind != LockEntryCase::kNone) {
    ASSERT_EQ(::lchown(lock.c_str(), c.owner, c.owner), 0);
    if (c.kind == LockEntryCase::kFile) {
      ASSERT_EQ(::chmod(lock.c_str(), c.mode), 0);
    }
  }
  // Root meets no permission bit: the refusal a user would meet comes
  // through the seam, as the kernel gives it, for the mode the file has.
  static uid_t runUser;
  static int openError;
  static bool refusedAnyway;
  runUser = c.runUser;
  openError = c.openError;
  refusedAnyway = c.refusedAnyway;
  os.openat = [](int dirFd, const char* path, int flags, mode_t mode) {
    struct stat st {};
    if ((flags & O_PATH) == 0 && std::string_view(path) == kLockFileName &&
        ::fstatat(dirFd, path, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) {
      const mode_t bit = st.st_uid == runUser ? S_IRUSR : S_IROTH;
      if ((st.st_mode & bit) == 0 || refusedAnyway) {
        errno = openError;
        return -1;
      }
    }
    return ::openat(dirFd, path, flags, mode);
  };
  int dirFd = ::open(dir_.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dirFd, 0);
  const std::string before = test::snapshotTree(dir_.path);

  int fd = -1;
  LockVerdict look = judgeLockFile(dirFd, "LANG", c.runUser, false, &fd);
  EXPECT_EQ(test::snapshotTree(dir_.path), before) << "a look changed the directory";
  const std::string lookWords = look.reason + look.note + look.found;
  switch (c.look) {
    case LockEntryCase::kTaken:
      EXPECT_GE(fd, 0);
      EXPECT_FALSE(look.refused());
      break;
    case LockEntryCase::kTold:
      EXPECT_EQ(fd, -1);
      EXPECT_FALSE(look.refused());
      EXPECT_NE(look.found.find("a run removes it and makes its own"), std::string::npos)
          << lookWords;
      break;
    case LockEntryCase::kRefused:
      EXPECT_EQ(fd, -1);
      EXPECT_TRUE(look.refused());
      EXPECT_EQ(look.number, kPathFileAccessError);
      EXPECT_EQ(look.subject, "LANG/PELDRON.LCK");
      break;
    case LockEntryCase::kNothing:
      EXPECT_EQ(fd, -1);
      EXPECT_FALSE(look.refused());
      EXPECT_EQ(lookWords, "");
      break;
    case LockEntryCase::kNoted:
      EXPECT_EQ(fd, -1);
      EXPECT_FALSE(look.refused());
      EXPECT_NE(look.note, "");
      break;
  }
  if (fd >= 0) {
    ::close(fd);
  }
  EXPECT_NE(lookWords.find(c.words), std::string::npos) << lookWords;

  LockVerdict run = judgeLockFile(dirFd, "LANG", c.runUser, true, &fd);
  struct stat st {};
  const bool present = ::lstat(lock.c_str(), &st) == 0;
  switch (c.run) {
    case LockEntryCase::kLocks:
    case LockEntryCase::kRemovesAndLocks:
      ASSERT_GE(fd, 0) << run.reason << run.note;
      EXPECT_FALSE(run.refused());
      EXPECT_EQ(run.note, "");
      ASSERT_TRUE(present);
      EXPECT_TRUE(S_ISREG(st.st_mode));
      EXPECT_EQ(st.st_nlink, 1u);
      if (c.run == LockEntryCase::kRemovesAndLocks || c.kind == LockEntryCase::kNone) {
        EXPECT_EQ(st.st_mode & 07777, 0600u) << "made by the run";
      }
      break;
    case LockEntryCase::kStops:
      EXPECT_EQ(fd, -1);
      EXPECT_TRUE(run.refused());
      EXPECT_NE(run.remedy.find("rm LANG/PELDRON.LCK"), std::string::npos) << run.remedy;
      EXPECT_EQ(test::snapshotTree(dir_.path), before) << "a refusal changed the directory";
      break;
    case LockEntryCase::kGoesOnUnlocked:
      EXPECT_EQ(fd, -1);
      EXPECT_FALSE(run.refused());
      EXPECT_NE(run.note, "");
      break;
  }
  if (fd >= 0) {
    ::close(fd);
  }
  struct stat kept {};
  ASSERT_EQ(::stat(beside.c_str(), &kept), 0);
  EXPECT_EQ(kept.st_mode & 07777, 0644u) << "what a link led to was changed";
  ::close(dirFd);
}

INSTANTIATE_TEST_SUITE_P(
    Locks, LockEntry,
    ::testing::Values(
        LockEntryCase{"NoneYet", 0755, LockEntryCase::kNone, 0, 0, kOwner, LockEntryCase::kNothing,
                      LockEntryCase::kLocks, ""},
        LockEntryCase{"TheRunsOwn", 0755, LockEntryCase::kFile, kOwner, 0600, kOwner,
                      LockEntryCase::kTaken, LockEntryCase::kLocks, ""},
        // A co-worker's run with write access takes turns on the owner's
        // lock file, whatever its mode: on FAT the mount sets every mode.
        LockEntryCase{"TheDirectoryOwnersForAnotherUser", 0777, LockEntryCase::kFile, kOwner, 0644,
                      kCoWorker, LockEntryCase::kTaken, LockEntryCase::kLocks, ""},
        LockEntryCase{"RootsPrivateOne", 0755, LockEntryCase::kFile, 0, 0600, 0,
                      LockEntryCase::kTaken, LockEntryCase::kLocks, ""},
        // No silent lock: a lock file that would do but that the run's user
        // cannot open stops the run.
        LockEntryCase{"RootsThatTheOwnerCannotOpen", 0755, LockEntryCase::kFile, 0, 0600, kOwner,
                      LockEntryCase::kRefused, LockEntryCase::kStops,
                      "cannot open this lock file of uid 0 (mode 0600)"},
        LockEntryCase{"TheRunsOwnAtModeZero", 0755, LockEntryCase::kFile, kOwner, 0000, kOwner,
                      LockEntryCase::kRefused, LockEntryCase::kStops,
                      "cannot open this lock file of uid 65534 (mode 0000)"},
        LockEntryCase{"TheRunsOwnAtModeZeroRefusedWithEperm", 0755, LockEntryCase::kFile, kOwner,
                      0000, kOwner, LockEntryCase::kRefused, LockEntryCase::kStops,
                      "cannot open this lock file of uid 65534 (mode 0000)", EPERM},
        // A refusal no mode bit makes (a security module's): the run goes
        // on without turns, and says so.
        LockEntryCase{"TheRunsOwnRefusedDespiteItsMode", 0755, LockEntryCase::kFile, kOwner, 0600,
                      kOwner, LockEntryCase::kNoted, LockEntryCase::kGoesOnUnlocked,
                      "the run could not open it (Permission denied)", EACCES, true},
        LockEntryCase{"ASquattersFile", 01777, LockEntryCase::kFile, kSquatter, 0644, kOwner,
                      LockEntryCase::kTold, LockEntryCase::kRemovesAndLocks,
                      "it belongs to uid 65533"},
        LockEntryCase{"ASquattersPrivateFile", 01777, LockEntryCase::kFile, kSquatter, 0600, kOwner,
                      LockEntryCase::kTold, LockEntryCase::kRemovesAndLocks,
                      "it belongs to uid 65533"},
        LockEntryCase{"RootsFileOthersMayOpen", 0755, LockEntryCase::kFile, 0, 0644, kOwner,
                      LockEntryCase::kTold, LockEntryCase::kRemovesAndLocks, "others may open it"},
        LockEntryCase{"AFifo", 01777, LockEntryCase::kFifo, kSquatter, 0, kOwner,
                      LockEntryCase::kTold, LockEntryCase::kRemovesAndLocks, "not a regular file"},
        LockEntryCase{"ALink", 0755, LockEntryCase::kLink, kOwner, 0, kOwner, LockEntryCase::kTold,
                      LockEntryCase::kRemovesAndLocks, "a symbolic link"},
        LockEntryCase{"ASecondName", 01777, LockEntryCase::kSecondName, kOwner, 0, kOwner,
                      LockEntryCase::kTold, LockEntryCase::kRemovesAndLocks, "it has 2 names"},
        // Where the directory is not sticky, whoever may write it may
        // take any name away.
        LockEntryCase{"ASquattersFileWhereTheDirectoryIsNotSticky", 0777, LockEntryCase::kFile,
                      kSquatter, 0644, kCoWorker, LockEntryCase::kTold,
                      LockEntryCase::kRemovesAndLocks, "it belongs to uid 65533"},
        // In a sticky directory only the entry's owner, the directory's
        // and root may take a name away: the co-worker may not.
        LockEntryCase{"ASquattersFileWhereTheRunMayNotRemoveIt", 01777, LockEntryCase::kFile,
                      kSquatter, 0644, kCoWorker, LockEntryCase::kRefused, LockEntryCase::kStops,
                      "may not remove it from there"}),
    [](const ::testing::TestParamInfo<LockEntryCase>& info) {
      return std::string(info.param.name);
    });

// A hard link planted at the lock file's name between the look that found
// none and the open that makes it: the make is exclusive, so the file the
// link leads to is never opened as the run's, nor made 0600.
TEST_F(DirFilesTest, ALinkPlantedBetweenTheTwoOpensIsNeverMadeTheLockFile) {
  test::writeFile(dir_ / "TARGET", "someone's file\n");
  ASSERT_EQ(::chmod((dir_ / "TARGET").c_str(), 0644), 0);
  static bool planted;
  planted = false;
  os.openat = [](int dirFd, const char* path, int flags, mode_t mode) {
    if (!planted && std::string_view(path) == kLockFileName && (flags & O_CREAT) == 0) {
      planted = true;
      if (::linkat(dirFd, "TARGET", dirFd, kLockFileName, 0) != 0) {
        std::abort();
      }
      errno = ENOENT;
      return -1;
    }
    return ::openat(dirFd, path, flags, mode);
  };
  LockVerdict verdict = lockCurrentDirectory("LANG");
  EXPECT_TRUE(planted);
  EXPECT_TRUE(directoryLocked()) << verdict.reason << verdict.note;
  struct stat target {};
  ASSERT_EQ(::stat((dir_ / "TARGET").c_str(), &target), 0);
  EXPECT_EQ(target.st_mode & 07777, 0644u) << "the link's target was made the lock file";
  EXPECT_EQ(target.st_nlink, 1u) << "the planted second name stays";
  struct stat lock {};
  ASSERT_EQ(::stat((dir_ / kLockFileName).c_str(), &lock), 0);
  EXPECT_NE(lock.st_ino, target.st_ino);
  EXPECT_EQ(test::readFile(dir_ / "TARGET"), "someone's file\n");
}

// A lock file that loses its last name as the run opens it keeps no run
// that opens the name afresh out: refused, with nothing taken.
TEST_F(DirFilesTest, ALockFileRemovedAsItIsOpenedIsRefused) {
  test::writeFile(dir_ / kLockFileName, "");
  ASSERT_EQ(::chmod((dir_ / kLockFileName).c_str(), 0600), 0);
  os.openat = [](int dirFd, const char* path, int flags, mode_t mode) {
    int fd = ::openat(dirFd, path, flags, mode);
    if (fd >= 0 && std::string_view(path) == kLockFileName && (flags & O_PATH) == 0) {
      ::unlinkat(dirFd, path, 0);
    }
    return fd;
  };
  ErrorRaised error = test::outcome([] { lockCurrentDirectory("LANG"); });
  EXPECT_EQ(error.number, kPathFileAccessError);
  EXPECT_EQ(error.site, kSiteLockFile);
  EXPECT_EQ(error.subject, "LANG/PELDRON.LCK");
  EXPECT_NE(error.reason.find("removed as the run opened it"), std::string::npos) << error.reason;
  EXPECT_FALSE(directoryLocked());
}

// Where flock says the file system takes no locks, the run goes on, says
// so in its note, and leaves every temporary alone.
TEST_F(DirFilesTest, WithoutLocksTheRunSaysItTakesNoTurns) {
  os.flock = noLocks;
  LockVerdict verdict = lockCurrentDirectory("LANG");
  EXPECT_FALSE(verdict.refused());
  EXPECT_EQ(verdict.subject, "LANG/PELDRON.LCK");
  EXPECT_NE(verdict.note.find("takes no locks (No locks available)"), std::string::npos)
      << verdict.note;
}

// A FAT directory (as fstatfs tells), with root's /run played by a
// directory of the test's: the place of root's own lock files is made
// there by a run and never by a look, and one that others could write is
// no place of root's own.
std::string fakeRun;
int fatStatfs(int, struct statfs* fs) {
  *fs = {};
  fs->f_type = 0x4d44;
  return 0;
}
int openWithFakeRun(const char* path, int flags, mode_t mode) {
  if (std::string_view(path) == "/run") {
    return ::open(fakeRun.c_str(), flags, mode);
  }
  return ::open(path, flags, mode);
}

struct PlaceCase {
  const char* name;
  mode_t runMode;  // of the stand-in for /run
  bool create;
  bool opened;       // a lock file of root's own comes back
  std::string note;  // in the note; empty for none
  uid_t runOwner = 0;
  mode_t placeMode = 0;  // the place is there already with this mode (0: not there)
};

void PrintTo(const PlaceCase& c, std::ostream* out) {
  *out << c.name;
}

class ModelessLock : public ::testing::TestWithParam<PlaceCase> {
 protected:
  void TearDown() override { restoreOsCalls(); }
  test::TempDir dir_;
  test::TempDir run_;
};

TEST_P(ModelessLock, IsTakenInAPlaceOfTheUsersOwn) {
  const PlaceCase& c = GetParam();
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root, whose place of its own is under /run";
  }
  ASSERT_EQ(::chmod(run_.path.c_str(), c.runMode), 0);
  ASSERT_EQ(::chown(run_.path.c_str(), c.runOwner, c.runOwner), 0);
  if (c.placeMode != 0) {
    ASSERT_EQ(::mkdir((run_ / "peldron").c_str(), 0700), 0);
    ASSERT_EQ(::chmod((run_ / "peldron").c_str(), c.placeMode), 0);
  }
  fakeRun = run_.path;
  os.fstatfs = fatStatfs;
  os.open = openWithFakeRun;
  int dirFd = ::open(dir_.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dirFd, 0);
  std::string note;
  int fd = openModelessLock(dirFd, 0, c.create, &note);
  ::close(dirFd);
  EXPECT_EQ(fd >= 0, c.opened) << note;
  if (c.note.empty()) {
    EXPECT_EQ(note, "");
  } else {
    EXPECT_NE(note.find(c.note), std::string::npos) << note;
  }
  if (fd >= 0) {
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ::close(fd);
    struct stat place {};
    ASSERT_EQ(::lstat((run_ / "peldron").c_str(), &place), 0);
    EXPECT_EQ(place.st_mode & 07777, 0700u);
  }
  if (!c.create && c.placeMode == 0) {
    EXPECT_TRUE(test::listDirectory(run_.path).empty()) << "a look made the place";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Locks, ModelessLock,
    ::testing::Values(PlaceCase{"MadeByARun", 0755, true, true, ""},
                      PlaceCase{"NotMadeByALook", 0755, false, false, ""},
                      PlaceCase{"NotWhereOthersCanWrite", 0777, true, false,
                                "uid 0 has no directory of its own to lock in instead"},
                      PlaceCase{"NotWhereOthersCanWriteAsALookSees", 0777, false, false,
                                "uid 0 has no directory of its own to lock in instead"},
                      PlaceCase{"NotInAnotherUsersDirectory", 0755, true, false,
                                "uid 0 has no directory of its own to lock in instead", 65534},
                      PlaceCase{"NotInAPlaceOthersMayEnter", 0755, true, false,
                                "uid 0 has no directory of its own to lock in instead", 0, 0755}),
    [](const ::testing::TestParamInfo<PlaceCase>& info) { return std::string(info.param.name); });

// On a file system that keeps modes, the lock file in the directory is
// the one: no other is looked for.
TEST_F(DirFilesTest, WhereModesAreKeptNoOtherLockFileIsLookedFor) {
  std::string note;
  int dirFd = ::open(dir_.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dirFd, 0);
  EXPECT_EQ(openModelessLock(dirFd, 0, true, &note), -1);
  ::close(dirFd);
  EXPECT_EQ(note, "");
}

// An entry the run could not open that is gone by the time it is looked
// at: the next round makes the lock file, and the run takes its turn.
TEST_F(DirFilesTest, AnEntryGoneBeforeItIsLookedAtIsMadeAfresh) {
  static int refusals;
  refusals = 0;
  os.openat = [](int dirFd, const char* path, int flags, mode_t mode) {
    if (std::string_view(path) == kLockFileName && refusals == 0 && (flags & O_CREAT) == 0) {
      ++refusals;
      errno = (flags & O_PATH) != 0 ? ENOENT : EACCES;
      return -1;
    }
    if (std::string_view(path) == kLockFileName && refusals == 1 && (flags & O_PATH) != 0) {
      ++refusals;
      errno = ENOENT;
      return -1;
    }
    return ::openat(dirFd, path, flags, mode);
  };
  LockVerdict verdict = lockCurrentDirectory("LANG");
  EXPECT_EQ(refusals, 2);
  EXPECT_TRUE(directoryLocked()) << verdict.note;
  EXPECT_EQ(verdict.note, "");
  EXPECT_TRUE(test::exists(dir_ / kLockFileName));
}

// The remedy names the lock file as a word the shell takes as it stands,
// whatever the language directory's name holds.
TEST_F(DirFilesTest, TheRemedyQuotesTheLockFilesPath) {
  test::writeFile(dir_ / kLockFileName, "");
  ASSERT_EQ(::chmod((dir_ / kLockFileName).c_str(), 0600), 0);
  int dirFd = ::open(dir_.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dirFd, 0);
  // As a user the 0600 file of another refuses: root's, where the suite
  // runs as root, else the test's own user's, judged for a second user.
  const uid_t runUser = ::geteuid() == 65534 ? 65533 : 65534;
  os.openat = [](int fd, const char* path, int flags, mode_t mode) {
    if (std::string_view(path) == kLockFileName && (flags & O_PATH) == 0) {
      errno = EACCES;
      return -1;
    }
    return ::openat(fd, path, flags, mode);
  };
  struct Case {
    const char* shown;
    const char* word;
  };
  const Case cases[] = {
      {"/srv/bbs/lang", "rm /srv/bbs/lang/PELDRON.LCK"},
      {"/srv/my bbs", "rm '/srv/my bbs/PELDRON.LCK'"},
      {"it's", "rm 'it'\\''s/PELDRON.LCK'"},
  };
  for (const Case& c : cases) {
    int fd = -1;
    LockVerdict verdict = judgeLockFile(dirFd, c.shown, runUser, false, &fd);
    EXPECT_TRUE(verdict.refused()) << c.shown;
    EXPECT_TRUE(verdict.remedy.ends_with(c.word)) << verdict.remedy;
  }
  ::close(dirFd);
}

// On FAT where the user has no place of its own, the run keeps to the
// lock file in the directory and says what that leaves open.
TEST_F(DirFilesTest, OnFatWithNoPlaceOfItsOwnTheRunSaysSo) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root, whose place of its own is under /run";
  }
  test::TempDir run;
  ASSERT_EQ(::chmod(run.path.c_str(), 0777), 0);
  fakeRun = run.path;
  os.fstatfs = fatStatfs;
  os.open = openWithFakeRun;
  LockVerdict verdict = lockCurrentDirectory("LANG");
  EXPECT_TRUE(directoryLocked());
  EXPECT_NE(verdict.note.find("uid 0 has no directory of its own to lock in instead"),
            std::string::npos)
      << verdict.note;
}

}  // namespace
}  // namespace peldron
