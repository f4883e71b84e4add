#include "language/backup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/vfs.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "runtime/error.h"
#include "runtime/files/dir_files.h"
#include "runtime/files/line_file.h"
#include "runtime/os.h"
#include "test_support.h"

namespace peldron {
namespace {

using test::readFile;
using test::writeFile;

// How the file system answers the two steps of a move that must not
// replace, and which steps the move then takes.
struct Answers {
  int noReplaceRename = 0;  // errno of renameat2(RENAME_NOREPLACE), 0: real
  int link = 0;             // errno of link(), 0: real
};
Answers answers;
std::vector<std::string> steps;

int answeringRenameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
  steps.push_back("renameat2");
  if (answers.noReplaceRename != 0) {
    errno = answers.noReplaceRename;
    return -1;
  }
  return ::renameat2(fromDir, from, toDir, to, flags);
}

int answeringLink(const char* from, const char* to) {
  // The backup's own first try, a link of the language file, is refused on
  // every file system here so that the copy, and with it the move of the
  // copy into place, is what each case tries.
  if (!isTemporaryName(from) && std::string(from) != "SOURCE") {
    errno = EPERM;
    return -1;
  }
  steps.push_back("link");
  if (answers.link != 0) {
    errno = answers.link;
    return -1;
  }
  return ::link(from, to);
}

int answeringRename(const char* from, const char* to) {
  steps.push_back("rename");
  return ::rename(from, to);
}

class BackupTest : public ::testing::Test {
 protected:
  void SetUp() override { lineFilesReset(); }
  void TearDown() override {
    restoreOsCalls();
    lineFilesReset();
  }
  test::CurrentTempDir dir_;
};

// The one promise of every move into a backup's name: an existing backup is
// never replaced, whatever the file system can or cannot do.
TEST_F(BackupTest, AnExistingBackupSurvivesEveryWayTheFileSystemAnswers) {
  struct Case {
    const char* what;
    Answers answers;
    std::vector<std::string> steps;  // of a move to a free name
  };
  const Case cases[] = {
      {"no-replace rename works", {0, 0}, {"renameat2"}},
      {"no no-replace rename, a link works", {EINVAL, 0}, {"renameat2", "link"}},
      {"no no-replace rename (ENOSYS), a link works", {ENOSYS, 0}, {"renameat2", "link"}},
      {"neither: a checked plain rename", {EINVAL, EPERM}, {"renameat2", "link", "rename"}},
      {"neither (links unsupported)", {EINVAL, EOPNOTSUPP}, {"renameat2", "link", "rename"}},
  };
  const std::string pristine = "PRISTINE BACKUP\r\n";
  const std::string language = test::crlf(test::promptLines("HOST"));
  for (const Case& c : cases) {
    for (bool present : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (present ? ", backup present" : ", backup absent"));
      for (const std::string& name : test::listDirectory(dir_.path)) {
        ::unlink((dir_ / name).c_str());
      }
      writeFile(dir_ / "LANGUAGE.001", language);
      writeFile(dir_ / "SOURCE", "moved\r\n");
      if (present) {
        writeFile(dir_ / "LANGBACK.1", pristine);
        writeFile(dir_ / "TAKEN", pristine);
      }
      answers = c.answers;
      os.renameat2 = answeringRenameat2;
      os.link = answeringLink;
      os.rename = answeringRename;

      // The move itself.
      steps.clear();
      int rc = renameNoReplace("SOURCE", "TAKEN");
      int err = errno;
      std::vector<std::string> moveSteps = steps;
      // A backup made by copying, moved into place the same way.
      steps.clear();
      uint16_t raised = test::raisedNumber([] { makeBackup("LANGUAGE.001", "LANGBACK1"); });
      std::vector<std::string> backupSteps = steps;
      restoreOsCalls();

      EXPECT_EQ(readFile(dir_ / "LANGUAGE.001"), language) << "the language file is untouched";
      if (present) {
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(err, EEXIST);
        EXPECT_EQ(readFile(dir_ / "TAKEN"), pristine);
        EXPECT_EQ(readFile(dir_ / "SOURCE"), "moved\r\n");
        EXPECT_EQ(raised, kFileAlreadyExists);
        EXPECT_EQ(readFile(dir_ / "LANGBACK.1"), pristine);
      } else {
        EXPECT_EQ(rc, 0);
        EXPECT_EQ(moveSteps, c.steps);
        EXPECT_EQ(readFile(dir_ / "TAKEN"), "moved\r\n");
        EXPECT_FALSE(test::exists(dir_ / "SOURCE"));
        EXPECT_EQ(raised, 0);
        EXPECT_EQ(backupSteps, c.steps);
        EXPECT_EQ(readFile(dir_ / "LANGBACK.1"), language);
      }
      size_t files = 0;
      for (const std::string& name : test::listDirectory(dir_.path)) {
        EXPECT_FALSE(isTemporaryName(name)) << name << " left behind";
        ++files;
      }
      EXPECT_EQ(files, present ? 4u : 3u);
    }
  }
}

ssize_t endlessRead(int, void* buf, size_t count) {
  std::memset(buf, 'z', count);
  return static_cast<ssize_t>(count);
}

// A copy takes at most the size the language file had when it was opened:
// a file that never ends (one that keeps growing, a device behind a swap)
// cannot make the backup grow without bound.
TEST_F(BackupTest, ACopyStopsAtTheSizeTheFileHadWhenOpened) {
  const std::string language = test::crlf(test::promptLines("HOST"));
  writeFile(dir_ / "LANGUAGE.001", language);
  answers = {0, EPERM};  // no links: the backup is copied
  os.link = answeringLink;
  os.read = endlessRead;
  EXPECT_EQ(test::raisedNumber([] { makeBackup("LANGUAGE.001", "LANGBACK1"); }), 0);
  restoreOsCalls();
  EXPECT_EQ(readFile(dir_ / "LANGBACK.1"), std::string(language.size(), 'z'));
}

std::vector<std::string> calls;
int recordingFsync(int fd) {
  calls.push_back("fsync");
  return ::fsync(fd);
}
int recordingFchown(int fd, uid_t uid, gid_t gid) {
  calls.push_back("fchown");
  return ::fchown(fd, uid, gid);
}
// The blocks free for users that the fake file system reports: what the
// copy's data takes plus its margin, and `roomLeft` blocks more (or less).
long roomLeft = 0;
int dataAndMarginFree(int fd, struct statfs* st) {
  int rc = ::fstatfs(fd, st);
  auto block = static_cast<uint64_t>(st->f_bsize);
  uint64_t data = 0;
  int source = ::open("LANGUAGE.001", O_RDONLY | O_CLOEXEC);
  for (off_t at = 0;;) {
    off_t start = ::lseek(source, at, SEEK_DATA);
    if (start < 0) {
      break;
    }
    off_t end = ::lseek(source, start, SEEK_HOLE);
    data += static_cast<uint64_t>(end - start);
    at = end;
  }
  ::close(source);
  uint64_t blocks = (data + block - 1) / block + (kCopyMargin + block - 1) / block;
  st->f_bavail = static_cast<fsblkcnt_t>(static_cast<long>(blocks) + roomLeft);
  return rc;
}
int noRoom(int fd, struct statfs* st) {
  int rc = ::fstatfs(fd, st);
  st->f_bavail = 1;  // one block free for users
  return rc;
}
// The modes of the files the copy writes its data to, as each write sees
// them: the copy must stay the run's own until it is complete.
std::vector<mode_t> writtenModes;
ssize_t modeRecordingWrite(int fd, const void* buffer, size_t count) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    writtenModes.push_back(st.st_mode & 07777);
  }
  return ::write(fd, buffer, count);
}
int tooManyLinks(const char*, const char*) {
  errno = EMLINK;
  return -1;
}
// Swaps another file under the name, as a racing user would, and says
// "no links here".
int swapThenRefuse(const char* from, const char*) {
  writeFile("OTHER", "another file\r\n");
  ::rename("OTHER", from);
  errno = EPERM;
  return -1;
}

// The copy a file system without links gets is bounded by the file's data
// and by the room others need, is made of the very file that was looked
// at, and stays the run's own until it is synced; a file with links to
// spare is never copied.
TEST_F(BackupTest, ACopyIsBoundedAndMadeOnlyWhereLinksDoNotExist) {
  const std::string language = test::crlf(test::promptLines("HOST"));
  const off_t apparent = off_t{64} << 20;
  struct Case {
    const char* what;
    std::function<void()> arrange;
    uint16_t raised;
  };
  const Case cases[] = {
      {"sparse: the holes stay holes", [] { os.link = answeringLink; }, 0},
      {"no room for the data",
       [] {
         os.link = answeringLink;
         os.fstatfs = noRoom;
       },
       kDiskFull},
      {"room for the data and its margin, to the block",
       [] {
         os.link = answeringLink;
         os.fstatfs = dataAndMarginFree;
         roomLeft = 0;
       },
       0},
      {"room for the data but one block short of its margin",
       [] {
         os.link = answeringLink;
         os.fstatfs = dataAndMarginFree;
         roomLeft = -1;
       },
       kDiskFull},
      {"a file with as many links as it may have", [] { os.link = tooManyLinks; },
       kIllegalFunctionCall},
      {"another file swapped under the name", [] { os.link = swapThenRefuse; },
       kPathFileAccessError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const std::string& name : test::listDirectory(dir_.path)) {
      ::unlink((dir_ / name).c_str());
    }
    writeFile(dir_ / "LANGUAGE.001", language);
    ASSERT_EQ(::truncate((dir_ / "LANGUAGE.001").c_str(), apparent), 0);
    if (geteuid() == 0) {
      ASSERT_EQ(::chown((dir_ / "LANGUAGE.001").c_str(), 65534, 65534), 0);
    }
    answers = {0, EPERM};
    calls.clear();
    writtenModes.clear();
    os.fsync = recordingFsync;
    os.fchown = recordingFchown;
    os.write = modeRecordingWrite;
    c.arrange();
    ErrorRaised raised = test::outcome([] { makeBackup("LANGUAGE.001", "LANGBACK1"); });
    restoreOsCalls();
    EXPECT_EQ(raised.number, c.raised) << raised.reason;
    for (const std::string& name : test::listDirectory(dir_.path)) {
      EXPECT_FALSE(isTemporaryName(name)) << name << " left behind";
    }
    struct stat st {};
    if (c.raised != 0) {
      EXPECT_FALSE(test::exists(dir_ / "LANGBACK.1"));
      continue;
    }
    ASSERT_EQ(::stat((dir_ / "LANGBACK.1").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, apparent);
    EXPECT_LT(st.st_blocks * 512, apparent / 64) << "the holes were written";
    std::string head = readFile(dir_ / "LANGBACK.1").value_or("").substr(0, language.size());
    EXPECT_EQ(head, language);
    ASSERT_FALSE(writtenModes.empty());
    for (mode_t mode : writtenModes) {
      EXPECT_EQ(mode & 077, 0u) << "others could open the copy while it was written: " << mode;
    }
    if (geteuid() == 0) {
      EXPECT_EQ(st.st_uid, 65534u);
      // The owner is handed over only once the data is on the disk.
      ASSERT_GE(calls.size(), 2u);
      EXPECT_EQ(calls[0], "fsync");  // the host's file, before anything
      auto chown = std::find(calls.begin(), calls.end(), "fchown");
      ASSERT_NE(chown, calls.end());
      EXPECT_NE(std::find(calls.begin() + 1, chown, "fsync"), chown)
          << "the copy was handed over before it was synced";
    }
  }
}

}  // namespace
}  // namespace peldron
