// What another account can bring a run to read by what it changes on a
// link's way or plants beside the host's files: root's own link through a
// user's directory, a stranger's language file and backup in the host's
// shared directory, a second name of a private file as a backup, and a
// file whose owner the run cannot keep. Every case runs the real program
// as root and as real unprivileged accounts; what the kernel's link
// protections would refuse a stranger is planted by root.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "console_texts.h"
#include "test_support.h"

namespace peldron {
namespace {

using test::kDone;
using test::kUndefined;

constexpr uid_t kHost = 4301;      // whose files these are
constexpr uid_t kStranger = 4302;  // another account that can write where the host shares
const std::vector<std::string> kHints = {"Tip one", "Tip two"};

bool haveSetpriv() {
  return geteuid() == 0 && access("/usr/bin/setpriv", X_OK) == 0;
}

std::string prompts(const std::string& tag) {
  return test::crlf(test::promptLines(tag));
}

void own(const std::string& path, uid_t uid) {
  ASSERT_EQ(lchown(path.c_str(), uid, uid), 0) << path;
}

// A file's owner, mode, size, modification time and bytes: two equal
// states mean it was left as it was.
std::string fileState(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) {
    return "missing";
  }
  return std::to_string(st.st_uid) + " " + std::to_string(st.st_mode) + " " +
         std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
         std::to_string(st.st_mtim.tv_nsec) + " " + test::readFile(path).value_or("?");
}

// Runs peldron (with `arguments`) in `cwd`, as `uid` unless that is root.
test::RunResult runAs(uid_t uid, const std::string& cwd,
                      const std::vector<std::string>& arguments = {}) {
  std::vector<std::string> argv = {"/usr/bin/timeout", "60"};
  if (uid != 0) {
    std::vector<std::string> wrapper = test::asUser(uid, uid);
    argv.insert(argv.end(), wrapper.begin(), wrapper.end());
  }
  argv.push_back(test::binaryPath());
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  test::ProgramOptions options;
  options.cwd = cwd;
  options.environment = std::vector<std::string>{"TERM=dumb", "PATH=/usr/bin:/bin"};
  options.ownSession = true;
  options.captureErrors = true;
  return test::runProgram(argv, options);
}

// Runs a shell command as `uid`; true when it ended with status 0.
bool shellAs(uid_t uid, const std::string& command) {
  std::vector<std::string> argv = test::asUser(uid, uid);
  argv.insert(argv.end(), {"/bin/sh", "-c", command});
  return test::runProgram(argv).status == 0;
}

// Root's files under a root-owned 0755 parent: the start directory, the
// language directory, and a user's directory `top/u` holding `host`, the
// directory an admin's root link names. `top/secret` is root's alone.
struct RootScene {
  test::TempDir top;
  test::Tree tree;
  std::string user() const { return top / "u"; }
  std::string secret() const { return top / "secret"; }
};

void makeRootScene(RootScene& s, const std::string& secretName) {
  ASSERT_EQ(chmod(s.top.path.c_str(), 0755), 0);
  s.tree = test::makeTree(s.top, static_cast<int>(kHints.size()), 1, kHints, {});
  for (const std::string& dir : {s.tree.home, s.tree.lang}) {
    ASSERT_EQ(chmod(dir.c_str(), 0755), 0);
  }
  test::makeDirectory(s.user());
  own(s.user(), kHost);
  test::makeDirectory(s.user() + "/host");
  own(s.user() + "/host", kHost);
  test::makeDirectory(s.secret());
  ASSERT_EQ(chmod(s.secret().c_str(), 0700), 0);
  test::writeFile(s.secret() + "/" + secretName, prompts("ROOT SECRET"));
  ASSERT_EQ(chmod((s.secret() + "/" + secretName).c_str(), 0600), 0);
}

// The user swaps its directory for a link to root's secret one.
void swapForSecret(const RootScene& s) {
  ASSERT_TRUE(shellAs(kHost, "mv '" + s.user() + "/host' '" + s.user() + "/old' && ln -s '" +
                                 s.secret() + "' '" + s.user() + "/host'"));
}

// An admin's root link LANGUAGE.001 -> u/host/LANGUAGE.001, a run that
// stays root. Before, the kernel resolved the directories in the link's
// text whoever owned them: once the user swapped u/host for a link to a
// root-only directory, what lay there was published 0644.
TEST(ForeignWays, RootsLinkThroughAUsersDirectoryPublishesNothing) {
  if (!haveSetpriv()) {
    GTEST_SKIP() << "needs root and setpriv to act as the user";
  }
  RootScene s;
  makeRootScene(s, "LANGUAGE.001");
  test::writeFile(s.user() + "/host/LANGUAGE.001", prompts("HOST"));
  own(s.user() + "/host/LANGUAGE.001", kHost);
  const std::string link = s.tree.lang + "/LANGUAGE.001";
  ASSERT_EQ(symlink((s.user() + "/host/LANGUAGE.001").c_str(), link.c_str()), 0);
  swapForSecret(s);

  test::RunResult result = runAs(0, s.tree.home);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.output, kUndefined);
  for (const std::string& part :
       {std::string("LANGUAGE.001: "), s.user() + " on its way belongs to uid 4301"}) {
    EXPECT_NE(result.errors.find(part), std::string::npos)
        << "the reason lacks \"" << part << "\": " << result.errors;
  }
  struct stat st {};
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced";
  EXPECT_FALSE(test::exists(s.tree.lang + "/LANGBACK.1"));
  EXPECT_EQ(test::listDirectory(s.tree.lang),
            (std::vector<std::string>{"LANGUAGE.001", "PELDRON.LCK"}));
}

// The same way through root's own directories is followed: the backup is
// a copy of what the link names, the link gives way to the rewritten file.
TEST(ForeignWays, RootsLinkThroughRootsDirectoriesIsFollowed) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root";
  }
  RootScene s;
  makeRootScene(s, "unused");
  test::makeDirectory(s.top / "srv");
  ASSERT_EQ(chmod((s.top / "srv").c_str(), 0755), 0);
  test::writeFile(s.top / "srv/LANGUAGE.001", prompts("SHARED"));
  const std::string link = s.tree.lang + "/LANGUAGE.001";
  ASSERT_EQ(symlink((s.top / "srv/LANGUAGE.001").c_str(), link.c_str()), 0);

  test::RunResult result = runAs(0, s.tree.home);
  EXPECT_EQ(result.output, kDone) << result.errors;
  EXPECT_EQ(test::readFile(s.tree.lang + "/LANGBACK.1"), prompts("SHARED"));
  struct stat st {};
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(test::readFile(s.top / "srv/LANGUAGE.001"), prompts("SHARED"));
}

// Root's --check reads PELDRON.CFG as a run would: through root's link and
// the user's swapped directory, not at all.
TEST(ForeignWays, RootsCheckPrintsNothingFoundThroughAUsersDirectory) {
  if (!haveSetpriv()) {
    GTEST_SKIP() << "needs root and setpriv to act as the user";
  }
  RootScene s;
  makeRootScene(s, "PELDRON.CFG");
  const std::string config = s.tree.home + "/PELDRON.CFG";
  ASSERT_EQ(rename(config.c_str(), (s.user() + "/host/PELDRON.CFG").c_str()), 0);
  ASSERT_EQ(symlink((s.user() + "/host/PELDRON.CFG").c_str(), config.c_str()), 0);
  swapForSecret(s);

  test::RunResult check = runAs(0, s.tree.home, {"--check"});
  const std::string all = check.output + check.errors;
  EXPECT_EQ(all.find("ROOT SECRET"), std::string::npos) << all;
  EXPECT_NE(all.find("on its way belongs to uid 4301"), std::string::npos) << all;
  test::RunResult run = runAs(0, s.tree.home);
  EXPECT_EQ((run.output + run.errors).find("ROOT SECRET"), std::string::npos);
  EXPECT_NE(run.errors.find("PELDRON.CFG: "), std::string::npos) << run.errors;
}

// The host's own start directory and a language directory it shares:
// `mode` on the host's directory.
struct HostScene {
  test::TempDir top;
  test::Tree tree;
  std::string lang(const std::string& name) const { return tree.lang + "/" + name; }
};

void makeHostScene(HostScene& s, int count, mode_t mode) {
  ASSERT_EQ(chmod(s.top.path.c_str(), 0755), 0);
  s.tree = test::makeTree(s.top, static_cast<int>(kHints.size()), count, kHints,
                          {{"LANGUAGE.001", prompts("HOST1")}});
  for (const std::string& path :
       {s.tree.home, s.tree.home + "/PELDRON.CFG", s.tree.home + "/PELDRON.DAT", s.tree.lang,
        s.lang("LANGUAGE.001")}) {
    own(path, kHost);
  }
  ASSERT_EQ(chmod(s.tree.lang.c_str(), mode), 0);
}

// In the host's 1777 directory a stranger plants its own LANGBACK.2 and a
// 0666 LANGUAGE.002. Before, the pair's matching owners made it trusted,
// the chown back to the stranger failed unnoticed, and the host ended up
// owning a 0666 file of the stranger's text that the stranger kept
// writing.
TEST(ForeignWays, AStrangersPairInTheSharedDirectoryIsRefused) {
  if (!haveSetpriv()) {
    GTEST_SKIP() << "needs root and setpriv to act as the host and a stranger";
  }
  HostScene s;
  makeHostScene(s, 2, 01777);
  ASSERT_TRUE(shellAs(kStranger, "cd '" + s.tree.lang +
                                     "' && umask 0 && printf 'STRANGER\\r\\n' "
                                     "> LANGBACK.2 && printf 'STRANGER\\r\\n' > LANGUAGE.002"));
  const std::string before = fileState(s.lang("LANGUAGE.002"));

  test::RunResult result = runAs(kHost, s.tree.home);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.output, kUndefined);
  for (const char* part : {"LANGUAGE.002: belongs to uid 4302", "remove it"}) {
    EXPECT_NE(result.errors.find(part), std::string::npos)
        << "the reason lacks \"" << part << "\": " << result.errors;
  }
  EXPECT_EQ(fileState(s.lang("LANGUAGE.002")), before) << "the stranger's file changed";
  struct stat st {};
  ASSERT_EQ(stat(s.lang("LANGUAGE.002").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kStranger);
  // The host's own file before it is rewritten as ever.
  ASSERT_EQ(stat(s.lang("LANGUAGE.001").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kHost);
  EXPECT_EQ(test::readFile(s.lang("LANGBACK.1")), prompts("HOST1"));
}

// A stranger gives the host's private 0600 file a second name, LANGBACK.1,
// in the host's shared directory (protected_hardlinks=0 lets it; root
// plants it here). Before, it was the run user's file and so trusted: its
// lines landed in the 0644 LANGUAGE.001.
TEST(ForeignWays, ASecondNameOfAPrivateFileIsNoBackup) {
  if (!haveSetpriv()) {
    GTEST_SKIP() << "needs root and setpriv to act as the host";
  }
  HostScene s;
  makeHostScene(s, 1, 01777);
  const std::string secret = s.top / "home/PRIVATE";
  test::writeFile(secret, prompts("HOST PRIVATE"));
  own(secret, kHost);
  ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
  ASSERT_EQ(link(secret.c_str(), s.lang("LANGBACK.1").c_str()), 0);

  test::RunResult result = runAs(kHost, s.tree.home);
  EXPECT_EQ(result.output, kUndefined);
  EXPECT_NE(result.errors.find("LANGBACK.1: has 2 names"), std::string::npos) << result.errors;
  EXPECT_EQ(test::readFile(s.lang("LANGUAGE.001")), prompts("HOST1"));
  struct stat st {};
  ASSERT_EQ(stat(secret.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Once the second name is gone, the next run makes its backup from the
  // language file, whose second name it then is for a moment.
  ASSERT_EQ(unlink(s.lang("LANGBACK.1").c_str()), 0);
  result = runAs(kHost, s.tree.home);
  EXPECT_EQ(result.output, kDone) << result.errors;
  EXPECT_EQ(test::readFile(s.lang("LANGBACK.1")), prompts("HOST1"));
}

// Where only the host writes, an admin left a 0666 LANGUAGE.001 of
// another account's. The host cannot give the rewritten file that owner:
// before, it became the host's, with the other account's mode.
TEST(ForeignWays, AnOwnerTheRunCannotKeepIsARefusal) {
  if (!haveSetpriv()) {
    GTEST_SKIP() << "needs root and setpriv to act as the host";
  }
  HostScene s;
  makeHostScene(s, 1, 0755);
  test::writeFile(s.lang("LANGBACK.1"), prompts("HOST1"));
  own(s.lang("LANGBACK.1"), kHost);
  own(s.lang("LANGUAGE.001"), kStranger);
  ASSERT_EQ(chmod(s.lang("LANGUAGE.001").c_str(), 0666), 0);
  const std::string before = fileState(s.lang("LANGUAGE.001")) + fileState(s.lang("LANGBACK.1"));

  test::RunResult result = runAs(kHost, s.tree.home);
  // A refused write ends the run without a console line, as ever.
  EXPECT_EQ(result.output, "");
  // The line carries the remedy --check gives between the reason and the
  // number.
  for (const char* part : {"LANGUAGE.001: Operation not permitted: ", "(error 75"}) {
    EXPECT_NE(result.errors.find(part), std::string::npos) << result.errors;
  }
  EXPECT_EQ(fileState(s.lang("LANGUAGE.001")) + fileState(s.lang("LANGBACK.1")), before);
  std::vector<std::string> left = test::listDirectory(s.tree.lang);
  EXPECT_EQ(left, (std::vector<std::string>{"LANGBACK.1", "LANGUAGE.001", "PELDRON.LCK"}))
      << "a temporary was left";
}

}  // namespace
}  // namespace peldron
