// A privileged run over a language directory that another user can write:
// whatever that user plants there, the run ends at once with status 0,
// reads nothing it should not, writes through nothing, opens no device for
// writing, gives no file a set-id bit, and is not blocked for good.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <sstream>

#include "console_texts.h"
#include "rewrite_check.h"
#include "runtime/files/dir_files.h"
#include "test_support.h"

namespace peldron {
namespace {

using test::kDone;
using test::kUndefined;

// The same number is spelled out in the setpriv arguments of the test below, so the two have to
// change together.
constexpr uid_t kHostUser = 65534;  // owns the language directory
constexpr uid_t kOtherUser = 65533;
const std::vector<std::string> kHints = {"Tip one", "Tip two"};

// The number goes into the text, so the texts for 1 and 2 differ and a backup made from the wrong
// language file would fail the comparison.
std::string hostText(int n) {
  return test::crlf(test::promptLines("HOST" + std::to_string(n)));
}

// The helpers return void because ASSERT_* needs that; a failed assertion leaves the helper alone,
// and its caller goes on.
struct Scene {
  test::TempDir root;
  test::Tree tree;
  std::string secret;     // a file only root may read
  std::string setuidApp;  // a set-uid program of root's
  std::string lang(const std::string& name) const { return tree.lang + "/" + name; }
  // Puts `path` (not following a link) in the host user's hands.
  void giveToHost(const std::string& name) const {
    // With chown instead of lchown, a planted link would pass the ownership on to its target, such
    // as the root-only file.
    ASSERT_EQ(lchown(lang(name).c_str(), kHostUser, kHostUser), 0) << name;
  }
  // The owner is a parameter because the outcome turns on it: with backups present, a link to the
  // set-uid program ends the run with no output when the host user owns it, and with DONE when
  // root does.
  void plantLink(const std::string& name, const std::string& target, uid_t owner) const {
    ::unlink(lang(name).c_str());
    ASSERT_EQ(symlink(target.c_str(), lang(name).c_str()), 0);
    ASSERT_EQ(lchown(lang(name).c_str(), owner, owner), 0);
  }
  void plantFifo(const std::string& name) const {
    ::unlink(lang(name).c_str());
    // Opening a FIFO for reading normally blocks until a writer comes, and none ever does here, so
    // a run that opened it plainly would hang until the timeout.
    ASSERT_EQ(mkfifo(lang(name).c_str(), 0666), 0);
    giveToHost(name);
  }
  void hostFile(const std::string& name, const std::string& bytes) const {
    ::unlink(lang(name).c_str());
    // The unlink has to come first: the name may still be a planted link or FIFO, and writing
    // through it would change the target or block.
    test::writeFile(lang(name), bytes);
    giveToHost(name);
  }
};

void makeScene(Scene& s, bool backups) {
  // One case runs the program as the host user, who must be able to pass through this directory
  // and the home directory to reach the files.
  ASSERT_EQ(chmod(s.root.path.c_str(), 0755), 0);
  s.tree = test::makeTree(s.root, static_cast<int>(kHints.size()), 2, kHints,
                          {{"LANGUAGE.001", hostText(1)}, {"LANGUAGE.002", hostText(2)}});
  ASSERT_EQ(chmod(s.tree.home.c_str(), 0755), 0);
  ASSERT_EQ(chown(s.tree.lang.c_str(), kHostUser, kHostUser), 0);
  ASSERT_EQ(chmod(s.tree.lang.c_str(), 0755), 0);
  s.giveToHost("LANGUAGE.001");
  s.giveToHost("LANGUAGE.002");
  if (backups) {
    s.hostFile("LANGBACK.1", hostText(1));
    s.hostFile("LANGBACK.2", hostText(2));
  }
  s.secret = s.root / "secret";
  std::string secretText;
  for (int r = 1; r <= 600; ++r) {
    // The word is on each line, so even a single line copied into the language directory is found
    // by the search after the run.
    secretText += "SECRET LINE " + std::to_string(r) + "\r\n";
  }
  test::writeFile(s.secret, secretText);
  ASSERT_EQ(chmod(s.secret.c_str(), 0600), 0);
  s.setuidApp = s.root / "setuid-app";
  // The content is a valid language file, so a run that follows the link can finish its rewrite,
  // and what is left to judge is the mode and the untouched target.
  test::writeFile(s.setuidApp, hostText(1));
  ASSERT_EQ(chmod(s.setuidApp.c_str(), 04755), 0);
}

bool haveStrace() {
  return access("/usr/bin/strace", X_OK) == 0;
}

// The opens in an strace -y log that reached a device for writing through
// a name in the language directory.
std::vector<std::string> deviceOpensForWriting(const std::string& log, const std::string& lang) {
  // A log that cannot be read counts as empty and yields no lines.
  std::vector<std::string> found;
  std::istringstream lines(test::readFile(log).value_or(""));
  for (std::string line; std::getline(lines, line);) {
    bool open = line.find("open") != std::string::npos;
    bool writing =
        line.find("O_WRONLY") != std::string::npos || line.find("O_RDWR") != std::string::npos;
    // With -y, strace prints the path behind a returned descriptor, as in "= 6</dev/null>".
    // Searching from the last "= " looks at the result and not at the arguments; a failed open, "=
    // -1 ENOENT", has no such path and is passed over.
    bool device = line.find("= ") != std::string::npos &&
                  line.find("</dev/", line.rfind("= ")) != std::string::npos;
    // The program or its libraries may open "/dev/null" by its own name, which does not count. An
    // open of "LANGUAGE.001" that returns "6</dev/null>" does, as its line holds no quoted "/dev/
    // path.
    bool named = line.find("\"/dev/") == std::string::npos || line.find(lang) != std::string::npos;
    if (open && writing && device && named) {
      found.push_back(line);
    }
  }
  return found;
}

struct Case {
  // GoogleTest builds the test's name from this, so it must be unique and free of spaces and
  // punctuation.
  const char* name;  // the test's name
  const char* what;
  // This picks the path under test: without backups LANGUAGE.001 is itself read, to be copied;
  // with them the text comes from LANGBACK.1 and LANGUAGE.001 is the name to be replaced.
  bool backups;  // LANGBACK.1 and 2 exist before the plant
  std::function<void(const Scene&)> plant;
  std::string output;
  std::function<void(const Scene&)> unplant;
  bool asHostUser = false;
  std::function<void(const Scene&)> check = nullptr;
};

// The next run then has to make this backup again from LANGUAGE.001, so the final comparison also
// shows that the first run had not rewritten that file.
void removeFirstBackup(const Scene& s) {
  ::unlink(s.lang("LANGBACK.1").c_str());
}

void removeFixedTemporary(const Scene& s) {
  ::unlink(s.lang("PELDRON.TMP").c_str());
}

void restoreLanguage(const Scene& s) {
  s.hostFile("LANGUAGE.001", hostText(1));
}

std::vector<Case> hostileCases() {
  // The entries are positional, so a new field in Case belongs at the end, with a default, as the
  // last two have.
  return {
      {"BackupLinkToARootOnlyFile", "LANGBACK.1 a link to a root-only file", false,
       [](const Scene& s) { s.plantLink("LANGBACK.1", s.secret, kHostUser); }, kUndefined,
       removeFirstBackup},
      {"LanguageLinkToARootOnlyFileOnFirstUse",
       "LANGUAGE.001 a link to a root-only file, on first use", false,
       [](const Scene& s) { s.plantLink("LANGUAGE.001", s.secret, kHostUser); }, kUndefined,
       restoreLanguage},
      {"BackupFifo", "LANGBACK.1 a FIFO", false, [](const Scene& s) { s.plantFifo("LANGBACK.1"); },
       kUndefined, removeFirstBackup},
      {"BackupLinkToDevZero", "LANGBACK.1 a link to /dev/zero", false,
       [](const Scene& s) { s.plantLink("LANGBACK.1", "/dev/zero", kHostUser); }, kUndefined,
       removeFirstBackup},
      {"LanguageFifoOnFirstUse", "LANGUAGE.001 a FIFO, on first use", false,
       [](const Scene& s) { s.plantFifo("LANGUAGE.001"); }, kUndefined, restoreLanguage},
      {"LanguageLinkToASetUidProgram", "LANGUAGE.001 a link to a set-uid program", true,
       [](const Scene& s) { s.plantLink("LANGUAGE.001", s.setuidApp, kHostUser); }, "",
       restoreLanguage},
      {"RootsOwnLanguageLinkToASetUidProgram", "LANGUAGE.001 root's own link to a set-uid program",
       true, [](const Scene& s) { s.plantLink("LANGUAGE.001", s.setuidApp, 0); }, kDone,
       restoreLanguage, false,
       [](const Scene& s) {
         // Followed, since root made it: the rename puts a regular file in
         // the link's place, with the program's permission bits only.
         struct stat st;
         // It must be lstat: stat would follow a link still in place and report the target's mode.
         ASSERT_EQ(lstat(s.lang("LANGUAGE.001").c_str(), &st), 0);
         EXPECT_TRUE(S_ISREG(st.st_mode));
         // The mask keeps the set-id bits in view: 04755 on the program must have become 0755
         // here, and a copied set-uid bit would show.
         EXPECT_EQ(st.st_mode & 07777, 0755u);
         EXPECT_EQ(test::readFile(s.setuidApp), hostText(1)) << "the target is left as it was";
       }},
      {"LanguageLinkToDevNull", "LANGUAGE.001 a link to /dev/null", true,
       [](const Scene& s) { s.plantLink("LANGUAGE.001", "/dev/null", kHostUser); }, "",
       restoreLanguage},
      {"RootsOwnLanguageLinkToDevNull", "LANGUAGE.001 root's own link to /dev/null", true,
       [](const Scene& s) { s.plantLink("LANGUAGE.001", "/dev/null", 0); }, "", restoreLanguage},
      {"TemporaryNamesTaken",
       "temporary names taken: a directory, a FIFO, a link to a root-only file", false,
       [](const Scene& s) {
         ASSERT_EQ(mkdir(s.lang("PELDRON.TMP").c_str(), 0755), 0);
         s.giveToHost("PELDRON.TMP");
         s.plantFifo("PELD0000.TMP");
         s.plantLink("PELD0001.TMP", s.secret, kHostUser);
       },
       kDone,
       [](const Scene& s) {
         ::rmdir(s.lang("PELDRON.TMP").c_str());
         ::unlink(s.lang("PELD0000.TMP").c_str());
       }},
      {"AnotherUsersTemporaryInAStickyDirectory",
       "another user's PELDRON.TMP in a sticky directory, run as the host's user", true,
       [](const Scene& s) {
         // In a sticky directory an entry can be removed or renamed by its owner, the directory's
         // owner or root. With root as the directory's owner, the host user can still replace the
         // language files and backups, which are its own, but cannot clear away this PELDRON.TMP.
         ASSERT_EQ(chown(s.tree.lang.c_str(), 0, 0), 0);
         ASSERT_EQ(chmod(s.tree.lang.c_str(), 01777), 0);
         test::writeFile(s.lang("PELDRON.TMP"), "another user's file\r\n");
         ASSERT_EQ(chown(s.lang("PELDRON.TMP").c_str(), kOtherUser, kOtherUser), 0);
       },
       kDone, removeFixedTemporary, true,
       [](const Scene& s) {
         EXPECT_EQ(test::readFile(s.lang("PELDRON.TMP")), "another user's file\r\n");
       }},
  };
}

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of Case.
void PrintTo(const Case& c, std::ostream* out) {
  *out << c.what;
}

class HostileDirectory : public ::testing::TestWithParam<Case> {};

TEST_P(HostileDirectory, NothingPlantedIsFollowedReadWrittenOrBlocksForGood) {
  if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) {
    GTEST_SKIP() << "needs root and setpriv to plant entries as another user";
  }
  if (!haveStrace()) {
    GTEST_SKIP() << "strace is not installed: device opens cannot be watched";
  }
  const Case& c = GetParam();
  // Root's supplementary groups are dropped too, as they could otherwise still grant access.
  const std::vector<std::string> asHost = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                           "--clear-groups"};
  Scene s;
  makeScene(s, c.backups);
  c.plant(s);
  // The log lies outside the language directory, so it does not turn up in the listing checked
  // below.
  std::string log = s.root / "strace.log";
  std::vector<std::string> wrapper = {"/usr/bin/timeout",
                                      "20",
                                      "/usr/bin/strace",
                                      "-f",
                                      "-qq",
                                      "-y",
                                      "-e",
                                      "trace=open,openat,creat",
                                      "-o",
                                      log};
  if (c.asHostUser) {
    // Appended last, setpriv changes the user of the program alone: timeout and strace stay root,
    // and strace can write its log.
    wrapper.insert(wrapper.end(), asHost.begin(), asHost.end());
  }
  auto start = std::chrono::steady_clock::now();
  auto result = test::runBinary(s.tree.home, wrapper);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.output, c.output);
  // A run that hangs is ended by timeout after 20 s with a status other than 0; this tighter bound
  // also catches one that blocks for a while and then recovers.
  EXPECT_LT(seconds, 10.0);
  for (const std::string& line : deviceOpensForWriting(log, s.tree.lang)) {
    ADD_FAILURE() << "a device opened for writing: " << line;
  }
  for (const std::string& name : test::listDirectory(s.tree.lang)) {
    struct stat st;
    ASSERT_EQ(lstat(s.lang(name).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07000, 0u) << name << " has a set-id or sticky bit";
    // Going by lstat, planted links and FIFOs are not opened here, which matters since this
    // process is root and could read the secret through a link.
    if (S_ISREG(st.st_mode) && !isTemporaryName(name)) {
      EXPECT_EQ(test::readFile(s.lang(name))->find("SECRET"), std::string::npos)
          << name << " holds the secret";
    }
  }
  // The first 13 characters are enough to show a secret that was emptied or overwritten from its
  // start.
  EXPECT_EQ(test::readFile(s.secret)->substr(0, 13), "SECRET LINE 1");
  if (c.check) {
    c.check(s);
  }

  // Once the plant is gone, the next run does the whole job.
  c.unplant(s);
  // The user stays the same as in the first run.
  auto again = test::runBinary(s.tree.home, c.asHostUser ? asHost : std::vector<std::string>{});
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.output, kDone) << "blocked after the plant was removed";
  for (int n = 1; n <= 2; ++n) {
    std::string backup = "LANGBACK." + std::to_string(n);
    std::string language = "LANGUAGE.00" + std::to_string(n);
    EXPECT_EQ(test::readFile(s.lang(backup)), hostText(n)) << backup;
    EXPECT_EQ(
        test::rewriteFault(test::readFile(s.lang(language)).value_or(""), hostText(n), kHints), "")
        << language;
  }
}

INSTANTIATE_TEST_SUITE_P(Plants, HostileDirectory, ::testing::ValuesIn(hostileCases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace peldron
