#include "language/backup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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

}  // namespace
}  // namespace peldron
