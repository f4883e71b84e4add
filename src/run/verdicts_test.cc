// The guards the run and --check share, and the remedy a refusal of a file
// carries on the run's line.
#include "run/verdicts.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>

#include "config/config.h"
#include "run/diagnostic.h"
#include "run/file_ops.h"
#include "run/remedy.h"
#include "run/run.h"
#include "run/run_user.h"
#include "runtime/files/entries.h"
#include "runtime/files/line_file.h"
#include "runtime/os.h"
#include "test_support.h"

namespace peldron {
namespace {

// The run's user in these tests: not root, and not the owner of what root
// makes here.
constexpr uid_t kUser = 4242;
constexpr uid_t kStranger = 4243;

uid_t actingUid = kUser;

// Files are made by root and given away; the verdicts see a run of
// `actingUid`.
class VerdictTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) {
      GTEST_SKIP() << "needs root to give files to other users";
    }
    resetRun();
    actingUid = kUser;
    os.geteuid = [] { return actingUid; };
    os.getegid = [] { return static_cast<gid_t>(actingUid); };
    ASSERT_EQ(::chown(here.path.c_str(), kUser, kUser), 0);
    ASSERT_EQ(::chmod(here.path.c_str(), 0755), 0);
  }
  void TearDown() override { resetRun(); }

 public:
  void file(const std::string& name, uid_t owner, mode_t mode) {
    test::writeFile(here / name, "x");
    ASSERT_EQ(::chown((here / name).c_str(), owner, owner), 0);
    ASSERT_EQ(::chmod((here / name).c_str(), mode), 0);
  }
  test::CurrentTempDir here;
  test::OsOverride table_;
};

struct RemedyCase {
  const char* what;
  void (*arrange)(VerdictTest&, const std::string& dir);
  ErrorRaised error;
  const char* contains;  // nullptr: no remedy is added
  const char* lacks = nullptr;
};

void PrintTo(const RemedyCase& c, std::ostream* out) {
  *out << c.what;
}

class WithRemedy : public VerdictTest, public ::testing::WithParamInterface<RemedyCase> {};

void rootsLanguageFile(VerdictTest& t, const std::string&) {
  t.file("LANGUAGE.002", 0, 0644);
}

TEST_P(WithRemedy, GivesTheRemedyThatCheckPrintsForTheFile) {
  const RemedyCase& c = GetParam();
  c.arrange(*this, here.path);
  setShownDirectory("lang");
  ErrorRaised remedied = withRemedy(c.error);
  if (c.contains == nullptr) {
    EXPECT_EQ(remedied.remedy, c.error.remedy);
    return;
  }
  EXPECT_NE(remedied.remedy.find(c.contains), std::string::npos) << remedied.remedy;
  if (c.lacks != nullptr) {
    EXPECT_EQ(remedied.remedy.find(c.lacks), std::string::npos) << remedied.remedy;
  }
  EXPECT_EQ(remedied.reason, c.error.reason);
  // After the reason, before the number, as the run's line has it.
  EXPECT_NE(describeError(remedied).find(": " + remedied.remedy + " (error "), std::string::npos);
}

const ErrorRaised kDenied{kPathFileAccessError, kSiteOpenFile, "LANGUAGE.002", EACCES};
const ErrorRaised kOthers{kPathFileAccessError, kSiteBackupFile, "LANGUAGE.002", 0,
                          "belongs to uid 0"};

INSTANTIATE_TEST_SUITE_P(
    Files, WithRemedy,
    ::testing::Values(
        // The issue's own tree: root's copy in the host's directory.
        RemedyCase{"RootsFileTheSystemRefused", rootsLanguageFile, kDenied,
                   "as root: chown 4242 lang/LANGUAGE.002", ", or run"},
        RemedyCase{"RootsFileTheRunRefused", rootsLanguageFile, kOthers,
                   "as root: chown 4242 lang/LANGUAGE.002"},
        RemedyCase{"OwnFileWithoutRead",
                   [](VerdictTest& t, const std::string&) { t.file("LANGBACK.1", kUser, 0200); },
                   {kPathFileAccessError, kSiteOpenFile, "LANGBACK.1", EACCES},
                   "chmod u+r lang/LANGBACK.1"},
        // Refused by the run for what it is, not whose: no owner to change.
        RemedyCase{"OwnFileTheRunRefused",
                   [](VerdictTest& t, const std::string&) { t.file("LANGUAGE.002", kUser, 0644); },
                   {kPathFileAccessError, kSiteBackupFile, "LANGUAGE.002", 0, "too large"},
                   nullptr},
        RemedyCase{"AFullDisk",
                   rootsLanguageFile,
                   {kDiskFull, kSiteWriteLine, "LANGUAGE.002", ENOSPC},
                   nullptr},
        RemedyCase{"ALineOfAFile",
                   rootsLanguageFile,
                   {kPathFileAccessError, kSiteReadLine, "LANGUAGE.002 line 3", EACCES},
                   nullptr},
        // A name elsewhere than the current directory is not looked up.
        RemedyCase{"APathNotAName",
                   [](VerdictTest& t, const std::string& dir) {
                     test::makeDirectory(dir + "/sub");
                     t.file("sub/LANGUAGE.002", 0, 0644);
                   },
                   {kPathFileAccessError, kSiteOpenFile, "sub/LANGUAGE.002", EACCES},
                   nullptr},
        RemedyCase{"ARemedyOfItsOwn",
                   rootsLanguageFile,
                   {kPathFileAccessError, kSiteOpenFile, "LANGUAGE.002", EACCES, {}, "mine"},
                   nullptr},
        RemedyCase{"NothingThere", [](VerdictTest&, const std::string&) {}, kDenied, nullptr},
        // The name is not there because the directory refused its making:
        // the remedy is the directory's, as --check words it for line 2.
        RemedyCase{"NothingThereInADirectoryTheRunMayNotWrite",
                   [](VerdictTest&, const std::string&) {
                     os.faccessat = [](int, const char*, int, int) {
                       errno = EACCES;
                       return -1;
                     };
                   },
                   kDenied, "chmod u+rwx lang"},
        // A name others could swap before root types the chown: removed.
        RemedyCase{"InADirectoryEveryoneCanWrite",
                   [](VerdictTest& t, const std::string& dir) {
                     rootsLanguageFile(t, dir);
                     ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
                   },
                   kOthers, "rm lang/LANGUAGE.002", "chown"},
        RemedyCase{"AStrangersFileInASharedStickyDirectory",
                   [](VerdictTest& t, const std::string& dir) {
                     t.file("LANGUAGE.002", kStranger, 0666);
                     ASSERT_EQ(::chown(dir.c_str(), 0, 0), 0);
                     ASSERT_EQ(::chmod(dir.c_str(), 01777), 0);
                   },
                   kOthers, "as uid 4243 or root: rm lang/LANGUAGE.002", "chown"},
        // In a sticky directory no one else can move the run's own file.
        RemedyCase{"OwnFileInASharedStickyDirectory",
                   [](VerdictTest& t, const std::string& dir) {
                     t.file("LANGBACK.1", kUser, 0200);
                     ASSERT_EQ(::chown(dir.c_str(), 0, 0), 0);
                     ASSERT_EQ(::chmod(dir.c_str(), 01777), 0);
                   },
                   {kPathFileAccessError, kSiteOpenFile, "LANGBACK.1", EACCES},
                   "chmod u+r lang/LANGBACK.1"},
        // A second name elsewhere: a chown would reach it there too.
        RemedyCase{"RootsFileWithASecondName",
                   [](VerdictTest& t, const std::string& dir) {
                     rootsLanguageFile(t, dir);
                     ASSERT_EQ(::link((dir + "/LANGUAGE.002").c_str(), (dir + "/other").c_str()),
                               0);
                   },
                   kOthers, "no command is offered", "chown 4242"},
        // The backup beside it is the run's own second name: still one file.
        RemedyCase{"RootsFileAndItsBackup",
                   [](VerdictTest& t, const std::string& dir) {
                     rootsLanguageFile(t, dir);
                     ASSERT_EQ(
                         ::link((dir + "/LANGUAGE.002").c_str(), (dir + "/LANGBACK.2").c_str()), 0);
                   },
                   kOthers, "as root: chown 4242 lang/LANGUAGE.002"},
        RemedyCase{"RootsBackupWithASecondName",
                   [](VerdictTest& t, const std::string& dir) {
                     t.file("LANGBACK.2", 0, 0600);
                     ASSERT_EQ(::link((dir + "/LANGBACK.2").c_str(), (dir + "/other").c_str()), 0);
                   },
                   {kPathFileAccessError, kSiteOpenFile, "LANGBACK.2", EACCES},
                   "no command is offered",
                   "chmod o+r"}),
    [](const auto& info) { return std::string(info.param.what); });

// What the run's own open raises for a start file that is no regular
// file carries one remedy, for the run as for any user; in the language
// directory the same refusal is left to the remedies of replacing.
TEST_F(VerdictTest, AStartFileThatIsNoRegularFileIsToBeReplacedByTheRealOne) {
  ASSERT_EQ(::mkfifo((here / "PELDRON.DAT").c_str(), 0644), 0);
  test::makeDirectory(here / "PELDRON.CFG");
  ASSERT_EQ(::mknod((here / "LANGBACK.1").c_str(), S_IFCHR | 0644, makedev(1, 3)), 0);
  for (const char* name : {"PELDRON.DAT", "PELDRON.CFG", "LANGBACK.1"}) {
    ErrorRaised refused{};
    try {
      openFile(name, availableFileNumber(), FileMode::kRead);
      ADD_FAILURE() << name << " was opened";
    } catch (const ErrorRaised& error) {
      refused = error;
    }
    ASSERT_EQ(refused.number, kPathFileAccessError) << name;
    EXPECT_EQ(withRemedy(refused).remedy, kNotRegularStartFileRemedy) << name;
    setShownDirectory("lang");
    EXPECT_NE(withRemedy(refused).remedy, kNotRegularStartFileRemedy) << name;
    resetVerdicts();
  }
  // Refused for its size, a regular file has no such remedy.
  ASSERT_EQ(::unlink((here / "PELDRON.DAT").c_str()), 0);
  file("PELDRON.DAT", kUser, 0644);
  EXPECT_EQ(withRemedy({kPathFileAccessError, kSiteOpenFile, "PELDRON.DAT", 0, "too large"})
                .remedy.find(kNotRegularStartFileRemedy),
            std::string::npos);
}

// A home directory that is not there, as the run's end meets it from the
// language directory: the remedy of --check. Before the run is there, the
// name is no home directory's.
TEST_F(VerdictTest, AMissingHomeDirectoryIsGivenTheRemedyOfCheck) {
  runConfig.homeDir = "../gone";
  const ErrorRaised missing{kPathNotFound, kSiteChangeDirectory, "../gone", ENOENT};
  EXPECT_EQ(withRemedy(missing).remedy, "");
  setShownDirectory("lang");
  EXPECT_EQ(withRemedy(missing).remedy, kMissingHomeRemedy);
  const ErrorRaised other{kPathNotFound, kSiteChangeDirectory, "../elsewhere", ENOENT};
  EXPECT_EQ(withRemedy(other).remedy, "");
}

// The start directory of a run as root.
TEST_F(VerdictTest, TheStartDirectoryOfRootsIsRefusedWhereOthersCanWriteIt) {
  struct Case {
    uid_t run;
    uid_t owner;
    mode_t mode;
    bool refused;
  };
  const Case cases[] = {
      {0, 0, 0777, true},      {0, 0, 0775, true},
      {0, 0, 0755, false},     {0, kUser, 0777, false},  // the run becomes its owner
      {kUser, 0, 0777, false},                           // not a run as root
  };
  for (const Case& c : cases) {
    actingUid = c.run;
    ASSERT_EQ(::chown(here.path.c_str(), c.owner, 100), 0);
    ASSERT_EQ(::chmod(here.path.c_str(), c.mode), 0);
    Verdict v = startDirectoryVerdict();
    ASSERT_EQ(v.has_value(), c.refused) << std::oct << c.mode << " of uid " << c.owner;
    if (v) {
      EXPECT_EQ(v->number, kPathFileAccessError);
      EXPECT_EQ(v->subject, ".");
      EXPECT_NE(v->reason.find("(mode 0" + std::to_string(c.mode / 64) +
                               std::to_string(c.mode / 8 % 8) + std::to_string(c.mode % 8) + ")"),
                std::string::npos)
          << v->reason;
      EXPECT_EQ(v->remedy.rfind("as root: chown root . && chmod go-w .", 0), 0u) << v->remedy;
    }
  }
}

// The language directory as the run's walk finds it.
TEST_F(VerdictTest, TheLanguageDirectoryIsJudgedAsTheWalkFindsIt) {
  test::makeDirectory(here / "lang");
  ASSERT_EQ(::chown((here / "lang").c_str(), kUser, kUser), 0);
  file("plain", kUser, 0644);
  struct Case {
    const char* name;
    uid_t run;
    uint16_t number;  // 0: none
    const char* words;
  };
  const Case cases[] = {
      {"", kUser, kPathNotFound, "give the directory that holds LANGUAGE.001"},
      {"gone", kUser, kPathNotFound, "give the directory that holds LANGUAGE.001"},
      {"plain", kUser, kPathNotFound, "give the directory that holds LANGUAGE.001"},
      {"lang", kUser, 0, ""},
      {"lang", 0, 0, ""},  // root enters it as its owner
  };
  for (const Case& c : cases) {
    actingUid = c.run;
    std::string resolved;
    struct stat st {};
    Verdict v = languageDirectoryVerdict(c.name, &resolved, &st);
    ASSERT_EQ(v ? v->number : 0, c.number) << c.name;
    if (v) {
      EXPECT_NE(v->remedy.find(c.words), std::string::npos) << v->remedy;
    } else {
      EXPECT_EQ(resolved, c.name);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
    }
  }
  // A directory the run's user may not enter: the permission it lacks.
  actingUid = kUser;
  os.faccessat = [](int, const char* path, int, int) {
    if (std::string(path).ends_with("lang")) {
      errno = EACCES;
      return -1;
    }
    return 0;
  };
  {
    std::string resolved;
    struct stat st {};
    Verdict v = languageDirectoryVerdict("lang", &resolved, &st);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->number, kPathFileAccessError);
    EXPECT_EQ(v->osError, EACCES);
    EXPECT_NE(v->remedy.find("chmod u+rwx lang"), std::string::npos) << v->remedy;
  }
  os.faccessat = table_.saved.faccessat;
  // Root's own directory that others can write.
  actingUid = 0;
  ASSERT_EQ(::chown((here / "lang").c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod((here / "lang").c_str(), 01777), 0);
  std::string resolved;
  struct stat st {};
  Verdict v = languageDirectoryVerdict("lang", &resolved, &st);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->number, kPathFileAccessError);
  EXPECT_NE(v->reason.find("every user (mode 1777)"), std::string::npos) << v->reason;
  EXPECT_EQ(v->remedy.rfind("as root: chmod go-w lang", 0), 0u) << v->remedy;
}

// A stranger's link on line 2: as the run refuses it without looking where
// it leads, the verdict is the same whether it leads to a directory only
// root may enter, to nothing or to a file, and nothing is looked at
// through it.
TEST_F(VerdictTest, AStrangersLinkTellsNothingOfWhereItLeads) {
  test::makeDirectory(here / "secret");
  ASSERT_EQ(::chmod((here / "secret").c_str(), 0700), 0);
  file("file", 0, 0600);
  actingUid = 0;
  static bool followed = false;
  followed = false;
  os.stat = [](const char* path, struct stat* st) {
    if (std::string(path).find("lang") != std::string::npos) {
      followed = true;
    }
    return ::stat(path, st);
  };
  std::string first;
  for (const char* target : {"secret", "missing", "file"}) {
    ::unlink((here / "lang").c_str());
    ASSERT_EQ(::symlink(target, (here / "lang").c_str()), 0);
    ASSERT_EQ(::lchown((here / "lang").c_str(), kStranger, kStranger), 0);
    std::string resolved;
    struct stat st {};
    Verdict v = languageDirectoryVerdict("lang", &resolved, &st);
    ASSERT_TRUE(v) << target;
    std::string words = describeError(*v);
    EXPECT_NE(words.find("belongs to uid 4243"), std::string::npos) << words;
    if (first.empty()) {
      first = words;
    }
    EXPECT_EQ(words, first) << "the words tell " << target << " apart";
  }
  EXPECT_FALSE(followed) << "the link was followed";
}

// The home directory as the run's end meets it from the current directory:
// what a change by the name would raise, with the remedy --check prints,
// named as typed in the start directory; and nothing while a held
// directory of that name stands, which the run's end always reaches.
TEST_F(VerdictTest, TheHomeDirectoryIsJudgedAsTheRunsEndChangesToIt) {
  test::makeDirectory(here / "home");
  test::makeDirectory(here / "closed");
  ASSERT_EQ(::chown((here / "closed").c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod((here / "closed").c_str(), 0700), 0);
  file("plain", kUser, 0644);
  // The tests run as root, whom no bit refuses: the system's answer for
  // the run's user, as it would give it.
  os.faccessat = [](int, const char* path, int mode, int) {
    if (std::string(path).ends_with("closed") && (mode & X_OK) != 0) {
      errno = EACCES;
      return -1;
    }
    return 0;
  };
  const std::string closedPath = here / "closed";
  struct Case {
    std::string home;
    const char* shownDir;  // the language directory as line 2 gives it
    uint16_t number;       // 0: none
    int osError;
    std::string remedy;
  };
  const Case cases[] = {
      {"home", "lang", 0, 0, ""},
      {"", "lang", kPathNotFound, 0, kMissingHomeRemedy},
      {"gone", "lang", kPathNotFound, ENOENT, kMissingHomeRemedy},
      {"plain", "lang", kPathNotFound, ENOTDIR, kMissingHomeRemedy},
      {"closed", "lang", kPathFileAccessError, EACCES,
       "give others the permission: as root: chmod o+x lang/closed"},
      // From the start directory, before the run is in the language one.
      {"closed", "", kPathFileAccessError, EACCES,
       "give others the permission: as root: chmod o+x closed"},
      {closedPath, "lang", kPathFileAccessError, EACCES,
       "give others the permission: as root: chmod o+x " + closedPath},
  };
  for (const Case& c : cases) {
    setShownDirectory(c.shownDir);
    Verdict v = homeDirectoryVerdict(c.home);
    ASSERT_EQ(v ? v->number : 0, c.number) << "\"" << c.home << "\" from " << c.shownDir;
    if (v) {
      EXPECT_EQ(v->site, kSiteChangeDirectory);
      EXPECT_EQ(v->subject, c.home);
      EXPECT_EQ(v->osError, c.osError) << c.home;
      EXPECT_EQ(v->remedy, c.remedy) << c.home;
      // A change that fails even so is given the same words.
      EXPECT_EQ(homeDirectoryRefusal(c.home, c.osError).remedy, c.remedy) << c.home;
    }
  }
  // Held open by a run that gave up root: reached by that directory, not
  // by its name, while it stands.
  holdHomeDirectory(AT_FDCWD, "closed");
  EXPECT_FALSE(homeDirectoryVerdict("closed")) << "the held directory is reached";
  ASSERT_EQ(::rmdir((here / "closed").c_str()), 0);
  Verdict gone = homeDirectoryVerdict("closed");
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->osError, ENOENT) << "a held directory that is gone leaves it to the name";
  releaseHomeDirectory();
}

// A remedy offers a run as root only where, by the run's own rule, such a
// run would work as root in the current directory: one of root's that no
// one else can write, by its mode or its ACL. Elsewhere it becomes the
// directory's owner, or refuses the directory, and gets no further.
TEST_F(VerdictTest, ARunAsRootIsOfferedOnlyWhereTheRunWouldStayRoot) {
  struct stat rootsFile {};
  rootsFile.st_uid = 0;
  rootsFile.st_mode = S_IFREG | 0600;
  static bool namedWriter = false;
  os.lgetxattr = [](const char*, const char*, void* value, size_t size) -> ssize_t {
    if (!namedWriter) {
      errno = ENODATA;
      return -1;
    }
    // user::rwx, user:65533:rwx, group::r-x, mask::rwx, other::r-x
    const std::string acl =
        test::aclBytes({{0x01, 7, 0}, {0x02, 7, 65533}, {0x04, 5, 0}, {0x10, 7, 0}, {0x20, 5, 0}});
    if (size == 0) {
      return static_cast<ssize_t>(acl.size());
    }
    if (size < acl.size()) {
      errno = ERANGE;
      return -1;
    }
    std::memcpy(value, acl.data(), acl.size());
    return static_cast<ssize_t>(acl.size());
  };
  struct Case {
    const char* what;
    uid_t dirOwner;
    mode_t dirMode;
    bool acl;
    bool acting;  // the run gave up root for the directory's owner
    bool offered;
  };
  const Case cases[] = {
      {"root's, no one else writes", 0, 0755, false, false, true},
      {"root's, a group writes", 0, 0775, false, false, false},
      {"root's, an ACL lets a user write", 0, 0755, true, false, false},
      {"the run's user's", kUser, 0755, false, false, false},
      {"root's, in a run that became another user", 0, 0755, false, true, false},
  };
  // Started here too: the start directory is the current one.
  noteStartDirectory();
  for (const Case& c : cases) {
    ASSERT_EQ(::chown(here.path.c_str(), c.dirOwner, 100), 0);
    ASSERT_EQ(::chmod(here.path.c_str(), c.dirMode), 0);
    namedWriter = c.acl;
    noteActingAsOwner(c.acting);
    const std::string way = ownerWayOutOf(rootsFile);
    EXPECT_EQ(way == ", or run peldron as root, its owner", c.offered) << c.what << ": " << way;
  }
  noteActingAsOwner(false);
}

}  // namespace
}  // namespace peldron
