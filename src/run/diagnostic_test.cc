// The one line on standard error: how it is put together from an error,
// and when a run writes it.
#include "run/diagnostic.h"

#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ostream>
#include <string>

#include "config/config.h"
#include "run/run.h"
#include "runtime/error.h"
#include "runtime/escape.h"
#include "runtime/os.h"
#include "test_support.h"

namespace peldron {
namespace {

// Standard error is captured, and is no terminal.
class DiagnosticTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetRun();
    resetDiagnostic();
    reportDiagnostic(false);  // writes out any warning an earlier test deferred
    errors.clear();
    os.write = capturedWrite;
    os.tcgetpgrp = [](int) -> pid_t {
      errno = ENOTTY;
      return -1;
    };
    // Where the run stands, as the system would tell it.
    here = "/srv/bbs";
    os.readlinkat = [](int dirFd, const char* path, char* buf, size_t size) -> ssize_t {
      if (std::string(path) != "/proc/self/cwd") {
        return ::readlinkat(dirFd, path, buf, size);
      }
      if (here.empty()) {
        errno = ENOENT;
        return -1;
      }
      size_t n = std::min(size, here.size());
      here.copy(buf, n);
      return static_cast<ssize_t>(n);
    };
  }
  void TearDown() override {
    resetDiagnostic();
    reportDiagnostic(false);
    resetRun();
  }
  static ssize_t capturedWrite(int fd, const void* buf, size_t count) {
    if (fd == 2) {
      errors.append(static_cast<const char*>(buf), count);
      return static_cast<ssize_t>(count);
    }
    return ::write(fd, buf, count);
  }
  static inline std::string errors;
  static inline std::string here;
  test::OsOverride table_;
};

struct LineCase {
  const char* name;
  ErrorRaised error;
  const char* homeDir;  // line 1 of PELDRON.CFG as read, for the byte-order mark
  const char* line;
};

void PrintTo(const LineCase& c, std::ostream* out) {
  *out << c.name;
}

class DiagnosticLine : public DiagnosticTest, public ::testing::WithParamInterface<LineCase> {};

// As the operator reads it: the writer escapes the line whole.
TEST_P(DiagnosticLine, NamesTheSubjectAndDescribesTheError) {
  runConfig.homeDir = GetParam().homeDir;
  EXPECT_EQ(escapedText(diagnosticLine(GetParam().error)), GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(
    Errors, DiagnosticLine,
    ::testing::Values(
        LineCase{"SystemReason",
                 {kDiskFull, kSiteWriteLine, "LANGUAGE.004", ENOSPC},
                 "",
                 "peldron: LANGUAGE.004: No space left on device (error 61, Disk full)"},
        LineCase{"RunsOwnReason",
                 {kPathFileAccessError, kSiteOpenFile, "LANGBACK.1", 0,
                  "owned by uid 1001, who is neither the language file's owner nor the run's"},
                 "",
                 "peldron: LANGBACK.1: owned by uid 1001, who is neither the language file's "
                 "owner nor the run's (error 75, Path/File access error)"},
        // The remedy follows the reason and whatever the line adds to it.
        LineCase{"Remedy",
                 {kPathFileAccessError, kSiteBackupFile, "\xEF\xBB\xBFLANGUAGE.004", 0,
                  "belongs to uid 0", "as root: chown 65534 /srv/host/LANGUAGE.004"},
                 "",
                 "peldron: \\xEF\\xBB\\xBFLANGUAGE.004: belongs to uid 0; the name begins "
                 "with a UTF-8 byte-order mark (\\xEF\\xBB\\xBF): as root: chown 65534 "
                 "/srv/host/LANGUAGE.004 (error 75, Path/File access error)"},
        LineCase{"NoSubject",
                 {kOutOfStringSpace, kSiteStringStore, {}, 0},
                 "",
                 "peldron: the hints and prompts do not fit in the string space of 57450 bytes "
                 "(error 14, Out of string space)"},
        // An empty directory name is a subject of its own: the operator
        // must see that line 1 or 2 is empty.
        LineCase{"EmptyDirectoryName",
                 {kPathNotFound, kSiteChangeDirectory, {}, 0},
                 "",
                 "peldron: \"\": the directory name is empty (error 76, Path not found)"},
        LineCase{"UnprintableSubject",
                 {kFileNotFound, kSiteOpenFile, "lang\tdir/\xC3\xA9", ENOENT},
                 "",
                 "peldron: lang\\x09dir/\\xC3\\xA9: No such file or directory "
                 "(error 53, File not found)"},
        // A DOS path in line 2: its backslashes must not read as escapes.
        LineCase{"DosPath",
                 {kPathNotFound, kSiteChangeDirectory, "C:\\BBS\\LANG", ENOENT},
                 "",
                 "peldron: C:\\\\BBS\\\\LANG: No such file or directory "
                 "(error 76, Path not found)"},
        LineCase{"ByteOrderMarkOfTheHomeDirectory",
                 {kPathNotFound, kSiteChangeDirectory, "\xEF\xBB\xBF/srv/bbs", ENOENT},
                 "\xEF\xBB\xBF/srv/bbs",
                 "peldron: \\xEF\\xBB\\xBF/srv/bbs: No such file or directory; the name begins "
                 "with a UTF-8 byte-order mark (\\xEF\\xBB\\xBF) at the start of PELDRON.CFG: "
                 "save the file without it (error 76, Path not found)"},
        LineCase{"ByteOrderMarkElsewhere",
                 {kPathNotFound, kSiteChangeDirectory, "\xEF\xBB\xBFlang", ENOENT},
                 "/srv/bbs",
                 "peldron: \\xEF\\xBB\\xBFlang: No such file or directory; the name begins "
                 "with a UTF-8 byte-order mark (\\xEF\\xBB\\xBF) (error 76, Path not found)"},
        LineCase{"ReadOnly",
                 {kPermissionDenied, kSiteWriteLine, "LANGUAGE.001", EROFS},
                 "",
                 "peldron: LANGUAGE.001: Read-only file system (error 70, Permission denied; "
                 "the file system is mounted read-only: remount it read-write)"},
        // No wait saw a holder: /proc named none.
        LineCase{"Locked",
                 {kPermissionDenied, kSiteLockDirectory, "/srv/bbs/lang", 0},
                 "",
                 "peldron: /srv/bbs/lang: locked by another process for 300 s; gave up without "
                 "changing a file (error 70, Permission denied)"}),
    [](const auto& info) { return std::string(info.param.name); });

// Where nothing is added between them, the line is the subject and the
// words every other report gives.
TEST_F(DiagnosticTest, TheLineIsTheSubjectAndTheWordsOfTheError) {
  const ErrorRaised errors[] = {
      {kDiskFull, kSiteWriteLine, "LANGUAGE.004", ENOSPC},
      {kInputPastEnd, kSiteReadLine, "PELDRON.CFG line 4", 0},
      {kPathFileAccessError, kSiteOpenFile, "LANGBACK.1", 0, "a reason of the run's own"},
  };
  for (const ErrorRaised& error : errors) {
    EXPECT_EQ(diagnosticLine(error), "peldron: " + error.subject + ": " + describeError(error));
  }
}

// When a run writes its line. A failure whose trap routine retried (the
// missing backup of a first use) is no failure of the run.
struct ReportCase {
  const char* name;
  bool noteAFailure;
  bool noteAnEnding;
  bool failed;
  const char* written;
};

void PrintTo(const ReportCase& c, std::ostream* out) {
  *out << c.name;
}

class Report : public DiagnosticTest, public ::testing::WithParamInterface<ReportCase> {};

TEST_P(Report, WritesTheLineOnceForWhatWasNoted) {
  const ReportCase& c = GetParam();
  if (c.noteAFailure) {
    noteFailure(ErrorRaised{kFileNotFound, kSiteOpenFile, "LANGBACK.1", ENOENT});
  }
  if (c.noteAnEnding) {
    noteEnding("PELDRON.CFG line 4", "language file count 1000 is above 999");
  }
  reportDiagnostic(c.failed);
  EXPECT_EQ(errors, c.written);
  errors.clear();
  reportDiagnostic(c.failed);
  EXPECT_EQ(errors, c.failed ? "peldron: the run ended without finishing\n" : "")
      << "what was noted outlived its report";
}

INSTANTIATE_TEST_SUITE_P(
    Endings, Report,
    ::testing::Values(
        ReportCase{"Done", false, false, false, ""},
        ReportCase{"DoneAfterARetriedFailure", true, false, false, ""},
        ReportCase{"Failed", true, false, true,
                   "peldron: /srv/bbs/LANGBACK.1: No such file or directory (error 53, File not "
                   "found)\n"},
        ReportCase{"FailedWithNothingNoted", false, false, true,
                   "peldron: the run ended without finishing\n"},
        // The count check ends the run without an error.
        ReportCase{"EndingNoted", false, true, false,
                   "peldron: /srv/bbs/PELDRON.CFG line 4: language file count 1000 is above 999\n"},
        ReportCase{"EndingBeforeAFailure", true, true, true,
                   "peldron: /srv/bbs/PELDRON.CFG line 4: language file count 1000 is above "
                   "999\n"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(DiagnosticTest, ADeferredWarningWaitsForTheEndAndComesBeforeTheLine) {
  sayWarning("peldron: unknown option --x ignored (see peldron --help)", true);
  EXPECT_EQ(errors, "") << "written while the run clears the screen";
  resetDiagnostic();  // the start of the run
  sayWarning("peldron: now", false);
  EXPECT_EQ(errors, "peldron: now\n");
  noteFailure(ErrorRaised{kDiskNotReady, kSiteUnknown, {}, 0});
  reportDiagnostic(true);
  EXPECT_EQ(errors,
            "peldron: now\n"
            "peldron: unknown option --x ignored (see peldron --help)\n"
            "peldron: Disk not ready (error 71, Disk not ready)\n");
}

TEST_F(DiagnosticTest, EveryLineIsPlainText) {
  noteEnding("PELDRON.CFG line\r4", "count\x1B[2J");
  reportDiagnostic(false);
  EXPECT_EQ(errors, "peldron: /srv/bbs/PELDRON.CFG line\\x0D4: count\\x1B[2J\n");
}

// A relative name on the line is given inside the directory it was looked
// up in, so that a run started in the wrong place says where it looked.
TEST(LocatedSubject, NamesTheDirectoryOfARelativeName) {
  struct Case {
    const char* subject;
    const char* directory;
    const char* located;
  };
  const Case cases[] = {
      {"PELDRON.CFG", "/srv/bbs", "/srv/bbs/PELDRON.CFG"},
      {"PELDRON.CFG line 3", "/srv/bbs/", "/srv/bbs/PELDRON.CFG line 3"},
      {"./lang", "/srv/bbs", "/srv/bbs/lang"},
      {".", "/srv/bbs", "/srv/bbs"},
      {"/srv/host/LANGBACK.1", "/srv/bbs", "/srv/host/LANGBACK.1"},
      {"LANGBACK.1", "", "LANGBACK.1"},  // the system did not tell where
      {"", "/srv/bbs", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(locatedSubject(c.subject, c.directory), c.located) << c.subject;
  }
}

// The lock's names are those of line 2, from the start directory; a
// file's name is the current directory's, where the run then stands.
TEST_F(DiagnosticTest, ALockIsNamedFromTheStartAndAFileFromWhereTheRunStood) {
  struct Case {
    ErrorRaised error;
    const char* written;
  };
  const Case cases[] = {
      {{kPathFileAccessError, kSiteLockFile, "lang/PELDRON.LCK", 0, "a FIFO"},
       "peldron: /srv/bbs/lang/PELDRON.LCK: a FIFO (error 75, Path/File access error)\n"},
      {{kFileNotFound, kSiteOpenFile, "LANGBACK.1", ENOENT},
       "peldron: /srv/bbs/lang/LANGBACK.1: No such file or directory (error 53, File not "
       "found)\n"},
  };
  for (const Case& c : cases) {
    here = "/srv/bbs";
    noteStartDirectory();
    here = "/srv/bbs/lang";
    noteFailure(c.error);
    reportDiagnostic(true);
    EXPECT_EQ(errors, c.written);
    errors.clear();
  }
}

// A run in the background of a terminal that stops background output
// keeps its line off the terminal, as it does its other output.
TEST_F(DiagnosticTest, ABackgroundRunOnAStoppingTerminalWritesNothing) {
  os.tcgetpgrp = [](int) -> pid_t { return 1; };
  os.getpgrp = []() -> pid_t { return 2; };
  os.tcgetattr = [](int, struct termios* modes) {
    *modes = {};
    modes->c_lflag = TOSTOP;
    return 0;
  };
  noteFailure(ErrorRaised{kDiskNotReady, kSiteUnknown, {}, 0});
  reportDiagnostic(true);
  EXPECT_EQ(errors, "");
}

}  // namespace
}  // namespace peldron
