// peldron --check on the mistakes of an operator's first day: each is
// named with its remedy, the exit status tells whether a run would
// succeed, and nothing under the tree changes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <sstream>

#include "fake_proc.h"
#include "test_support.h"

namespace peldron {
namespace {

using test::crlf;
using test::TempDir;
using test::Tree;

// Runs the peldron binary with --check in `cwd` and hands back its status and output. timeout
// passes the program's own status through and exits with 124 when the 20 seconds are up, so a hang
// matches neither the 0 nor the 1 that the tests expect.
test::RunResult check(const std::string& cwd) {
  test::ProgramOptions options{cwd, std::vector<std::string>{"TERM=dumb"}, true, true};
  // A check that waited on a FIFO would hang here; timeout makes that a
  // failure instead.
  return test::runProgram({"timeout", "20", test::binaryPath(), "--check"}, options);
}

// The same, by the program that reads `proc` for /proc.
test::RunResult checkSeeing(const test::FakeProcDir& proc, const std::string& cwd) {
  test::ProgramOptions options{cwd, std::vector<std::string>{"TERM=dumb", proc.environment()}, true,
                               true};
  return test::runProgram({"timeout", "20", test::fakeProcBinary(), "--check"}, options);
}

// Numbers the hints from 1, so hintsOf(3) gives HINT1, HINT2, HINT3, and a count of 0 gives an
// empty list. With the text "H", 4,500 hints hold 21,393 characters and 6,000 hold 28,893, since
// the numbers themselves grow from one digit to four.
std::vector<std::string> hintsOf(int count, const std::string& text = "HINT") {
  std::vector<std::string> hints;
  for (int i = 1; i <= count; ++i) {
    hints.push_back(text + std::to_string(i));
  }
  return hints;
}

// Puts `bytes` in place of the configuration that makeTree wrote, adding no line ends of its own.
// A case can therefore plant LF-only lines, a byte-order mark or a missing line exactly as it
// wants them.
void writeConfig(const Tree& tree, const std::string& bytes) {
  test::writeFile(tree.home + "/PELDRON.CFG", bytes);
}

// One row of the table that FirstDayMistake runs. The test calls `plant` on a fresh tree before it
// takes its snapshot, so what `plant` changes is part of the state that --check must leave alone.
struct Case {
  const char* name;
  // Changes the tree of three hints and two language files that --check
  // would pass.
  std::function<void(const TempDir& root, const Tree& tree)> plant;
  // The exit status expected of --check, 0 or 1. It also picks the text that must not appear:
  // "MISTAKE" for 0, the success verdict for 1.
  int status;
  std::vector<std::string> words;  // each must be in the report
};

// GoogleTest finds this by the argument's namespace when it prints a parameter. Without it a
// failure would show the raw bytes of the struct instead of the case's name, so it has to stay in
// the namespace of Case.
void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name;
}

// Builds the table for the instantiation below. The words of a case are searched for one by one
// anywhere in the report, so their order here says nothing about the order of the report's lines.
std::vector<Case> firstDayCases() {
  return {
      {"a tree a run would handle",
       [](const TempDir&, const Tree&) {},
       0,
       {"line 3: hint count \"3\" -> 3", "line 4: language file count \"2\" -> 2",
        "hints: PELDRON.DAT has 3 lines, the hint count takes the first 3",
        "LANGBACK.1: missing; would be made from LANGUAGE.001",
        "LANGUAGE.001: regular file, readable, at least 512 lines, CR LF line ends, replaceable",
        "hard links: yes", "of 57,450 bytes", "result: a run would succeed"}},
      {"a number with words after it",
       [](const TempDir&, const Tree& tree) {
         // The number is taken from the front of the line and the words after it are dropped: "3
         // hints" counts as 3, and the status stays 0.
         writeConfig(tree, test::configText(tree.home, tree.lang, "3 hints", "2"));
       },
       0,
       {"line 3: hint count \"3 hints\" -> 3"}},
      {"LF-only PELDRON.CFG",
       [](const TempDir&, const Tree& tree) {
         writeConfig(tree, tree.home + "\n" + tree.lang + "\n3\n2\n");
       },
       1,
       {"LF-only line ends", "unix2dos PELDRON.CFG", "has 1 line as a run reads them",
        // The line is cut after 60 bytes, which a long $TMPDIR reaches
        // before the numbers.
        "\\x0A/"}},
      {"UTF-8 byte-order mark",
       [](const TempDir&, const Tree& tree) {
         writeConfig(tree, "\xEF\xBB\xBF" + test::configText(tree.home, tree.lang, "3", "2"));
       },
       1,
       {"UTF-8 byte-order mark", "line 1: home directory \"\\xEF\\xBB\\xBF/"}},
      {"a DOS path in line 2",
       [](const TempDir&, const Tree& tree) {
         writeConfig(tree, test::configText(tree.home, "C:\\BBS\\LANG", "3", "2"));
       },
       1,
       {"holds backslashes", "drive letter C:", "cannot be entered"}},
      {"lower-case language file on disk",
       [](const TempDir&, const Tree& tree) {
         // The file system tells upper case from lower case, so after the rename LANGUAGE.002 does
         // not exist. The remedy is an mv command, of which the expected words pick the fixed
         // parts around the temporary path.
         std::filesystem::rename(tree.lang + "/LANGUAGE.002", tree.lang + "/language.002");
       },
       1,
       {"LANGUAGE.002 is missing from the language directory, but language.002 is there", "mv /",
        "/lang/language.002 /", "UNABLE TO LOCATE LANGUAGE.002"}},
      {"a PELDRON.CFG of three lines",
       [](const TempDir&, const Tree& tree) {
         writeConfig(tree, crlf({tree.home, tree.lang, "3"}));
       },
       1,
       {"PELDRON.CFG line 4: the file ends before the lines a run needs",
        "PELDRON.CFG has 3 lines as a run reads them"}},
      {"a language file count above 999",
       [](const TempDir&, const Tree& tree) {
         // 1000 is the first count past the limit of 999. The finding is expected to be about the
         // number itself, although the tree holds only two language files.
         writeConfig(tree, test::configText(tree.home, tree.lang, "3", "1000"));
       },
       1,
       {"line 4: language file count 1000 is above 999", "ERROR IN CONFIG"}},
      {"more hints than the string space holds",
       [](const TempDir&, const Tree& tree) {
         // The hint file really has 6,000 lines, so the count agrees with the file and only the
         // string space can be the reason for the refusal.
         test::writeFile(tree.home + "/PELDRON.DAT", crlf(hintsOf(6000, "H")));
         writeConfig(tree, test::configText(tree.home, tree.lang, "6000", "2"));
       },
       1,
       {"the hint count 6,000 is above what the string space holds", "error 14"}},
      {"hints that fit until a language file is loaded",
       [](const TempDir&, const Tree& tree) {
         test::writeFile(tree.home + "/PELDRON.DAT", crlf(hintsOf(4500, "H")));
         writeConfig(tree, test::configText(tree.home, tree.lang, "4500", "2"));
       },
       1,
       {"hints: PELDRON.DAT has 4,500 lines",
        "the hint count 4,500 is above what the string space holds: with LANGUAGE.00",
        "lower the hint count on line 3 to "}},
      {"a home directory that cannot be entered",
       [](const TempDir& root, const Tree& tree) {
         writeConfig(tree, test::configText(root / "gone", tree.lang, "3", "2"));
       },
       1,
       {"line 1: the home directory", "cannot be entered", "Path not found"}},
      {"a hint list shorter than the count",
       [](const TempDir&, const Tree& tree) {
         // The tree has three hints, so a count of 7 runs off the end of PELDRON.DAT. The remedy
         // names the 3 lines that are there.
         writeConfig(tree, test::configText(tree.home, tree.lang, "7", "2"));
       },
       1,
       {"PELDRON.DAT has fewer lines than the hint count 7",
        "lower the hint count on line 3 of PELDRON.CFG to 3"}},
      {"LF-only PELDRON.DAT",
       [](const TempDir&, const Tree& tree) {
         test::writeFile(tree.home + "/PELDRON.DAT", "A\nB\nC\n");
       },
       1,
       {"PELDRON.DAT has LF-only line ends", "unix2dos PELDRON.DAT"}},
      {"a backup shorter than 512 lines",
       [](const TempDir&, const Tree& tree) {
         test::writeFile(tree.lang + "/LANGBACK.1", crlf(test::promptLines("S", 300)));
       },
       1,
       {"LANGBACK.1: regular file, readable, only 300 lines",
        "LANGBACK.1 has 300 lines as a run reads them, and a run needs 512"}},
      {"a FIFO as backup",
       [](const TempDir&, const Tree& tree) {
         // An ASSERT_ in a lambda returns from the lambda only; the test body looks at
         // HasFatalFailure() to stop as well. Opening a FIFO to read blocks until a writer comes,
         // so the checker must tell its type without such an open.
         ASSERT_EQ(::mkfifo((tree.lang + "/LANGBACK.2").c_str(), 0644), 0);
       },
       1,
       {"LANGBACK.2 is a FIFO; a run reads and replaces only regular files"}},
      {"a directory as language file",
       [](const TempDir&, const Tree& tree) {
         // The file has to go before a directory can take its name. The full backup is planted
         // too, so that what stands in the way is the directory that a run would have to replace,
         // not a missing source for LANGBACK.2.
         std::filesystem::remove(tree.lang + "/LANGUAGE.002");
         test::writeFile(tree.lang + "/LANGBACK.2", crlf(test::promptLines("B")));
         test::makeDirectory(tree.lang + "/LANGUAGE.002");
       },
       1,
       {"LANGUAGE.002 cannot be replaced by a run: it is a directory",
        "LANGUAGE.002: a directory, not replaceable"}},
      {"a backup whose language file is gone",
       [](const TempDir&, const Tree& tree) {
         // A missing language file is no mistake while its backup exists, because a run writes it
         // from there. In the lower-case case above there is no backup, and the same missing name
         // gives status 1.
         std::filesystem::remove(tree.lang + "/LANGUAGE.002");
         test::writeFile(tree.lang + "/LANGBACK.2", crlf(test::promptLines("B")));
       },
       0,
       {"LANGUAGE.002: missing; would be written", "result: a run would succeed"}},
      {"a language directory that is not there",
       [](const TempDir& root, const Tree& tree) {
         writeConfig(tree, test::configText(tree.home, root / "nolang", "3", "2"));
       },
       1,
       {"line 2: the language directory", "cannot be entered: No such file or directory"}},
      {"no PELDRON.CFG, but peldron.cfg",
       [](const TempDir&, const Tree& tree) {
         std::filesystem::rename(tree.home + "/PELDRON.CFG", tree.home + "/peldron.cfg");
       },
       1,
       {"PELDRON.CFG is missing from the start directory, but peldron.cfg is there"}},
      {"a hint count that is not a number a run accepts",
       [](const TempDir&, const Tree& tree) {
         // 40000 is past 32767 and fails while it is read as a number. The 6000 further up is a
         // valid number that fails later, against the string space.
         writeConfig(tree, test::configText(tree.home, tree.lang, "40000", "2"));
       },
       1,
       {"line 3: hint count \"40000\" -> the number is outside -32768..32767 (error 6, Overflow)"}},
  };
}

class FirstDayMistake : public ::testing::TestWithParam<Case> {};

// Each case goes through the same steps: make a good tree, plant the mistake, take a snapshot, run
// --check, then compare status, words, error output and tree. The snapshot must come after the
// planting, or the planted change itself would count as one made by --check.
TEST_P(FirstDayMistake, IsNamedWithItsRemedyAndNothingChanges) {
  const Case& c = GetParam();
  TempDir root;
  Tree tree = test::makeTree(root, 3, 2, {"ONE", "TWO", "THREE"},
                             {{"LANGUAGE.001", crlf(test::promptLines("A"))},
                              {"LANGUAGE.002", crlf(test::promptLines("B"))}});
  c.plant(root, tree);
  // A failed ASSERT_ inside `plant` has only ended the lambda. Going on would judge a tree that
  // lacks the mistake it is named for.
  if (HasFatalFailure()) {
    return;
  }
  std::string before = test::snapshotTree(root.path);
  test::RunResult result = check(tree.home);
  EXPECT_EQ(result.status, c.status) << result.output;
  for (const std::string& word : c.words) {
    EXPECT_NE(result.output.find(word), std::string::npos) << "no \"" << word << "\" in:\n"
                                                           << result.output;
  }
  // Looks for the contradiction of the expected status: a passing report may name no mistake, and
  // a failing one may not also carry the success verdict.
  EXPECT_EQ(result.output.find(c.status == 0 ? "MISTAKE" : "result: a run would succeed"),
            std::string::npos)
      << result.output;
  EXPECT_EQ(result.errors, "");
  // The tree is the checker's own: nobody's rights are taken over it.
  EXPECT_EQ(result.output.find("becomes that user"), std::string::npos) << result.output;
  EXPECT_TRUE(test::snapshotTree(root.path) == before) << "--check changed the tree";
}

// GoogleTest accepts only letters, digits and underscores in the name of a parameterized test.
// These case names are phrases with spaces and dots, so they go through caseName first.
INSTANTIATE_TEST_SUITE_P(CheckFindings, FirstDayMistake, ::testing::ValuesIn(firstDayCases()),
                         [](const auto& info) { return test::caseName(info.param.name); });

TEST(CheckFindings, ALinkOwnedByAnotherUserIsNotFollowed) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "giving a link to another user needs root";
  }
  TempDir root;
  Tree tree = test::makeTree(root, 1, 1, {"ONE"}, {});
  std::string secret = root / "secret";
  test::writeFile(secret, crlf(test::promptLines("SECRET")));
  std::string link = tree.lang + "/LANGBACK.1";
  ASSERT_EQ(::symlink(secret.c_str(), link.c_str()), 0);
  // lchown changes the owner of the link itself; chown would follow it and give away the secret
  // file instead. After this the link is uid 65534's while its target is still root's, which is
  // the state under test.
  ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
  std::string before = test::snapshotTree(root.path);
  test::RunResult result = check(tree.home);
  EXPECT_EQ(result.status, 1);
  EXPECT_NE(result.output.find("LANGBACK.1 is a symbolic link owned by uid 65534"),
            std::string::npos)
      << result.output;
  // Naming the link is not enough: no text of the file it points to may reach the report either.
  EXPECT_EQ(result.output.find("SECRET"), std::string::npos);
  EXPECT_TRUE(test::snapshotTree(root.path) == before);
}

TEST(CheckFindings, ALanguageDirectoryTheRunsUserCannotWriteIsNamed) {
  if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) {
    GTEST_SKIP() << "needs root and setpriv to check as another user";
  }
  TempDir root;
  // uid 65534 must be able to pass through the directories above the tree. If it could not, the
  // check would stop at an unreachable home directory and never judge the language directory.
  ASSERT_EQ(::chmod(root.path.c_str(), 0755), 0);
  Tree tree = test::makeTree(root, 1, 1, {"ONE"}, {{"LANGUAGE.001", crlf(test::promptLines("A"))}});
  ASSERT_EQ(::chmod(tree.home.c_str(), 0755), 0);
  // Root keeps the directory, and mode 0755 lets uid 65534 enter and list it but not write. Write
  // permission is then the only right that is lacking.
  ASSERT_EQ(::chmod(tree.lang.c_str(), 0755), 0);
  std::string before = test::snapshotTree(root.path);
  test::ProgramOptions options{tree.home, std::vector<std::string>{"TERM=dumb"}, true, true};
  // Changing the uid alone would leave root's group and supplementary groups in force, and these
  // could still grant access. All three are dropped so that only the rights of "others" count.
  test::RunResult result = test::runProgram({"setpriv", "--reuid=65534", "--regid=65534",
                                             "--clear-groups", test::binaryPath(), "--check"},
                                            options);
  EXPECT_EQ(result.status, 1) << result.output;
  EXPECT_NE(result.output.find("the language directory is not writable for uid 65534"),
            std::string::npos)
      << result.output;
  EXPECT_TRUE(test::snapshotTree(root.path) == before);
}

// Works on a copy, so that the real run at the end rewrites the copy and not the example in the
// source tree. The check starts in the peldron subdirectory because the configured "../host" is
// relative to it.
TEST(CheckShippedExample, PassesAndListsTheReport) {
  TempDir root;
  std::filesystem::copy(std::string(PELDRON_SOURCE_DIR) + "/example", root.path,
                        std::filesystem::copy_options::recursive);
  std::string before = test::snapshotTree(root.path);
  test::RunResult result = check(root / "peldron");
  EXPECT_EQ(result.status, 0) << result.output;
  for (const char* word :
       {"line 2: language directory \"../host\" -> \"../host\"", "line 3: hint count \"40\" -> 40",
        "hints: PELDRON.DAT has 40 lines", "LANGBACK.3: missing; would be made from LANGUAGE.003",
        "string space: at most", "home directory \".\": can be entered",
        "result: a run would succeed"}) {
    EXPECT_NE(result.output.find(word), std::string::npos) << word << " in:\n" << result.output;
  }
  // Has to come before the run below, which makes backups and rewrites language files and so would
  // change the snapshot.
  EXPECT_TRUE(test::snapshotTree(root.path) == before);
  // And a run agrees.
  test::RunResult run = test::runBinary(root / "peldron");
  EXPECT_EQ(run.output, "DONE! Returning to system\r\n");
}

// The sticky-directory rule as a user other than root meets it: in a
// sticky language directory of root's, a run of uid 65534 cannot replace
// a language file of root's, and can replace one of its own. The check
// says so, and a run of that user agrees.
struct StickyCase {
  const char* name;
  uid_t fileOwner;
  // Drives all the expectations of the test: exit status 1 or 0, whether the refusal is printed,
  // which state the file's line shows, and whether the file is unchanged after a real run.
  bool refused;
};

void PrintTo(const StickyCase& c, std::ostream* os) {
  *os << c.name;
}

class CheckAsOtherUser : public ::testing::TestWithParam<StickyCase> {};

TEST_P(CheckAsOtherUser, AStickyDirectoryRefusesOnlyOthersFiles) {
  const StickyCase& c = GetParam();
  if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) {
    GTEST_SKIP() << "needs root and setpriv to check as another user";
  }
  TempDir root;
  ASSERT_EQ(::chmod(root.path.c_str(), 0755), 0);
  std::string original = crlf(test::promptLines("A"));
  Tree tree = test::makeTree(root, 1, 1, {"ONE"}, {{"LANGUAGE.001", original}});
  ASSERT_EQ(::chmod(tree.home.c_str(), 0755), 0);
  // Everyone may write here, so permission to write is not the obstacle. The sticky bit lets a
  // file be renamed or removed only by its owner, the directory's owner or root. As the directory
  // is root's, uid 65534 qualifies only through owning the file.
  ASSERT_EQ(::chmod(tree.lang.c_str(), 01777), 0);
  std::string language = tree.lang + "/LANGUAGE.001";
  ASSERT_EQ(::chown(language.c_str(), c.fileOwner, c.fileOwner), 0);
  test::ProgramOptions options{tree.home, std::vector<std::string>{"TERM=dumb"}, true, true};
  const std::vector<std::string> asNobody = {"setpriv", "--reuid=65534", "--regid=65534",
                                             "--clear-groups", test::binaryPath()};
  // The check and the run below share one command prefix and so the same user and groups. The
  // check goes first, since a run that succeeds rewrites the file being judged.
  std::vector<std::string> checkArgs = asNobody;
  checkArgs.emplace_back("--check");
  test::RunResult result = test::runProgram(checkArgs, options);
  EXPECT_EQ(result.status, c.refused ? 1 : 0) << result.output;
  std::string refusal =
      "LANGUAGE.001 cannot be replaced by a run: the directory is sticky and "
      "LANGUAGE.001 belongs to uid " +
      std::to_string(c.fileOwner);
  // Compares two truth values, so it works both ways: the refusal must be printed when `refused`
  // is set and must be absent when it is not.
  EXPECT_EQ(result.output.find(refusal) != std::string::npos, c.refused) << result.output;
  EXPECT_NE(result.output.find(c.refused ? "at least 512 lines, CR LF line ends, not replaceable"
                                         : "at least 512 lines, CR LF line ends, replaceable"),
            std::string::npos)
      << result.output;
  // And a run of that user agrees.
  test::runProgram(asNobody, options);
  // The file's content shows how the run ended: a successful run rewrites the language file, so
  // text equal to the original means that it was refused.
  std::string after = test::readFile(language).value_or("");
  EXPECT_EQ(after == original, c.refused) << "the language file after a run";
}

INSTANTIATE_TEST_SUITE_P(Owners, CheckAsOtherUser,
                         ::testing::Values(StickyCase{"RootsFile", 0, true},
                                           StickyCase{"TheRunsOwnFile", 65534, false}),
                         [](const ::testing::TestParamInfo<StickyCase>& info) {
                           return std::string(info.param.name);
                         });

// Beside the tree staying the same: no call that could write, create,
// rename, link or remove anything anywhere, and no device opened (no tone,
// no terminal).
TEST(CheckShippedExample, MakesNoCallThatChangesAnything) {
  if (::access("/usr/bin/strace", X_OK) != 0) {
    GTEST_SKIP() << "strace is not installed";
  }
  TempDir root;
  std::filesystem::copy(std::string(PELDRON_SOURCE_DIR) + "/example", root.path,
                        std::filesystem::copy_options::recursive);
  // strace writes its output in a directory of its own, away from the tree that the check looks
  // at.
  TempDir traceDir;
  std::string trace = traceDir / "trace";
  // LeakSanitizer does not work in a process that is being traced with ptrace, which is how strace
  // works. Leak detection is therefore switched off, so that a sanitizer build does not fail here
  // for that reason.
  test::ProgramOptions options{
      root / "peldron", std::vector<std::string>{"TERM=xterm", "ASAN_OPTIONS=detect_leaks=0"},
      false, true};
  const std::string traced =
      "trace=open,openat,creat,rename,renameat,renameat2,link,linkat,symlink,symlinkat,unlink,"
      "unlinkat,mkdir,mkdirat,truncate,ftruncate,chmod,fchmod,fchmodat,chown,fchown,fchownat,"
      "ioctl";
  test::RunResult result = test::runProgram(
      {"/usr/bin/strace", "-f", "-qq", "-o", trace, "-e", traced, test::binaryPath(), "--check"},
      options);
  EXPECT_EQ(result.status, 0) << result.output;
  std::string calls = test::readFile(trace).value_or("");
  // An empty trace would pass every search below without proving anything, so at least one traced
  // call must have been recorded.
  ASSERT_FALSE(calls.empty());
  // These are substrings of strace's text, and some cover several calls: "rename" also finds
  // renameat and renameat2, and "link(" also finds symlink( and unlink(. The path "/dev/ begins
  // with a quotation mark because strace prints paths in quotes, so it matches only at the start
  // of a path.
  for (const char* forbidden :
       {"O_WRONLY", "O_RDWR", "O_CREAT", "O_TRUNC", "rename", "link(", "linkat(", "unlink", "mkdir",
        "truncate", "chmod", "chown", "\"/dev/", "KIOCSOUND", "EVIOC"}) {
    EXPECT_EQ(calls.find(forbidden), std::string::npos) << forbidden << " in:\n" << calls;
  }
}

// Bytes that another account chooses (a process name, a directory name)
// reach the operator's terminal only escaped: neither a terminal's control
// sequences nor a line of their own that forges the verdict.
struct OutsideBytesCase {
  const char* name;
  // Plants the bytes in the tree; returns the holder it started, or -1.
  // A case that starts a holder also makes the /proc the check sees.
  std::function<pid_t(const TempDir& root, Tree& tree, std::optional<test::FakeProcDir>& proc)>
      plant;
  // Holds the escaped form as literal text: the single byte ESC is expected as the four characters
  // \x1B, and a line feed as \x0A.
  std::string shownAs;  // in the report, as printed
};

void PrintTo(const OutsideBytesCase& c, std::ostream* os) {
  *os << c.name;
}

// Holds the lock from a process that named itself with a terminal's
// control sequences. The /proc the check sees holds that process and no
// other, with the name the kernel gave it: the look for holders then ends
// within its budget however busy the machine is, and never adds "and
// others" between the name and the rest of the finding.
pid_t holdUnderEscapedName(const Tree& tree, std::optional<test::FakeProcDir>& proc) {
  // The name is a sequence that sets the terminal's title followed by one that clears the screen.
  // Its 10 bytes fit in the 15 that Linux keeps of a process name, so nothing is cut off.
  pid_t holder = test::startLockHolder(tree.lang, "\x1B]0;x\x07\x1B[2J");
  EXPECT_GT(holder, 0) << "no holder took the lock";
  // This function returns a value, so the ASSERT_ macros, which need a void function, cannot be
  // used. The failure is recorded by EXPECT_ and the function leaves by hand, with `proc` still
  // empty.
  if (holder <= 0) {
    return holder;
  }
  const std::string lockFile = tree.lang + "/PELDRON.LCK";
  const std::string lockName = test::realLockNameOf(lockFile);
  std::string comm = test::readFile("/proc/" + std::to_string(holder) + "/comm").value_or("");
  // The kernel ends the comm file with a line feed that is not part of the name. Left in, it would
  // make the comparison below fail and go into the fake entry as well.
  if (!comm.empty() && comm.back() == '\n') {
    comm.pop_back();
  }
  EXPECT_FALSE(lockName.empty()) << "/proc/locks does not list the holder's lock";
  EXPECT_EQ(comm, "\x1B]0;x\x07\x1B[2J") << "the kernel did not keep the holder's name";
  proc.emplace();
  proc->setLocks(test::locksLine(holder, lockName));
  // The kernel shows open files by their resolved path, and the temporary directory may lie behind
  // a symbolic link, so the path is made canonical before it goes into the entry.
  proc->add({holder, comm, 4, {{3, std::filesystem::canonical(lockFile).string()}}, 'S', 1});
  return holder;
}

class CheckOutsideBytes : public ::testing::TestWithParam<OutsideBytesCase> {};

// A plant may rename the language directory and update `tree`, or start a process that holds the
// lock and fill `proc`. The report is then tested in three ways: it contains the escaped form, it
// has no raw control byte, and it has exactly one verdict.
TEST_P(CheckOutsideBytes, ReachTheTerminalOnlyEscaped) {
  const OutsideBytesCase& c = GetParam();
  TempDir root;
  Tree tree = test::makeTree(root, 1, 2, {"ONE"},
                             {{"LANGUAGE.001", crlf(test::promptLines("A"))},
                              {"LANGUAGE.002", crlf(test::promptLines("B"))}});
  std::optional<test::FakeProcDir> proc;
  pid_t holder = c.plant(root, tree, proc);
  if (HasFatalFailure()) {
    // The holder is a separate process that would outlive the test, so it is ended on this early
    // way out too.
    if (holder > 0) {
      test::endLockHolder(holder);
    }
    return;
  }
  test::RunResult result = proc ? checkSeeing(*proc, tree.home) : check(tree.home);
  // The holder must live until the check has finished, because the finding is about a lock that is
  // held. It is ended before the expectations, since the ASSERT_ in the loop below can leave the
  // test early.
  if (holder > 0) {
    test::endLockHolder(holder);
  }
  EXPECT_EQ(result.status, 1) << result.output;
  EXPECT_NE(result.output.find(c.shownAs), std::string::npos) << result.output;
  for (char byte : result.output) {
    // Plain char may be signed, and a byte such as 0x9B would then be negative. Unsigned, it
    // compares as 155 and falls outside the printable range.
    auto b = static_cast<unsigned char>(byte);
    ASSERT_TRUE(b == '\n' || (b >= 0x20 && b < 0x7F)) << "a raw byte " << int{b} << " in:\n"
                                                      << result.output;
  }
  std::istringstream lines(result.output);
  int verdicts = 0;
  // Splits the report as a terminal would. A line feed let through from a directory name would
  // start a second line with "result: ", which spoils both the count and the exact text.
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("result: ", 0) == 0) {
      ++verdicts;
      EXPECT_EQ(line, "result: a run would not succeed; see the MISTAKE lines");
    }
  }
  EXPECT_EQ(verdicts, 1) << result.output;
}

INSTANTIATE_TEST_SUITE_P(
    Hostile, CheckOutsideBytes,
    ::testing::Values(
        OutsideBytesCase{"ALockHolderNamedWithTerminalEscapes",
                         [](const TempDir&, Tree& tree, std::optional<test::FakeProcDir>& proc) {
                           return holdUnderEscapedName(tree, proc);
                         },
                         "(\\x1B]0;x\\x07\\x1B[2J), so a run started now waits"},
        OutsideBytesCase{"ALanguageDirectoryNamedWithAnEscapeAndALineEnd",
                         [](const TempDir& root, Tree& tree, std::optional<test::FakeProcDir>&) {
                           // If printed raw, this name would clear the screen and then put a
                           // success verdict on a line of its own.
                           std::string hostile = root / "l\x1B[2J\nresult: a run would succeed";
                           std::filesystem::rename(tree.lang, hostile);
                           // The later paths, the configuration and the test body all use
                           // tree.lang, so it must follow the rename.
                           tree.lang = hostile;
                           // Gives the report a reason to print the directory's name: the remedy
                           // for a lower-case file is an mv command with the full path. The
                           // closing quote in the expected text is from that command.
                           std::filesystem::rename(tree.lang + "/LANGUAGE.002",
                                                   tree.lang + "/language.002");
                           writeConfig(tree, test::configText(tree.home, tree.lang, "1", "2"));
                           return pid_t{-1};
                         },
                         "/l\\x1B[2J\\x0Aresult: a run would succeed/language.002'"}),
    [](const ::testing::TestParamInfo<OutsideBytesCase>& info) {
      return std::string(info.param.name);
    });

// Root's --check judges with the rights a run as root takes: those of the
// language directory's owner (uid 65534), or of the start directory's.
// Its status is the run's outcome, and it shows no byte of a file that
// only root could read.
struct AsTheRunCase {
  const char* name;
  // Makes the tree, whose language directory and files belong to 65534.
  std::function<void(const TempDir& root, const Tree& tree)> plant;
  std::string named;  // in the report
  // Expected both of the check's status and of a real run afterwards, so a check that judges
  // differently from the run fails the test.
  bool succeeds;      // the run's outcome
};

void PrintTo(const AsTheRunCase& c, std::ostream* os) {
  *os << c.name;
}

class CheckAsTheRun : public ::testing::TestWithParam<AsTheRunCase> {};

// The tree is first given to uid 65534 as a whole, and `plant` then changes single owners or
// modes. The check runs before the real run, which may rewrite the files, and the two outcomes are
// held against the same expectation.
TEST_P(CheckAsTheRun, JudgesWithTheRightsTheRunTakes) {
  const AsTheRunCase& c = GetParam();
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root to give the tree to uids 65534 and 65533";
  }
  TempDir root;
  ASSERT_EQ(::chmod(root.path.c_str(), 0755), 0);
  Tree tree = test::makeTree(root, 1, 2, {"ONE"},
                             {{"LANGUAGE.001", crlf(test::promptLines("A"))},
                              {"LANGUAGE.002", crlf(test::promptLines("B"))}});
  ASSERT_EQ(::chmod(tree.home.c_str(), 0755), 0);
  ASSERT_EQ(::chown(tree.lang.c_str(), 65534, 65534), 0);
  for (const std::string& name : test::listDirectory(tree.lang)) {
    ASSERT_EQ(::chown((tree.lang + "/" + name).c_str(), 65534, 65534), 0);
  }
  c.plant(root, tree);
  if (HasFatalFailure()) {
    return;
  }
  test::RunResult result = check(tree.home);
  EXPECT_EQ(result.status, c.succeeds ? 0 : 1) << result.output;
  EXPECT_NE(result.output.find(c.named), std::string::npos) << c.named << " in:\n" << result.output;
  EXPECT_EQ(result.output.find("SECRET"), std::string::npos) << result.output;
  test::RunResult run = test::runBinary(tree.home);
  EXPECT_EQ(run.output == "DONE! Returning to system\r\n", c.succeeds) << run.output;
}

INSTANTIATE_TEST_SUITE_P(
    OwnerRights, CheckAsTheRun,
    ::testing::Values(
        AsTheRunCase{"ALanguageFileOfRootsInTheOwnersDirectory",
                     [](const TempDir&, const Tree& tree) {
                       // The directory remains uid 65534's, so the owner of this one file is what
                       // the outcome turns on.
                       ASSERT_EQ(::chown((tree.lang + "/LANGUAGE.002").c_str(), 0, 0), 0);
                     },
                     "LANGUAGE.002 cannot be replaced by a run: the run's user (uid 65534", false},
        AsTheRunCase{"ALanguageFileOfAThirdUserInTheOwnersDirectory",
                     [](const TempDir&, const Tree& tree) {
                       ASSERT_EQ(::chown((tree.lang + "/LANGUAGE.001").c_str(), 65533, 65533), 0);
                     },
                     "LANGUAGE.001 cannot be replaced by a run", false},
        AsTheRunCase{"TheOwnersOwnLinkToItsBackup",
                     [](const TempDir& root, const Tree& tree) {
                       // The target lies outside the language directory, and both it and the link
                       // are given to uid 65534. chown serves for the target and lchown for the
                       // link, as chown on the link would only reach the target again.
                       std::string text = root / "text";
                       test::writeFile(text, crlf(test::promptLines("T")));
                       ASSERT_EQ(::chown(text.c_str(), 65534, 65534), 0);
                       std::string link = tree.lang + "/LANGBACK.1";
                       ASSERT_EQ(::symlink(text.c_str(), link.c_str()), 0);
                       ASSERT_EQ(::lchown(link.c_str(), 65534, 65534), 0);
                     },
                     "LANGBACK.1: regular file, readable, at least 512 lines", true},
        // In a group-writable directory a backup of root's is trusted as the
        // run's own would be.
        AsTheRunCase{"ABackupOfRootsInAGroupWritableDirectory",
                     [](const TempDir&, const Tree& tree) {
                       ASSERT_EQ(::chmod(tree.lang.c_str(), 0775), 0);
                       std::string backup = tree.lang + "/LANGBACK.1";
                       test::writeFile(backup, crlf(test::promptLines("R")));
                       // Root creates this file and remains its owner. The mode is set outright so
                       // that the umask cannot take away the read permission that uid 65534 needs.
                       ASSERT_EQ(::chmod(backup.c_str(), 0644), 0);
                     },
                     "LANGBACK.1: regular file, readable, at least 512 lines", true},
        AsTheRunCase{"AConfigurationLinkedToARootOnlyFileInTheOwnersStartDirectory",
                     [](const TempDir& root, const Tree& tree) {
                       std::string secret = root / "shadow";
                       // Shaped as a configuration of four lines with the counts 1 and 2. Were it
                       // read with root's rights, the report would quote its first two lines, and
                       // the search for SECRET in the test would find them.
                       test::writeFile(secret, "SECRET:one\r\nSECRET:two\r\n1\r\n2\r\n");
                       ASSERT_EQ(::chmod(secret.c_str(), 0640), 0);
                       ASSERT_EQ(::chown(tree.home.c_str(), 65534, 65534), 0);
                       std::string cfg = tree.home + "/PELDRON.CFG";
                       // link() fails with EEXIST when the new name is taken, so the old
                       // configuration goes first. A hard link shares the file's owner and mode,
                       // so PELDRON.CFG is now root's with mode 0640 and closed to uid 65534,
                       // though that user owns the directory it is in.
                       ASSERT_EQ(::unlink(cfg.c_str()), 0);
                       ASSERT_EQ(::link(secret.c_str(), cfg.c_str()), 0);
                     },
                     "PELDRON.CFG cannot be opened: Permission denied", false}),
    [](const ::testing::TestParamInfo<AsTheRunCase>& info) {
      return std::string(info.param.name);
    });

}  // namespace
}  // namespace peldron
