// Whole runs inside the test process, with a fixed clock, quiet devices
// and system calls that a case may replace to inject a fault.
#include "run/run.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <set>

#include "config/config.h"
#include "runtime/console/console.h"
#include "runtime/console/tones.h"
#include "runtime/os.h"
#include "test_support.h"

namespace peldron {
namespace {

using test::crlf;
using test::readFile;

constexpr int kTargets[19] = {57,  58,  62,  140, 137, 138, 145, 147, 148, 150,
                              151, 189, 293, 313, 312, 319, 320, 329, 339};

// An independent model of the generator, checked against the published
// check values before it is trusted.
struct ReferenceSource {
  uint32_t s = 0x050000;
  void reseed(uint16_t m) { s = (s & 0xFF) | (uint32_t{m} << 8); }
  uint32_t next() {
    s = static_cast<uint32_t>((uint64_t{s} * 16598013u + 12820163u) % 16777216u);
    return s;
  }
  int hintNumber(int count) { return static_cast<int>((uint64_t{next()} * count) >> 24) + 1; }
};

TEST(ReferenceSource, AgreesWithTheCheckValues) {
  ReferenceSource plain;
  EXPECT_EQ(plain.next(), 0xB49EC3u);
  EXPECT_EQ(plain.next(), 0x888E7Au);
  EXPECT_EQ(plain.next(), 0x945B55u);
  ReferenceSource seeded;
  seeded.reseed(0x60AC);  // t = 3600.0
  EXPECT_EQ(seeded.next(), 0x519AC3u);
  EXPECT_EQ(seeded.next(), 0xA19A7Au);
  EXPECT_EQ(seeded.next(), 0x793755u);
}

std::string trimmed(std::string line) {
  while (!line.empty() && line.back() == ' ') {
    line.pop_back();
  }
  return line;
}

// The language file a run must write from `backup`, drawing from `source`.
std::string expectedLanguageFile(const std::vector<std::string>& backup,
                                 const std::vector<std::string>& hints, ReferenceSource& source,
                                 uint16_t m) {
  std::vector<std::string> lines(backup.begin(), backup.begin() + 512);
  for (std::string& line : lines) {
    line = trimmed(line);
  }
  source.reseed(m);
  for (int target : kTargets) {
    int k = source.hintNumber(static_cast<int>(hints.size()));
    lines[static_cast<size_t>(target - 1)] =
        hints[static_cast<size_t>(k - 1)] + "@CR@" + lines[static_cast<size_t>(target - 1)];
  }
  return crlf(lines);
}

const std::vector<std::string> kHints = {
    "Tip: type HELP for the menu",
    "  padded hint  ",
    "",
    "Call 555-0100 for help",
    "\tTabbed",
    "Hint six",
    "Hint seven",
    "Did you know? Files are rebuilt nightly.",
};

class RunTest : public ::testing::Test {
 protected:
  // A run keeps its state charged to the string store until the next run
  // starts; a later test that empties the store alone would leave it
  // charged to nothing. It is forgotten with the real system calls, as a
  // fault faked for the run is not for the reset.
  void TearDown() override {
    os = table_.saved;
    resetRun();
  }
  test::Tree tree(int languageCount, const std::map<std::string, std::string>& files,
                  const std::vector<std::string>& hints = kHints) {
    return test::makeTree(root_, static_cast<int>(hints.size()), languageCount, hints, files);
  }
  test::OsOverride table_;
  test::TempDir root_;
};

TEST_F(RunTest, GoldenFirstAndSecondRun) {
  test::QuietProcess quiet(3600.0);
  auto one = test::promptLines("ONE");
  auto two = test::promptLines("TWO", 600);
  two[56] = "";        // an empty target line gets hint, joiner and nothing
  two[57] = "      ";  // spaces only become empty
  two[60] = "  lead";  // leading spaces stay
  auto t = tree(2, {{"LANGUAGE.001", crlf(one)}, {"LANGUAGE.002", crlf(two)}});

  ReferenceSource source;
  const std::string expectOne = expectedLanguageFile(one, kHints, source, 0x60AC);
  const std::string expectTwo = expectedLanguageFile(two, kHints, source, 0x60AC);

  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(run);
    auto result = test::runInProcess(t.home);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, "DONE! Returning to system\r\n");
    EXPECT_EQ(result.finalDirectory, t.home);
    EXPECT_EQ(readFile(t.lang + "/LANGBACK.1"), crlf(one));
    EXPECT_EQ(readFile(t.lang + "/LANGBACK.2"), crlf(two));
    EXPECT_EQ(readFile(t.lang + "/LANGUAGE.001"), expectOne);
    EXPECT_EQ(readFile(t.lang + "/LANGUAGE.002"), expectTwo);
    EXPECT_EQ(test::listDirectory(t.lang),
              (std::vector<std::string>{"LANGBACK.1", "LANGBACK.2", "LANGUAGE.001", "LANGUAGE.002",
                                        "PELDRON.LCK"}));
  }
  // The two files of one run drew different hints although reseeded from
  // the same clock value.
  EXPECT_NE(expectOne.substr(0, 100), expectTwo.substr(0, 100));
}

TEST_F(RunTest, BackupsAreIndependentOfTheLanguageFiles) {
  test::QuietProcess quiet(45296.78);
  auto lines = test::promptLines("X");
  auto t = tree(1, {{"LANGUAGE.001", crlf(lines)}});
  test::runInProcess(t.home);
  struct stat backup, language;
  ASSERT_EQ(stat((t.lang + "/LANGBACK.1").c_str(), &backup), 0);
  ASSERT_EQ(stat((t.lang + "/LANGUAGE.001").c_str(), &language), 0);
  EXPECT_NE(backup.st_ino, language.st_ino);
  EXPECT_EQ(backup.st_nlink, 1u);

  ReferenceSource source;
  EXPECT_EQ(readFile(t.lang + "/LANGUAGE.001"),
            expectedLanguageFile(lines, kHints, source, 0x5EFF));
}

TEST_F(RunTest, BackupPresentLanguageFileAbsent) {
  test::QuietProcess quiet(3600.0);
  auto lines = test::promptLines("B");
  auto t = tree(1, {{"LANGBACK.1", crlf(lines)}});
  auto result = test::runInProcess(t.home);
  EXPECT_EQ(result.output, "DONE! Returning to system\r\n");
  ReferenceSource source;
  EXPECT_EQ(readFile(t.lang + "/LANGUAGE.001"),
            expectedLanguageFile(lines, kHints, source, 0x60AC));
  EXPECT_EQ(readFile(t.lang + "/LANGBACK.1"), crlf(lines));
}

TEST_F(RunTest, DeletedBackupTakesTheCurrentFileAsPristine) {
  test::QuietProcess quiet(3600.0);
  auto t = tree(1, {{"LANGUAGE.001", crlf(test::promptLines("D"))}});
  test::runInProcess(t.home);
  std::string once = *readFile(t.lang + "/LANGUAGE.001");
  ASSERT_EQ(unlink((t.lang + "/LANGBACK.1").c_str()), 0);
  test::runInProcess(t.home);
  EXPECT_EQ(readFile(t.lang + "/LANGBACK.1"), once);
  std::string twice = *readFile(t.lang + "/LANGUAGE.001");
  // Line 57 now carries two hints.
  size_t line57 = 0;
  for (int i = 0; i < 56; ++i) {
    line57 = twice.find("\r\n", line57) + 2;
  }
  std::string line = twice.substr(line57, twice.find("\r\n", line57) - line57);
  EXPECT_EQ(std::count(line.begin(), line.end(), '@'), 4) << line;
}

TEST_F(RunTest, OneHintGoesEverywhere) {
  test::QuietProcess quiet(7.5);
  auto lines = test::promptLines("H");
  auto t = tree(1, {{"LANGUAGE.001", crlf(lines)}}, {"ONLY"});
  test::runInProcess(t.home);
  std::string out = *readFile(t.lang + "/LANGUAGE.001");
  std::set<int> targets(std::begin(kTargets), std::end(kTargets));
  size_t pos = 0;
  for (int r = 1; r <= 512; ++r) {
    size_t end = out.find("\r\n", pos);
    std::string line = out.substr(pos, end - pos);
    std::string plain = trimmed(lines[static_cast<size_t>(r - 1)]);
    EXPECT_EQ(line, targets.count(r) ? "ONLY@CR@" + plain : plain) << r;
    pos = end + 2;
  }
  EXPECT_EQ(pos, out.size());
}

TEST_F(RunTest, LineBytesPassThroughTheLineRules) {
  test::QuietProcess quiet(3600.0);
  std::vector<std::string> lines = test::promptLines("R");
  lines[0] = "lf\ninside";
  lines[1] = "pair\n\rinside";
  lines[2] = std::string("nul\0gone", 8);
  auto t = tree(1, {{"LANGUAGE.001", crlf(lines)}});
  test::runInProcess(t.home);
  std::string out = *readFile(t.lang + "/LANGUAGE.001");
  EXPECT_EQ(out.substr(0, 34), "lf\ninside\r\npair\n\rinside\r\nnulgone\r\n");
}

// Each of these fails after the backup has been made on first use. The
// host's file must still be there, whole, and the backup pristine.
ssize_t failWrite(int fd, const void* buf, size_t count) {
  // Console output (fd 1) still works; file writes hit a full disk.
  if (fd <= 2) {
    return ::write(fd, buf, count);
  }
  errno = ENOSPC;
  return -1;
}

// A host's file, the hints, and whether the disk is full.
struct FailureCase {
  const char* what;
  std::vector<std::string> lines;
  std::vector<std::string> hints;
  bool diskFull;
};

void PrintTo(const FailureCase& c, std::ostream* out) {
  *out << c.what;
}

class FailureAfterBackupTest : public RunTest, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(FailureAfterBackupTest, LeavesTheHostFileWhole) {
  const FailureCase& c = GetParam();
  const std::string original = crlf(c.lines);
  auto t = tree(1, {{"LANGUAGE.001", original}}, c.hints);
  test::QuietProcess quiet(3600.0);
  test::OsOverride faults;
  if (c.diskFull) {
    os.write = failWrite;
  }
  auto result = test::runInProcess(t.home);
  EXPECT_EQ(result.status, 0);
  EXPECT_EQ(result.output, "") << "these failures end without a message";
  EXPECT_EQ(result.finalDirectory, t.home);
  EXPECT_EQ(readFile(t.lang + "/LANGUAGE.001"), original);
  EXPECT_EQ(readFile(t.lang + "/LANGBACK.1"), original);
  EXPECT_EQ(test::listDirectory(t.lang),
            (std::vector<std::string>{"LANGBACK.1", "LANGUAGE.001", "PELDRON.LCK"}));
}

std::vector<std::string> withLine(std::vector<std::string> lines, size_t index, std::string line) {
  lines[index] = std::move(line);
  return lines;
}

INSTANTIATE_TEST_SUITE_P(
    Failures, FailureAfterBackupTest,
    ::testing::Values(FailureCase{"short backup", test::promptLines("S", 300), kHints, false},
                      FailureCase{"Ctrl-Z before line 512",
                                  withLine(test::promptLines("Z"), 100, "\x1A"), kHints, false},
                      FailureCase{"line too long once patched",
                                  withLine(test::promptLines("L"), 56, std::string(32000, 'p')),
                                  {std::string(800, 'h')},
                                  false},
                      FailureCase{
                          "string space runs out",
                          test::promptLines("F"),
                          {std::string(9000, 'a'), std::string(9000, 'b'), std::string(9000, 'c')},
                          false},
                      FailureCase{"disk full", test::promptLines("W"), kHints, true}),
    [](const auto& info) { return test::caseName(info.param.what); });

// What a language file write the disk refuses tells the operator on
// standard error: the system's own reason when it gave one, and for a disk
// that took only part of the bytes without one, that it took fewer.
struct RefusedWriteCase {
  const char* name;
  int err;  // 0: the disk takes half of the first write, then nothing
  const char* reason;
};

void PrintTo(const RefusedWriteCase& c, std::ostream* out) {
  *out << c.name;
}

class RefusedWriteTest : public RunTest, public ::testing::WithParamInterface<RefusedWriteCase> {
 protected:
  static inline std::string errors;
  static inline int err = 0;
  static inline bool partTaken = false;
  static ssize_t write(int fd, const void* buf, size_t count) {
    if (fd == 2) {
      errors.append(static_cast<const char*>(buf), count);
      return static_cast<ssize_t>(count);
    }
    if (fd < 2) {
      return ::write(fd, buf, count);
    }
    if (err != 0) {
      errno = err;
      return -1;
    }
    if (!partTaken && count > 1) {
      partTaken = true;
      return ::write(fd, buf, count / 2);
    }
    return 0;
  }
};

TEST_P(RefusedWriteTest, TheReasonNamesTheLanguageFileAndWhatTheDiskDid) {
  const std::string original = crlf(test::promptLines("W"));
  auto t = tree(1, {{"LANGUAGE.001", original}});
  test::QuietProcess quiet;
  errors.clear();
  err = GetParam().err;
  partTaken = false;
  os.write = write;
  auto result = test::runInProcess(t.home);
  EXPECT_EQ(result.output, "") << "a full disk ends without a console message";
  EXPECT_EQ(errors, "peldron: " + t.lang + "/LANGUAGE.001: " + std::string(GetParam().reason) +
                        " (error 61, Disk full)\n");
  EXPECT_EQ(readFile(t.lang + "/LANGUAGE.001"), original);
  EXPECT_EQ(test::listDirectory(t.lang),
            (std::vector<std::string>{"LANGBACK.1", "LANGUAGE.001", "PELDRON.LCK"}));
}

INSTANTIATE_TEST_SUITE_P(
    Disk, RefusedWriteTest,
    ::testing::Values(RefusedWriteCase{"ShortWrite", 0, "the disk took fewer bytes than given"},
                      RefusedWriteCase{"NoSpace", ENOSPC, "No space left on device"},
                      RefusedWriteCase{"QuotaExceeded", EDQUOT, "Disk quota exceeded"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(RunTest, LastLanguageFileNumber) {
  test::QuietProcess quiet;
  auto t = tree(999, {});
  test::writeFile(t.lang + "/LANGBACK.1", crlf(test::promptLines("X")));
  for (int n = 2; n <= 999; ++n) {
    // Hard links keep the tree small.
    std::string name = t.lang + "/LANGBACK." + std::to_string(n);
    ASSERT_EQ(link((t.lang + "/LANGBACK.1").c_str(), name.c_str()), 0);
  }
  auto result = test::runInProcess(t.home);
  EXPECT_EQ(result.output, "DONE! Returning to system\r\n");
  for (const char* name : {"LANGUAGE.007", "LANGUAGE.042", "LANGUAGE.999"}) {
    EXPECT_TRUE(test::exists(t.lang + "/" + name)) << name;
  }
  EXPECT_EQ(test::listDirectory(t.lang).size(), 999u * 2 + 1) << "and the lock file";
}

// The closing sweep returns while its last tones are still queued (a
// caller only waits until one entry is left waiting). The run must end
// there and cut them off, not wait for them: under the fake clock, which
// moves only when something sleeps, no time may pass between the "DONE!"
// line, printed right after the last sweep call returns, and the end.
struct SweepWatch {
  static inline int64_t doneNs = -1;
  static inline ToneQueueState atDone;
  static ssize_t write(int fd, const void* buf, size_t count) {
    if (fd == 1 && std::string_view(static_cast<const char*>(buf), count).find("DONE!") !=
                       std::string_view::npos) {
      doneNs = test::fakeMonotonicNs();
      atDone = toneQueueState();
    }
    return ::write(fd, buf, count);
  }
};

TEST_F(RunTest, TheEndCutsOffTheTonesStillQueued) {
  test::QuietProcess quiet;
  auto t = tree(1, {{"LANGUAGE.001", crlf(test::promptLines("E"))}});
  SweepWatch::doneNs = -1;
  os.write = SweepWatch::write;
  auto result = test::runInProcess(t.home);
  ASSERT_EQ(result.output, "DONE! Returning to system\r\n");
  ASSERT_GE(SweepWatch::doneNs, 0);
  EXPECT_TRUE(SweepWatch::atDone.running) << "the sweep's last tones are still queued";
  EXPECT_GE(SweepWatch::atDone.waiting, 1);
  EXPECT_EQ(test::fakeMonotonicNs(), SweepWatch::doneNs) << "the run waited for the queue";
  EXPECT_FALSE(toneQueueState().running);
}

// A count of 0 pauses the tool: the run rebuilds nothing and leaves the
// directory as it found it, with no lock file made and no leftover of a
// killed run taken away.
TEST_F(RunTest, NoLanguageFilesStillEndsNormally) {
  test::QuietProcess quiet;
  auto t = tree(0, {});
  test::writeFile(t.lang + "/PELD0123456789ABCDEF.TMP", "left by a killed run");
  const std::string before = test::snapshotTree(t.lang);
  auto result = test::runInProcess(t.home);
  EXPECT_EQ(result.output, "DONE! Returning to system\r\n");
  EXPECT_EQ(result.finalDirectory, t.home);
  EXPECT_EQ(test::listDirectory(t.lang), std::vector<std::string>{"PELD0123456789ABCDEF.TMP"});
  EXPECT_TRUE(test::snapshotTree(t.lang) == before) << "the directory changed";
}

// A hang-up during the run, with SIGHUP ignored or default at the start.
// Ignored (nohup, for one) it must stay ignored: the run goes on and ends
// as every run does. A handler installed over the ignored signal would end
// the run by SIGHUP (status 129) with the file half done. The default case
// shows that the hang-up did arrive mid-run.
struct HangUpCase {
  const char* name;
  void (*atStart)(int);
  bool endsNormally;
};

void PrintTo(const HangUpCase& c, std::ostream* out) {
  *out << c.name;
}

class HangUpTest : public RunTest, public ::testing::WithParamInterface<HangUpCase> {
 protected:
  // Sent just before the written language file is renamed into place: the
  // backup is made and the new text is all on disk, but not published.
  static int hangUpThenRename(const char* from, const char* to) {
    if (std::string_view(to).ends_with("LANGUAGE.001")) {
      ::raise(SIGHUP);
    }
    return ::rename(from, to);
  }
};

TEST_P(HangUpTest, AnIgnoredHangUpLeavesTheRunGoingAndADefaultOneEndsIt) {
  const std::string before = crlf(test::promptLines("H"));
  auto t = tree(1, {{"LANGUAGE.001", before}});
  std::fflush(nullptr);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    std::signal(SIGHUP, GetParam().atStart);
    test::QuietProcess quiet;
    os.rename = hangUpThenRename;
    auto result = test::runInProcess(t.home);
    ::_exit(result.status == 0 && result.output == "DONE! Returning to system\r\n" ? 0 : 1);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  auto written = readFile(t.lang + "/LANGUAGE.001");
  if (GetParam().endsNormally) {
    ASSERT_TRUE(WIFEXITED(status))
        << "ended by signal " << WTERMSIG(status) << " (status " << 128 + WTERMSIG(status) << ")";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the run did not print DONE";
    ASSERT_TRUE(written.has_value());
    EXPECT_NE(*written, before) << "the language file was not rebuilt";
  } else {
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
    EXPECT_EQ(WTERMSIG(status), SIGHUP);
    EXPECT_EQ(written, before) << "the unpublished file replaced the old one";
    EXPECT_EQ(test::listDirectory(t.lang),
              (std::vector<std::string>{"LANGBACK.1", "LANGUAGE.001", "PELDRON.LCK"}))
        << "the temporary file was left behind";
  }
  EXPECT_EQ(readFile(t.lang + "/LANGBACK.1"), before);
}

INSTANTIATE_TEST_SUITE_P(StartedWith, HangUpTest,
                         ::testing::Values(HangUpCase{"SighupIgnored", SIG_IGN, true},
                                           HangUpCase{"SighupDefault", SIG_DFL, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace peldron
