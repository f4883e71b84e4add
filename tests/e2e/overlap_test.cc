// Runs that overlap on one language directory, as cron and a run started
// by hand do: they must take turns, so that every file ends up a rewrite of
// its own backup and nothing else ever shows under its name.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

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
    round.first = test::runBinary(round.tree.home);
    round.firstEnd = now();
  });
  std::thread second([&round, now] {
    std::this_thread::sleep_for(std::chrono::duration<double>(round.offsetSeconds));
    round.second = test::runBinary(round.tree.home);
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
  std::vector<std::string> expected;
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
  EXPECT_EQ(test::listDirectory(round.tree.lang), expected) << "nothing else, no temporary";
}

INSTANTIATE_TEST_SUITE_P(SecondRunAfter, OverlappingRuns,
                         ::testing::Values(0.05, 0.3, 0.8, 1.5, 2.5), [](const auto& info) {
                           return std::to_string(static_cast<int>(info.param * 1000)) + "ms";
                         });

}  // namespace
}  // namespace peldron
