// A run killed at any moment: SIGKILL before each file-system call of the
// scripted workload in turn, in a forked child. Whatever the moment, the
// language files must hold their old or their new text, the backups that
// exist must be pristine, and the next run must finish the job and clear
// away the temporary file a kill may leave.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "reliability/workload.h"
#include "run/run.h"
#include "test_support.h"

namespace peldron::reliability {
namespace {

struct KillPlan {
  bool noLinks = false;
  int killAt = 0;  // 0: never
  int count = 0;
};

Seam killSeam(KillPlan& plan) {
  return Seam{[&plan](const Call& call) {
                ++plan.count;
                if (plan.count == plan.killAt) {
                  return Action{Act::kKill};
                }
                return plan.noLinks ? refuseLinks(call) : Action{};
              },
              nullptr, /*instantSync=*/true};
}

// The two runs of the workload in this process, with standard output
// thrown away. Returns the number of calls each made.
std::pair<int, int> runTwice(const Workload& w, KillPlan& plan) {
  std::fflush(stdout);
  int saved = ::dup(1);
  int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ::dup2(null, 1);
  ::close(null);
  char cwd[4096];
  if (::getcwd(cwd, sizeof cwd) == nullptr || ::chdir(w.tree.home.c_str()) != 0) {
    std::abort();
  }
  SeamInstalled seam(killSeam(plan));
  runPeldron();
  int first = plan.count;
  runPeldron();
  int second = plan.count - first;
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  if (::chdir(cwd) != 0) {
    std::abort();
  }
  return {first, second};
}

// Forks; the child runs the workload and is killed before call `killAt`.
// Returns the child's wait status.
int killedWorkload(const Workload& w, bool noLinks, int killAt) {
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    KillPlan plan{noLinks, killAt};
    runTwice(w, plan);
    ::_exit(0);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

struct Tally {
  int kills = 0;
  int temporariesLeft = 0;
  int backupsMade = 0;  // kills after which a backup existed already
  int filesNew = 0;     // language files found with their new text
  std::vector<std::string> failures;
};

void sweep(bool noLinks, Tally& tally) {
  const std::vector<std::string> fresh = newVersions();
  // Count the calls, and take the state a complete first run leaves.
  Workload dry;
  makeWorkload(dry);
  KillPlan counting{noLinks, 0};
  auto [firstRun, secondRun] = runTwice(dry, counting);
  DirectoryState afterFirstRun = readDirectory(dry.tree.lang);
  ASSERT_GT(firstRun, 20);
  ASSERT_GT(secondRun, 10);

  for (int k = 1; k <= firstRun + secondRun; ++k) {
    Workload w;
    makeWorkload(w);
    DirectoryState start = readDirectory(w.tree.lang);
    int status = killedWorkload(w, noLinks, k);
    std::string where = std::string(noLinks ? "[no links] " : "") + "kill before call " +
                        std::to_string(k) + (k <= firstRun ? " (first run)" : " (second run)");
    if (!WIFSIGNALED(status) || WTERMSIG(status) != SIGKILL) {
      tally.failures.push_back(where + ": the child was not killed (status " +
                               std::to_string(status) + ")");
      continue;
    }
    ++tally.kills;
    const DirectoryState& before = k <= firstRun ? start : afterFirstRun;
    DirectoryState after = readDirectory(w.tree.lang);
    for (const auto& entry : after) {
      tally.temporariesLeft += static_cast<int>(isTemporaryName(entry.first));
    }
    tally.backupsMade += static_cast<int>(after.count("LANGBACK.1"));
    for (int n = 1; n <= kLanguageCount; ++n) {
      auto it = after.find(languageFileName(n));
      tally.filesNew += it != after.end() && it->second == fresh[static_cast<size_t>(n)];
    }
    std::vector<std::string> failures =
        checkPromise(w, before, fresh, std::nullopt, Leftover::kAny);

    // The next run finishes the job.
    int descriptors = openDescriptorCount();
    KillPlan none{noLinks, 0};
    {
      SeamInstalled seam(killSeam(none));
      DirectoryState killed = readDirectory(w.tree.lang);
      auto result = test::runInProcess(w.tree.home);
      if (result.output != kDone) {
        failures.push_back("the next run printed \"" + result.output + "\"");
      }
      Expectation done{kDone};
      for (const std::string& f : checkPromise(w, killed, fresh, done, Leftover::kNone)) {
        failures.push_back("after the next run: " + f);
      }
    }
    if (openDescriptorCount() != descriptors) {
      failures.push_back("descriptors leaked by the next run");
    }
    if (!failures.empty()) {
      tally.failures.push_back(where + ": " + joinFailures(failures));
    }
  }
}

class KillSweep : public ::testing::TestWithParam<bool> {};

TEST_P(KillSweep, KilledAtEveryCall) {
  TreesInMemory inMemory;
  test::QuietProcess quiet(kTimeOfDay);
  Tally tally;
  sweep(GetParam(), tally);
  std::printf(
      "kill sweep%s: %d kills, %d left a temporary, %d found LANGBACK.1 made, "
      "%d language files found new, %zu failures\n",
      GetParam() ? ", no hard links" : "", tally.kills, tally.temporariesLeft, tally.backupsMade,
      tally.filesNew, tally.failures.size());
  std::fflush(stdout);
  RecordProperty("kills", tally.kills);
  // A kill between creating the temporary and publishing it must happen
  // somewhere in the sweep, or it did not test what it claims.
  EXPECT_GT(tally.temporariesLeft, 0);
  size_t shown = 0;
  for (const std::string& f : tally.failures) {
    if (++shown > 40) {
      ADD_FAILURE() << "... and " << tally.failures.size() - 40 << " more";
      break;
    }
    ADD_FAILURE() << f;
  }
}

INSTANTIATE_TEST_SUITE_P(FileSystems, KillSweep, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "NoHardLinks" : "HardLinks"; });

}  // namespace
}  // namespace peldron::reliability
