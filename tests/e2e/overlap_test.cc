// Runs that overlap on one language directory, as cron and a run started
// by hand do: they must take turns, so that every file ends up a rewrite of
// its own backup and nothing else ever shows under its name. And what
// others on the machine can do to that turn-taking: a user who can only
// read the directory cannot hold a run up, an entry planted as the lock
// file is refused, and a machine full of open descriptors delays neither
// the waiting line nor --check.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <ostream>
#include <thread>

#include "fake_proc.h"
#include "rewrite_check.h"
#include "runtime/files/dir_files.h"
#include "test_support.h"

namespace peldron {
namespace {

constexpr int kLanguages = 12;
const std::vector<std::string> kHints = {"Tip one", "Tip two", "Did you know?", "Press F1"};

std::string languageFile(int n) {
  char name[16];
  std::snprintf(name, sizeof name, "LANGUAGE.%03d", n);
  return name;
}

std::string hostText(int n) {
  return test::crlf(test::promptLines("L" + std::to_string(n)));
}

struct Round {
  double offsetSeconds;
  // An empty /proc: the run that waits finds no holder to name, whatever
  // the machine runs, and says "another process".
  test::FakeProcDir proc;
  test::TempDir root;
  test::Tree tree;
  test::RunResult first;
  test::RunResult second;
  double firstEnd = 0;  // seconds since the round began
  double secondEnd = 0;
  double firstStart = 0;
  std::vector<std::string> readerFaults;
  int reads = 0;
};

test::RunResult runWithFakeProc(const Round& round) {
  test::ProgramOptions options;
  options.cwd = round.tree.home;
  options.environment = std::vector<std::string>{"TERM=dumb", round.proc.environment()};
  options.ownSession = true;
  return test::runProgram({test::fakeProcBinary()}, options);
}

// Reopens LANGUAGE.001 and reads it whole until told to stop; every read
// must be the host's text or a complete rewrite of it.
void readWhileRunning(Round& round, const std::atomic<bool>& stop) {
  const std::string host = hostText(1);
  const std::string path = round.tree.lang + "/" + languageFile(1);
  while (!stop.load()) {
    auto bytes = test::readFile(path);
    ++round.reads;
    if (!bytes) {
      round.readerFaults.push_back("LANGUAGE.001 missing");
    } else if (*bytes != host) {
      std::string fault = test::rewriteFault(*bytes, host, kHints);
      if (!fault.empty()) {
        round.readerFaults.push_back("LANGUAGE.001 read as: " + fault);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// The second run starts while the first is at different stages: opening
// the first files, in the middle, near its closing sweep.
class OverlappingRuns : public ::testing::TestWithParam<double> {};

TEST_P(OverlappingRuns, TakeTurnsAndLeaveEveryFileARewriteOfItsOwnBackup) {
  Round round;
  round.offsetSeconds = GetParam();
  std::map<std::string, std::string> files;
  for (int n = 1; n <= kLanguages; ++n) {
    files[languageFile(n)] = hostText(n);
  }
  round.tree =
      test::makeTree(round.root, static_cast<int>(kHints.size()), kLanguages, kHints, files);
  std::atomic<bool> stop{false};
  const auto begin = std::chrono::steady_clock::now();
  auto now = [begin] {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
  };
  std::thread first([&round, now] {
    round.firstStart = now();
    round.first = runWithFakeProc(round);
    round.firstEnd = now();
  });
  std::thread second([&round, now] {
    std::this_thread::sleep_for(std::chrono::duration<double>(round.offsetSeconds));
    round.second = runWithFakeProc(round);
    round.secondEnd = now();
  });
  std::thread reader([&round, &stop] { readWhileRunning(round, stop); });
  first.join();
  second.join();
  stop.store(true);
  reader.join();

  EXPECT_EQ(round.first.status, 0);
  EXPECT_EQ(round.second.status, 0);
  EXPECT_EQ(round.first.output, "DONE! Returning to system\r\n");
  EXPECT_EQ(round.second.output, "DONE! Returning to system\r\n");
  EXPECT_GT(round.reads, 10);
  // Taking turns: the later run ends a good part of a whole run after the
  // earlier one, not just the offset later.
  double earlier = std::min(round.firstEnd, round.secondEnd);
  double later = std::max(round.firstEnd, round.secondEnd);
  std::printf("offset %.2f s: runs ended at %.2f and %.2f s\n", round.offsetSeconds, earlier,
              later);
  EXPECT_GT(later - earlier, 0.5 * (round.firstEnd - round.firstStart) - round.offsetSeconds)
      << "the runs did not take turns";
  for (const std::string& fault : round.readerFaults) {
    ADD_FAILURE() << fault;
  }
  std::vector<std::string> expected = {"PELDRON.LCK"};
  for (int n = 1; n <= kLanguages; ++n) {
    expected.push_back("LANGBACK." + std::to_string(n));
    expected.push_back(languageFile(n));
    SCOPED_TRACE(languageFile(n));
    EXPECT_EQ(test::readFile(round.tree.lang + "/LANGBACK." + std::to_string(n)), hostText(n))
        << "the backup is pristine";
    auto text = test::readFile(round.tree.lang + "/" + languageFile(n));
    ASSERT_TRUE(text);
    EXPECT_EQ(test::rewriteFault(*text, hostText(n), kHints), "");
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(test::listDirectory(round.tree.lang), expected)
      << "nothing else but the lock file, no temporary";
}

INSTANTIATE_TEST_SUITE_P(SecondRunAfter, OverlappingRuns,
                         ::testing::Values(0.05, 0.3, 0.8, 1.5, 2.5), [](const auto& info) {
                           return std::to_string(static_cast<int>(info.param * 1000)) + "ms";
                         });

constexpr unsigned kStranger = 65533;
constexpr unsigned kNobody = 65534;

test::ProgramOptions quietIn(const std::string& cwd) {
  test::ProgramOptions options;
  options.cwd = cwd;
  options.environment = std::vector<std::string>{"TERM=dumb"};
  options.ownSession = true;
  options.captureErrors = true;
  return options;
}

std::vector<std::string> binaryWithin(int seconds, std::vector<std::string> arguments = {}) {
  std::vector<std::string> argv = {"timeout", std::to_string(seconds), test::binaryPath()};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return argv;
}

// A tree of two language files that every user can reach and read, and
// only root can write in.
test::Tree readableTree(const test::TempDir& root) {
  test::Tree tree = test::makeTree(root, 2, 2, {"ONE", "TWO"},
                                   {{"LANGUAGE.001", hostText(1)}, {"LANGUAGE.002", hostText(2)}});
  for (const std::string& dir : {root.path, tree.home, tree.lang}) {
    EXPECT_EQ(::chmod(dir.c_str(), 0755), 0);
  }
  return tree;
}

// `setpriv --reuid=65533 flock -x /srv/host sleep 1d` on a root-owned 0755
// directory: the stranger holds the directory's flock, and the run as
// root neither waits nor says it waits. The lock file the run leaves is
// root's alone: the stranger cannot even open it to take its lock.
TEST(StrangersLock, AUserWhoCanOnlyReadTheDirectoryHoldsNoRunUp) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root, to be the host and run a stranger as uid 65533";
  }
  if (::access("/usr/bin/flock", X_OK) != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) {
    GTEST_SKIP() << "flock(1) or setpriv(1) is not installed";
  }
  test::TempDir root;
  test::Tree tree = readableTree(root);
  std::vector<std::string> stranger = test::asUser(kStranger, kStranger);
  // sh opens the directory, flock(1) locks it, and sh becomes sleep: one
  // process to end.
  stranger.insert(
      stranger.end(),
      {"sh", "-c", "exec 9<\"$0\" && flock -x 9 && echo held >&2 && exec sleep 60", tree.lang});
  test::StartedProgram holder = test::startProgram(stranger, quietIn(root.path));
  ASSERT_TRUE(test::awaitErrorLine(holder, 5000)) << "the stranger never took the flock";

  test::RunResult run = test::runProgram(binaryWithin(10), quietIn(tree.home));
  EXPECT_EQ(run.status, 0);
  EXPECT_EQ(run.output, "DONE! Returning to system\r\n");
  EXPECT_EQ(run.errors, "") << "the run waited";
  EXPECT_TRUE(test::exists(tree.lang + "/LANGBACK.2"));

  struct stat st {};
  ASSERT_EQ(::lstat((tree.lang + "/PELDRON.LCK").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  std::vector<std::string> take = test::asUser(kStranger, kStranger);
  take.insert(take.end(), {"flock", "-n", "-x", tree.lang + "/PELDRON.LCK", "true"});
  EXPECT_NE(test::runProgram(take, quietIn(root.path)).status, 0)
      << "the stranger took the run's lock";

  ::kill(holder.pid, SIGKILL);
  test::finishProgram(holder);
}

// An entry that no run made, at the lock file's name, left by a user who
// could once write the directory: --check tells that a run removes it, and
// the run does, without a word, makes its own lock file with O_EXCL and
// does its job. Only the name goes: what a link leads to stays as it was.
// A directory that is not empty cannot go: the run refuses it at once,
// with the command that removes it, and --check prints the same.
struct PlantedCase {
  const char* name;
  std::function<void(const std::string& path)> plant;
  std::string reason;  // why it is no lock file, as the run and --check say it
  bool removed;        // else refused
};

void PrintTo(const PlantedCase& c, std::ostream* out) {
  *out << c.name;
}

class PlantedLockFile : public ::testing::TestWithParam<PlantedCase> {};

TEST_P(PlantedLockFile, IsRemovedOrRefusedAtOnce) {
  const PlantedCase& c = GetParam();
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root, to plant entries of uid 65533";
  }
  test::TempDir root;
  test::Tree tree = readableTree(root);
  const std::string lock = tree.lang + "/PELDRON.LCK";
  const std::string beside = tree.lang + "/BESIDE";
  test::writeFile(beside, "the run's own file\n");
  c.plant(lock);
  std::string before = test::snapshotTree(root.path);

  test::RunResult check = test::runProgram(binaryWithin(10, {"--check"}), quietIn(tree.home));
  EXPECT_EQ(test::snapshotTree(root.path), before) << "--check changed a file";
  auto start = std::chrono::steady_clock::now();
  test::RunResult run = test::runProgram(binaryWithin(10), quietIn(tree.home));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(run.status, 0);
  EXPECT_LT(took, std::chrono::seconds(2)) << "the run waited";
  EXPECT_EQ(test::readFile(beside), "the run's own file\n") << "what a link led to changed";
  if (c.removed) {
    EXPECT_EQ(check.status, 0) << check.output;
    EXPECT_NE(check.output.find("the lock file " + lock + ": " + c.reason +
                                ": a run removes it and makes its own\n"),
              std::string::npos)
        << check.output;
    EXPECT_EQ(run.errors, "");
    EXPECT_EQ(run.output, "DONE! Returning to system\r\n");
    struct stat st {};
    ASSERT_EQ(::lstat(lock.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_nlink, 1u);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    return;
  }
  const std::string remedy = "remove it, and the next run makes its own: rm -r " + lock;
  EXPECT_EQ(run.errors, "peldron: " + lock + ": " + c.reason +
                            ", and the run could not remove it: " + remedy +
                            " (error 75, Path/File access error)\n");
  EXPECT_TRUE(test::snapshotTree(root.path) == before) << "a file changed";
  EXPECT_EQ(check.status, 1);
  EXPECT_NE(check.output.find("MISTAKE: the lock file " + lock + " is refused: " + c.reason +
                              ", and the run could not remove it (error 75, Path/File access "
                              "error); a run ends there without changing a file: " +
                              remedy + "\n"),
            std::string::npos)
      << check.output;
  ASSERT_EQ(test::shell(remedy.substr(remedy.find("rm "))), 0);
  test::RunResult again = test::runProgram(binaryWithin(10), quietIn(tree.home));
  EXPECT_EQ(again.output, "DONE! Returning to system\r\n") << again.errors;
}

INSTANTIATE_TEST_SUITE_P(
    Entries, PlantedLockFile,
    ::testing::Values(
        PlantedCase{"AStrangersFile",
                    [](const std::string& path) {
                      test::writeFile(path, "");
                      ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
                      ASSERT_EQ(::chown(path.c_str(), kStranger, kStranger), 0);
                    },
                    "it belongs to uid 65533, not to the run's user (uid 0), who could hold every "
                    "run up with it",
                    true},
        PlantedCase{"AFifo",
                    [](const std::string& path) {
                      ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
                      ASSERT_EQ(::chown(path.c_str(), kStranger, kStranger), 0);
                    },
                    "not a regular file, so not a lock file a run made; it belongs to uid 65533",
                    true},
        PlantedCase{"AnEmptyDirectory",
                    [](const std::string& path) {
                      ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
                      ASSERT_EQ(::chown(path.c_str(), kStranger, kStranger), 0);
                    },
                    "not a regular file, so not a lock file a run made; it belongs to uid 65533",
                    true},
        PlantedCase{
            "ASymlinkToTheRunsOwnFile",
            [](const std::string& path) { ASSERT_EQ(::symlink("BESIDE", path.c_str()), 0); },
            "a symbolic link, so not a lock file a run made; it belongs to uid 0", true},
        PlantedCase{"ASecondNameOfTheRunsOwnFile",
                    [](const std::string& path) {
                      ASSERT_EQ(::link((path.substr(0, path.rfind('/')) + "/BESIDE").c_str(),
                                       path.c_str()),
                                0);
                    },
                    "it has 2 names, and a lock file a run made has one: whoever can open it "
                    "under another name could hold every run up with it",
                    true},
        PlantedCase{"ADirectoryWithAFileInIt",
                    [](const std::string& path) {
                      ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
                      test::writeFile(path + "/INSIDE", "");
                      ASSERT_EQ(::chown(path.c_str(), kStranger, kStranger), 0);
                    },
                    "not a regular file, so not a lock file a run made; it belongs to uid 65533",
                    false}),
    [](const ::testing::TestParamInfo<PlantedCase>& info) { return std::string(info.param.name); });

// Runs of one first day that start together where they cannot take
// turns. Where the file system takes no locks (flock refused with ENOLCK,
// through strace), each run says so and goes on, and none fails on a
// backup another made first: every backup is the host's text and every
// language file a rewrite of it. Where the host's own lock file is one the
// host cannot open (mode 0000), every run, as root acting as the host,
// stops at once with the remedy and nothing changes.
struct FirstDayCase {
  const char* name;
  bool locksRefused;  // else the host's lock file is 0000
};

void PrintTo(const FirstDayCase& c, std::ostream* out) {
  *out << c.name;
}

class OverlappingFirstDay : public ::testing::TestWithParam<FirstDayCase> {};

TEST_P(OverlappingFirstDay, NoRunFailsOnAnothersBackup) {
  const FirstDayCase& c = GetParam();
  if (::geteuid() != 0 || ::access("/usr/bin/strace", X_OK) != 0) {
    GTEST_SKIP() << "needs root and strace, to refuse flock and to act as the host";
  }
  constexpr int kRuns = 12;
  test::TempDir root;
  std::map<std::string, std::string> files;
  for (int n = 1; n <= kLanguages; ++n) {
    files[languageFile(n)] = hostText(n);
  }
  test::Tree tree =
      test::makeTree(root, static_cast<int>(kHints.size()), kLanguages, kHints, files);
  const std::string lock = tree.lang + "/PELDRON.LCK";
  if (!c.locksRefused) {
    ASSERT_EQ(::chmod(root.path.c_str(), 0755), 0);
    test::writeFile(lock, "");
    ASSERT_EQ(::chmod(lock.c_str(), 0000), 0);
    ASSERT_EQ(test::shell("chown -R 65534:65534 '" + tree.home + "' '" + tree.lang + "'"), 0);
  }
  const std::string before = test::snapshotTree(root.path);
  std::vector<std::string> argv = {"/usr/bin/timeout", "60"};
  if (c.locksRefused) {
    argv.insert(argv.end(), {"/usr/bin/strace", "-f", "-qq", "-o", "/dev/null", "-e",
                             "inject=flock:error=ENOLCK"});
  }
  argv.push_back(test::binaryPath());
  test::ProgramOptions options = quietIn(tree.home);
  if (c.locksRefused) {
    // LeakSanitizer cannot work in a traced process.
    options.environment->emplace_back("ASAN_OPTIONS=detect_leaks=0");
  }
  std::vector<test::StartedProgram> runs;
  for (int i = 0; i < kRuns; ++i) {
    runs.push_back(test::startProgram(argv, options));
    ASSERT_GT(runs.back().pid, 0);
  }
  const std::string note =
      "peldron: " + lock +
      ": the file system takes no locks (No locks available), so a run there "
      "takes no turns with other runs and leaves their temporary files alone\n";
  const std::string refusal =
      "peldron: " + lock +
      ": the run's user (uid 65534) cannot open this lock file of uid 65534 (mode 0000), so it "
      "could not take turns with other runs: remove it, and the next run makes its own: rm " +
      lock + " (error 75, Path/File access error)\n";
  for (test::StartedProgram& run : runs) {
    test::RunResult result = test::finishProgram(run);
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.errors, c.locksRefused ? note : refusal);
    EXPECT_EQ(result.output, c.locksRefused ? "DONE! Returning to system\r\n" : "");
  }
  if (!c.locksRefused) {
    EXPECT_TRUE(test::snapshotTree(root.path) == before) << "a file changed";
    return;
  }
  for (int n = 1; n <= kLanguages; ++n) {
    char backup[16];
    std::snprintf(backup, sizeof backup, "LANGBACK.%d", n);
    EXPECT_EQ(test::readFile(tree.lang + "/" + backup), hostText(n)) << backup;
    EXPECT_EQ(test::rewriteFault(test::readFile(tree.lang + "/" + languageFile(n)).value_or(""),
                                 hostText(n), kHints),
              "")
        << languageFile(n);
  }
}

INSTANTIATE_TEST_SUITE_P(Runs, OverlappingFirstDay,
                         ::testing::Values(FirstDayCase{"WhereTheFileSystemTakesNoLocks", true},
                                           FirstDayCase{"WhereTheHostCannotOpenItsLockFile",
                                                        false}),
                         [](const ::testing::TestParamInfo<FirstDayCase>& info) {
                           return std::string(info.param.name);
                         });

// Processes of uid 65534 that each hold `descriptors` dup()s of /dev/null
// and sleep, as any user can make them, until the object goes.
struct Crowd {
  Crowd(int processes, int descriptors) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
      return;
    }
    for (int i = 0; i < processes; ++i) {
      pid_t pid = ::fork();
      if (pid == 0) {
        // Only async-signal-safe calls in the child of a threaded process.
        struct rlimit limit = {static_cast<rlim_t>(descriptors + 64),
                               static_cast<rlim_t>(descriptors + 64)};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0 || ::setresgid(kNobody, kNobody, kNobody) ||
            ::setresuid(kNobody, kNobody, kNobody) != 0) {
          ::_exit(1);
        }
        int null = ::open("/dev/null", O_RDONLY);
        for (int n = 0; n < descriptors && null >= 0; ++n) {
          if (::dup(null) < 0) {
            ::_exit(1);
          }
        }
        char byte = 'x';
        if (::write(ready[1], &byte, 1) != 1) {
          ::_exit(1);
        }
        for (;;) {
          ::pause();
        }
      }
      if (pid > 0) {
        pids.push_back(pid);
      }
    }
    ::close(ready[1]);
    char byte;
    while (started < processes && ::read(ready[0], &byte, 1) == 1) {
      ++started;
    }
    ::close(ready[0]);
  }
  ~Crowd() {
    for (pid_t pid : pids) {
      ::kill(pid, SIGKILL);
    }
    for (pid_t pid : pids) {
      ::waitpid(pid, nullptr, 0);
    }
  }
  Crowd(const Crowd&) = delete;
  Crowd& operator=(const Crowd&) = delete;
  std::vector<pid_t> pids;
  int started = 0;
};

// A million descriptors open on the machine: the run that waits for the
// lock still says so within a second of starting, and --check, which
// names the holder and says that it did not look at everything, ends
// within two.
TEST(LockBeside, AMillionOpenDescriptorsTheWaitIsSaidWithinASecondAndCheckEndsWithinTwo) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root, to run the crowd as uid 65534 with 5,000 descriptors each";
  }
  Crowd crowd(200, 5'000);
  ASSERT_EQ(crowd.started, 200) << "the crowd did not start";
  test::TempDir root;
  test::Tree tree = readableTree(root);
  int holder = ::open((tree.lang + "/PELDRON.LCK").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(holder, 0);
  ASSERT_EQ(::flock(holder, LOCK_EX), 0);
  // The directory's own flock too, the lock of versions before the lock
  // file: the test then holds up, and times, those as well.
  int directory = ::open(tree.lang.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(directory, 0);
  ASSERT_EQ(::flock(directory, LOCK_EX), 0);

  auto start = std::chrono::steady_clock::now();
  test::StartedProgram run = test::startProgram(binaryWithin(30), quietIn(tree.home));
  bool said = test::awaitErrorLine(run, 5000);
  auto saidAfter = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(said);
  EXPECT_LT(saidAfter, std::chrono::seconds(1)) << run.errors;
  EXPECT_NE(run.errors.find(": locked by process " + std::to_string(::getpid())), std::string::npos)
      << run.errors;

  start = std::chrono::steady_clock::now();
  test::RunResult check = test::runProgram(binaryWithin(30, {"--check"}), quietIn(tree.home));
  auto checked = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(check.status, 1);
  EXPECT_LT(checked, std::chrono::seconds(2));
  EXPECT_NE(check.output.find("the language directory is locked by process " +
                              std::to_string(::getpid())),
            std::string::npos)
      << check.output;
  EXPECT_NE(check.output.find(" and others, so a run started now waits"), std::string::npos)
      << check.output;

  ::close(holder);
  ::close(directory);
  test::RunResult result = test::finishProgram(run);
  EXPECT_EQ(result.output, "DONE! Returning to system\r\n");
}

}  // namespace
}  // namespace peldron
