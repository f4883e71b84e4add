// Every way a run can end, reproduced with the real binary in a temporary
// tree. Faults the file system will not produce on demand are injected
// with strace.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "console_texts.h"
#include "runtime/files/dir_files.h"
#include "test_support.h"

namespace peldron {
namespace {

using test::crlf;
using test::kDone;
using test::kPathNotFoundReport;
using test::kThreeLines;
using test::kUndefined;
using test::readFile;

// Runs the real binary on a small tree of two language files and checks both what it prints and
// what it leaves on disk. The table of endings drives most of it: the tree is made from the
// Fixture's original texts, the row's setup alters it, the binary runs, directly or under strace,
// and the row's check compares the files with those same texts. A setup that writes other language
// text must therefore store it in the Fixture too. Separate tests cover redirected output, a
// second run over the first one's files, and a run without root's rights.
bool haveStrace() {
  return access("/usr/bin/strace", X_OK) == 0;
}

// strace in front of the binary, injecting `fault` into the calls on `path`
// only. The program names its files relative to the current directory, so
// the bare name is matched as well as the full path (which matches calls
// on descriptors).
std::vector<std::string> inject(const std::string& path, const std::string& fault) {
  // For a path ending in /LANGBACK.1 this gives LANGBACK.1. Without a slash, npos + 1 wraps to 0
  // and the whole path is kept.
  std::string bare = path.substr(path.rfind('/') + 1);
  // A call is hit when it matches either -P path. The fault text follows strace's own syntax:
  // "openat:error=EMFILE:when=1" fails only the first matching call, and without when= each of
  // them fails. The trace goes to /dev/null so that it does not mix with the program's output.
  return {"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-P", path, "-P", bare, "-e",
          "inject=" + fault};
}

// Compares a file with the bytes expected, without printing either.
testing::AssertionResult holds(const std::string& path, const std::string& expected) {
  auto bytes = readFile(path);
  // The optional has to be tested before it is read, and a missing file gets a message of its own.
  if (!bytes) {
    return testing::AssertionFailure() << path << " is missing";
  }
  if (*bytes != expected) {
    return testing::AssertionFailure() << path << " differs (" << bytes->size() << " bytes, "
                                       << expected.size() << " expected)";
  }
  return testing::AssertionSuccess();
}

// Here the tree starts out empty and the test body fills it, because it is made from the texts in
// one and two.
struct Fixture {
  test::TempDir root;
  test::Tree tree;
  // These texts serve twice: as the language files before the run, and afterwards as the bytes
  // expected in an untouched file or in its backup.
  std::string one = crlf(test::promptLines("ONE"));
  std::string two = crlf(test::promptLines("TWO"));
  std::string lang(const std::string& name) const { return tree.lang + "/" + name; }
  std::string home(const std::string& name) const { return tree.home + "/" + name; }
  void config(const std::string& homeDir, const std::string& languageDir, const std::string& hints,
              const std::string& languages) {
    test::writeFile(home("PELDRON.CFG"), test::configText(homeDir, languageDir, hints, languages));
  }
};

// check is called without a null test, so each row must supply one. A null setup keeps the tree as
// made, and a null wrapper runs the binary directly.
struct Case {
  const char* what;
  std::function<void(Fixture&)> setup;
  std::string output;
  std::function<void(const Fixture&)> check;
  std::function<std::vector<std::string>(const Fixture&)> wrapper = nullptr;
};

// Whether a temporary file of any run is left in the language directory.
bool temporaryLeft(const Fixture& f) {
  for (const std::string& name : test::listDirectory(f.tree.lang)) {
    // Temporary names differ from run to run, so the program's own test for them is used instead
    // of a fixed name.
    if (isTemporaryName(name)) {
      return true;
    }
  }
  return false;
}

// The language files as a first run leaves them untouched.
void untouched(const Fixture& f) {
  EXPECT_TRUE(holds(f.lang("LANGUAGE.001"), f.one));
  EXPECT_TRUE(holds(f.lang("LANGUAGE.002"), f.two));
  // That no backup exists shows that the run stopped before, or while, the first one was made.
  EXPECT_FALSE(test::exists(f.lang("LANGBACK.1")));
  EXPECT_FALSE(test::exists(f.lang("LANGBACK.2")));
}

// Language file 1 rebuilt from its backup, 2 untouched; nothing left over.
void firstDoneSecondUntouched(const Fixture& f) {
  EXPECT_TRUE(holds(f.lang("LANGBACK.1"), f.one));
  // The file has to differ from its original, since it now carries the patched text, while the
  // backup keeps the old bytes.
  EXPECT_FALSE(holds(f.lang("LANGUAGE.001"), f.one));
  EXPECT_TRUE(holds(f.lang("LANGUAGE.002"), f.two));
  EXPECT_FALSE(temporaryLeft(f));
}

void bothDone(const Fixture& f) {
  EXPECT_TRUE(holds(f.lang("LANGBACK.1"), f.one));
  EXPECT_TRUE(holds(f.lang("LANGBACK.2"), f.two));
  EXPECT_FALSE(holds(f.lang("LANGUAGE.001"), f.one));
  EXPECT_FALSE(holds(f.lang("LANGUAGE.002"), f.two));
  EXPECT_FALSE(temporaryLeft(f));
}

// Language file 1 kept whole and its backup pristine, after a failure on it.
void firstKeptWhole(const Fixture& f) {
  // The backup had been made when the run failed, but the new text never took the place of the
  // old, so file and backup hold the same bytes.
  EXPECT_TRUE(holds(f.lang("LANGUAGE.001"), f.one));
  EXPECT_TRUE(holds(f.lang("LANGBACK.1"), f.one));
  EXPECT_TRUE(holds(f.lang("LANGUAGE.002"), f.two));
  EXPECT_FALSE(temporaryLeft(f));
}

std::vector<Case> endings() {
  return {
      // Configuration.
      {"no PELDRON.CFG", [](Fixture& f) { unlink(f.home("PELDRON.CFG").c_str()); },
       std::string(kThreeLines) + kPathNotFoundReport, untouched},
      {"PELDRON.CFG of three lines",
       [](Fixture& f) {
         // The fourth line, the language file count, is the one left out.
         test::writeFile(f.home("PELDRON.CFG"), crlf({f.tree.home, f.tree.lang, "3"}));
       },
       kPathNotFoundReport, untouched},
      {"PELDRON.CFG with LF line ends",
       [](Fixture& f) {
         test::writeFile(f.home("PELDRON.CFG"), f.tree.home + "\n" + f.tree.lang + "\n3\n2\n");
       },
       kPathNotFoundReport, untouched},
      {"device error reading PELDRON.CFG", nullptr, kPathNotFoundReport, untouched,
       [](const Fixture& f) { return inject(f.home("PELDRON.CFG"), "read:error=EIO"); }},
      {"hint count overflows", [](Fixture& f) { f.config(f.tree.home, f.tree.lang, "40000", "2"); },
       "", untouched},
      {"language count with a rejected suffix",
       [](Fixture& f) { f.config(f.tree.home, f.tree.lang, "3", "2.0%"); }, "", untouched},
      {"language count 1000",
       [](Fixture& f) {
         f.config(f.tree.home, f.tree.lang, "3", "1000");
         // The row without PELDRON.DAT expects kThreeLines, so a run that went for the hints
         // before checking the count would print that instead of the message expected here.
         unlink(f.home("PELDRON.DAT").c_str());  // proves the hints are not read
       },
       "ERROR IN CONFIG...CHECK YOU DOCS!\r\n", untouched},
      {"language count 1000 and no home",
       [](Fixture& f) { f.config(f.root / "gone", f.tree.lang, "3", "1000"); },
       std::string("ERROR IN CONFIG...CHECK YOU DOCS!\r\n") + kPathNotFoundReport, untouched},
      // Hint list.
      {"no PELDRON.DAT", [](Fixture& f) { unlink(f.home("PELDRON.DAT").c_str()); }, kThreeLines,
       untouched},
      {"hint count 0", [](Fixture& f) { f.config(f.tree.home, f.tree.lang, "0", "2"); }, "",
       untouched},
      {"hint count 16385", [](Fixture& f) { f.config(f.tree.home, f.tree.lang, "16385", "2"); }, "",
       untouched},
      {"hint index too large", [](Fixture& f) { f.config(f.tree.home, f.tree.lang, "16000", "2"); },
       "", untouched},
      {"hint list short", [](Fixture& f) { f.config(f.tree.home, f.tree.lang, "4", "2"); }, "",
       untouched},
      // Language directory.
      {"no language directory",
       [](Fixture& f) { f.config(f.tree.home, f.root / "nowhere", "3", "2"); }, "", untouched},
      {"language directory refused", nullptr, "", untouched,
       [](const Fixture& f) { return inject(f.tree.lang, "chdir:error=EACCES:when=1"); }},
      // Backups.
      {"first use of both files", nullptr, kDone, bothDone},
      {"backup present, language file absent",
       [](Fixture& f) { rename(f.lang("LANGUAGE.001").c_str(), f.lang("LANGBACK.1").c_str()); },
       kDone,
       [](const Fixture& f) {
         // The setup renamed the only copy to LANGBACK.1, so the language file must have been
         // rebuilt from the backup alone, and the backup must come through unchanged.
         EXPECT_TRUE(holds(f.lang("LANGBACK.1"), f.one));
         EXPECT_TRUE(test::exists(f.lang("LANGUAGE.001")));
       }},
      {"backup cannot be opened", [](Fixture& f) { test::makeDirectory(f.lang("LANGBACK.1")); },
       kUndefined, [](const Fixture& f) { EXPECT_TRUE(holds(f.lang("LANGUAGE.001"), f.one)); }},
      {"third file and its backup missing",
       [](Fixture& f) { f.config(f.tree.home, f.tree.lang, "3", "3"); },
       "UNABLE TO LOCATE LANGUAGE.003.CHECK LINE TWO IN YOUR .CFG FILE.\r\n", bothDone},
      {"backup exists but its open fails as missing (no handle)",
       [](Fixture& f) { test::writeFile(f.lang("LANGBACK.1"), f.one); }, kUndefined,
       [](const Fixture& f) {
         // The first open of LANGBACK.1 fails with EMFILE although the file is there. The run has
         // to end without treating the backup as absent, and both files keep their bytes.
         EXPECT_TRUE(holds(f.lang("LANGBACK.1"), f.one)) << "never replaced";
         EXPECT_TRUE(holds(f.lang("LANGUAGE.001"), f.one));
       },
       [](const Fixture& f) { return inject(f.lang("LANGBACK.1"), "openat:error=EMFILE:when=1"); }},
      {"backup cannot be made", nullptr, kUndefined, untouched,
       [](const Fixture& f) { return inject(f.lang("LANGBACK.1"), "link,linkat:error=EIO"); }},
      {"retried open finds no backup", nullptr,
       "UNABLE TO LOCATE LANGUAGE.001.CHECK LINE TWO IN YOUR .CFG FILE.\r\n", firstKeptWhole,
       [](const Fixture& f) { return inject(f.lang("LANGBACK.1"), "openat:error=ENOENT:when=2"); }},
      {"retried open refused", nullptr, kUndefined, firstKeptWhole,
       [](const Fixture& f) { return inject(f.lang("LANGBACK.1"), "openat:error=EACCES:when=2"); }},
      // Loading, patching, writing.
      {"backup shorter than 512 lines",
       [](Fixture& f) {
         // 511 lines are one short of the 512 needed. The text is stored in f.one because
         // firstKeptWhole compares file and backup with it; with the default text left there the
         // check would fail.
         f.one = crlf(test::promptLines("ONE", 511));
         test::writeFile(f.lang("LANGUAGE.001"), f.one);
       },
       "", firstKeptWhole},
      {"line too long once patched",
       [](Fixture& f) {
         auto lines = test::promptLines("ONE");
         // Index 56 is the 57th line, which must be one that receives a hint. At 32760 characters
         // it is meant to be accepted as read and to become too long only when the hint is added.
         lines[56] = std::string(32760, 'x');
         f.one = crlf(lines);
         test::writeFile(f.lang("LANGUAGE.001"), f.one);
       },
       "", firstKeptWhole},
      {"string space runs out",
       [](Fixture& f) {
         // The three hints make 27000 characters and still load: the check expects a backup of
         // file 1, which is made only after the hints are read. The space therefore runs out
         // later, while the first language file is being worked on.
         test::writeFile(
             f.home("PELDRON.DAT"),
             crlf({std::string(9000, 'a'), std::string(9000, 'b'), std::string(9000, 'c')}));
       },
       "", firstKeptWhole},
      // Each run names its temporary file afresh, so these faults are put
      // where only it is met: the only files a run writes are temporaries
      // (console writes that fail are ignored), and temporaries are the only
      // files made relative to the language directory's descriptor, which
      // strace matches by that directory's path.
      {"disk full writing", nullptr, "", firstKeptWhole,
       [](const Fixture&) {
         // With neither a path filter nor when=, each write call fails, so the temporary file
         // meets the error without its name being known.
         return std::vector<std::string>{
             "/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-e", "inject=write:error=ENOSPC"};
       }},
      {"language file cannot be created", nullptr, "", firstKeptWhole,
       [](const Fixture& f) {
         // inject() is not used here because it would match the bare directory name as well; this
         // row wants the calls made on the directory's descriptor.
         return std::vector<std::string>{
             "/usr/bin/strace",           "-f", "-qq", "-o", "/dev/null", "-P", f.tree.lang, "-e",
             "inject=openat:error=EACCES"};
       }},
      {"second file fails: the first keeps its new text",
       [](Fixture& f) {
         // 100 lines are too few, so file 2 fails after file 1 is finished. The row shows that a
         // later failure does not undo the earlier file.
         f.two = crlf(test::promptLines("TWO", 100));
         test::writeFile(f.lang("LANGUAGE.002"), f.two);
       },
       "",
       [](const Fixture& f) {
         firstDoneSecondUntouched(f);
         // The backup of file 2 is made before its lines are counted, so it exists and holds the
         // short text.
         EXPECT_TRUE(holds(f.lang("LANGBACK.2"), f.two));
       }},
      // Endings.
      {"no home directory at the end",
       [](Fixture& f) { f.config(f.root / "gone", f.tree.lang, "3", "2"); },
       std::string(kDone) + kPathNotFoundReport, bothDone},
      {"message inside a trap, then no home",
       [](Fixture& f) { f.config(f.root / "gone", f.tree.lang, "3", "3"); },
       std::string("UNABLE TO LOCATE LANGUAGE.003.CHECK LINE TWO IN YOUR .CFG FILE.\r\n") +
           kPathNotFoundReport,
       bothDone},
      {"empty home directory line and a failure",
       [](Fixture& f) { f.config("", f.tree.lang, "40000", "2"); }, kPathNotFoundReport, untouched},
  };
}

// Names the row in a failure message, where GoogleTest would otherwise dump the struct's bytes.
void PrintTo(const Case& c, std::ostream* out) {
  *out << c.what;
}

class EveryWayARunEnds : public ::testing::TestWithParam<Case> {};

TEST_P(EveryWayARunEnds, WithItsOutputAndFiles) {
  const Case& c = GetParam();
  // The wrappers in this table all run strace, so only the rows with an injected fault are skipped
  // without it.
  if (c.wrapper && !haveStrace()) {
    GTEST_SKIP() << "strace is not installed: the fault cannot be injected";
  }
  Fixture f;
  // The tree is made before setup runs, so a setup that changes one or two has to write the file
  // again itself.
  f.tree = test::makeTree(f.root, 3, 2, {"first hint", "second hint", "third hint"},
                          {{"LANGUAGE.001", f.one}, {"LANGUAGE.002", f.two}});
  if (c.setup) {
    c.setup(f);
  }
  // The wrapper is built after setup and from the same Fixture, as it needs the tree's real paths.
  auto result = test::runBinary(f.tree.home, c.wrapper ? c.wrapper(f) : std::vector<std::string>{});
  // strace passes on the status of the program it ran, so this holds for wrapped rows as well.
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.output, c.output);
  c.check(f);
}

// GoogleTest allows only letters, digits and underscores in these names, so the descriptions, with
// their spaces and dots, go through caseName.
INSTANTIATE_TEST_SUITE_P(EndToEnd, EveryWayARunEnds, ::testing::ValuesIn(endings()),
                         [](const auto& info) { return test::caseName(info.param.what); });

TEST(EndToEnd, RedirectedNormalRunWritesOnlyTheClosingLine) {
  test::TempDir root;
  auto tree =
      test::makeTree(root, 1, 1, {"hint"}, {{"LANGUAGE.001", crlf(test::promptLines("A"))}});
  std::string out = root / "out.txt";
  // The shell opens out.txt and then becomes the program, so standard output is a plain file from
  // the start. The script counts on the binary's path following it as $0.
  auto result = test::runBinary(tree.home, {"/bin/sh", "-c", "exec \"$0\" > " + out});
  EXPECT_EQ(result.status, 0);
  // A missing file gives an empty optional, which does not equal kDone, so no separate check for
  // the file is needed.
  EXPECT_EQ(readFile(out), kDone);
}

TEST(EndToEnd, TwoRunsLeaveTheSameSetOfFiles) {
  test::TempDir root;
  auto tree = test::makeTree(root, 3, 2, {"a", "b", "c"},
                             {{"LANGUAGE.001", crlf(test::promptLines("A"))},
                              {"LANGUAGE.002", crlf(test::promptLines("B"))}});
  test::runBinary(tree.home);
  // The listing is taken after a first run, when the backups exist, so the second run may neither
  // add a name nor remove one.
  auto first = test::listDirectory(tree.lang);
  std::string backup = *readFile(tree.lang + "/LANGBACK.1");
  test::runBinary(tree.home);
  EXPECT_EQ(test::listDirectory(tree.lang), first);
  // By now LANGUAGE.001 is patched. A second run that backed it up again would lose the original
  // text for good.
  EXPECT_EQ(readFile(tree.lang + "/LANGBACK.1"), backup);
  // One hint per target line, never two.
  std::string out = *readFile(tree.lang + "/LANGUAGE.001");
  // The count is 38 after two runs. Had the second run patched the first one's result instead of
  // starting from the backup, another layer of hints would raise it.
  EXPECT_EQ(std::count(out.begin(), out.end(), '@'), 19 * 2);
}

// As an ordinary user, permission bits refuse access for real.
TEST(EndToEnd, RefusedAccessAsAnOrdinaryUser) {
  if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) {
    GTEST_SKIP() << "needs root and setpriv to run as another user";
  }
  test::TempDir root;
  // Other users need search permission on the top directory; without it the run could not reach
  // its tree and would fail for a different reason than the one tested.
  chmod(root.path.c_str(), 0755);
  auto tree = test::makeTree(root, 1, 1, {"h"}, {{"LANGUAGE.001", crlf(test::promptLines("U"))}});
  // Changing user and group alone would keep root's supplementary groups, which could still grant
  // access, so they are cleared too.
  const std::vector<std::string> asNobody = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                             "--clear-groups"};
  // The language directory is not writable for nobody: the backup cannot
  // be made, and the run says so.
  auto result = test::runBinary(tree.home, asNobody);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.output, kUndefined);
  EXPECT_FALSE(test::exists(tree.lang + "/LANGBACK.1"));

  // A language directory nobody may enter.
  chmod(tree.lang.c_str(), 0700);
  // With mode 0700 and root as owner, the other user cannot enter the directory at all, so the run
  // stops earlier than the one above, before it tries a backup.
  result = test::runBinary(tree.home, asNobody);
  // This is the same empty output as in the table rows where the directory is missing or strace
  // refuses the chdir.
  EXPECT_EQ(result.output, "");
}

}  // namespace
}  // namespace peldron
