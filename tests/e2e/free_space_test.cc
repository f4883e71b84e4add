// A full disk, as an operator meets it: --check names one shortfall, the
// operator frees exactly that, and a run then succeeds, with no second
// round. The language directory is a small tmpfs of its own, filled to
// the last page by a filler file that the test shortens by what --check
// asks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "console_texts.h"
#include "test_support.h"

namespace peldron {
namespace {

using test::crlf;
using test::kDone;

std::string languageName(int n) {
  char name[32];
  std::snprintf(name, sizeof name, "LANGUAGE.%03d", n);
  return name;
}

// A language file of 512 prompts, its lines lengthened in turn until it
// holds `bytes`.
std::string languageText(int n, size_t bytes) {
  std::vector<std::string> lines = test::promptLines(std::to_string(n));
  size_t size = crlf(lines).size();
  for (size_t r = 0; size < bytes; r = (r + 1) % lines.size()) {
    if (!lines[r].empty()) {
      lines[r] += '-';
      ++size;
    }
  }
  return crlf(lines);
}

test::ProgramOptions quietOptions(const std::string& cwd) {
  return {cwd, std::vector<std::string>{"TERM=dumb"}, true, true};
}

test::RunResult check(const std::string& home) {
  return test::runProgram({"timeout", "20", test::binaryPath(), "--check"}, quietOptions(home));
}

test::RunResult run(const std::string& home) {
  return test::runProgram({"timeout", "20", test::binaryPath()}, quietOptions(home));
}

// The bytes of "free at least N bytes there"; 0 when --check asks none.
uint64_t askedToFree(const std::string& report) {
  const std::string head = "free at least ";
  size_t at = report.find(head);
  if (at == std::string::npos) {
    return 0;
  }
  uint64_t bytes = 0;
  for (at += head.size(); at < report.size() && report[at] != ' '; ++at) {
    if (report[at] != ',') {
      bytes = bytes * 10 + static_cast<uint64_t>(report[at] - '0');
    }
  }
  return bytes;
}

uint64_t freeBytes(const std::string& dir) {
  struct statvfs vfs {};
  if (::statvfs(dir.c_str(), &vfs) != 0) {
    return 0;
  }
  return static_cast<uint64_t>(vfs.f_bavail) * vfs.f_frsize;
}

struct FullDisk {
  const char* name;
  std::vector<size_t> fileBytes;  // each language file's size, about
  // The numbers whose backup a run before has made: those files are in
  // steady state, the others on first use.
  std::vector<int> steady;
};

void PrintTo(const FullDisk& c, std::ostream* out) {
  *out << c.name;
}

class FreeingWhatCheckAsks : public ::testing::TestWithParam<FullDisk> {};

TEST_P(FreeingWhatCheckAsks, IsEnoughForARunAtOnce) {
  const FullDisk& c = GetParam();
  test::TempDir root;
  std::map<std::string, std::string> none;
  test::Tree tree = test::makeTree(root, 3, static_cast<int>(c.fileBytes.size()),
                                   {"Tip one", "Tip two", "Tip three"}, none);
  if (::mount("peldron", tree.lang.c_str(), "tmpfs", 0, "size=192k,mode=0755") != 0) {
    GTEST_SKIP() << "needs root to mount a tmpfs (root in a mount namespace that allows it)";
  }
  struct Unmount {
    std::string at;
    ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
  } unmount{tree.lang};

  for (size_t i = 0; i < c.fileBytes.size(); ++i) {
    const int n = static_cast<int>(i) + 1;
    bool steady = false;
    for (int s : c.steady) {
      steady = steady || s == n;
    }
    // A file in steady state has its backup and the language file a run
    // made from it.
    test::writeFile(tree.lang + "/" + (steady ? "LANGBACK." + std::to_string(n) : languageName(n)),
                    languageText(n, c.fileBytes[i]));
  }
  if (!c.steady.empty()) {
    ASSERT_EQ(run(tree.home).output, kDone);
  }
  // The last page taken.
  const std::string filler = tree.lang + "/filler";
  test::writeFile(filler, std::string(freeBytes(tree.lang), 'f'));
  ASSERT_EQ(freeBytes(tree.lang), 0u);
  const std::string before = test::snapshotTree(tree.lang);

  test::RunResult first = check(tree.home);
  EXPECT_EQ(first.status, 1) << first.output;
  const uint64_t asked = askedToFree(first.output);
  ASSERT_GT(asked, 0u) << first.output;
  EXPECT_EQ(test::snapshotTree(tree.lang), before) << "--check changed the tree";

  const auto fillerSize = static_cast<uint64_t>(test::readFile(filler)->size());
  ASSERT_GE(fillerSize, asked) << "the tmpfs is too small for the case";
  ASSERT_EQ(::truncate(filler.c_str(), static_cast<off_t>(fillerSize - asked)), 0);
  ASSERT_EQ(freeBytes(tree.lang), asked);

  test::RunResult second = check(tree.home);
  EXPECT_EQ(second.status, 0) << "asked " << asked << " first:\n"
                              << first.output << "\nthen:\n"
                              << second.output;
  EXPECT_NE(second.output.find("free space: enough for "), std::string::npos) << second.output;

  test::RunResult ran = run(tree.home);
  EXPECT_EQ(ran.output, kDone) << ran.errors;
  EXPECT_EQ(ran.errors.find("(error "), std::string::npos) << ran.errors;
  for (size_t i = 0; i < c.fileBytes.size(); ++i) {
    const int n = static_cast<int>(i) + 1;
    std::optional<std::string> written = test::readFile(tree.lang + "/" + languageName(n));
    ASSERT_TRUE(written.has_value()) << languageName(n);
    EXPECT_NE(written->find("@CR@"), std::string::npos) << languageName(n);
    EXPECT_TRUE(test::exists(tree.lang + "/LANGBACK." + std::to_string(n)));
  }
}

INSTANTIATE_TEST_SUITE_P(FullTmpfs, FreeingWhatCheckAsks,
                         ::testing::Values(
                             // Three pages a file: the run would end at the second, and the
                             // third needs more still.
                             FullDisk{"FirstUseOfThreeFiles", {12'000, 12'000, 12'000}, {}},
                             FullDisk{"FirstUseLargestFileFirst", {24'000, 8'000, 12'000}, {}},
                             // Each file replaces one of its own size: the first alone decides.
                             FullDisk{"SteadyState", {12'000, 12'000, 12'000}, {1, 2, 3}},
                             // A file in steady state gives its old blocks back before the new
                             // ones on first use pile up.
                             FullDisk{"SteadyThenFirstUse", {20'000, 12'000, 12'000}, {1}},
                             FullDisk{"FirstUseThenSteady", {12'000, 12'000, 20'000}, {3}}),
                         [](const ::testing::TestParamInfo<FullDisk>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
}  // namespace peldron
