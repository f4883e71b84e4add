// A run as root acts with the rights of the language directory's owner,
// refuses what others can write where it stays root, follows nothing to
// get to its directory, reads nothing unbounded, copies a backup only
// where links do not exist and trusts no backup another user planted.
// Every case runs the real program against a real unprivileged account.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <thread>

#include "console_texts.h"
#include "runtime/files/dir_files.h"
#include "test_support.h"

namespace peldron {
namespace {

using test::kDone;
using test::kPathNotFoundReport;
using test::kUndefined;

constexpr uid_t kHostUser = 65534;   // owns the language directory
constexpr uid_t kOtherUser = 65533;  // another account on the machine
constexpr gid_t kStaffGroup = 100;
const std::vector<std::string> kHints = {"Tip one", "Tip two"};

std::string hostText(int n) {
  return test::crlf(test::promptLines("HOST" + std::to_string(n)));
}

bool haveSetpriv() {
  return geteuid() == 0 && access("/usr/bin/setpriv", X_OK) == 0;
}

// Gives `path` the ACL entries `spec` (setfacl -m); skips the test when
// setfacl or ACLs are missing here.
void setAcl(const std::string& path, const std::string& spec) {
  if (access("/usr/bin/setfacl", X_OK) != 0) {
    GTEST_SKIP() << "needs setfacl (the acl package)";
  }
  test::ProgramOptions quiet;
  quiet.captureErrors = true;
  test::RunResult result = test::runProgram({"/usr/bin/setfacl", "-m", spec, path}, quiet);
  if (result.status != 0) {
    GTEST_SKIP() << "no ACLs here: " << result.errors;
  }
}

std::string secretText() {
  std::string text;
  for (int r = 1; r <= 600; ++r) {
    text += "SECRET LINE " + std::to_string(r) + "\r\n";
  }
  return text;
}

// Whether any regular file under `root` holds the secret.
std::vector<std::string> filesWithSecret(const std::string& root) {
  std::vector<std::string> found;
  for (const std::string& name : test::listDirectory(root)) {
    std::string path = root;
    path += '/';
    path += name;
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) {
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      for (const std::string& inner : filesWithSecret(path)) {
        found.push_back(inner);
      }
    } else if (S_ISREG(st.st_mode) &&
               test::readFile(path).value_or("").find("SECRET") != std::string::npos) {
      found.push_back(path);
    }
  }
  return found;
}

// A start directory of root's and a language directory of the host user,
// with two language files and no backups yet.
struct Scene {
  test::TempDir root;
  test::Tree tree;
  std::string lang(const std::string& name) const { return tree.lang + "/" + name; }
  std::string home(const std::string& name) const { return tree.home + "/" + name; }
  void own(const std::string& path, uid_t uid, gid_t gid) const {
    ASSERT_EQ(lchown(path.c_str(), uid, gid), 0) << path;
  }
};

void makeScene(Scene& s, const std::string& languageDir = {}) {
  ASSERT_EQ(chmod(s.root.path.c_str(), 0755), 0);
  s.tree = test::makeTree(s.root, static_cast<int>(kHints.size()), 2, kHints,
                          {{"LANGUAGE.001", hostText(1)}, {"LANGUAGE.002", hostText(2)}});
  if (!languageDir.empty()) {
    s.tree.lang = languageDir;
    if (!test::exists(languageDir)) {
      test::makeDirectory(languageDir);
    }
    test::writeFile(s.lang("LANGUAGE.001"), hostText(1));
    test::writeFile(s.lang("LANGUAGE.002"), hostText(2));
    test::writeFile(s.home("PELDRON.CFG"),
                    test::configText(s.tree.home, languageDir, std::to_string(kHints.size()), "2"));
  }
  ASSERT_EQ(chmod(s.tree.home.c_str(), 0755), 0);
  ASSERT_EQ(chmod(s.tree.lang.c_str(), 0755), 0);
  s.own(s.tree.lang, kHostUser, kHostUser);
  s.own(s.lang("LANGUAGE.001"), kHostUser, kHostUser);
  s.own(s.lang("LANGUAGE.002"), kHostUser, kHostUser);
}

test::RunResult run(const std::string& cwd, const std::vector<std::string>& wrapper = {},
                    const std::vector<std::string>& extra = {}) {
  std::vector<std::string> argv = {"/usr/bin/timeout", "60"};
  argv.insert(argv.end(), wrapper.begin(), wrapper.end());
  argv.push_back(test::binaryPath());
  argv.insert(argv.end(), extra.begin(), extra.end());
  test::ProgramOptions options;
  options.cwd = cwd;
  options.environment = std::vector<std::string>{"TERM=dumb", "PATH=/usr/bin:/bin"};
  options.ownSession = true;
  options.captureErrors = true;
  return test::runProgram(argv, options);
}

void expectUntouched(const Scene& s) {
  EXPECT_EQ(test::readFile(s.lang("LANGUAGE.001")), hostText(1));
  EXPECT_EQ(test::readFile(s.lang("LANGUAGE.002")), hostText(2));
  EXPECT_FALSE(test::exists(s.lang("LANGBACK.1")));
  EXPECT_FALSE(test::exists(s.lang("LANGBACK.2")));
}

struct RefusalCase {
  const char* what;
  std::function<void(Scene&)> arrange;
  std::string output;
  // What standard error must name; HOME stands for the start directory.
  std::vector<std::string> reason;
  std::string checkSays;  // what --check names
};

std::vector<RefusalCase> refusalCases() {
  return {
      {"start directory writable by every user",
       [](Scene& s) { ASSERT_EQ(chmod(s.tree.home.c_str(), 0777), 0); },
       kPathNotFoundReport,
       {"peldron: HOME: ", "every user", "chmod go-w", "error 75"},
       "the start directory can be written by every user"},
      {"PELDRON.CFG writable by a group",
       [](Scene& s) {
         s.own(s.home("PELDRON.CFG"), 0, kStaffGroup);
         ASSERT_EQ(chmod(s.home("PELDRON.CFG").c_str(), 0664), 0);
       },
       kPathNotFoundReport,
       {"peldron: HOME/PELDRON.CFG: ", "group 100", "chmod go-w", "error 75"},
       "PELDRON.CFG can be written by group 100"},
      {"PELDRON.DAT of the host user",
       [](Scene& s) { s.own(s.home("PELDRON.DAT"), kHostUser, kHostUser); },
       "",
       {"peldron: HOME/PELDRON.DAT: ", "uid 65534 (its owner)", "error 75"},
       "PELDRON.DAT can be written by uid 65534"},
      {"language directory of root's, sticky and writable by every user",
       [](Scene& s) {
         s.own(s.tree.lang, 0, 0);
         ASSERT_EQ(chmod(s.tree.lang.c_str(), 01777), 0);
       },
       "",
       {"belongs to root", "every user", "mode 1777", "chmod go-w", "error 75"},
       "belongs to root and can be written by every user (mode 1777)"},
      {"language directory of root's, writable by a group",
       [](Scene& s) {
         s.own(s.tree.lang, 0, kStaffGroup);
         ASSERT_EQ(chmod(s.tree.lang.c_str(), 0775), 0);
       },
       "",
       {"belongs to root", "group 100", "error 75"},
       "belongs to root and can be written by group 100"},
      {"PELDRON.CFG writable by a user through its ACL",
       [](Scene& s) { setAcl(s.home("PELDRON.CFG"), "u:65533:rw"); },
       kPathNotFoundReport,
       {"peldron: HOME/PELDRON.CFG: ", "uid 65533 (by its ACL)", "chmod go-w", "error 75"},
       "PELDRON.CFG can be written by uid 65533 (by its ACL)"},
      {"PELDRON.DAT writable by a group through its ACL",
       [](Scene& s) { setAcl(s.home("PELDRON.DAT"), "g:100:rw"); },
       "",
       {"peldron: HOME/PELDRON.DAT: ", "group 100 (by its ACL)", "error 75"},
       "PELDRON.DAT can be written by group 100 (by its ACL)"},
      {"start directory writable by a user through its ACL",
       [](Scene& s) { setAcl(s.tree.home, "u:65533:rwx"); },
       kPathNotFoundReport,
       {"peldron: HOME: ", "uid 65533 (by its ACL)", "error 75"},
       "the start directory can be written by uid 65533 (by its ACL)"},
      {"language directory of root's writable by a user through its ACL",
       [](Scene& s) {
         s.own(s.tree.lang, 0, 0);
         setAcl(s.tree.lang, "u:65533:rwx");
       },
       "",
       {"belongs to root", "uid 65533 (by its ACL)", "error 75"},
       "belongs to root and can be written by uid 65533 (by its ACL)"},
  };
}

void PrintTo(const RefusalCase& c, std::ostream* out) {
  *out << c.what;
}

class RootRefuses : public testing::TestWithParam<RefusalCase> {};

TEST_P(RootRefuses, WhatOthersCanWriteWhereItStaysRoot) {
  if (!haveSetpriv()) {
    GTEST_SKIP() << "needs root to run as root over another user's files";
  }
  const RefusalCase& c = GetParam();
  Scene s;
  makeScene(s);
  c.arrange(s);
  if (IsSkipped()) {
    return;
  }
  test::RunResult result = run(s.tree.home);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.output, c.output);
  for (std::string part : c.reason) {
    if (size_t at = part.find("HOME"); at != std::string::npos) {
      part.replace(at, 4, s.tree.home);
    }
    EXPECT_NE(result.errors.find(part), std::string::npos)
        << "the reason lacks \"" << part << "\": " << result.errors;
  }
  expectUntouched(s);
  test::RunResult check = run(s.tree.home, {}, {"--check"});
  EXPECT_EQ(check.status, 1) << check.output;
  EXPECT_NE(check.output.find("MISTAKE: "), std::string::npos) << check.output;
  EXPECT_NE(check.output.find(c.checkSays), std::string::npos) << check.output;
  expectUntouched(s);
}

INSTANTIATE_TEST_SUITE_P(OwnerRights, RootRefuses, testing::ValuesIn(refusalCases()),
                         [](const auto& info) { return test::caseName(info.param.what); });

// Above both directories: a directory the owner may pass through, and
// one that only root may (the owner's way in is then root's walk, and the
// way home at the end stays closed to the owner).
struct AboveCase {
  const char* name;
  mode_t above;
};

void PrintTo(const AboveCase& c, std::ostream* out) {
  *out << c.name;
}

class RootBecomesTheOwner : public testing::TestWithParam<AboveCase> {};

TEST_P(RootBecomesTheOwner, OfTheLanguageDirectory) {
  if (!haveSetpriv()) {
    GTEST_SKIP() << "needs root to run as root over another user's files";
  }
  Scene s;
  makeScene(s);
  ASSERT_EQ(chmod(s.root.path.c_str(), GetParam().above), 0);
  // LANGUAGE.002 is made anew from its backup: a file no chown touches.
  ASSERT_EQ(rename(s.lang("LANGUAGE.002").c_str(), s.lang("LANGBACK.2").c_str()), 0);
  test::RunResult result = run(s.tree.home);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.output, kDone) << result.errors;
  EXPECT_EQ(result.errors, "");
  for (const char* name : {"LANGUAGE.001", "LANGUAGE.002", "LANGBACK.1", "LANGBACK.2"}) {
    struct stat st {};
    ASSERT_EQ(lstat(s.lang(name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_uid, kHostUser) << name;
    EXPECT_EQ(st.st_gid, kHostUser) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(OwnerRights, RootBecomesTheOwner,
                         testing::Values(AboveCase{"TheOwnerMayPassAbove", 0755},
                                         AboveCase{"OnlyRootMayPassAbove", 0700}),
                         [](const auto& info) { return std::string(info.param.name); });

// Line 1 named from the language directory and reached only through a
// directory of root's alone: root holds it from there before it gives up
// root, so the run as the owner ends in it, and --check sees it so too.
// From the start directory the same name leads nowhere.
TEST(OwnerRights, AHomeDirectoryReachedOnlyFromTheLanguageDirectoryIsHeldFromThere) {
  if (!haveSetpriv()) {
    GTEST_SKIP() << "needs root to run as root over another user's files";
  }
  test::TempDir base;
  ASSERT_EQ(chmod(base.path.c_str(), 0755), 0);
  const std::string start = base / "a/start";
  const std::string top = base / "top";
  const std::string lang = top + "/x/lang";
  for (const auto& [dir, mode] :
       std::vector<std::pair<std::string, mode_t>>{{base / "a", 0755},
                                                   {start, 0755},
                                                   {top, 0700},
                                                   {top + "/peldron", 0755},
                                                   {top + "/x", 0755},
                                                   {lang, 0755}}) {
    ASSERT_EQ(mkdir(dir.c_str(), mode), 0) << dir;
    ASSERT_EQ(chmod(dir.c_str(), mode), 0) << dir;
  }
  ASSERT_EQ(chown(lang.c_str(), kHostUser, kHostUser), 0);
  test::writeFile(lang + "/LANGUAGE.001", hostText(1));
  ASSERT_EQ(chown((lang + "/LANGUAGE.001").c_str(), kHostUser, kHostUser), 0);
  test::writeFile(start + "/PELDRON.CFG",
                  test::configText("../../peldron", lang, std::to_string(kHints.size()), "1"));
  test::writeFile(start + "/PELDRON.DAT", test::crlf(kHints));
  ASSERT_FALSE(test::exists(base / "peldron"));
  test::RunResult result = run(start);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.output, kDone);
  EXPECT_EQ(result.errors, "");
  EXPECT_TRUE(test::exists(lang + "/LANGBACK.1"));
  test::RunResult check = run(start, {}, {"--check"});
  EXPECT_EQ(check.status, 0) << check.output;
  EXPECT_EQ(check.output.find("MISTAKE"), std::string::npos) << check.output;
}

// A process that gave up root, stopped for good by its user at its first
// open after the drop (as an inotify watch lets that user time it): root's
// --check ends its child at the deadline and says so, and a run is ended
// by the timers it made while root. The program here waits a thousandth
// of the deadline for --check's child and a hundredth for a run, and the
// stop is its own at that open, where the user's would land.
struct StopCase {
  const char* what;
  std::vector<std::string> extra;
  int status;
  std::string output;  // a piece of it
};

void PrintTo(const StopCase& c, std::ostream* out) {
  *out << c.what;
}

class StoppedByTheUser : public testing::TestWithParam<StopCase> {};

TEST_P(StoppedByTheUser, IsEndedAtTheDeadline) {
  if (!haveSetpriv()) {
    GTEST_SKIP() << "needs root to run as root over another user's files";
  }
  const StopCase& c = GetParam();
  Scene s;
  makeScene(s);
  std::vector<std::string> argv = {"/usr/bin/timeout", "60", PELDRON_SHORT_DEADLINE_BINARY};
  argv.insert(argv.end(), c.extra.begin(), c.extra.end());
  test::ProgramOptions options;
  options.cwd = s.tree.home;
  options.environment =
      std::vector<std::string>{"TERM=dumb", "PATH=/usr/bin:/bin", "PELDRON_STOP_AFTER_DROP=1"};
  options.ownSession = true;
  options.captureErrors = true;
  test::RunResult result = test::runProgram(argv, options);
  EXPECT_EQ(result.status, c.status) << "124: the stopped process outlived the deadline\n"
                                     << result.output << result.errors;
  EXPECT_NE(result.output.find(c.output), std::string::npos) << result.output;
  expectUntouched(s);
  // Nothing of the stopped run holds up the next one.
  test::RunResult next = run(s.tree.home);
  EXPECT_EQ(next.output, kDone) << next.errors;
}

INSTANTIATE_TEST_SUITE_P(
    OwnerRights, StoppedByTheUser,
    testing::Values(StopCase{"the child of root's check",
                             {"--check"},
                             1,
                             "MISTAKE: the inspection as the run's user did not finish within "
                             "600 s and was ended"},
                    StopCase{"a run as root", {}, 128 + SIGKILL, ""}),
    [](const auto& info) { return test::caseName(info.param.what); });

// A link of the owner's to a file only root may read is the run's own link
// once root has become the owner, and the system refuses the owner what it
// refuses the owner.
TEST(OwnerRights, RootAsTheOwnerReadsNothingThroughTheOwnersLinkToARootFile) {
  if (!haveSetpriv()) {
    GTEST_SKIP() << "needs root to run as root over another user's files";
  }
  Scene s;
  makeScene(s);
  ASSERT_EQ(run(s.tree.home).output, kDone);

  test::TempDir secretDir;
  ASSERT_EQ(chmod(secretDir.path.c_str(), 0755), 0);
  std::string secret = secretDir / "secret";
  test::writeFile(secret, secretText());
  ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
  ASSERT_EQ(unlink(s.lang("LANGBACK.1").c_str()), 0);
  ASSERT_EQ(symlink(secret.c_str(), s.lang("LANGBACK.1").c_str()), 0);
  s.own(s.lang("LANGBACK.1"), kHostUser, kHostUser);
  test::RunResult result = run(s.tree.home);
  EXPECT_EQ(result.output, kUndefined);
  EXPECT_NE(result.errors.find("LANGBACK.1: Permission denied"), std::string::npos)
      << result.errors;
  EXPECT_EQ(filesWithSecret(s.tree.lang), std::vector<std::string>{});
}

// The run and --check alike.
struct HugeCase {
  const char* name;
  std::vector<std::string> extra;
};

void PrintTo(const HugeCase& c, std::ostream* out) {
  *out << c.name;
}

class AHugeSparseBackup : public testing::TestWithParam<HugeCase> {};

TEST_P(AHugeSparseBackup, EndsAtOnce) {
  if (access("/usr/bin/truncate", X_OK) != 0) {
    GTEST_SKIP() << "needs truncate to make a sparse file";
  }
  const std::vector<std::string>& extra = GetParam().extra;
  test::TempDir root;
  test::Tree tree = test::makeTree(root, static_cast<int>(kHints.size()), 1, kHints,
                                   {{"LANGUAGE.001", hostText(1)}});
  // 16 TiB of NUL bytes, or the largest this file system holds.
  std::string size;
  for (const char* candidate : {"16T", "17592186040320", "16383G", "8T", "1T", "64G", "5G"}) {
    test::ProgramOptions quiet;
    quiet.captureErrors = true;
    if (test::runProgram({"/usr/bin/truncate", "-s", candidate, tree.lang + "/LANGBACK.1"}, quiet)
            .status == 0) {
      size = candidate;
      break;
    }
  }
  if (size.empty()) {
    GTEST_SKIP() << "this file system holds no sparse file above 4 GiB";
  }
  SCOPED_TRACE("LANGBACK.1 of " + size);
  auto start = std::chrono::steady_clock::now();
  test::RunResult result = run(tree.home, {}, extra);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(seconds, 10.0) << "it reads the holes";
  EXPECT_NE(result.status, 124) << "killed by the timeout";
  std::string said = result.output + result.errors;
  EXPECT_NE(said.find("larger than 4294967295 bytes"), std::string::npos) << said;
  if (extra.empty()) {
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, kUndefined);
  }
  EXPECT_EQ(test::readFile(tree.lang + "/LANGUAGE.001"), hostText(1));
}

INSTANTIATE_TEST_SUITE_P(OwnerRights, AHugeSparseBackup,
                         testing::Values(HugeCase{"TheRun", {}}, HugeCase{"TheCheck", {"--check"}}),
                         [](const auto& info) { return std::string(info.param.name); });

struct PlantCase {
  const char* what;
  bool directory;  // LANGBACK.1 is a directory rather than a file
};

class StickyPlant : public testing::TestWithParam<PlantCase> {};

TEST_P(StickyPlant, IsNoBackupTheHostsTextComesFrom) {
  if (!haveSetpriv()) {
    GTEST_SKIP() << "needs root and setpriv to plant files as another user";
  }
  const PlantCase& c = GetParam();
  Scene s;
  makeScene(s);
  // The host runs PELDRON itself from its own start directory over a
  // shared sticky directory.
  s.own(s.tree.home, kHostUser, kHostUser);
  s.own(s.home("PELDRON.CFG"), kHostUser, kHostUser);
  s.own(s.home("PELDRON.DAT"), kHostUser, kHostUser);
  s.own(s.tree.lang, 0, 0);
  ASSERT_EQ(chmod(s.tree.lang.c_str(), 01777), 0);
  if (c.directory) {
    ASSERT_EQ(mkdir(s.lang("LANGBACK.1").c_str(), 0755), 0);
  } else {
    test::writeFile(s.lang("LANGBACK.1"), test::crlf(test::promptLines("PLANTED")));
  }
  s.own(s.lang("LANGBACK.1"), kOtherUser, kOtherUser);
  test::RunResult result = run(s.tree.home, test::asUser(kHostUser, kHostUser));
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.output, kUndefined);
  EXPECT_NE(result.errors.find("LANGBACK.1: "), std::string::npos) << result.errors;
  EXPECT_NE(result.errors.find("uid 65533"), std::string::npos)
      << "the reason names the planting owner: " << result.errors;
  EXPECT_EQ(test::readFile(s.lang("LANGUAGE.001")), hostText(1)) << "the host's text is kept";
  EXPECT_EQ(test::readFile(s.lang("LANGUAGE.002")), hostText(2));
  test::RunResult check = run(s.tree.home, test::asUser(kHostUser, kHostUser), {"--check"});
  EXPECT_NE(check.output.find("MISTAKE: LANGBACK.1 "), std::string::npos) << check.output;
  EXPECT_NE(check.output.find("uid 65533"), std::string::npos)
      << "--check names the planting owner: " << check.output;
}

INSTANTIATE_TEST_SUITE_P(OwnerRights, StickyPlant,
                         testing::Values(PlantCase{"a planted file", false},
                                         PlantCase{"a planted directory", true}),
                         [](const auto& info) { return test::caseName(info.param.what); });

// The kernel's link protections as the machine has them, or the attack
// they would refuse carried out all the same: the links the host could
// make where fs.protected_hardlinks is 0 are planted by root, whom
// CAP_FOWNER lets link any file. No test lowers the protections
// themselves: that would expose every user of the machine meanwhile.
struct Protections {
  const char* name;
  bool off;
};
const Protections kProtections[] = {{"HostValues", false}, {"RefusedLinksPlanted", true}};

class Swapped : public testing::TestWithParam<Protections> {};

// A child that runs `script` with sh as the host user (or as root, for
// the links the kernel would refuse the host) until it is killed.
struct Attacker {
  pid_t pid = -1;
  explicit Attacker(const std::string& script, bool asRoot = false) {
    std::vector<std::string> argv =
        asRoot ? std::vector<std::string>{} : test::asUser(kHostUser, kHostUser);
    argv.insert(argv.end(), {"/bin/sh", "-c", script});
    pid = fork();
    if (pid == 0) {
      setpgid(0, 0);
      std::vector<char*> args;
      args.reserve(argv.size() + 1);
      for (std::string& a : argv) {
        args.push_back(a.data());
      }
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
  }
  ~Attacker() {
    if (pid > 0) {
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }
  Attacker(const Attacker&) = delete;
  Attacker& operator=(const Attacker&) = delete;
};

TEST_P(Swapped, TheRunNeverWorksWhereTheHostUserCouldNotWrite) {
  if (!haveSetpriv()) {
    GTEST_SKIP() << "needs root and setpriv to swap entries as another user";
  }
  test::TempDir base;
  ASSERT_EQ(chmod(base.path.c_str(), 0755), 0);
  // The host user owns the parent of its language directory.
  std::string parent = base / "parent";
  test::makeDirectory(parent);
  ASSERT_EQ(chown(parent.c_str(), kHostUser, kHostUser), 0);
  Scene s;
  makeScene(s, parent + "/lang");
  // A directory only root may write, with files of root's.
  std::string rootOnly = base / "root-only";
  test::makeDirectory(rootOnly);
  ASSERT_EQ(chmod(rootOnly.c_str(), 0700), 0);
  test::writeFile(rootOnly + "/LANGUAGE.001", hostText(1));
  test::writeFile(rootOnly + "/LANGBACK.1", secretText());
  const std::string before = test::snapshotTree(rootOnly);

  // Nothing here is a link the protections refuse (the parent is no
  // sticky directory): only a machine whose protections are off already
  // shows the run holding without them.
  if (std::string why; GetParam().off && !test::protectionsAlreadyOff(&why)) {
    GTEST_SKIP() << why;
  }
  {
    SCOPED_TRACE("swapped before the run");
    ASSERT_EQ(rename(s.tree.lang.c_str(), (parent + "/real").c_str()), 0);
    ASSERT_EQ(symlink(rootOnly.c_str(), s.tree.lang.c_str()), 0);
    s.own(s.tree.lang, kHostUser, kHostUser);
    test::RunResult result = run(s.tree.home);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, "");
    EXPECT_NE(result.errors.find("the symlink " + s.tree.lang + " belongs to uid 65534"),
              std::string::npos)
        << result.errors;
    EXPECT_EQ(test::snapshotTree(rootOnly), before);
    ASSERT_EQ(unlink(s.tree.lang.c_str()), 0);
    ASSERT_EQ(rename((parent + "/real").c_str(), s.tree.lang.c_str()), 0);
  }
  {
    SCOPED_TRACE("swapped back and forth while runs go on");
    Attacker attacker("cd " + parent + " && while :; do mv lang real; ln -s " + rootOnly +
                      " lang; rm lang; mv real lang; done 2>/dev/null");
    int done = 0;
    for (int i = 0; i < 40; ++i) {
      test::RunResult result = run(s.tree.home);
      EXPECT_EQ(result.status, 0);
      done += result.output == kDone ? 1 : 0;
    }
    EXPECT_EQ(test::snapshotTree(rootOnly), before) << "a run worked in the root-only directory";
    RecordProperty("runsFinished", done);
  }
  EXPECT_EQ(filesWithSecret(parent), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(OwnerRights, Swapped, testing::ValuesIn(kProtections),
                         [](const auto& info) { return std::string(info.param.name); });

struct HardLinkCase {
  const char* what;
  bool inStartDirectory;  // PELDRON.DAT rather than LANGBACK.1
  std::string output;
};

class HardLinkToRootOnlyFile : public testing::TestWithParam<HardLinkCase> {};

TEST_P(HardLinkToRootOnlyFile, ReachesNoFile) {
  if (!haveSetpriv()) {
    GTEST_SKIP() << "needs root and setpriv to link as another user";
  }
  const HardLinkCase& c = GetParam();
  Scene s;
  makeScene(s);
  std::string secret = s.root / "secret";
  test::writeFile(secret, secretText());
  ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
  std::string linkName = c.inStartDirectory ? s.home("PELDRON.DAT") : s.lang("LANGBACK.1");
  if (c.inStartDirectory) {
    s.own(s.tree.home, kHostUser, kHostUser);
    ASSERT_EQ(unlink(linkName.c_str()), 0);
  }
  // The host's link where fs.protected_hardlinks is 0; the protections
  // refuse it to the host but not to root, and the link is the same.
  ASSERT_EQ(link(secret.c_str(), linkName.c_str()), 0) << std::strerror(errno);
  test::RunResult result = run(s.tree.home);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.output, c.output) << result.errors;
  // The link itself is the secret under a second name; no other file
  // may hold a byte of it.
  for (const std::string& dir : {s.tree.lang, s.tree.home}) {
    for (const std::string& found : filesWithSecret(dir)) {
      EXPECT_EQ(found, linkName) << "the secret reached " << found;
    }
  }
  EXPECT_EQ(test::readFile(s.lang("LANGUAGE.001")), hostText(1));
}

INSTANTIATE_TEST_SUITE_P(
    OwnerRights, HardLinkToRootOnlyFile,
    testing::Values(HardLinkCase{"LANGBACK.1 in the host's language directory", false, kUndefined},
                    // The run is the host's there, and the host may not read it.
                    HardLinkCase{"PELDRON.DAT in a start directory of the host's", true, ""}),
    [](const auto& info) { return test::caseName(info.param.what); });

// Free space in bytes of the file system at `path`: for everyone
// (`total`) and for users without the reserve (`users`).
struct Room {
  uint64_t total = 0;
  uint64_t users = 0;
};
Room roomAt(const std::string& path) {
  struct statfs fs {};
  if (statfs(path.c_str(), &fs) != 0) {
    return {};
  }
  return {static_cast<uint64_t>(fs.f_bfree) * static_cast<uint64_t>(fs.f_bsize),
          static_cast<uint64_t>(fs.f_bavail) * static_cast<uint64_t>(fs.f_bsize)};
}

class LinkRefused : public testing::TestWithParam<Protections> {};

TEST_P(LinkRefused, NoCopyOutgrowsTheDataOrTakesTheReserve) {
  if (!haveSetpriv()) {
    GTEST_SKIP() << "needs root and setpriv to attack as another user";
  }
  test::TempDir base;
  ASSERT_EQ(chmod(base.path.c_str(), 0755), 0);
  // 64 MiB with a reserve of 10 % for root: a copy of the language file's
  // apparent size would fill it, reserve and all.
  test::LoopFileSystem fs(base.path, 64, {"-m", "10"});
  if (!fs.ok) {
    GTEST_SKIP() << fs.why;
  }
  ASSERT_EQ(chmod(fs.point.c_str(), 0755), 0);
  std::string lang = fs.point + "/lang";
  Scene s;
  makeScene(s, lang);
  const std::string text = hostText(1);
  auto plantSparse = [&] {
    test::writeFile(s.lang("LANGUAGE.001"), text);
    ASSERT_EQ(truncate(s.lang("LANGUAGE.001").c_str(), off_t{1} << 30), 0);
    s.own(s.lang("LANGUAGE.001"), kHostUser, kHostUser);
    test::writeFile(s.lang("LANGUAGE.002"), hostText(2));
    s.own(s.lang("LANGUAGE.002"), kHostUser, kHostUser);
  };
  plantSparse();
  const Room start = roomAt(fs.point);
  const uint64_t reserve = start.total - start.users;
  ASSERT_GT(reserve, 0u);
  // What a backup may take: the file's data and the blocks that map it.
  const uint64_t dataBound = text.size() + uint64_t{256} * 1024;

  // The least free space seen while the runs go on.
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> least{start.total};
  std::thread sampler([&] {
    while (!stop.load()) {
      uint64_t now = roomAt(fs.point).total;
      if (now < least.load()) {
        least.store(now);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  {
    SCOPED_TRACE("65,000 links");
    std::string links = lang + "/links";
    test::makeDirectory(links);
    int made = 1;
    for (; made < 65000; ++made) {
      if (link(s.lang("LANGUAGE.001").c_str(), (links + "/" + std::to_string(made)).c_str()) != 0) {
        ASSERT_EQ(errno, EMLINK);
        break;
      }
    }
    test::RunResult result = run(s.tree.home);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, kUndefined);
    EXPECT_NE(result.errors.find("Too many links"), std::string::npos) << result.errors;
    EXPECT_FALSE(test::exists(s.lang("LANGBACK.1"))) << "a copy was made";
    EXPECT_GE(roomAt(fs.point).total, reserve);
    std::filesystem::remove_all(links);
  }
  {
    SCOPED_TRACE("the language file swapped for a directory and back");
    // The attacker also keeps a second name for every temporary it sees,
    // to hold on to its blocks once the run has removed it.
    std::string stash = lang + "/stash";
    test::makeDirectory(stash);
    s.own(stash, kHostUser, kHostUser);
    Attacker attacker("cd " + lang +
                      " && mkdir -p d && while :; do mv LANGUAGE.001 f; mv d LANGUAGE.001;"
                      " mv LANGUAGE.001 d; mv f LANGUAGE.001; for t in PELD*.TMP; do"
                      " ln $t stash/$t.$$; done; done 2>/dev/null");
    // The links of the run's temporaries that the protections refuse the
    // host, made as the host could make them with the protections off.
    std::optional<Attacker> linker;
    if (GetParam().off) {
      linker.emplace("cd " + lang + " && while :; do for t in PELD*.TMP; do ln $t stash/$t.r$$;" +
                         " done; done 2>/dev/null",
                     true);
    }
    for (int i = 0; i < 60; ++i) {
      // A run that got through rewrote the file: make it sparse again.
      for (const char* name : {"LANGUAGE.001", "f"}) {
        // Either name may be gone or a directory while the attacker moves.
        int rc = truncate(s.lang(name).c_str(), off_t{1} << 30);
        EXPECT_TRUE(rc == 0 || errno == ENOENT || errno == EISDIR) << std::strerror(errno);
      }
      test::RunResult result = run(s.tree.home);
      EXPECT_EQ(result.status, 0);
      struct stat st {};
      if (lstat(s.lang("LANGBACK.1").c_str(), &st) == 0) {
        EXPECT_LE(static_cast<uint64_t>(st.st_blocks) * 512, dataBound)
            << "a backup larger than the file's data";
        unlink(s.lang("LANGBACK.1").c_str());
      }
      EXPECT_GE(roomAt(fs.point).total, reserve) << "the reserve was taken";
      for (const std::string& name : test::listDirectory(lang)) {
        EXPECT_FALSE(isTemporaryName(name)) << name << " left behind";
      }
    }
    // What the attacker kept is the run's own work as the attacker: no
    // block of root's, and none beyond the file's data.
    for (const std::string& name : test::listDirectory(stash)) {
      struct stat st {};
      std::string kept = stash;
      kept += '/';
      kept += name;
      ASSERT_EQ(lstat(kept.c_str(), &st), 0);
      EXPECT_NE(st.st_uid, 0u) << name << " holds blocks of root's";
      EXPECT_LE(static_cast<uint64_t>(st.st_blocks) * 512, dataBound) << name;
    }
  }
  stop.store(true);
  sampler.join();
  EXPECT_GE(least.load(), reserve) << "the free space went below the reserve";
  EXPECT_GE(roomAt(fs.point).total, reserve);
}

INSTANTIATE_TEST_SUITE_P(OwnerRights, LinkRefused, testing::ValuesIn(kProtections),
                         [](const auto& info) { return std::string(info.param.name); });

// ACL entries that let nobody but root write: the mask takes write from a
// named user, and group 0 and uid 0 are root's. A run as root works there.
TEST(OwnerRights, AclEntriesOfRootOrMaskedOffRefuseNothing) {
  if (!haveSetpriv()) {
    GTEST_SKIP() << "needs root to run as root";
  }
  Scene s;
  makeScene(s);
  setAcl(s.home("PELDRON.CFG"), "u:65533:rw,m::r");
  if (IsSkipped()) {
    return;
  }
  setAcl(s.home("PELDRON.DAT"), "g:0:rw,u:0:rw");
  setAcl(s.tree.home, "g:0:rwx");
  test::RunResult result = run(s.tree.home);
  EXPECT_EQ(result.output, kDone) << result.errors;
  EXPECT_EQ(result.errors, "");
}

// sudo peldron in the host's own start directory: the whole run is the
// host's, from PELDRON.CFG on, and nothing of it is root's.
TEST(OwnerRights, RootBecomesTheOwnerOfTheStartDirectory) {
  if (!haveSetpriv()) {
    GTEST_SKIP() << "needs root to run as root over another user's files";
  }
  Scene s;
  makeScene(s);
  s.own(s.tree.home, kHostUser, kHostUser);
  s.own(s.home("PELDRON.CFG"), kHostUser, kHostUser);
  s.own(s.home("PELDRON.DAT"), kHostUser, kHostUser);
  test::RunResult result = run(s.tree.home);
  EXPECT_EQ(result.output, kDone) << result.errors;
  EXPECT_EQ(result.errors, "");
  for (const char* name : {"LANGUAGE.001", "LANGUAGE.002", "LANGBACK.1", "LANGBACK.2"}) {
    struct stat st {};
    ASSERT_EQ(lstat(s.lang(name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_uid, kHostUser) << name;
    EXPECT_EQ(st.st_gid, kHostUser) << name;
  }
  {
    SCOPED_TRACE("PELDRON.CFG that only root may read");
    s.own(s.home("PELDRON.CFG"), 0, 0);
    ASSERT_EQ(chmod(s.home("PELDRON.CFG").c_str(), 0600), 0);
    test::RunResult refused = run(s.tree.home);
    EXPECT_EQ(refused.output, kPathNotFoundReport);
    EXPECT_NE(refused.errors.find("PELDRON.CFG: Permission denied"), std::string::npos)
        << refused.errors;
    s.own(s.home("PELDRON.CFG"), kHostUser, kHostUser);
  }
  {
    // A language directory of a third user grants the host what it grants
    // anyone: reading, not writing.
    SCOPED_TRACE("a language directory of a third user");
    for (const char* name : {"LANGBACK.1", "LANGBACK.2"}) {
      ASSERT_EQ(unlink(s.lang(name).c_str()), 0);
    }
    test::writeFile(s.lang("LANGUAGE.001"), hostText(1));
    test::writeFile(s.lang("LANGUAGE.002"), hostText(2));
    for (const std::string& path : {s.tree.lang, s.lang("LANGUAGE.001"), s.lang("LANGUAGE.002")}) {
      s.own(path, kOtherUser, kOtherUser);
    }
    test::RunResult refused = run(s.tree.home);
    EXPECT_NE(refused.output, kDone) << refused.errors;
    EXPECT_NE(refused.errors.find("error 75"), std::string::npos) << refused.errors;
    expectUntouched(s);
  }
}

// A directory of a uid that the user database does not know: no group is
// guessed for it, and the reason gives the command that runs PELDRON as it.
class AnOwnerWithoutAnEntry : public testing::TestWithParam<bool> {};

TEST_P(AnOwnerWithoutAnEntry, IsRefusedWithTheCommandThatRunsAsIt) {
  if (!haveSetpriv()) {
    GTEST_SKIP() << "needs root to run as root over another user's files";
  }
  if (getpwuid(kOtherUser) != nullptr) {
    GTEST_SKIP() << "uid 65533 has an entry in the user database here";
  }
  const bool startDirectory = GetParam();
  const std::string remedy = "setpriv --reuid=65533 --regid=65533 --clear-groups peldron";
  Scene s;
  makeScene(s);
  s.own(startDirectory ? s.tree.home : s.tree.lang, kOtherUser, kOtherUser);
  test::RunResult result = run(s.tree.home);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.output, startDirectory ? kPathNotFoundReport : "") << result.errors;
  EXPECT_NE(result.errors.find(remedy), std::string::npos) << result.errors;
  EXPECT_NE(result.errors.find("error 75"), std::string::npos) << result.errors;
  expectUntouched(s);
}

INSTANTIATE_TEST_SUITE_P(OwnerRights, AnOwnerWithoutAnEntry, testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "OfTheStartDirectory" : "OfTheLanguageDirectory");
});

// The language directory's group is no group of the run's unless the
// owner is in it: "chown bbs /srv/bbs" leaves it root's group, and an
// admin's chgrp gives it one the owner lacks. The owner's own link to a
// file that only such a group may read reads nothing.
class DirectoryGroup : public testing::TestWithParam<gid_t> {};

TEST_P(DirectoryGroup, GivesTheRunNoAccessTheOwnerLacks) {
  if (!haveSetpriv()) {
    GTEST_SKIP() << "needs root to run as root over another user's files";
  }
  const gid_t group = GetParam();
  Scene s;
  makeScene(s);
  s.own(s.tree.lang, kHostUser, group);
  test::TempDir secretDir;
  ASSERT_EQ(chmod(secretDir.path.c_str(), 0755), 0);
  std::string secret = secretDir / "secret";
  test::writeFile(secret, secretText());
  s.own(secret, 0, group);
  ASSERT_EQ(chmod(secret.c_str(), 0640), 0);
  ASSERT_EQ(symlink(secret.c_str(), s.lang("LANGBACK.1").c_str()), 0);
  s.own(s.lang("LANGBACK.1"), kHostUser, kHostUser);
  test::RunResult result = run(s.tree.home);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.output, kUndefined) << result.errors;
  EXPECT_NE(result.errors.find("LANGBACK.1: Permission denied"), std::string::npos)
      << result.errors;
  EXPECT_EQ(filesWithSecret(s.tree.lang), std::vector<std::string>{});
  EXPECT_EQ(test::readFile(s.lang("LANGUAGE.001")), hostText(1));
}

INSTANTIATE_TEST_SUITE_P(OwnerRights, DirectoryGroup, testing::Values(gid_t{0}, kStaffGroup),
                         [](const auto& info) {
                           return info.param == 0 ? std::string("RootsGroup")
                                                  : std::string("AGroupTheOwnerIsNotIn");
                         });

// Root's link to the owner's link to a file: one link is followed, the
// same for the read, the rewrite and --check, and each says why it stops.
struct ChainCase {
  const char* what;
  const char* name;  // the name that is root's link
  std::string output;
};

void PrintTo(const ChainCase& c, std::ostream* out) {
  *out << c.what;
}

class LinkToALink : public testing::TestWithParam<ChainCase> {};

TEST_P(LinkToALink, IsRefusedWithItsReasonByTheRunAndByCheck) {
  if (!haveSetpriv()) {
    GTEST_SKIP() << "needs root to make links of two owners";
  }
  const ChainCase& c = GetParam();
  Scene s;
  makeScene(s);
  // The backups are there: the run reads LANGBACK.1 and replaces
  // LANGUAGE.001.
  test::writeFile(s.lang("REAL"), hostText(1));
  s.own(s.lang("REAL"), kHostUser, kHostUser);
  ASSERT_EQ(symlink("REAL", s.lang("HOSTLINK").c_str()), 0);
  s.own(s.lang("HOSTLINK"), kHostUser, kHostUser);
  for (const char* name : {"LANGBACK.1", "LANGBACK.2"}) {
    ASSERT_EQ(
        rename(s.lang(std::string(name) == "LANGBACK.1" ? "LANGUAGE.001" : "LANGUAGE.002").c_str(),
               s.lang(name).c_str()),
        0);
  }
  test::writeFile(s.lang("LANGUAGE.001"), "old\r\n");
  s.own(s.lang("LANGUAGE.001"), kHostUser, kHostUser);
  ASSERT_EQ(unlink(s.lang(c.name).c_str()), 0);
  ASSERT_EQ(symlink("HOSTLINK", s.lang(c.name).c_str()), 0);
  // The lock file an earlier run left: the refused run makes nothing new.
  test::writeFile(s.lang("PELDRON.LCK"), "");
  s.own(s.lang("PELDRON.LCK"), kHostUser, kHostUser);
  ASSERT_EQ(chmod(s.lang("PELDRON.LCK").c_str(), 0600), 0);
  const std::string before = test::snapshotTree(s.tree.lang);
  test::RunResult result = run(s.tree.home);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.output, c.output) << result.errors;
  EXPECT_NE(result.errors.find(std::string(c.name) + ": a link to a link"), std::string::npos)
      << result.errors;
  EXPECT_EQ(test::snapshotTree(s.tree.lang), before);
  test::RunResult check = run(s.tree.home, {}, {"--check"});
  EXPECT_EQ(check.status, 1) << check.output;
  EXPECT_NE(check.output.find("a link to a link"), std::string::npos) << check.output;
  EXPECT_EQ(check.output.find("read permission"), std::string::npos) << check.output;
}

INSTANTIATE_TEST_SUITE_P(
    OwnerRights, LinkToALink,
    testing::Values(ChainCase{"the backup that is read", "LANGBACK.1", kUndefined},
                    ChainCase{"the language file that is replaced", "LANGUAGE.001", ""}),
    [](const auto& info) { return test::caseName(info.param.what); });

}  // namespace
}  // namespace peldron
