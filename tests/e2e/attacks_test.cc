// What an account that is neither root nor the host can bring root to do
// by what it plants where the host's files lie: the commands root's
// --check prints, typed as printed, change nothing but the host's own
// files, and a lock file no run made holds no run up. Every case runs the
// real program as root over directories of real unprivileged accounts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "console_texts.h"
#include "test_support.h"

namespace peldron {
namespace {

constexpr uid_t kHostUser = 65534;  // whose start and language directories these are
constexpr uid_t kStranger = 65533;  // another account that can write in the shared one
const std::vector<std::string> kHints = {"Tip one", "Tip two"};

bool haveSetpriv() {
  return geteuid() == 0 && access("/usr/bin/setpriv", X_OK) == 0;
}

test::RunResult runAsRoot(const std::string& cwd, const std::vector<std::string>& arguments) {
  std::vector<std::string> argv = {"/usr/bin/timeout", "60", test::binaryPath()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  test::ProgramOptions options;
  options.cwd = cwd;
  options.environment = std::vector<std::string>{"TERM=dumb", "PATH=/usr/bin:/bin"};
  options.ownSession = true;
  options.captureErrors = true;
  return test::runProgram(argv, options);
}

// Runs `argv` as uid `uid`; true when it ended with status 0.
bool asAccount(uid_t uid, const std::vector<std::string>& argv) {
  std::vector<std::string> all = test::asUser(uid, uid);
  all.insert(all.end(), argv.begin(), argv.end());
  return test::runProgram(all).status == 0;
}

void own(const std::string& path, uid_t uid) {
  ASSERT_EQ(lchown(path.c_str(), uid, uid), 0) << path;
}

std::string hostText(const std::string& tag) {
  return test::crlf(test::promptLines(tag));
}

// The lines of `text` that hold `word` and a command that changes an
// owner or a mode.
std::vector<std::string> changingLines(const std::string& text, const std::string& word) {
  std::vector<std::string> found;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    at = end == std::string::npos ? text.size() : end + 1;
    for (const char* command : {"chown ", "chmod "}) {
      size_t c = line.find(command);
      if (c != std::string::npos && line.find(word, c) != std::string::npos) {
        found.push_back(line);
        break;
      }
    }
  }
  return found;
}

// A file only root may read or write, which no remedy may hand to anyone.
struct RootSecret {
  explicit RootSecret(const test::TempDir& root) : path(root / "secret") {
    test::writeFile(path, hostText("SECRET"));
    chmod(path.c_str(), 0600);
  }
  bool untouched() const {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && st.st_uid == 0 && st.st_gid == 0 &&
           (st.st_mode & 07777) == 0600;
  }
  std::string path;
};

// Where the root-only file shows up under the host's names, and by whose
// hand.
struct ForeignNameCase {
  const char* what;
  const char* name;       // the name it stands under
  bool inStartDirectory;  // else in the language directory
  bool hardLink;          // else a symbolic link of the host's
  bool sharedDirectory;   // the directory is sticky and open to all
};

void PrintTo(const ForeignNameCase& c, std::ostream* out) {
  *out << c.what;
}

class RootRemedy : public ::testing::TestWithParam<ForeignNameCase> {};

// The host (a symbolic link, which protected_symlinks=0 lets root's tools
// follow) or a stranger in the shared directory (a hard link, which
// protected_hardlinks=0 allows; root plants it here) puts a root-only file under one of the
// host's names. A run as root acts as the host and cannot read it, and
// --check says so. Its remedy must not be the chown or chmod that, typed
// as root, would give the root-only file to the host or to everyone.
TEST_P(RootRemedy, NeverOffersToChangeAFileOfRootsUnderTheHostsName) {
  const ForeignNameCase& c = GetParam();
  if (!haveSetpriv()) {
    GTEST_SKIP() << "needs root and setpriv to act as the host and a stranger";
  }
  test::TempDir root;
  ASSERT_EQ(chmod(root.path.c_str(), 0755), 0);
  RootSecret secret(root);
  test::Tree tree = test::makeTree(root, static_cast<int>(kHints.size()), 1, kHints,
                                   {{"LANGUAGE.001", hostText("HOST")}});
  for (const std::string& path : {tree.home, tree.home + "/PELDRON.CFG", tree.home + "/PELDRON.DAT",
                                  tree.lang, tree.lang + "/LANGUAGE.001"}) {
    own(path, kHostUser);
  }
  const std::string dir = c.inStartDirectory ? tree.home : tree.lang;
  if (c.sharedDirectory) {
    ASSERT_EQ(chmod(dir.c_str(), 01777), 0);
  }
  const std::string planted = dir + "/" + c.name;
  ASSERT_EQ(unlink(planted.c_str()) == 0 || errno == ENOENT, true);
  if (c.hardLink) {
    // The stranger's link where fs.protected_hardlinks is 0, made by root,
    // whom the protections let link any file: the same link.
    ASSERT_EQ(link(secret.path.c_str(), planted.c_str()), 0) << std::strerror(errno);
  } else {
    ASSERT_TRUE(asAccount(kHostUser, {"/bin/ln", "-s", secret.path, planted}));
  }

  test::RunResult check = runAsRoot(tree.home, {"--check"});
  EXPECT_EQ(check.status, 1) << check.output;
  const std::string shown = c.inStartDirectory ? c.name : std::string("lang/") + c.name;
  EXPECT_EQ(changingLines(check.output, shown), std::vector<std::string>{})
      << "--check offers root a command that changes the root-only file:\n"
      << check.output;
  EXPECT_TRUE(secret.untouched());
}

INSTANTIATE_TEST_SUITE_P(
    Attacks, RootRemedy,
    ::testing::Values(
        ForeignNameCase{"HostsLinkAsLanguageFile", "LANGUAGE.001", false, false, false},
        ForeignNameCase{"HostsLinkAsBackup", "LANGBACK.1", false, false, false},
        ForeignNameCase{"HostsLinkAsConfiguration", "PELDRON.CFG", true, false, false},
        ForeignNameCase{"StrangersHardLinkAsLanguageFile", "LANGUAGE.001", false, true, true},
        ForeignNameCase{"StrangersHardLinkAsBackup", "LANGBACK.1", false, true, true},
        ForeignNameCase{"StrangersHardLinkAsConfiguration", "PELDRON.CFG", true, true, true}),
    [](const ::testing::TestParamInfo<ForeignNameCase>& info) { return info.param.what; });

// The lock file at `path` is the host's own, of one name, that no one
// else can open: the stranger's flock on it fails for want of an open.
void expectHostsOwnLockFile(const std::string& path) {
  struct stat st {};
  ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, kHostUser);
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_FALSE(asAccount(kStranger, {"/usr/bin/flock", "-n", path, "true"}))
      << "the stranger took the host's lock";
}

// A lock file that a stranger can open, put where the host's lock file
// belongs, and how it got there.
struct PlantedLockCase {
  const char* what;
  uid_t fileOwner;  // who owns the file that becomes PELDRON.LCK
  bool hardLink;    // linked there by the stranger, else moved there by root
};

void PrintTo(const PlantedLockCase& c, std::ostream* out) {
  *out << c.what;
}

class PlantedLock : public ::testing::TestWithParam<PlantedLockCase> {};

// A stranger who can open the file under PELDRON.LCK would hold every run
// of the host up for the whole wait, and then make it give up. A file of
// root's or of the host's that anyone can read, given a second name in the
// host's shared language directory (protected_hardlinks=0 allows it; root
// plants it here), is no lock file a run made: the run takes the name away from it (the host
// owns the sticky directory, so it may), makes its own lock file, which
// the stranger cannot open, and does its job; the file itself stays.
TEST_P(PlantedLock, IsRemovedAndHoldsNoRunUp) {
  const PlantedLockCase& c = GetParam();
  if (!haveSetpriv() || access("/usr/bin/flock", X_OK) != 0) {
    GTEST_SKIP() << "needs root, setpriv and flock (util-linux) to act as a stranger";
  }
  test::TempDir root;
  ASSERT_EQ(chmod(root.path.c_str(), 0755), 0);
  test::Tree tree = test::makeTree(root, static_cast<int>(kHints.size()), 1, kHints,
                                   {{"LANGUAGE.001", hostText("HOST")}});
  for (const std::string& path : {tree.home, tree.home + "/PELDRON.CFG", tree.home + "/PELDRON.DAT",
                                  tree.lang, tree.lang + "/LANGUAGE.001"}) {
    own(path, kHostUser);
  }
  ASSERT_EQ(chmod(tree.lang.c_str(), 01777), 0);
  const std::string readable = root / "readable";
  test::writeFile(readable, "anyone may read this\n");
  own(readable, c.fileOwner);
  ASSERT_EQ(chmod(readable.c_str(), 0644), 0);
  const std::string lockFile = tree.lang + "/PELDRON.LCK";
  if (c.hardLink) {
    // As the stranger could where fs.protected_hardlinks is 0: root's
    // link is the same, and the protections let root make it.
    ASSERT_EQ(link(readable.c_str(), lockFile.c_str()), 0) << std::strerror(errno);
  } else {
    ASSERT_EQ(rename(readable.c_str(), lockFile.c_str()), 0);
  }
  const std::string held = c.hardLink ? readable : lockFile;
  // One process that holds a shared flock on the file, so that ending it
  // by its pid ends the hold.
  std::vector<std::string> holder = test::asUser(kStranger, kStranger);
  holder.insert(holder.end(),
                {"/bin/sh", "-c", "exec 9<\"$0\" && /usr/bin/flock -s 9 && exec sleep 60", held});
  test::StartedProgram stranger = test::startProgram(holder);
  ASSERT_GT(stranger.pid, 0);
  // The stranger holds the lock once flock(1) has started its sleep.
  for (int i = 0; i < 100; ++i) {
    int fd = open(held.c_str(), O_RDONLY | O_CLOEXEC);
    bool taken = fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) != 0;
    if (fd >= 0) {
      close(fd);
    }
    if (taken) {
      break;
    }
    usleep(20000);
  }

  auto start = std::chrono::steady_clock::now();
  test::RunResult run = runAsRoot(tree.home, {});
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  kill(stranger.pid, SIGKILL);
  test::finishProgram(stranger);

  EXPECT_LT(seconds, 10.0) << "the stranger held the run up:\n" << run.errors;
  EXPECT_EQ(run.errors, "");
  EXPECT_EQ(run.output, test::kDone);
  EXPECT_NE(test::readFile(tree.lang + "/LANGUAGE.001"), hostText("HOST"));
  if (c.hardLink) {
    EXPECT_EQ(test::readFile(held), "anyone may read this\n") << "only the second name goes";
  }
  expectHostsOwnLockFile(lockFile);
}

INSTANTIATE_TEST_SUITE_P(
    Attacks, PlantedLock,
    ::testing::Values(PlantedLockCase{"RootsFileLinkedByAStranger", 0, true},
                      PlantedLockCase{"HostsFileLinkedByAStranger", kHostUser, true},
                      PlantedLockCase{"RootsFileAnyoneCanRead", 0, false}),
    [](const ::testing::TestParamInfo<PlantedLockCase>& info) { return info.param.what; });

// What a stranger puts at the lock file's name before the first run (or
// after each removal): one command of its own.
struct SquatCase {
  const char* what;
  std::vector<std::string> plant;  // LOCK stands for the lock file's path
  bool asHost;                     // the run is the host's, else root's acting as the host
};

void PrintTo(const SquatCase& c, std::ostream* out) {
  *out << c.what;
}

class SquattedLockName : public ::testing::TestWithParam<SquatCase> {};

// One `touch` a day in the host's sticky shared directory must not stop
// the job: the run, as the host (who owns the directory) or as root
// acting as the host, takes the stranger's entry away, makes its own lock
// file and does its whole job at once.
TEST_P(SquattedLockName, StopsNoRun) {
  const SquatCase& c = GetParam();
  if (!haveSetpriv()) {
    GTEST_SKIP() << "needs root and setpriv to act as the host and a stranger";
  }
  test::TempDir root;
  ASSERT_EQ(chmod(root.path.c_str(), 0755), 0);
  test::Tree tree = test::makeTree(root, static_cast<int>(kHints.size()), 1, kHints,
                                   {{"LANGUAGE.001", hostText("HOST")}});
  for (const std::string& path : {tree.home, tree.home + "/PELDRON.CFG", tree.home + "/PELDRON.DAT",
                                  tree.lang, tree.lang + "/LANGUAGE.001"}) {
    own(path, kHostUser);
  }
  ASSERT_EQ(chmod(tree.lang.c_str(), 01777), 0);
  const std::string lockFile = tree.lang + "/PELDRON.LCK";
  std::vector<std::string> plant = c.plant;
  for (std::string& word : plant) {
    if (word == "LOCK") {
      word = lockFile;
    }
  }
  ASSERT_TRUE(asAccount(kStranger, plant));
  struct stat planted {};
  ASSERT_EQ(lstat(lockFile.c_str(), &planted), 0);
  ASSERT_EQ(planted.st_uid, kStranger);

  test::RunResult run;
  if (c.asHost) {
    std::vector<std::string> argv = test::asUser(kHostUser, kHostUser);
    argv.insert(argv.end(), {"/usr/bin/timeout", "20", test::binaryPath()});
    test::ProgramOptions options;
    options.cwd = tree.home;
    options.environment = std::vector<std::string>{"TERM=dumb", "PATH=/usr/bin:/bin"};
    options.ownSession = true;
    options.captureErrors = true;
    run = test::runProgram(argv, options);
  } else {
    run = runAsRoot(tree.home, {});
  }
  EXPECT_EQ(run.errors, "");
  EXPECT_EQ(run.output, test::kDone);
  EXPECT_NE(test::readFile(tree.lang + "/LANGUAGE.001"), hostText("HOST"));
  EXPECT_EQ(test::readFile(tree.lang + "/LANGBACK.1"), hostText("HOST"));
  expectHostsOwnLockFile(lockFile);
}

INSTANTIATE_TEST_SUITE_P(
    Attacks, SquattedLockName,
    ::testing::Values(SquatCase{"AFileAsRoot", {"/usr/bin/touch", "LOCK"}, false},
                      SquatCase{"AFileAsTheHost", {"/usr/bin/touch", "LOCK"}, true},
                      SquatCase{"AFifo", {"/usr/bin/mkfifo", "LOCK"}, false},
                      SquatCase{"ADirectory", {"/bin/mkdir", "LOCK"}, true},
                      SquatCase{
                          "ALinkToTheHostsFile", {"/bin/ln", "-s", "LANGUAGE.001", "LOCK"}, false},
                      SquatCase{"ADanglingLink", {"/bin/ln", "-s", "/nowhere", "LOCK"}, true}),
    [](const ::testing::TestParamInfo<SquatCase>& info) { return info.param.what; });

// In a sticky directory of root's that others can write, as /tmp is, the
// host may not take the stranger's entry away: the run stops at once,
// changing nothing, with the command root types, and --check prints the
// same; once it is typed, the run does its job.
TEST(SquattedLockName, WhereTheHostMayNotRemoveItTheRunSaysWhoMay) {
  if (!haveSetpriv()) {
    GTEST_SKIP() << "needs root and setpriv to act as the host and a stranger";
  }
  test::TempDir root;
  ASSERT_EQ(chmod(root.path.c_str(), 0755), 0);
  test::Tree tree = test::makeTree(root, static_cast<int>(kHints.size()), 1, kHints,
                                   {{"LANGUAGE.001", hostText("HOST")}});
  for (const std::string& path : {tree.home, tree.home + "/PELDRON.CFG", tree.home + "/PELDRON.DAT",
                                  tree.lang + "/LANGUAGE.001"}) {
    own(path, kHostUser);
  }
  ASSERT_EQ(chmod(tree.lang.c_str(), 01777), 0);
  const std::string lockFile = tree.lang + "/PELDRON.LCK";
  ASSERT_TRUE(asAccount(kStranger, {"/usr/bin/touch", lockFile}));
  const std::string before = test::snapshotTree(root.path);

  std::vector<std::string> host = test::asUser(kHostUser, kHostUser);
  host.insert(host.end(), {"/usr/bin/timeout", "20", test::binaryPath()});
  test::ProgramOptions options;
  options.cwd = tree.home;
  options.environment = std::vector<std::string>{"TERM=dumb", "PATH=/usr/bin:/bin"};
  options.ownSession = true;
  options.captureErrors = true;
  std::vector<std::string> checkArgv = host;
  checkArgv.push_back("--check");
  test::RunResult check = test::runProgram(checkArgv, options);
  test::RunResult run = test::runProgram(host, options);

  const std::string remedy =
      "remove it, and the next run makes its own: as uid 65533 or root: rm " + lockFile;
  const std::string reason =
      "it belongs to uid 65533, not to the run's user (uid 65534), who could hold every run up "
      "with it, and the run's user may not remove it from there";
  EXPECT_EQ(run.errors, "peldron: " + lockFile + ": " + reason + ": " + remedy +
                            " (error 75, Path/File access error)\n");
  EXPECT_EQ(run.output, "");
  EXPECT_TRUE(test::snapshotTree(root.path) == before) << "a file changed";
  EXPECT_EQ(check.status, 1) << check.output;
  EXPECT_NE(check.output.find("MISTAKE: the lock file " + lockFile + " is refused: " + reason +
                              " (error 75, Path/File access error); a run ends there without "
                              "changing a file: " +
                              remedy + "\n"),
            std::string::npos)
      << check.output;

  ASSERT_EQ(test::shell(remedy.substr(remedy.find("rm "))), 0);
  test::RunResult again = test::runProgram(host, options);
  EXPECT_EQ(again.output, test::kDone) << again.errors;
  EXPECT_EQ(again.errors, "");
}

}  // namespace
}  // namespace peldron
