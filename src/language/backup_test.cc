#include "language/backup.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/xattr.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "language/names.h"
#include "runtime/error.h"
#include "runtime/files/dir_files.h"
#include "runtime/files/line_file.h"
#include "runtime/files/run_facts.h"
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
  void SetUp() override {
    lineFilesReset();
    resetBackups();
  }
  void TearDown() override {
    restoreOsCalls();
    lineFilesReset();
  }
  test::CurrentTempDir dir_;
};

// How a file system lets a move into a backup's name happen, and the
// steps a move to a free name then takes.
struct MoveCase {
  const char* name;
  Answers answers;
  std::vector<std::string> steps;
};

void PrintTo(const MoveCase& c, std::ostream* out) {
  *out << c.name;
}

class BackupMove : public BackupTest,
                   public ::testing::WithParamInterface<std::tuple<MoveCase, bool>> {};

// The one promise of every move into a backup's name: an existing backup is
// never replaced, whatever the file system can or cannot do.
TEST_P(BackupMove, AnExistingBackupSurvivesEveryWayTheFileSystemAnswers) {
  const auto& [c, present] = GetParam();
  const std::string pristine = "PRISTINE BACKUP\r\n";
  const std::string language = test::crlf(test::promptLines("HOST"));
  // A language file that is a link of the run's own is copied on every
  // file system, and the copy moved into place the same way.
  writeFile(dir_ / "HOST", language);
  ASSERT_EQ(::symlink("HOST", (dir_ / "LANGUAGE.001").c_str()), 0);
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
  EXPECT_EQ(files, present ? 5u : 4u);
}

INSTANTIATE_TEST_SUITE_P(
    FileSystems, BackupMove,
    ::testing::Combine(::testing::Values(
                           // The no-replace rename works.
                           MoveCase{"NoReplaceRename", {0, 0}, {"renameat2"}},
                           // No no-replace rename, but a link works.
                           MoveCase{"LinkAfterEinval", {EINVAL, 0}, {"renameat2", "link"}},
                           MoveCase{"LinkAfterEnosys", {ENOSYS, 0}, {"renameat2", "link"}},
                           // Neither: a checked plain rename.
                           MoveCase{
                               "CheckedRename", {EINVAL, EPERM}, {"renameat2", "link", "rename"}},
                           MoveCase{"CheckedRenameLinksUnsupported",
                                    {EINVAL, EOPNOTSUPP},
                                    {"renameat2", "link", "rename"}}),
                       ::testing::Bool()),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).name) +
             (std::get<1>(info.param) ? "_BackupPresent" : "_BackupAbsent");
    });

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

// A file system without links, as the copy meets it; `raised` is the
// error the backup then ends with, 0 for none.
struct CopyCase {
  const char* name;
  std::function<void()> arrange;
  uint16_t raised;
};

void PrintTo(const CopyCase& c, std::ostream* out) {
  *out << c.name;
}

class BackupCopy : public BackupTest, public ::testing::WithParamInterface<CopyCase> {};

// The copy a file system without links gets is bounded by the file's data
// and by the room others need, is made of the very file that was looked
// at, and stays the run's own until it is synced; a file with links to
// spare is never copied.
TEST_P(BackupCopy, ACopyIsBoundedAndMadeOnlyWhereLinksDoNotExist) {
  const CopyCase& c = GetParam();
  const std::string language = test::crlf(test::promptLines("HOST"));
  const off_t apparent = off_t{64} << 20;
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
    return;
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

INSTANTIATE_TEST_SUITE_P(NoLinks, BackupCopy,
                         ::testing::Values(
                             // The holes stay holes.
                             CopyCase{"Sparse", [] { os.link = answeringLink; }, 0},
                             CopyCase{"NoRoomForTheData",
                                      [] {
                                        os.link = answeringLink;
                                        os.fstatfs = noRoom;
                                      },
                                      kDiskFull},
                             // To the block.
                             CopyCase{"RoomForTheDataAndItsMargin",
                                      [] {
                                        os.link = answeringLink;
                                        os.fstatfs = dataAndMarginFree;
                                        roomLeft = 0;
                                      },
                                      0},
                             CopyCase{"OneBlockShortOfTheMargin",
                                      [] {
                                        os.link = answeringLink;
                                        os.fstatfs = dataAndMarginFree;
                                        roomLeft = -1;
                                      },
                                      kDiskFull},
                             // A file with as many links as it may have.
                             CopyCase{"LinksAllTaken", [] { os.link = tooManyLinks; },
                                      kIllegalFunctionCall},
                             CopyCase{"AnotherFileSwappedUnderTheName",
                                      [] { os.link = swapThenRefuse; }, kPathFileAccessError}),
                         [](const auto& info) { return std::string(info.param.name); });

// A file system as the link decision sees it: how it answers a link of the
// language file and a link of the run's own temporaries.
struct LinkAnswers {
  int language = 0;   // errno for the language file, 0: real
  int temporary = 0;  // errno for the run's own files, 0: real
};
LinkAnswers linkAnswers;
int temporaryLinks = 0;
int answeringByWhose(const char* from, const char* to) {
  bool own = isTemporaryName(from);
  temporaryLinks += own ? 1 : 0;
  int err = own ? linkAnswers.temporary : linkAnswers.language;
  if (err != 0) {
    errno = err;
    return -1;
  }
  return ::link(from, to);
}

enum class Made { kLink, kCopy, kNothing };

struct LinkCase {
  const char* what;
  LinkAnswers answers;
  Made made;
  int probes;  // links of the run's own files for two language files
};

void PrintTo(const LinkCase& c, std::ostream* out) {
  *out << c.what;
}

class LinkDecision : public BackupTest, public ::testing::WithParamInterface<LinkCase> {};

// Whether a backup is a link or a copy is the file system's answer to the
// run's own files, never the refusal to link a language file: a refusal
// where links exist makes nothing, and the question is asked once per run.
TEST_P(LinkDecision, OnlyTheRunsOwnFilesSayThereAreNoLinks) {
  const LinkCase& c = GetParam();
  for (const char* name : {"LANGUAGE.001", "LANGUAGE.002"}) {
    writeFile(dir_ / name, test::crlf(test::promptLines(name)));
  }
  linkAnswers = c.answers;
  temporaryLinks = 0;
  os.link = answeringByWhose;
  ErrorRaised first = test::outcome([] { makeBackup("LANGUAGE.001", "LANGBACK1"); });
  ErrorRaised second = test::outcome([] { makeBackup("LANGUAGE.002", "LANGBACK2"); });
  restoreOsCalls();
  EXPECT_EQ(temporaryLinks, c.probes);
  for (const auto& [raised, n] : {std::pair{first, 1}, std::pair{second, 2}}) {
    std::string language = dir_ / ("LANGUAGE.00" + std::to_string(n));
    std::string backup = dir_ / ("LANGBACK." + std::to_string(n));
    EXPECT_EQ(readFile(language),
              test::crlf(test::promptLines(language.substr(dir_.path.size() + 1))));
    struct stat from {};
    struct stat to {};
    ASSERT_EQ(::stat(language.c_str(), &from), 0);
    if (c.made == Made::kNothing) {
      EXPECT_EQ(raised.number, kPathFileAccessError);
      EXPECT_NE(raised.reason.find("the file system has hard links, but the system refuses one"),
                std::string::npos)
          << raised.reason;
      EXPECT_FALSE(test::exists(backup)) << "made from a refusal";
      continue;
    }
    EXPECT_EQ(raised.number, 0) << raised.reason;
    ASSERT_EQ(::stat(backup.c_str(), &to), 0);
    EXPECT_EQ(readFile(backup), readFile(language));
    EXPECT_EQ(to.st_ino == from.st_ino, c.made == Made::kLink);
  }
  for (const std::string& name : test::listDirectory(dir_.path)) {
    EXPECT_FALSE(isTemporaryName(name)) << name << " left behind";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Backups, LinkDecision,
    ::testing::Values(
        LinkCase{"links work", {0, 0}, Made::kLink, 0},
        // protected_hardlinks, an immutable file: the system says no to
        // this file while the file system has links.
        LinkCase{"the language file refused, the run's own linked", {EPERM, 0}, Made::kNothing, 1},
        LinkCase{"no links for anyone", {EPERM, EPERM}, Made::kCopy, 1},
        LinkCase{"no links (EOPNOTSUPP, ENOSYS)", {EOPNOTSUPP, ENOSYS}, Made::kCopy, 1},
        // Someone takes every second name the probe picks: no answer is
        // no copy.
        LinkCase{"the probe's names taken", {EPERM, EEXIST}, Made::kNothing, 3}),
    [](const auto& info) { return test::caseName(info.param.what); });

struct OwnerCase {
  const char* what;
  mode_t dirMode;
  uid_t fileOwner;
  gid_t dirGroup;
  bool made;
  // ACL entries the directory is given beside its mode (setfacl -m).
  const char* acl = nullptr;
  // The errno the read of the directory's access ACL fails with, 0: real.
  int aclError = 0;
  // LANGUAGE.001 is the run's own link to the file, BESIDE, next to it.
  bool viaLink = false;
};

int directoryAclError = 0;

ssize_t failingDirectoryAcl(const char* path, const char* name, void* value, size_t size) {
  if (std::string_view(path) == "." && std::string_view(name) == "system.posix_acl_access") {
    errno = directoryAclError;
    return -1;
  }
  return ::lgetxattr(path, name, value, size);
}

void PrintTo(const OwnerCase& c, std::ostream* out) {
  *out << c.what;
}

class SourceOwner : public BackupTest, public ::testing::WithParamInterface<OwnerCase> {};

// In a directory that others can write, a backup is made only from the
// run's own user's file; elsewhere the owner does not matter.
TEST_P(SourceOwner, DecidesInADirectoryOthersCanWrite) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to give files to other users";
  }
  const OwnerCase& c = GetParam();
  const std::string text = test::crlf(test::promptLines("PLANTED"));
  const std::string file = dir_ / (c.viaLink ? "BESIDE" : "LANGUAGE.001");
  writeFile(file, text);
  ASSERT_EQ(::chown(file.c_str(), c.fileOwner, c.fileOwner), 0);
  if (c.viaLink) {
    ASSERT_EQ(::symlink("./BESIDE", (dir_ / "LANGUAGE.001").c_str()), 0);
  }
  ASSERT_EQ(::chown(dir_.path.c_str(), 0, c.dirGroup), 0);
  ASSERT_EQ(::chmod(dir_.path.c_str(), c.dirMode), 0);
  if (c.acl != nullptr) {
    if (::access("/usr/bin/setfacl", X_OK) != 0) {
      GTEST_SKIP() << "needs setfacl (the acl package)";
    }
    test::ProgramOptions quiet;
    quiet.captureErrors = true;
    test::RunResult set = test::runProgram({"/usr/bin/setfacl", "-m", c.acl, dir_.path}, quiet);
    if (set.status != 0) {
      GTEST_SKIP() << "no ACLs here: " << set.errors;
    }
  }
  directoryAclError = c.aclError;
  if (c.aclError != 0) {
    os.lgetxattr = failingDirectoryAcl;
  }
  int links = 0;
  static int* counted = nullptr;
  counted = &links;
  os.link = [](const char* from, const char* to) {
    ++*counted;
    return ::link(from, to);
  };
  ErrorRaised raised = test::outcome([] { makeBackup("LANGUAGE.001", "LANGBACK1"); });
  restoreOsCalls();
  ASSERT_EQ(::chmod(dir_.path.c_str(), 0700), 0);
  EXPECT_EQ(readFile(dir_ / "LANGUAGE.001"), text);
  if (c.made) {
    EXPECT_EQ(raised.number, 0) << raised.reason;
    EXPECT_EQ(readFile(dir_ / "LANGBACK.1"), text);
    return;
  }
  EXPECT_EQ(raised.number, kPathFileAccessError);
  EXPECT_NE(raised.reason.find("belongs to uid " + std::to_string(c.fileOwner)), std::string::npos)
      << raised.reason;
  // The remedy is the run's line's, which names the file from the start
  // directory.
  EXPECT_EQ(raised.reason.find("chown"), std::string::npos) << raised.reason;
  EXPECT_EQ(links, 0) << "a link was tried";
  EXPECT_EQ(test::listDirectory(dir_.path).size(), c.viaLink ? 2u : 1u) << "something was made";
}

INSTANTIATE_TEST_SUITE_P(
    Backups, SourceOwner,
    ::testing::Values(
        OwnerCase{"another user's file in a sticky directory for all", 01777, 65533, 0, false},
        OwnerCase{"another user's file in a directory a group can write", 0775, 65533, 100, false},
        OwnerCase{"the run's own file in a sticky directory for all", 01777, 0, 0, true},
        OwnerCase{"another user's file where only the run's user writes", 0755, 65533, 0, true},
        // The mode says only the run's user writes; the ACL lets another.
        OwnerCase{"another user's file where an ACL lets another user write", 0755, 65533, 0, false,
                  "u:65532:rwx"},
        // Anyone might be named in an ACL that cannot be read.
        OwnerCase{"another user's file where the directory's ACL cannot be read", 0755, 65533, 0,
                  false, nullptr, EIO},
        OwnerCase{"another user's file on a file system without ACLs", 0755, 65533, 0, true,
                  nullptr, EOPNOTSUPP},
        // What the run's own link names beside it, anyone could have put
        // there: it is judged as the name itself would be.
        OwnerCase{"another user's file beside the run's link, in a sticky directory for all", 01777,
                  65533, 0, false, nullptr, 0, true},
        OwnerCase{"the run's own file beside its link, in a sticky directory for all", 01777, 0, 0,
                  true, nullptr, 0, true}),
    [](const auto& info) { return test::caseName(info.param.what); });

// Who planted what, for the backup's check: the run's user (through the
// seam, so that root can play it), a stranger, root.
constexpr uid_t kRunUser = 4301;
constexpr uid_t kStrangerUid = 4302;
constexpr uid_t kMissing = static_cast<uid_t>(-2);

enum class Second : uint8_t {
  kNone,
  kLanguage,          // LANGBACK.1 and LANGUAGE.001 are one file
  kLanguageAndOther,  // ... and a third name elsewhere
  kPrivateFile,       // LANGBACK.1 is a second name of a file elsewhere
};

struct BackupCheckCase {
  const char* what;
  mode_t dirMode;
  uid_t dirOwner;
  uid_t language;  // the owner of LANGUAGE.001, kMissing: none there
  uid_t backup;    // the owner of LANGBACK.1
  Second second = Second::kNone;
  bool languageLink = false;  // LANGUAGE.001 is a link of `language` to LANGBACK.1's text
  const char* refused = "";   // the name refused and a piece of its reason; "": trusted
  // Not kMissing: LANGUAGE.001 is instead a link of `language` to BESIDE,
  // a file of this owner next to it.
  uid_t besideOwner = kMissing;
  // Not kMissing: LANGUAGE.001 is instead a link of `language` to a file
  // of this owner in a directory of root's elsewhere.
  uid_t elsewhereOwner = kMissing;
};

void PrintTo(const BackupCheckCase& c, std::ostream* out) {
  *out << c.what;
}

class BackupCheck : public BackupTest, public ::testing::WithParamInterface<BackupCheckCase> {};

// In a directory others can write, the opened backup is read only when it
// and the language file beside it are the run user's own, and a second
// name of the backup is the language file's.
TEST_P(BackupCheck, TrustsOnlyTheRunUsersOwnFilesWhereOthersCanWrite) {
  const BackupCheckCase& c = GetParam();
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to plant the files of three users";
  }
  const std::string text = test::crlf(test::promptLines("PAIR"));
  test::TempDir elsewhere;
  const std::string backup = dir_ / "LANGBACK.1";
  const std::string language = dir_ / "LANGUAGE.001";
  switch (c.second) {
    case Second::kNone:
      writeFile(backup, text);
      break;
    case Second::kLanguage:
    case Second::kLanguageAndOther:
      writeFile(backup, text);
      ASSERT_EQ(::link(backup.c_str(), language.c_str()), 0);
      if (c.second == Second::kLanguageAndOther) {
        ASSERT_EQ(::link(backup.c_str(), (elsewhere / "third").c_str()), 0);
      }
      break;
    case Second::kPrivateFile:
      writeFile(elsewhere / "private", text);
      ASSERT_EQ(::chmod((elsewhere / "private").c_str(), 0600), 0);
      ASSERT_EQ(::link((elsewhere / "private").c_str(), backup.c_str()), 0);
      break;
  }
  ASSERT_EQ(::chown(backup.c_str(), c.backup, c.backup), 0);
  if (c.language != kMissing && c.second != Second::kLanguage &&
      c.second != Second::kLanguageAndOther) {
    if (c.elsewhereOwner != kMissing) {
      writeFile(elsewhere / "TARGET", text);
      ASSERT_EQ(::chown((elsewhere / "TARGET").c_str(), c.elsewhereOwner, c.elsewhereOwner), 0);
      ASSERT_EQ(::symlink((elsewhere / "TARGET").c_str(), language.c_str()), 0);
    } else if (c.besideOwner != kMissing) {
      writeFile(dir_ / "BESIDE", text);
      ASSERT_EQ(::chown((dir_ / "BESIDE").c_str(), c.besideOwner, c.besideOwner), 0);
      ASSERT_EQ(::symlink("BESIDE", language.c_str()), 0);
    } else if (c.languageLink) {
      ASSERT_EQ(::symlink("LANGBACK.1", language.c_str()), 0);
    } else {
      writeFile(language, text);
    }
    ASSERT_EQ(::lchown(language.c_str(), c.language, c.language), 0);
  }
  ASSERT_EQ(::chown(dir_.path.c_str(), c.dirOwner, c.dirOwner), 0);
  ASSERT_EQ(::chmod(dir_.path.c_str(), c.dirMode), 0);
  os.geteuid = [] { return kRunUser; };
  forgetRunFacts();
  LanguageNames names{1, "LANGBACK1", "LANGUAGE.001"};
  ErrorRaised raised = test::outcome([&names] {
    openFile(names.backup, 1, FileMode::kRead);
    checkBackupOwner(names, 1);
  });
  const bool open = fileTable()[1] != nullptr;
  restoreOsCalls();
  forgetRunFacts();
  ASSERT_EQ(::chmod(dir_.path.c_str(), 0700), 0);
  if (*c.refused == '\0') {
    EXPECT_EQ(raised.number, 0) << raised.reason;
    EXPECT_TRUE(open);
    return;
  }
  EXPECT_EQ(raised.number, kPathFileAccessError);
  EXPECT_EQ(raised.site, kSiteBackupFile);
  EXPECT_NE((raised.subject + ": " + raised.reason).find(c.refused), std::string::npos)
      << raised.subject << ": " << raised.reason;
  EXPECT_FALSE(open) << "the refused backup stays open";
  EXPECT_EQ(readFile(backup), text);
}

constexpr mode_t kShared = 01777;

INSTANTIATE_TEST_SUITE_P(
    Backups, BackupCheck,
    ::testing::Values(
        BackupCheckCase{"the run user's own pair", kShared, 0, kRunUser, kRunUser},
        BackupCheckCase{"the run user's backup, no language file", kShared, 0, kMissing, kRunUser},
        BackupCheckCase{"root's backup", kShared, 0, kRunUser, 0},
        BackupCheckCase{"a stranger's pair", kShared, 0, kStrangerUid, kStrangerUid, Second::kNone,
                        false, "LANGUAGE.001: belongs to uid 4302, not to the run's user"},
        BackupCheckCase{"the run user's backup, a stranger's language file", kShared, 0,
                        kStrangerUid, kRunUser, Second::kNone, false,
                        "LANGUAGE.001: belongs to uid 4302"},
        BackupCheckCase{"root's language file", kShared, 0, 0, kRunUser, Second::kNone, false,
                        "LANGUAGE.001: belongs to uid 0"},
        BackupCheckCase{"a stranger's backup, no language file", kShared, 0, kMissing, kStrangerUid,
                        Second::kNone, false,
                        "LANGBACK.1: belongs to uid 4302, but LANGUAGE.001 is missing"},
        BackupCheckCase{"a stranger's backup beside the run user's language file", kShared, 0,
                        kRunUser, kStrangerUid, Second::kNone, false,
                        "LANGBACK.1: belongs to uid 4302, but LANGUAGE.001 to uid 4301"},
        BackupCheckCase{"root's link at the language name", kShared, 0, 0, kRunUser, Second::kNone,
                        true},
        BackupCheckCase{"a stranger's link at the language name", kShared, 0, kStrangerUid,
                        kRunUser, Second::kNone, true, "LANGUAGE.001: belongs to uid 4302"},
        BackupCheckCase{"the run user's link to a stranger's file beside it", kShared, 0, kRunUser,
                        kRunUser, Second::kNone, false, "LANGUAGE.001: belongs to uid 4302",
                        kStrangerUid},
        BackupCheckCase{"the run user's link to its own file beside it", kShared, 0, kRunUser,
                        kRunUser, Second::kNone, false, "", kRunUser},
        // A way that no one else can change: the target's owner is the
        // one who chose it, root or an admin.
        BackupCheckCase{"the run user's link to another user's file elsewhere", kShared, 0,
                        kRunUser, kRunUser, Second::kNone, false, "", kMissing, kStrangerUid},
        // Between the link of the first day and the rewrite.
        BackupCheckCase{"a second name that is the language file", kShared, 0, kRunUser, kRunUser,
                        Second::kLanguage},
        BackupCheckCase{"a third name beside the language file", kShared, 0, kRunUser, kRunUser,
                        Second::kLanguageAndOther, false, "LANGBACK.1: has 3 names"},
        BackupCheckCase{"a second name of a private file of the run user's", kShared, 0, kRunUser,
                        kRunUser, Second::kPrivateFile, false,
                        "LANGBACK.1: has 2 names, and in a directory that others can write"},
        BackupCheckCase{"a second name of root's file", kShared, 0, kMissing, 0,
                        Second::kPrivateFile, false, "LANGBACK.1: has 2 names"},
        BackupCheckCase{"a directory its group may write", 0775, kRunUser, kStrangerUid,
                        kStrangerUid, Second::kNone, false, "LANGUAGE.001: belongs to uid 4302"},
        // Where only the run's user writes, no one else planted anything.
        BackupCheckCase{"a stranger's pair where only the run's user writes", 0755, kRunUser,
                        kStrangerUid, kStrangerUid},
        BackupCheckCase{"a second name where only the run's user writes", 0755, kRunUser, kRunUser,
                        kRunUser, Second::kPrivateFile}),
    [](const auto& info) { return test::caseName(info.param.what); });

// A backup copied from what a link names is a new file, not the one it
// was copied from: where the system will not give it the target's owner
// (EPERM), it stays the run user's, and the backup is made all the same.
TEST_F(BackupTest, ACopyThroughALinkNeedNotTakeTheTargetsOwner) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to give the target to another user";
  }
  const std::string text = test::crlf(test::promptLines("HOST"));
  writeFile(dir_ / "HOST", text);
  ASSERT_EQ(::chown((dir_ / "HOST").c_str(), 4302, 4302), 0);
  ASSERT_EQ(::symlink("HOST", (dir_ / "LANGUAGE.001").c_str()), 0);
  os.geteuid = [] { return static_cast<uid_t>(4301); };
  os.fchown = [](int, uid_t, gid_t) {
    errno = EPERM;
    return -1;
  };
  forgetRunFacts();
  ErrorRaised raised = test::outcome([] { makeBackup("LANGUAGE.001", "LANGBACK1"); });
  restoreOsCalls();
  forgetRunFacts();
  EXPECT_EQ(raised.number, 0) << raised.reason;
  EXPECT_EQ(readFile(dir_ / "LANGBACK.1"), text);
}

struct AttributeCase {
  const char* what;
  mode_t mode;
  uid_t uid;  // kOwnIds: the run's own
  gid_t gid;
  mode_t copiedMode;
};
constexpr uid_t kOwnIds = static_cast<uid_t>(-1);

void PrintTo(const AttributeCase& c, std::ostream* out) {
  *out << c.what;
}

struct CopyRoute {
  const char* what;
  bool throughLink;  // LANGUAGE.001 is a link of the run's own to the file
};

void PrintTo(const CopyRoute& route, std::ostream* out) {
  *out << route.what;
}

class CopiedAttributes
    : public BackupTest,
      public ::testing::WithParamInterface<std::tuple<AttributeCase, CopyRoute>> {};

int noLinks(const char*, const char*) {
  errno = EPERM;
  return -1;
}

// A copy is the language file's in owner, group and permission bits, and
// in nothing more: never a set-id bit, whoever may run it.
TEST_P(CopiedAttributes, AreTheLanguageFilesPermissionBitsAndOwner) {
  const auto& [c, route] = GetParam();
  if (c.uid != kOwnIds && geteuid() != 0) {
    GTEST_SKIP() << "needs root to give a file to another owner or group";
  }
  const std::string text = test::crlf(test::promptLines("HOST"));
  std::string file = dir_ / (route.throughLink ? "HOST" : "LANGUAGE.001");
  writeFile(file, text);
  if (c.uid != kOwnIds) {
    ASSERT_EQ(::chown(file.c_str(), c.uid, c.gid), 0);
  }
  ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
  if (route.throughLink) {
    ASSERT_EQ(::symlink("HOST", (dir_ / "LANGUAGE.001").c_str()), 0);
  } else {
    os.link = noLinks;
  }
  struct stat before {};
  ASSERT_EQ(::stat(file.c_str(), &before), 0);
  ErrorRaised raised = test::outcome([] { makeBackup("LANGUAGE.001", "LANGBACK1"); });
  restoreOsCalls();
  ASSERT_EQ(raised.number, 0) << raised.reason;
  struct stat copied {};
  ASSERT_EQ(::lstat((dir_ / "LANGBACK.1").c_str(), &copied), 0);
  ASSERT_TRUE(S_ISREG(copied.st_mode));
  EXPECT_NE(copied.st_ino, before.st_ino) << "not a copy";
  EXPECT_EQ(copied.st_mode & 07777, c.copiedMode);
  EXPECT_EQ(copied.st_uid, before.st_uid);
  EXPECT_EQ(copied.st_gid, before.st_gid);
  EXPECT_EQ(readFile(dir_ / "LANGBACK.1"), text);
}

INSTANTIATE_TEST_SUITE_P(
    Backups, CopiedAttributes,
    ::testing::Combine(
        ::testing::Values(AttributeCase{"SetUserIdFile", 04644, kOwnIds, 0, 0644},
                          AttributeCase{"SetGroupIdSharedFile", 02664, kOwnIds, 0, 0664},
                          // The run's own user, another group: only the
                          // group needs handing over.
                          AttributeCase{"RootStaffFile", 0640, 0, 100, 0640},
                          AttributeCase{"AnotherUsersFile", 0604, 65534, 65534, 0604}),
        ::testing::Values(CopyRoute{"ThroughALink", true}, CopyRoute{"WithoutLinks", false})),
    [](const auto& info) {
      return std::string(std::get<0>(info.param).what) + std::get<1>(info.param).what;
    });

}  // namespace
}  // namespace peldron
