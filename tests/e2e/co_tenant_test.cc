// What another account on the machine can make a run do: a file it puts
// in the host's shared directory is not copied onto the host's disk, and
// the variables a user leaves in root's environment (su without -, sudo
// -E) reach neither root's terminal nor the run's clock. Every case runs
// the real program as root and as real unprivileged accounts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "console_texts.h"
#include "runtime/files/dir_files.h"
#include "test_support.h"

namespace peldron {
namespace {

using test::kDone;
using test::kUndefined;

constexpr uid_t kHostUser = 65534;  // runs PELDRON over the shared directory
constexpr uid_t kStranger = 65533;  // another account that can write there
const std::vector<std::string> kHints = {"Tip one", "Tip two"};

std::string hostText(int n) {
  return test::crlf(test::promptLines("HOST" + std::to_string(n)));
}

bool haveSetpriv() {
  return geteuid() == 0 && access("/usr/bin/setpriv", X_OK) == 0;
}

test::RunResult run(const std::string& cwd, const std::vector<std::string>& wrapper,
                    const std::vector<std::string>& environment) {
  std::vector<std::string> argv = {"/usr/bin/timeout", "30"};
  argv.insert(argv.end(), wrapper.begin(), wrapper.end());
  argv.push_back(test::binaryPath());
  test::ProgramOptions options;
  options.cwd = cwd;
  options.environment = environment;
  options.ownSession = true;
  options.captureErrors = true;
  return test::runProgram(argv, options);
}

void own(const std::string& path, uid_t uid) {
  ASSERT_EQ(lchown(path.c_str(), uid, uid), 0) << path;
}

// 20 MiB of text lines, a language file that a copy would pay for.
std::string largeText() {
  std::string text = hostText(0);
  const std::string line(78, 'S');
  while (text.size() < (size_t{20} << 20)) {
    text += line + "\r\n";
  }
  return text;
}

// The host runs PELDRON from its own start directory over a shared sticky
// directory of root's, where the stranger has put a LANGUAGE.001 of its
// own. Before, the system's refusal to link it (protected_hardlinks) was
// taken for a file system without links, and the host's disk paid for a
// 20 MiB copy that the stranger cannot be made to remove.
TEST(CoTenant, AStrangersLanguageFileIsRefusedAndNothingIsMadeFromIt) {
  if (!haveSetpriv()) {
    GTEST_SKIP() << "needs root and setpriv to act as the host and a stranger";
  }
  test::TempDir root;
  ASSERT_EQ(chmod(root.path.c_str(), 0755), 0);
  test::Tree tree = test::makeTree(root, static_cast<int>(kHints.size()), 2, kHints,
                                   {{"LANGUAGE.002", hostText(2)}});
  for (const std::string& path : {tree.home, tree.home + "/PELDRON.CFG", tree.home + "/PELDRON.DAT",
                                  tree.lang + "/LANGUAGE.002"}) {
    own(path, kHostUser);
  }
  own(tree.lang, 0);
  ASSERT_EQ(chmod(tree.lang.c_str(), 01777), 0);
  const std::string planted = largeText();
  const std::string language = tree.lang + "/LANGUAGE.001";
  test::writeFile(language, planted);
  own(language, kStranger);
  ASSERT_EQ(chmod(language.c_str(), 0644), 0);

  test::RunResult result =
      run(tree.home, test::asUser(kHostUser, kHostUser), {"TERM=dumb", "PATH=/usr/bin:/bin"});
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.output, kUndefined);
  // The name lies in a directory the stranger can write, where a chown of
  // it could be turned on any file: the remedy removes the name instead.
  for (const std::string& part :
       {language + ": ", std::string("uid 65533"), "or root: rm " + language}) {
    EXPECT_NE(result.errors.find(part), std::string::npos)
        << "the reason lacks \"" << part << "\": " << result.errors;
  }
  EXPECT_EQ(result.errors.find("chown"), std::string::npos) << result.errors;
  // Nothing on the host's disk: no backup, no temporary (the lock file,
  // empty, is all), the stranger's file and the host's own as they were.
  EXPECT_EQ(test::listDirectory(tree.lang),
            (std::vector<std::string>{"LANGUAGE.001", "LANGUAGE.002", "PELDRON.LCK"}));
  EXPECT_EQ(test::readFile(language), planted);
  EXPECT_EQ(test::readFile(tree.lang + "/LANGUAGE.002"), hostText(2));
  struct stat st {};
  ASSERT_EQ(stat(language.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kStranger);
  EXPECT_EQ(st.st_nlink, 1u) << "a second name was given to the stranger's file";
}

// What root's terminal is sent comes from the system's terminal database
// only. A user's own description of a terminal type the system does not
// know, with visible text in its clear-screen string, stands in for one
// that would send any escape sequence the user likes.
struct TerminfoCase {
  const char* what;
  const char* variable;  // how the user's description is found
};

void PrintTo(const TerminfoCase& c, std::ostream* out) {
  *out << c.what;
}

class RootTerminal : public ::testing::TestWithParam<TerminfoCase> {};

TEST_P(RootTerminal, IgnoresTheUsersTerminalDescriptions) {
  if (geteuid() != 0 || !test::haveTmux() || access("/usr/bin/tic", X_OK) != 0) {
    GTEST_SKIP() << "needs root, tmux and tic (ncurses-bin)";
  }
  const TerminfoCase& c = GetParam();
  test::TempDir root;
  test::Tree tree = test::makeTree(root, static_cast<int>(kHints.size()), 1, kHints,
                                   {{"LANGUAGE.001", hostText(1)}});
  // The user's home, with its own terminfo directory.
  std::string home = root / "user";
  test::makeDirectory(home);
  std::string terminfo = home + "/.terminfo";
  test::writeFile(root / "forged.src",
                  "peldronforged|a terminal type a user described,\n"
                  "\tam, cols#80, lines#24,\n"
                  "\tclear=\\E[H\\E[2J\\E[12;1HFORGED BY THE USER, cup=\\E[%i%p1%d;%p2%dH,\n"
                  "\ted=\\E[J, el=\\E[K,\n");
  ASSERT_EQ(test::runProgram({"/usr/bin/tic", "-o", terminfo, root / "forged.src"}).status, 0);
  std::string setting =
      std::string(c.variable) + "=" + (std::string(c.variable) == "HOME" ? home : terminfo);
  std::vector<std::string> rows = test::tmuxScreenAfter(
      80, 24, tree.home, "TERM=peldronforged " + setting + " " + test::binaryPath());
  ASSERT_FALSE(rows.empty()) << "the pane did not finish";
  bool forged = false;
  bool done = false;
  for (const std::string& row : rows) {
    forged = forged || row.find("FORGED") != std::string::npos;
    done = done || row.find("DONE! Returning to system") != std::string::npos;
  }
  EXPECT_FALSE(forged) << "the user's description reached root's terminal";
  EXPECT_TRUE(done);
}

INSTANTIATE_TEST_SUITE_P(CoTenant, RootTerminal,
                         ::testing::Values(TerminfoCase{"TerminfoDirs", "TERMINFO_DIRS"},
                                           TerminfoCase{"Terminfo", "TERMINFO"},
                                           TerminfoCase{"HomeTerminfo", "HOME"}),
                         [](const auto& info) { return std::string(info.param.what); });

// A zone file is read from the system's zoneinfo only: a TZ naming a FIFO
// of the user's hung the run for as long as no one wrote to it.
TEST(CoTenant, ARootRunIgnoresAZoneFileOutsideTheSystemsZoneinfo) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root: a run of the user's own may read the user's zone file";
  }
  test::TempDir root;
  test::Tree tree = test::makeTree(root, static_cast<int>(kHints.size()), 1, kHints,
                                   {{"LANGUAGE.001", hostText(1)}});
  std::string zones = root / "zones";
  test::makeDirectory(zones);
  own(zones, kHostUser);
  std::string fifo = zones + "/fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0644), 0);
  own(fifo, kHostUser);
  auto start = std::chrono::steady_clock::now();
  test::RunResult result =
      run(tree.home, {}, {"TERM=dumb", "PATH=/usr/bin:/bin", "TZ=:" + fifo, "TZDIR=" + zones});
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_NE(result.status, 124) << "hung on the FIFO until the timeout";
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.output, kDone);
  EXPECT_LT(seconds, 20.0);
}

}  // namespace
}  // namespace peldron
