// Every remedy --check prints fixes the mistake it names. Each case breaks
// a tree a run would handle, runs --check (status 1, the mistake named),
// applies the printed remedy as its own step (the printed command itself,
// run with sh in the start directory, or the edit the words ask for), runs
// --check again (status 0), and then a run, which must end with DONE.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <sstream>
#include <thread>
#include <tuple>
#include <vector>

#include "console_texts.h"
#include "fake_proc.h"
#include "test_support.h"

namespace peldron {
namespace {

using test::crlf;
using test::kDone;
using test::TempDir;

constexpr uid_t kNobody = 65534;
const std::vector<std::string> kHints = {"ONE", "TWO", "THREE"};
// The remedy for a home directory that leads nowhere, on the run's line and
// in --check alike.
const std::string kGiveAnExistingHome =
    "give a directory that exists, absolute or relative to the language directory";

// A tree of three hints and two language files, open to uid 65534 where a
// case runs as that user, and what a case started to break it.
struct Fixture {
  TempDir root;
  test::Tree tree;
  bool asNobody = false;
  std::optional<test::StartedProgram> holder;  // a process holding the lock
  std::optional<test::FakeProcDir> proc;       // the /proc the program sees
  std::string mountPoint;                      // a tmpfs mounted by the case

  ~Fixture() {
    if (holder) {
      ::kill(holder->pid, SIGKILL);
      test::finishProgram(*holder);
    }
    if (!mountPoint.empty()) {
      ::umount2(mountPoint.c_str(), MNT_DETACH);
    }
    // Whatever a case took away, so that the tree can be removed.
    test::shell("chmod -R u+rwx '" + root.path + "' 2>/dev/null");
  }

  std::string home(const std::string& name) const { return tree.home + "/" + name; }
  std::string lang(const std::string& name) const { return tree.lang + "/" + name; }
  void config(const std::string& homeDir, const std::string& languageDir, const std::string& hints,
              const std::string& languages) const {
    test::writeFile(home("PELDRON.CFG"), test::configText(homeDir, languageDir, hints, languages));
  }
  void configNumbers(const std::string& hints, const std::string& languages) const {
    config(tree.home, tree.lang, hints, languages);
  }

  // Put between the time limit and the program, for both of them (a shell
  // that leaves the program a signal disposition, say).
  std::vector<std::string> wrapper;

  std::vector<std::string> asUser(std::vector<std::string> argv) const {
    if (asNobody) {
      argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    }
    return argv;
  }
  test::RunResult check() const {
    return test::runProgram(asUser(wrapped({"timeout", "20"}, {binary(), "--check"})), options());
  }
  test::RunResult run() const {
    return test::runProgram(asUser(wrapped({}, {binary()})), options());
  }
  std::vector<std::string> wrapped(std::vector<std::string> before,
                                   const std::vector<std::string>& program) const {
    before.insert(before.end(), wrapper.begin(), wrapper.end());
    before.insert(before.end(), program.begin(), program.end());
    return before;
  }
  // With a fake /proc, the program that reads it.
  std::string binary() const { return proc ? test::fakeProcBinary() : test::binaryPath(); }
  test::ProgramOptions options() const {
    std::vector<std::string> environment = {"TERM=dumb"};
    if (proc) {
      environment.push_back(proc->environment());
    }
    return test::ProgramOptions{tree.home, environment, true, true};
  }

  // Holds the language directory's lock from a process of its own:
  // sh opens the lock file, flock(1) locks it and ends, and sh becomes
  // `sleep`, so the holder is one process that /proc/locks does not name.
  void holdLock() {
    holder = test::startProgram(
        {"sh", "-c", "exec 9>>\"$0\" && flock -x 9 && echo held >&2 && exec sleep 600",
         lang("PELDRON.LCK")},
        {});
    ASSERT_TRUE(test::awaitErrorLine(*holder, 5000)) << "the holder never took the lock";
    // The /proc the program sees holds the holder and nothing else, so
    // that the look for it costs the same on any machine.
    const std::string lockName = test::realLockNameOf(lang("PELDRON.LCK"));
    ASSERT_FALSE(lockName.empty()) << "/proc/locks does not list the holder's lock";
    proc.emplace();
    proc->setLocks(test::locksLine(holder->pid, lockName));
    proc->add({holder->pid,
               "sleep",
               10,
               {{9, std::filesystem::canonical(lang("PELDRON.LCK")).string()}},
               'S',
               1});
  }
  // Waits for the holder to end (after the remedy sent it a signal).
  void holderEnds() {
    if (holder) {
      test::finishProgram(*holder);
      holder.reset();
    }
  }
};

// Makes `root`'s tree one that uid 65534 can search and read, with the
// language directory its own, as an installation for that user would be.
void openToNobody(Fixture& f) {
  ASSERT_EQ(::chmod(f.root.path.c_str(), 0755), 0);
  ASSERT_EQ(::chmod(f.tree.home.c_str(), 0755), 0);
  ASSERT_EQ(::chown(f.tree.lang.c_str(), kNobody, kNobody), 0);
  for (const std::string& name : test::listDirectory(f.tree.lang)) {
    ASSERT_EQ(::chown(f.lang(name).c_str(), kNobody, kNobody), 0);
  }
}

// The number after `before` in `line`, as the remedy gives it.
int numberAfter(const std::string& line, const std::string& before) {
  size_t at = line.find(before);
  EXPECT_NE(at, std::string::npos) << before << " in " << line;
  if (at == std::string::npos) {
    return -1;
  }
  std::string digits;
  for (char c : line.substr(at + before.size())) {
    if (c == ',') {
      continue;  // 57,450
    }
    if (c < '0' || c > '9') {
      break;
    }
    digits += c;
  }
  return std::stoi(digits);
}

struct RemedyCase {
  const char* name;
  // kMount: the language directory is a tmpfs of its own; kBindMount: it
  // is bound onto itself, so that the mount alone can be made read-only;
  // kRoot: the case gives an entry to another user.
  // kFullMount: a small tmpfs of its own, filled until one page is left.
  enum Needs { kNothing, kNobody, kMount, kBindMount, kRoot, kFullMount } needs = kNothing;
  std::function<void(Fixture&)> breakIt;
  std::string named;  // in the mistake's line
  // The printed command that the test runs: from this start up to ", or ",
  // " (error " or the end of the line. Empty when the remedy is an edit, done by fix.
  std::string command;
  std::function<void(Fixture&, const std::string& line)> fix = nullptr;
  // For the trees that only the agreement of --check and the run takes:
  // the remedy the run's line must carry (nullptr: whatever --check
  // prints), and a wrapper for both programs.
  std::function<std::string(const Fixture&)> runRemedy = nullptr;
  std::vector<std::string> wrapper = {};
  // Whether --check says the refusal in the words of the run's line: the
  // guards that both ask the one function that decides it.
  bool sameWords = false;
  // Words that neither the run's line nor --check may hold: a way out
  // that the run's own rules close.
  const char* absent = nullptr;
};

// Names the case in gtest's messages, instead of its bytes.
void PrintTo(const RemedyCase& c, std::ostream* out) {
  *out << c.name;
}

// The second half of the remedy for a name that others could swap: once
// the name is removed, a file of the run's user's own under it.
void putOwnFile(Fixture& f, const std::string& line) {
  for (const char* name : {"LANGUAGE.001", "LANGUAGE.002"}) {
    if (line.find(std::string("rm ") + f.lang(name)) != std::string::npos) {
      test::writeFile(f.lang(name), crlf(test::promptLines("O")));
      ASSERT_EQ(::chown(f.lang(name).c_str(), kNobody, kNobody), 0);
    }
  }
}

std::string commandIn(const std::string& line, const std::string& start) {
  size_t at = line.find(start);
  if (at == std::string::npos) {
    return {};
  }
  std::string command = line.substr(at);
  // A verdict's words end in its number, after the remedy.
  for (const char* after : {", or ", " (error "}) {
    command = command.substr(0, command.find(after));
  }
  return command;
}

class Remedies : public ::testing::TestWithParam<RemedyCase> {};

TEST_P(Remedies, TheRemedyPrintedFixesTheMistakeNamed) {
  const RemedyCase& c = GetParam();
  if (c.needs == RemedyCase::kNobody &&
      (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0)) {
    GTEST_SKIP() << "needs root and setpriv to check and run as uid 65534";
  }
  if (c.needs == RemedyCase::kRoot && ::geteuid() != 0) {
    GTEST_SKIP() << "needs root to give an entry to another user";
  }
  Fixture f;
  f.tree = test::makeTree(f.root, 3, 2, kHints,
                          {{"LANGUAGE.001", crlf(test::promptLines("A"))},
                           {"LANGUAGE.002", crlf(test::promptLines("B"))}});
  if (c.needs == RemedyCase::kMount) {
    if (::geteuid() != 0 ||
        ::mount("peldron", f.tree.lang.c_str(), "tmpfs", 0, "size=4m,mode=0755") != 0) {
      GTEST_SKIP() << "needs to mount a tmpfs (root in a mount namespace that allows it)";
    }
    f.mountPoint = f.tree.lang;
    test::writeFile(f.lang("LANGUAGE.001"), crlf(test::promptLines("A")));
    test::writeFile(f.lang("LANGUAGE.002"), crlf(test::promptLines("B")));
  }
  if (c.needs == RemedyCase::kBindMount) {
    if (::geteuid() != 0 ||
        ::mount(f.tree.lang.c_str(), f.tree.lang.c_str(), nullptr, MS_BIND, nullptr) != 0) {
      GTEST_SKIP() << "needs to make a bind mount (root in a mount namespace that allows it)";
    }
    f.mountPoint = f.tree.lang;
  }
  if (c.needs == RemedyCase::kNobody) {
    f.asNobody = true;
    openToNobody(f);
  }
  test::RunResult unbroken = f.check();
  ASSERT_EQ(unbroken.status, 0) << "the unbroken tree";
  // A run that is not root works as itself: no one's rights are taken.
  if (f.asNobody) {
    EXPECT_EQ(unbroken.output.find("becomes that user"), std::string::npos) << unbroken.output;
  }
  c.breakIt(f);
  if (HasFatalFailure() || IsSkipped()) {
    return;
  }

  test::RunResult broken = f.check();
  EXPECT_EQ(broken.status, 1) << broken.output;
  std::string line;
  std::istringstream report(broken.output);
  for (std::string l; std::getline(report, l);) {
    if (l.rfind("MISTAKE: ", 0) == 0 && l.find(c.named) != std::string::npos) {
      line = l;
      break;
    }
  }
  ASSERT_FALSE(line.empty()) << "no MISTAKE line names \"" << c.named << "\" in:\n"
                             << broken.output;
  if (!c.command.empty()) {
    std::string command = commandIn(line, c.command);
    ASSERT_FALSE(command.empty()) << "no command " << c.command << " in " << line;
    SCOPED_TRACE(command);
    // Bytes a shell would not take as they stand come in bash's $'...'
    // quoting, which Debian's sh (dash 0.5.12) does not read.
    const char* shell = command.find("$'") != std::string::npos ? "bash" : "sh";
    test::RunResult applied = test::runProgram({shell, "-c", command},
                                               test::ProgramOptions{f.tree.home, {}, false, true});
    ASSERT_EQ(applied.status, 0) << applied.errors;
  }
  if (c.fix) {
    c.fix(f, line);
  }
  f.holderEnds();

  test::RunResult fixed = f.check();
  EXPECT_EQ(fixed.status, 0) << "after: " << line << "\n" << fixed.output;
  test::RunResult run = f.run();
  EXPECT_EQ(run.output, kDone) << run.errors;
  EXPECT_EQ(run.errors, "");
}

const RemedyCase kCases[] = {
    // The start directory's two files.
    {"ConfigInLowerCase", RemedyCase::kNothing,
     [](Fixture& f) { std::filesystem::rename(f.home("PELDRON.CFG"), f.home("peldron.cfg")); },
     "PELDRON.CFG is missing", "mv "},
    {"HintsInLowerCase", RemedyCase::kNothing,
     [](Fixture& f) { std::filesystem::rename(f.home("PELDRON.DAT"), f.home("Peldron.dat")); },
     "PELDRON.DAT is missing", "mv "},
    {"ConfigWithAByteOrderMark", RemedyCase::kNothing,
     [](Fixture& f) {
       test::writeFile(f.home("PELDRON.CFG"),
                       "\xEF\xBB\xBF" + test::configText(f.tree.home, f.tree.lang, "3", "2"));
     },
     "UTF-8 byte-order mark", "sed "},
    {"ConfigWithLfOnlyLineEnds", RemedyCase::kNothing,
     [](Fixture& f) {
       test::writeFile(f.home("PELDRON.CFG"), f.tree.home + "\n" + f.tree.lang + "\n3\n2\n");
     },
     "LF-only line ends", "sed "},
    {"HintsWithLfOnlyLineEnds", RemedyCase::kNothing,
     [](Fixture& f) { test::writeFile(f.home("PELDRON.DAT"), "ONE\nTWO\nTHREE\n"); },
     "LF-only line ends", "sed "},
    {"ConfigUnreadable", RemedyCase::kNobody,
     [](Fixture& f) { ASSERT_EQ(::chmod(f.home("PELDRON.CFG").c_str(), 0600), 0); },
     "PELDRON.CFG cannot be opened", "chmod "},
    {"HintsUnreadable", RemedyCase::kNobody,
     [](Fixture& f) { ASSERT_EQ(::chmod(f.home("PELDRON.DAT").c_str(), 0600), 0); },
     "PELDRON.DAT cannot be opened", "chmod "},
    // A shared sticky directory of root's, where another account's file
    // stands under the host's name: only handing it over fixes that.
    {"LanguageFileOfAnotherUserInASharedStickyDirectory", RemedyCase::kNobody,
     [](Fixture& f) {
       ASSERT_EQ(::chown(f.tree.lang.c_str(), 0, 0), 0);
       ASSERT_EQ(::chmod(f.tree.lang.c_str(), 01777), 0);
       ASSERT_EQ(::chown(f.lang("LANGUAGE.001").c_str(), kNobody - 1, kNobody - 1), 0);
     },
     "the directory is sticky and LANGUAGE.001 belongs to uid 65533", "rm ", putOwnFile},
    // A directory that others can write, not sticky: anyone may put a file
    // under the host's name, and a run makes no backup from another
    // user's file there, even one the run's user could write. Root's file
    // counts as another user's in a run that is not root's.
    {"LanguageFileOfAnotherUserInAWorldWritableDirectory", RemedyCase::kNobody,
     [](Fixture& f) {
       ASSERT_EQ(::chmod(f.tree.lang.c_str(), 0777), 0);
       ASSERT_EQ(::chown(f.lang("LANGUAGE.001").c_str(), kNobody - 1, kNobody - 1), 0);
       ASSERT_EQ(::chmod(f.lang("LANGUAGE.001").c_str(), 0666), 0);
     },
     "LANGUAGE.001 belongs to uid 65533", "rm ", putOwnFile},
    {"RootsLanguageFileInAGroupWritableDirectory", RemedyCase::kNobody,
     [](Fixture& f) {
       ASSERT_EQ(::chmod(f.tree.lang.c_str(), 0775), 0);
       ASSERT_EQ(::chown(f.lang("LANGUAGE.002").c_str(), 0, 0), 0);
       ASSERT_EQ(::chmod(f.lang("LANGUAGE.002").c_str(), 0666), 0);
     },
     "LANGUAGE.002 belongs to uid 0", "rm ", putOwnFile},
    // The mode says only the run's user writes there; an ACL lets another.
    {"LanguageFileOfAnotherUserWhereAnAclLetsOthersWrite", RemedyCase::kNobody,
     [](Fixture& f) {
       if (::access("/usr/bin/setfacl", X_OK) != 0) {
         GTEST_SKIP() << "needs setfacl (the acl package)";
       }
       test::RunResult set =
           test::runProgram({"/usr/bin/setfacl", "-m", "u:65533:rwx", f.tree.lang},
                            test::ProgramOptions{f.tree.home, {}, false, true});
       if (set.status != 0) {
         GTEST_SKIP() << "no ACLs here: " << set.errors;
       }
       ASSERT_EQ(::chown(f.lang("LANGUAGE.001").c_str(), kNobody - 1, kNobody - 1), 0);
       ASSERT_EQ(::chmod(f.lang("LANGUAGE.001").c_str(), 0666), 0);
     },
     "LANGUAGE.001 belongs to uid 65533", "rm ", putOwnFile},
    // The run's user's own link as the backup, naming another user's file
    // in a directory that others can write: the run judges the file the
    // link reaches, not the link.
    {"OwnLinkAsBackupToAnotherUsersFile", RemedyCase::kNobody,
     [](Fixture& f) {
       ASSERT_EQ(::chmod(f.tree.lang.c_str(), 0777), 0);
       test::writeFile(f.lang("planted"), crlf(test::promptLines("P")));
       ASSERT_EQ(::chown(f.lang("planted").c_str(), kNobody - 1, kNobody - 1), 0);
       ASSERT_EQ(::symlink("planted", f.lang("LANGBACK.1").c_str()), 0);
       ASSERT_EQ(::lchown(f.lang("LANGBACK.1").c_str(), kNobody, kNobody), 0);
     },
     "LANGBACK.1 belongs to uid 65533", "rm "},
    {"HintsMissing", RemedyCase::kNothing,
     [](Fixture& f) { ::unlink(f.home("PELDRON.DAT").c_str()); }, "put the hint list", "",
     [](Fixture& f, const std::string&) { test::writeFile(f.home("PELDRON.DAT"), crlf(kHints)); }},
    // The numbers: each remedy gives the range, and the fix writes its
    // lower end (or the count the remedy names).
    {"HintCountOverflows", RemedyCase::kNothing, [](Fixture& f) { f.configNumbers("99999", "2"); },
     "write a whole number from 1 to 16384", "",
     [](Fixture& f, const std::string& line) {
       f.configNumbers(std::to_string(numberAfter(line, "from ")), "2");
     }},
    {"LanguageCountOverflows", RemedyCase::kNothing,
     [](Fixture& f) { f.configNumbers("3", "99999"); }, "write a whole number from 0 to 999", "",
     [](Fixture& f, const std::string& line) {
       f.configNumbers("3", std::to_string(numberAfter(line, "from ")));
     }},
    {"HintCountZero", RemedyCase::kNothing, [](Fixture& f) { f.configNumbers("0", "2"); },
     "the hint count must be 1 to 16384", "",
     [](Fixture& f, const std::string& line) {
       f.configNumbers(std::to_string(numberAfter(line, "must be ")), "2");
     }},
    {"LanguageCountAbove999", RemedyCase::kNothing,
     [](Fixture& f) { f.configNumbers("3", "1000"); }, "at most 999", "",
     [](Fixture& f, const std::string&) { f.configNumbers("3", "2"); }},
    {"FewerHintsThanTheCount", RemedyCase::kNothing, [](Fixture& f) { f.configNumbers("5", "2"); },
     "lower the hint count on line 3 of PELDRON.CFG to", "",
     [](Fixture& f, const std::string& line) {
       f.configNumbers(std::to_string(numberAfter(line, "of PELDRON.CFG to ")), "2");
     }},
    {"NeitherFileForTheLastNumber", RemedyCase::kNothing,
     [](Fixture& f) { f.configNumbers("3", "3"); }, "the count on line 4", "",
     [](Fixture& f, const std::string&) { f.configNumbers("3", "2"); }},
    // The directories.
    {"LanguageDirectoryMissing", RemedyCase::kNothing,
     [](Fixture& f) { f.config(f.tree.home, f.root / "nolang", "3", "2"); },
     "give the directory that holds LANGUAGE.001", "",
     [](Fixture& f, const std::string&) { f.config(f.tree.home, f.tree.lang, "3", "2"); }},
    {"LanguageDirectoryOfMode000", RemedyCase::kNobody,
     [](Fixture& f) { ASSERT_EQ(::chmod(f.tree.lang.c_str(), 0), 0); },
     "cannot be entered: Permission denied", "chmod "},
    {"LanguageDirectoryOfAnotherUser", RemedyCase::kNobody,
     [](Fixture& f) { ASSERT_EQ(::chown(f.tree.lang.c_str(), 0, 0), 0); }, "not writable",
     "chown "},
    {"LanguageDirectoryBelowAClosedOne", RemedyCase::kNobody,
     [](Fixture& f) { ASSERT_EQ(::chmod(f.root.path.c_str(), 0700), 0); }, "cannot be entered",
     "chmod "},
    {"LanguageDirectoryOnAReadOnlyFileSystem", RemedyCase::kMount,
     [](Fixture& f) {
       ASSERT_EQ(::mount(nullptr, f.mountPoint.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr),
                 0);
     },
     "read-only file system", "mount -o "},
    {"LanguageDirectoryOnAReadOnlyBindMount", RemedyCase::kBindMount,
     [](Fixture& f) {
       ASSERT_EQ(::mount(nullptr, f.mountPoint.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY,
                         nullptr),
                 0);
     },
     "read-only file system", "mount -o "},
    {"HomeDirectoryMissing",
     RemedyCase::kNothing,
     [](Fixture& f) { f.config(f.root / "nohome", f.tree.lang, "3", "2"); },
     "give a directory that exists",
     "",
     [](Fixture& f, const std::string&) { f.config(f.tree.home, f.tree.lang, "3", "2"); },
     [](const Fixture&) { return std::string(kGiveAnExistingHome); },
     {},
     true},
    // Root's run takes the rights of the language directory's owner and
    // returns to the home directory it held open before: only the run as
    // that user itself is refused.
    {"HomeDirectoryClosed", RemedyCase::kNobody,
     [](Fixture& f) {
       test::makeDirectory(f.root / "closed");
       ASSERT_EQ(::chmod((f.root / "closed").c_str(), 0700), 0);
       f.config(f.root / "closed", f.tree.lang, "3", "2");
     },
     "cannot be entered", "chmod ", nullptr,
     [](const Fixture& f) {
       return f.asNobody ? "as root: chmod o+x " + (f.root / "closed") : std::string();
     }},
    // Line 1 relative to the language directory: the remedy names the
    // directory as the start directory reaches it.
    {"HomeDirectoryClosedBesideTheLanguageDirectory", RemedyCase::kNobody,
     [](Fixture& f) {
       test::makeDirectory(f.root / "closed");
       ASSERT_EQ(::chmod((f.root / "closed").c_str(), 0700), 0);
       f.config("../closed", f.tree.lang, "3", "2");
     },
     "cannot be entered from the language directory", "chmod ", nullptr,
     [](const Fixture& f) {
       return f.asNobody ? "as root: chmod o+x " + f.lang("../closed") : std::string();
     }},
    // The language files.
    {"BackupUnreadable", RemedyCase::kNobody,
     [](Fixture& f) {
       test::writeFile(f.lang("LANGBACK.1"), crlf(test::promptLines("A")));
       ASSERT_EQ(::chmod(f.lang("LANGBACK.1").c_str(), 0600), 0);
     },
     "LANGBACK.1 cannot be read", "chmod "},
    {"LanguageFileUnreadable", RemedyCase::kNobody,
     [](Fixture& f) {
       ASSERT_EQ(::chown(f.lang("LANGUAGE.002").c_str(), 0, 0), 0);
       ASSERT_EQ(::chmod(f.lang("LANGUAGE.002").c_str(), 0600), 0);
     },
     "LANGUAGE.002 cannot be read", "chown "},
    {"LanguageFileOfAnotherUser", RemedyCase::kNobody,
     [](Fixture& f) { ASSERT_EQ(::chown(f.lang("LANGUAGE.002").c_str(), 0, 0), 0); },
     "LANGUAGE.002 cannot be replaced", "chown "},
    {"LanguageFileWithoutWritePermission", RemedyCase::kNobody,
     [](Fixture& f) { ASSERT_EQ(::chmod(f.lang("LANGUAGE.001").c_str(), 0444), 0); },
     "LANGUAGE.001 cannot be replaced", "chmod "},
    {"ShortBackup", RemedyCase::kNothing,
     [](Fixture& f) { test::writeFile(f.lang("LANGBACK.2"), crlf(test::promptLines("B", 300))); },
     "full 512 lines", "",
     [](Fixture& f, const std::string&) {
       test::writeFile(f.lang("LANGBACK.2"), crlf(test::promptLines("B")));
     }},
    {"LanguageFileInLowerCase", RemedyCase::kNothing,
     [](Fixture& f) { std::filesystem::rename(f.lang("LANGUAGE.002"), f.lang("language.002")); },
     "LANGUAGE.002 is missing", "mv "},
    // A name that holds a terminal's escape and a line end, printed in a
    // quoting the shell reads back as those bytes.
    {"LanguageFileInLowerCaseInADirectoryNamedWithEscapes", RemedyCase::kNothing,
     [](Fixture& f) {
       std::string hostile = f.root / "l\x1B[2J\nresult: a run would succeed";
       std::filesystem::rename(f.tree.lang, hostile);
       f.tree.lang = hostile;
       f.configNumbers("3", "2");
       std::filesystem::rename(f.lang("LANGUAGE.002"), f.lang("language.002"));
     },
     "LANGUAGE.002 is missing", "mv "},
    {"FifoAsBackup", RemedyCase::kNothing,
     [](Fixture& f) { ASSERT_EQ(::mkfifo(f.lang("LANGBACK.2").c_str(), 0644), 0); },
     "put the real file there", "",
     [](Fixture& f, const std::string&) {
       ::unlink(f.lang("LANGBACK.2").c_str());
       test::writeFile(f.lang("LANGBACK.2"), crlf(test::promptLines("B")));
     }},
    {"DirectoryAsLanguageFile", RemedyCase::kNothing,
     [](Fixture& f) {
       test::writeFile(f.lang("LANGBACK.2"), crlf(test::promptLines("B")));
       std::filesystem::remove(f.lang("LANGUAGE.002"));
       test::makeDirectory(f.lang("LANGUAGE.002"));
     },
     "LANGUAGE.002 cannot be replaced by a run: it is a directory", "mv "},
    {"LinkOfAnotherUser", RemedyCase::kRoot,
     [](Fixture& f) {
       test::writeFile(f.root / "elsewhere", crlf(test::promptLines("A")));
       ::unlink(f.lang("LANGUAGE.001").c_str());
       ASSERT_EQ(::symlink((f.root / "elsewhere").c_str(), f.lang("LANGUAGE.001").c_str()), 0);
       ASSERT_EQ(::lchown(f.lang("LANGUAGE.001").c_str(), kNobody, kNobody), 0);
     },
     "replace it by the file itself", "",
     [](Fixture& f, const std::string&) {
       ::unlink(f.lang("LANGUAGE.001").c_str());
       std::filesystem::copy(f.root / "elsewhere", f.lang("LANGUAGE.001"));
     }},
    {"LinkToNothing", RemedyCase::kNothing,
     [](Fixture& f) {
       ASSERT_EQ(::symlink((f.root / "gone").c_str(), f.lang("LANGBACK.1").c_str()), 0);
     },
     "a symbolic link to nothing", "",
     [](Fixture& f, const std::string&) {
       test::writeFile(f.root / "gone", crlf(test::promptLines("A")));
     }},
    {"DosPathInLine2", RemedyCase::kNothing,
     [](Fixture& f) { f.config(f.tree.home, "C:\\BBS\\LANG", "3", "2"); }, "write its Linux path",
     "", [](Fixture& f, const std::string&) { f.config(f.tree.home, f.tree.lang, "3", "2"); }},
    {"MoreHintsThanTheStringSpaceHolds", RemedyCase::kNothing,
     [](Fixture& f) {
       std::vector<std::string> many;
       for (int i = 1; i <= 6000; ++i) {
         many.push_back("H" + std::to_string(i));
       }
       test::writeFile(f.home("PELDRON.DAT"), crlf(many));
       f.configNumbers("6000", "2");
     },
     "lower the hint count on line 3 to ", "",
     [](Fixture& f, const std::string& line) {
       f.configNumbers(std::to_string(numberAfter(line, "on line 3 to ")), "2");
     }},
    // Someone holds the language directory's lock.
    {"HeldLock", RemedyCase::kNothing, [](Fixture& f) { f.holdLock(); }, "is locked by process",
     "kill "},
    // A lock file of root's that the run's user cannot open, left by an
    // earlier run as root before the rest was given to the user.
    {"LockFileTheRunsUserCannotOpen", RemedyCase::kNobody,
     [](Fixture& f) {
       test::writeFile(f.lang("PELDRON.LCK"), "");
       ASSERT_EQ(::chown(f.lang("PELDRON.LCK").c_str(), 0, 0), 0);
       ASSERT_EQ(::chmod(f.lang("PELDRON.LCK").c_str(), 0600), 0);
     },
     "the lock file", "rm "},
};

INSTANTIATE_TEST_SUITE_P(EveryMistake, Remedies, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<RemedyCase>& info) {
                           return std::string(info.param.name);
                         });

// Trees that the agreement below takes beside every mistake above: where
// the run and --check once told the operator two things.
const RemedyCase kAgreementTrees[] = {
    // Root copied a language file into the host's directory: a run as root
    // acts as the host, and its line must carry --check's remedy, named from
    // the start directory, with no root run offered (root acts as the host).
    {"RootsCopyInTheHostsDirectory", RemedyCase::kNobody,
     [](Fixture& f) {
       ASSERT_EQ(::chown(f.lang("LANGUAGE.002").c_str(), 0, 0), 0);
       ASSERT_EQ(::chmod(f.lang("LANGUAGE.002").c_str(), 0644), 0);
     },
     "LANGUAGE.002", "", nullptr,
     [](const Fixture& f) { return "as root: chown 65534 " + f.lang("LANGUAGE.002"); }},
    // Root's own link, in the host's directory, to a file only root may
    // write: the publishing rename replaces the link and never writes the
    // target, so the run goes through and --check must not refuse it.
    {"RootsLinkToARootOnlyFile", RemedyCase::kNobody,
     [](Fixture& f) {
       test::writeFile(f.lang("LANGBACK.1"), crlf(test::promptLines("A")));
       ASSERT_EQ(::chown(f.lang("LANGBACK.1").c_str(), kNobody, kNobody), 0);
       test::writeFile(f.root / "roots-own", crlf(test::promptLines("A")));
       ASSERT_EQ(::chmod((f.root / "roots-own").c_str(), 0600), 0);
       ::unlink(f.lang("LANGUAGE.001").c_str());
       ASSERT_EQ(::symlink((f.root / "roots-own").c_str(), f.lang("LANGUAGE.001").c_str()), 0);
     },
     "", ""},
    // Root's file in root's language directory, started in the host's
    // own directory: a run as root is the host from its start, so a run
    // as root is no way out, whoever runs.
    {"RootsFileWhereTheHostOwnsTheStartDirectory",
     RemedyCase::kNobody,
     [](Fixture& f) {
       ASSERT_EQ(::chown(f.tree.home.c_str(), kNobody, kNobody), 0);
       ASSERT_EQ(::chown(f.tree.lang.c_str(), 0, 0), 0);
       ASSERT_EQ(::chown(f.lang("LANGUAGE.001").c_str(), 0, 0), 0);
       ASSERT_EQ(::chmod(f.lang("LANGUAGE.001").c_str(), 0600), 0);
     },
     "LANGUAGE.001",
     "",
     nullptr,
     [](const Fixture& f) { return "as root: chown 65534 " + f.lang("LANGUAGE.001"); },
     {},
     false,
     "run peldron as root"},
    // The same with the start directory root's: now a run as root stays
    // root and reads the file, and the host's run says so.
    {"RootsFileWhereRootOwnsBothDirectories", RemedyCase::kNobody,
     [](Fixture& f) {
       ASSERT_EQ(::chown(f.tree.lang.c_str(), 0, 0), 0);
       ASSERT_EQ(::chown(f.lang("LANGUAGE.001").c_str(), 0, 0), 0);
       ASSERT_EQ(::chmod(f.lang("LANGUAGE.001").c_str(), 0600), 0);
     },
     "LANGUAGE.001", ""},
    // Root's language directory over the host's files: root's own run
    // writes there, the host's run cannot make its first backup, and its
    // line must name the directory's remedy that --check prints.
    {"RootsLanguageDirectoryOverTheHostsFiles", RemedyCase::kNobody,
     [](Fixture& f) {
       ASSERT_EQ(::chown(f.tree.lang.c_str(), 0, 0), 0);
       ASSERT_EQ(::chmod(f.tree.lang.c_str(), 0755), 0);
     },
     "", "", nullptr,
     [](const Fixture& f) {
       return f.asNobody ? "as root: chown 65534 " + f.tree.lang : std::string();
     }},
    // A lock file left by an earlier run as root, before a chown -R of the
    // rest: the host's user can neither open nor take it.
    {"RootOnlyLockFile", RemedyCase::kNobody,
     [](Fixture& f) {
       test::writeFile(f.lang("PELDRON.LCK"), "");
       ASSERT_EQ(::chown(f.lang("PELDRON.LCK").c_str(), 0, 0), 0);
       ASSERT_EQ(::chmod(f.lang("PELDRON.LCK").c_str(), 0600), 0);
     },
     "PELDRON.LCK", ""},
    // Root's configuration that a group may write, in root's own start
    // directory: a run as root refuses to read it.
    {"RootsConfigurationAGroupCanWrite", RemedyCase::kNothing,
     [](Fixture& f) {
       ASSERT_EQ(::chown(f.home("PELDRON.CFG").c_str(), 0, 100), 0);
       ASSERT_EQ(::chmod(f.home("PELDRON.CFG").c_str(), 0664), 0);
     },
     "PELDRON.CFG", "", nullptr,
     [](const Fixture&) {
       return std::string("as root: chown root PELDRON.CFG && chmod go-w PELDRON.CFG");
     }},
    // A parent that leaves SIGCHLD ignored, which exec keeps (dash's trap
    // cannot, perl's can): root's --check inspects this tree in a child as
    // the directory's owner.
    {"IgnoredChildSignal",
     RemedyCase::kNobody,
     [](Fixture&) {},
     "",
     "",
     nullptr,
     nullptr,
     {"perl", "-e", "$SIG{CHLD} = 'IGNORE'; exec @ARGV or die"}},
    // A first use on a file system with one page left.
    {"FullFileSystem", RemedyCase::kFullMount, [](Fixture&) {}, "Disk full", ""},
    // The configuration's counts and the hint list: the run's line and
    // --check give one refusal in the same words, and one remedy where the
    // run can give one at all.
    {"NoHintsAsked",
     RemedyCase::kNothing,
     [](Fixture& f) { f.configNumbers("0", "2"); },
     "",
     "give the number of hints",
     nullptr,
     [](const Fixture&) { return std::string("give the number of hints to use"); },
     {},
     true},
    {"HintCountAboveTheLimit",
     RemedyCase::kNothing,
     [](Fixture& f) { f.configNumbers("16385", "2"); },
     "",
     "give the number of hints",
     nullptr,
     [](const Fixture&) { return std::string("give the number of hints to use"); },
     {},
     true},
    {"HintIndexThatDoesNotFit",
     RemedyCase::kNothing,
     [](Fixture& f) { f.configNumbers("16384", "2"); },
     "",
     "",
     nullptr,
     nullptr,
     {},
     true},
    {"HintListShorterThanTheCount",
     RemedyCase::kNothing,
     [](Fixture& f) { f.configNumbers("5", "2"); },
     "",
     "lower the hint count",
     nullptr,
     [](const Fixture&) {
       return std::string("lower the hint count on line 3 of PELDRON.CFG to 3");
     },
     {},
     true},
    {"HintThatDoesNotFit",
     RemedyCase::kNothing,
     [](Fixture& f) {
       test::writeFile(f.home("PELDRON.DAT"),
                       crlf({"ONE", std::string(30'000, 'x'), std::string(30'000, 'y')}));
     },
     "",
     "",
     nullptr,
     nullptr,
     {},
     true},
    {"ConfigurationOfThreeLines",
     RemedyCase::kNothing,
     [](Fixture& f) {
       test::writeFile(f.home("PELDRON.CFG"), crlf({f.tree.home, f.tree.lang, "3"}));
     },
     "",
     "give the four lines",
     nullptr,
     [](const Fixture&) {
       return std::string(
           "give the four lines a run reads (home directory, language directory, hint count, "
           "language file count), each ended by CR LF");
     },
     {},
     true},
    {"LanguageFileCountNoNumber",
     RemedyCase::kNothing,
     [](Fixture& f) { f.configNumbers("3", "99999"); },
     "",
     "write a whole number",
     nullptr,
     [](const Fixture&) { return std::string("write a whole number from 0 to 999"); },
     {},
     true},
    {"LanguageFileCountAboveTheLimit",
     RemedyCase::kNothing,
     [](Fixture& f) { f.configNumbers("3", "1000"); },
     "",
     "give the number of language files",
     nullptr,
     [](const Fixture&) { return std::string("give the number of language files, at most 999"); },
     {},
     true},
    // A start file that is no regular file, and one whose link leads
    // nowhere: --check tells the run's refusal in the run's words.
    {"FifoAsHintList",
     RemedyCase::kNothing,
     [](Fixture& f) {
       ::unlink(f.home("PELDRON.DAT").c_str());
       ASSERT_EQ(::mkfifo(f.home("PELDRON.DAT").c_str(), 0644), 0);
     },
     "",
     "",
     nullptr,
     [](const Fixture&) { return std::string("put the real file there"); },
     {},
     true},
    {"HintListLinkToNothing",
     RemedyCase::kNothing,
     [](Fixture& f) {
       ::unlink(f.home("PELDRON.DAT").c_str());
       ASSERT_EQ(::symlink((f.root / "gone").c_str(), f.home("PELDRON.DAT").c_str()), 0);
     },
     "",
     "",
     nullptr,
     nullptr,
     {},
     true},
    // A backslash on line 1 or 2 is only worth a warning where the run
    // gets into the directory all the same, by the run's own verdict: a
    // name that holds one, and a stranger's link at the end of line 1,
    // which the change of the run's end follows.
    {"BackslashInAnExistingLanguageDirectory", RemedyCase::kNothing,
     [](Fixture& f) {
       const std::string odd = f.root / "la\\ng";
       std::filesystem::rename(f.tree.lang, odd);
       f.tree.lang = odd;
       f.configNumbers("3", "2");
     },
     "", ""},
    {"BackslashInAMissingLanguageDirectory", RemedyCase::kNothing,
     [](Fixture& f) { f.config(f.tree.home, f.root / "no\\where", "3", "2"); }, "", ""},
    {"BackslashInAHomeDirectoryReachedThroughAStrangersLink", RemedyCase::kNothing,
     [](Fixture& f) {
       test::makeDirectory(f.root / "elsewhere");
       const std::string link = f.lang("st\\ranger");
       ASSERT_EQ(::symlink((f.root / "elsewhere").c_str(), link.c_str()), 0);
       ASSERT_EQ(::lchown(link.c_str(), kNobody, kNobody), 0);
       f.config("st\\ranger", f.tree.lang, "3", "2");
     },
     "", ""},
    // The host's user owns the start directory too, so a run as root is
    // that user from its start and holds no home directory open: as root
    // and as that user alike, the run's end meets the closed directory.
    {"HomeDirectoryClosedToTheStartDirectorysOwner",
     RemedyCase::kNobody,
     [](Fixture& f) {
       ASSERT_EQ(::chown(f.tree.home.c_str(), kNobody, kNobody), 0);
       test::makeDirectory(f.root / "closed");
       ASSERT_EQ(::chmod((f.root / "closed").c_str(), 0700), 0);
       f.config("../closed", f.tree.lang, "3", "2");
     },
     "cannot be entered",
     "",
     nullptr,
     [](const Fixture& f) { return "as root: chmod o+x " + f.lang("../closed"); },
     {},
     true},
    // A home directory that is not there, for a run as the host's user and
    // for root's, which holds nothing open where nothing is.
    {"HomeDirectoryLineEmpty",
     RemedyCase::kNothing,
     [](Fixture& f) { f.config("", f.tree.lang, "3", "2"); },
     "the directory name is empty",
     "",
     nullptr,
     [](const Fixture&) { return kGiveAnExistingHome; },
     {},
     true},
    {"HomeDirectoryMissingForTheHostsUser",
     RemedyCase::kNobody,
     [](Fixture& f) { f.config("../gone", f.tree.lang, "3", "2"); },
     "give a directory that exists",
     "",
     nullptr,
     [](const Fixture&) { return std::string(kGiveAnExistingHome); },
     {},
     true},
};

// The words of the run's failure line after its subject, which names the
// file from the directory it failed in: "REASON[: REMEDY] (error N, TEXT)".
std::string failureWords(const std::string& errors) {
  std::istringstream lines(errors);
  for (std::string line; std::getline(lines, line);) {
    size_t after = line.find(": ", std::string("peldron: ").size());
    if (line.find(" (error ") != std::string::npos && after != std::string::npos) {
      return line.substr(after + 2);
    }
  }
  return {};
}

// The remedy on the run's line, where it gives one: from the one the case
// expects, its "as root: " or the case's command up to its number.
std::string remedyOnTheLine(const std::string& errors, const RemedyCase& c,
                            const std::string& expected) {
  for (const std::string& start : {expected, std::string("as root: "), std::string(c.command)}) {
    if (!start.empty() && errors.find(start) != std::string::npos) {
      std::string remedy = commandIn(errors, start);
      return remedy.substr(0, remedy.find('\n'));
    }
  }
  return {};
}

// On each broken tree, --check's status is the run's outcome: 0 exactly
// when a run ends with DONE and says nothing on standard error; and the
// remedy on the run's line is one that --check prints. As root (who takes
// the rights of the language directory's owner, uid 65534 in the cases
// made for that user) and as uid 65534.
class CheckAgreesWithTheRun
    : public ::testing::TestWithParam<std::tuple<RemedyCase, bool /*asNobody*/>> {};

TEST_P(CheckAgreesWithTheRun, OnTheBrokenTree) {
  const auto& [c, asNobody] = GetParam();
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to check and run as root and as uid 65534";
  }
  if (asNobody && ::access("/usr/bin/setpriv", X_OK) != 0) {
    GTEST_SKIP() << "needs setpriv to run as uid 65534";
  }
  Fixture f;
  f.tree = test::makeTree(f.root, 3, 2, kHints,
                          {{"LANGUAGE.001", crlf(test::promptLines("A"))},
                           {"LANGUAGE.002", crlf(test::promptLines("B"))}});
  if (c.needs == RemedyCase::kMount || c.needs == RemedyCase::kBindMount ||
      c.needs == RemedyCase::kFullMount) {
    bool bind = c.needs == RemedyCase::kBindMount;
    const char* size =
        c.needs == RemedyCase::kFullMount ? "size=128k,mode=0755" : "size=4m,mode=0755";
    if (::mount(bind ? f.tree.lang.c_str() : "peldron", f.tree.lang.c_str(),
                bind ? nullptr : "tmpfs", bind ? MS_BIND : 0, bind ? nullptr : size) != 0) {
      GTEST_SKIP() << "needs to mount (root in a mount namespace that allows it)";
    }
    f.mountPoint = f.tree.lang;
    if (!bind) {
      test::writeFile(f.lang("LANGUAGE.001"), crlf(test::promptLines("A")));
      test::writeFile(f.lang("LANGUAGE.002"), crlf(test::promptLines("B")));
    }
    struct statvfs fs {};
    if (c.needs == RemedyCase::kFullMount && ::statvfs(f.tree.lang.c_str(), &fs) == 0 &&
        fs.f_bavail > 1) {
      test::writeFile(f.lang("filler"), std::string((fs.f_bavail - 1) * fs.f_bsize, 'x'));
    }
  }
  if (c.needs == RemedyCase::kNobody) {
    openToNobody(f);
  }
  f.asNobody = asNobody;
  f.wrapper = c.wrapper;
  if (!c.wrapper.empty() && ::access(("/usr/bin/" + c.wrapper[0]).c_str(), X_OK) != 0) {
    GTEST_SKIP() << "needs " << c.wrapper[0];
  }
  c.breakIt(f);
  if (HasFatalFailure() || IsSkipped()) {
    return;
  }
  test::RunResult checked = f.check();
  test::RunResult run = f.run();
  bool succeeded = run.output == kDone && run.errors.empty();
  EXPECT_EQ(checked.status, succeeded ? 0 : 1) << checked.output << "\nthe run: " << run.errors;
  const std::string expected = c.runRemedy ? c.runRemedy(f) : std::string();
  std::string remedy = remedyOnTheLine(run.errors, c, expected);
  if (c.runRemedy) {
    EXPECT_EQ(remedy, expected) << run.errors;
    // No remedy expected: the run gets through.
    EXPECT_TRUE(!expected.empty() || succeeded) << run.errors;
  }
  if (!remedy.empty()) {
    EXPECT_NE(checked.output.find(remedy), std::string::npos)
        << "the run's line: " << run.errors << "--check:\n"
        << checked.output;
    // The other way out after it too, as --check offers it.
    std::string whole = run.errors.substr(run.errors.find(remedy));
    whole = whole.substr(0, std::min(whole.find(" (error "), whole.find('\n')));
    EXPECT_NE(checked.output.find(whole), std::string::npos)
        << "the run's line: " << run.errors << "--check:\n"
        << checked.output;
  }
  if (c.absent != nullptr) {
    EXPECT_EQ(run.errors.find(c.absent), std::string::npos) << run.errors;
    EXPECT_EQ(checked.output.find(c.absent), std::string::npos) << checked.output;
  }
  if (c.sameWords) {
    const std::string words = failureWords(run.errors);
    ASSERT_FALSE(words.empty()) << "no failure line: " << run.errors;
    EXPECT_NE(checked.output.find(words), std::string::npos)
        << "the run's line: " << run.errors << "--check:\n"
        << checked.output;
  }
}

// Every tree as root; as uid 65534 only the trees made open to that user.
// A held lock is left out: a run waits 300 s for it before it gives up.
std::vector<std::tuple<RemedyCase, bool>> agreementCases() {
  std::vector<std::tuple<RemedyCase, bool>> cases;
  auto add = [&](const RemedyCase& c) {
    if (c.name == std::string("HeldLock")) {
      return;
    }
    cases.emplace_back(c, false);
    if (c.needs == RemedyCase::kNobody) {
      cases.emplace_back(c, true);
    }
  };
  for (const RemedyCase& c : kCases) {
    add(c);
  }
  for (const RemedyCase& c : kAgreementTrees) {
    add(c);
  }
  return cases;
}

INSTANTIATE_TEST_SUITE_P(EveryMistake, CheckAgreesWithTheRun, ::testing::ValuesIn(agreementCases()),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "As65534" : "AsRoot");
                         });

}  // namespace
}  // namespace peldron
