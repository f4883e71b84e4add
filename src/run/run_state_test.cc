// resetRun() is the one reset of everything a run keeps: each piece of run
// state, changed as a run changes it, is back at its start afterwards, and
// a run that failed leaves nothing that a later run in the same process
// would meet.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <ostream>
#include <set>
#include <string>

#include "config/config.h"
#include "config/hint_list.h"
#include "fake_proc.h"
#include "language/names.h"
#include "run/diagnostic.h"
#include "run/file_ops.h"
#include "run/run.h"
#include "run/traps.h"
#include "runtime/files/dir_files.h"
#include "runtime/files/dir_sync.h"
#include "runtime/files/entries.h"
#include "runtime/files/line_file.h"
#include "runtime/files/lock_holders.h"
#include "runtime/os.h"
#include "runtime/random_source.h"
#include "runtime/signals.h"
#include "runtime/string_store.h"
#include "test_support.h"

namespace peldron {
namespace {

// The descriptors open in this process.
std::set<int> openDescriptors() {
  std::set<int> fds;
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) {
    return fds;
  }
  int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] != '.' && std::stoi(entry->d_name) != own) {
      fds.insert(std::stoi(entry->d_name));
    }
  }
  ::closedir(dir);
  return fds;
}

// Each case runs in a start directory of its own that holds PELDRON.DAT,
// LANGUAGE.001 and a directory "home", with quiet devices and standard
// output and standard error captured.
class RunStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    resetRun();
    test::writeFile("PELDRON.DAT", test::crlf({"ONE", "TWO"}));
    test::writeFile("LANGUAGE.001", test::crlf(test::promptLines("S")));
    test::makeDirectory("home");
    output.clear();
    os.write = capturedWrite;
    os.tcgetpgrp = [](int) -> pid_t {
      errno = ENOTTY;
      return -1;
    };
    // Nothing here needs the disk to keep what it was given.
    os.fsync = [](int) { return 0; };
  }
  void TearDown() override { resetRun(); }

 public:
  static ssize_t capturedWrite(int fd, const void* buf, size_t count) {
    if (fd == 1 || fd == 2) {
      output.append(static_cast<const char*>(buf), count);
      return static_cast<ssize_t>(count);
    }
    return ::write(fd, buf, count);
  }

  static inline std::string output;

 protected:
  test::QuietProcess quiet_;
  test::OsOverride table_;
  test::CurrentTempDir dir_;
};

// A process other than this one holding the lock of the current directory
// (the flock of its lock file) until it goes, so that a run's wait sees a
// holder.
struct LockHolder {
  LockHolder() {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
      return;
    }
    pid = ::fork();
    if (pid == 0) {
      int fd = ::open(kLockFileName, O_RDONLY | O_CREAT, 0600);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0 || ::write(ready[1], "x", 1) != 1) {
        ::_exit(1);
      }
      for (;;) {
        ::pause();
      }
    }
    ::close(ready[1]);
    char byte = 0;
    ssize_t n;
    while ((n = ::read(ready[0], &byte, 1)) < 0 && errno == EINTR) {
    }
    ::close(ready[0]);
    if (n != 1) {
      stop();
    }
  }
  ~LockHolder() { stop(); }
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;
  void stop() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
      }
    }
    pid = -1;
  }
  pid_t pid = -1;
};

// One piece of run state: how a run changes it, and whether it reads as a
// new run finds it.
struct PieceCase {
  const char* name;
  std::function<void()> change;
  std::function<bool()> atStart;
};

void PrintTo(const PieceCase& c, std::ostream* out) {
  *out << c.name;
}

class RunStatePiece : public RunStateTest, public ::testing::WithParamInterface<PieceCase> {};

TEST_P(RunStatePiece, IsBackAtItsStartAfterResetRun) {
  const std::set<int> before = openDescriptors();
  ASSERT_TRUE(GetParam().atStart()) << "the case does not start where a run starts";
  GetParam().change();
  ASSERT_FALSE(GetParam().atStart()) << "the case changed nothing";
  // Some looks use up what they look at (a noted failure is written and
  // forgotten): the change is made again for the reset.
  GetParam().change();
  resetRun();
  EXPECT_TRUE(GetParam().atStart());
  EXPECT_EQ(openDescriptors(), before) << "a descriptor of the run outlived resetRun()";
}

bool nothingNoted() {
  std::string before = RunStateTest::output;
  reportDiagnostic(true);
  bool fresh = RunStateTest::output == before + "peldron: the run ended without finishing\n";
  resetDiagnostic();
  return fresh;
}

INSTANTIATE_TEST_SUITE_P(
    Pieces, RunStatePiece,
    ::testing::Values(
        PieceCase{"OpenFile",
                  [] { openFile("PELDRON.DAT", availableFileNumber(), FileMode::kRead); },
                  [] { return lastFileNumber() == 0 && fileDescriptor(1) == -1; }},
        PieceCase{"StringStore", [] { storeCharge(100); },
                  [] { return storeUsed() == 0 && storeHighWater() == 0; }},
        PieceCase{"Configuration",
                  [] {
                    runConfig.homeDir = "home";
                    runConfig.languageDir = ".";
                    runConfig.hintCount = 2;
                    runConfig.languageFileCount = 1;
                  },
                  [] {
                    return runConfig.homeDir.empty() && runConfig.languageDir.empty() &&
                           runConfig.hintCount == 0 && runConfig.languageFileCount == 0;
                  }},
        PieceCase{"HintList", [] { loadHintList(2); }, [] { return hintListSize() == 0; }},
        PieceCase{"CurrentNames", [] { setCurrentNames(3); },
                  [] {
                    return currentNames.number == 0 && currentNames.backup.empty() &&
                           currentNames.language.empty();
                  }},
        PieceCase{"RandomSource", [] { nextValue(); },
                  [] { return randomState() == kRandomStartState; }},
        // A run that ended in a trap routine: the routine never retried.
        PieceCase{"ErrorState",
                  [] {
                    runConfig.homeDir = "home";
                    try {
                      withTrap(Trap::kBackupOpen, [] { raiseError(kDiskNotReady, kSiteOpenFile); });
                    } catch (const RunEnded&) {
                    }
                  },
                  [] {
                    const ErrorState& s = errorState();
                    return s.currentError == 0 && s.activeTrap == Trap::kGeneral &&
                           !s.trapRunning && s.failedSite == kSiteUnknown;
                  }},
        PieceCase{"NotedFailure",
                  [] {
                    noteFailure(ErrorRaised{kFileNotFound, kSiteOpenFile, "LANGBACK.1", 0});
                  },
                  nothingNoted},
        PieceCase{"DirectoryLock", [] { lockCurrentDirectory(); },
                  [] { return !directoryLocked(); }},
        PieceCase{"LockHolders",
                  [] {
                    LockHolder holder;
                    ASSERT_GT(holder.pid, 0);
                    EXPECT_EQ(test::raisedNumber([] { lockCurrentDirectory(); }),
                              kPermissionDenied);
                  },
                  [] { return lastLockHolders().pids.empty(); }},
        PieceCase{"SignalCleanup", [] { setSignalCleanup(AT_FDCWD, "PELDAB12.TMP"); },
                  [] {
                    test::writeFile("PELDAB12.TMP", "half written");
                    runSignalCleanup();
                    return test::exists("PELDAB12.TMP");
                  }},
        PieceCase{"NotedDirectoryChange", [] { noteDirectoryChange(); },
                  [] {
                    static int syncs;
                    syncs = 0;
                    OsCalls kept = os;
                    os.fsync = [](int) {
                      ++syncs;
                      return 0;
                    };
                    syncNotedChanges();
                    os = kept;
                    return syncs == 0;
                  }},
        PieceCase{"HeldHomeDirectory", [] { holdHomeDirectory(AT_FDCWD, "home"); },
                  [] {
                    // The held directory is entered by its name, so a
                    // directory put in its place is no longer the one held.
                    static bool entered;
                    entered = false;
                    OsCalls kept = os;
                    os.fchdir = [](int) {
                      entered = true;
                      return 0;
                    };
                    changeDirectory("home");
                    os = kept;
                    return !entered && ::chdir("..") == 0;
                  }},
        PieceCase{"RootWritableReads", [] { setRootWritableReads(true); },
                  [] { return !rootWritableReads(); }}),
    [](const auto& info) { return std::string(info.param.name); });

// What a clean run in a fresh tree gives: its console lines, its standard
// error and the language file it writes, with the clock fixed.
struct CleanRun {
  std::string output;
  std::string languageFile;
  size_t storeHighWater = 0;
};

CleanRun cleanRun(const test::TempDir& root) {
  test::Tree tree = test::makeTree(root, 2, 1, {"ONE", "TWO"},
                                   {{"LANGUAGE.001", test::crlf(test::promptLines("C"))}});
  RunStateTest::output.clear();
  test::InProcessResult result = test::runInProcess(tree.home);
  return CleanRun{result.output + RunStateTest::output,
                  test::readFile(tree.lang + "/LANGUAGE.001").value_or(""), storeHighWater()};
}

// Runs that fail in different places, each followed by a clean run: it
// must be the clean run a fresh process does.
struct FailedRunCase {
  const char* name;
  bool lockHeld;                                // another process holds the lock
  std::function<void(const test::Tree&)> fail;  // makes the run fail
  // What the failed run says on standard output and standard error, given
  // its tree and the holder as the run names it.
  std::function<std::string(const test::Tree&, const std::string&)> says;
};

void PrintTo(const FailedRunCase& c, std::ostream* out) {
  *out << c.name;
}

class AfterAFailedRun : public RunStateTest, public ::testing::WithParamInterface<FailedRunCase> {};

TEST_P(AfterAFailedRun, TheNextRunIsTheSameAsAFreshOne) {
  test::TempDir first;
  const CleanRun fresh = cleanRun(first);
  ASSERT_EQ(fresh.output, "DONE! Returning to system\r\n");
  const std::set<int> descriptors = openDescriptors();

  test::TempDir failing;
  test::Tree tree = test::makeTree(failing, 2, 1, {"ONE", "TWO"},
                                   {{"LANGUAGE.001", test::crlf(test::promptLines("F"))}});
  GetParam().fail(tree);
  {
    // The holder is named alone, whatever else the machine runs.
    test::WholeHolderLook whole;
    std::optional<LockHolder> holder;
    std::string named;
    if (GetParam().lockHeld) {
      ASSERT_EQ(::chdir(tree.lang.c_str()), 0);
      holder.emplace();
      ASSERT_EQ(::chdir(dir_.path.c_str()), 0);
      ASSERT_GT(holder->pid, 0);
      named = describeLockHolders({{holder->pid}});
    }
    output.clear();
    test::InProcessResult failed = test::runInProcess(tree.home);
    EXPECT_EQ(failed.output + output, GetParam().says(tree, named));
  }

  test::TempDir second;
  const CleanRun again = cleanRun(second);
  EXPECT_EQ(again.output, fresh.output);
  EXPECT_EQ(again.languageFile, fresh.languageFile);
  EXPECT_EQ(again.storeHighWater, fresh.storeHighWater);
  EXPECT_EQ(openDescriptors(), descriptors) << "a descriptor of the failed run is still open";
}

void noChange(const test::Tree&) {}

INSTANTIATE_TEST_SUITE_P(
    Failures, AfterAFailedRun,
    ::testing::Values(
        FailedRunCase{"ShortBackup", false,
                      [](const test::Tree& t) {
                        test::writeFile(t.lang + "/LANGUAGE.001",
                                        test::crlf(test::promptLines("F", 300)));
                      },
                      [](const test::Tree& t, const std::string&) -> std::string {
                        return "peldron: " + t.lang +
                               "/LANGBACK.1 line 301: the file ends before the lines a "
                               "run needs (too few lines, or LF-only line ends) (error 62, Input "
                               "past end of file)\n";
                      }},
        FailedRunCase{"CountAbove999", false,
                      [](const test::Tree& t) {
                        test::writeFile(t.home + "/PELDRON.CFG",
                                        test::configText(t.home, t.lang, "2", "1000"));
                      },
                      [](const test::Tree& t, const std::string&) -> std::string {
                        return "ERROR IN CONFIG...CHECK YOU DOCS!\r\n"
                               "peldron: " +
                               t.home +
                               "/PELDRON.CFG line 4: language file count 1000 is above "
                               "999: give the number of language files, at most 999 "
                               "(error 9, Subscript out of range)\n";
                      }},
        FailedRunCase{"LockedForGood", true, noChange,
                      [](const test::Tree& t, const std::string& holder) {
                        return "peldron: " + t.lang + ": locked by " + holder +
                               "; waiting at most 300 s for it\n"
                               "peldron: " +
                               t.lang + ": locked by " + holder +
                               " for 300 s; gave up without changing a file (error 70, "
                               "Permission denied)\n";
                      }}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace peldron
