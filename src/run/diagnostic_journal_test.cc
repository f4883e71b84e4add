// Every line the writer of standard error sends into the journal carries
// its priority, whichever way it goes out: a warning at once or deferred to
// the end of a run, and the failure line; and the verdict --status reads
// is the failure line's.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>

#include "run/diagnostic.h"
#include "runtime/error.h"
#include "runtime/os.h"
#include "test_support.h"

namespace peldron {
namespace {

// Standard error is the stream 7:42, not a terminal, and what is written
// there is kept.
class JournalWriter : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const char* value = std::getenv("JOURNAL_STREAM")) {
      saved_ = value;
    }
    written.clear();
    os.tcgetpgrp = [](int) -> pid_t {
      errno = ENOTTY;
      return -1;
    };
    os.fstat = [](int fd, struct stat* st) {
      *st = {};
      st->st_dev = fd == 2 ? 7 : 8;
      st->st_ino = 42;
      return 0;
    };
    os.write = [](int fd, const void* buf, size_t count) -> ssize_t {
      if (fd == 2) {
        written.append(static_cast<const char*>(buf), count);
      }
      return static_cast<ssize_t>(count);
    };
    resetDiagnostic();
  }
  void TearDown() override {
    resetDiagnostic();
    if (saved_) {
      ::setenv("JOURNAL_STREAM", saved_->c_str(), 1);
    } else {
      ::unsetenv("JOURNAL_STREAM");
    }
  }
  static inline std::string written;
  std::optional<std::string> saved_;
  test::OsOverride table_;
};

TEST_F(JournalWriter, NotesAreNoticesAndTheFailureLineIsAnError) {
  ::setenv("JOURNAL_STREAM", "7:42", 1);
  sayWarning("peldron: deferred", true);
  sayWarning("peldron: at once", false);
  noteFailure(ErrorRaised{kPathNotFound, kSiteChangeDirectory, "/srv/gone", ENOENT});
  reportDiagnostic(true);
  EXPECT_EQ(written,
            "<5>peldron: at once\n"
            "<5>peldron: deferred\n"
            "<3>peldron: /srv/gone: No such file or directory (error 76, Path not found)\n");
  EXPECT_TRUE(runFailed());
  resetDiagnostic();
  EXPECT_FALSE(runFailed()) << "a new run starts as one that has not failed";
}

TEST_F(JournalWriter, ARunThatSucceedsLeavesItsNoteAndNoFailure) {
  ::setenv("JOURNAL_STREAM", "7:42", 1);
  sayWarning("peldron: deferred", true);
  reportDiagnostic(false);
  EXPECT_EQ(written, "<5>peldron: deferred\n");
  EXPECT_FALSE(runFailed());
}

TEST_F(JournalWriter, ElsewhereTheLinesStayAsTheyAre) {
  ::setenv("JOURNAL_STREAM", "8:42", 1);
  sayWarning("peldron: deferred", true);
  noteFailure(ErrorRaised{kPathNotFound, kSiteChangeDirectory, "/srv/gone", ENOENT});
  reportDiagnostic(true);
  EXPECT_EQ(written,
            "peldron: deferred\n"
            "peldron: /srv/gone: No such file or directory (error 76, Path not found)\n");
  EXPECT_TRUE(runFailed()) << "the verdict does not depend on where the line went";
}

}  // namespace
}  // namespace peldron
