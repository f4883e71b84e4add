// The free space a run needs: what it keeps of each file it writes, the
// temporary beside the old file, the room a backup copy asks for, and the
// first file where it runs out.
#include "run/check/space_check.h"

#include <gtest/gtest.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <ostream>

#include "language/backup.h"
#include "run/check/check.h"
#include "runtime/os.h"
#include "test_support.h"

namespace peldron {
namespace {

constexpr uint64_t kBlock = 4096;

struct NeedCase {
  const char* name;
  std::vector<FileWrite> writes;
  uint64_t free;
  SpaceNeed expected;  // peak, peakFile, temporary, margin, before, copy, short_
};

void PrintTo(const NeedCase& c, std::ostream* out) {
  *out << c.name;
}

class SpaceNeeded : public ::testing::TestWithParam<NeedCase> {};

TEST_P(SpaceNeeded, IsTheMomentARunNeedsMost) {
  const NeedCase& c = GetParam();
  SpaceNeed need = spaceNeeded(c.writes, kBlock, c.free);
  EXPECT_EQ(need.peak, c.expected.peak);
  EXPECT_EQ(need.peakFile, c.expected.peakFile);
  EXPECT_EQ(need.temporary, c.expected.temporary);
  EXPECT_EQ(need.margin, c.expected.margin);
  EXPECT_EQ(need.before, c.expected.before);
  EXPECT_EQ(need.copy, c.expected.copy);
  EXPECT_EQ(need.short_, c.expected.short_);
}

constexpr uint64_t kRoomy = uint64_t{1} << 40;

INSTANTIATE_TEST_SUITE_P(
    Runs, SpaceNeeded,
    ::testing::Values(
        // Each new file replaces one of its own size: one temporary at a
        // time, in whole blocks, and a block more.
        NeedCase{"SteadyState",
                 {{"LANGUAGE.001", 9000, 12288, 0}, {"LANGUAGE.002", 9000, 12288, 0}},
                 kRoomy,
                 {12288 + kBlock, "LANGUAGE.001", 12288, kBlock, 0, false, false}},
        // On first use the old file stays as the backup: what is written
        // stays on top, so the last file needs the most.
        NeedCase{"FirstUseWithLinks",
                 {{"LANGUAGE.001", 9000, 0, 0},
                  {"LANGUAGE.002", 9000, 0, 0},
                  {"LANGUAGE.003", 4000, 0, 0}},
                 kRoomy,
                 {uint64_t{2} * 12288 + 4096 + kBlock, "LANGUAGE.003", 4096, kBlock,
                  uint64_t{2} * 12288, false, false}},
        // Without links the backup is a copy, which must leave the margin
        // free that a run demands of a copy.
        NeedCase{"FirstUseWithCopies",
                 {{"LANGUAGE.001", 9000, 12288, 10000}},
                 kRoomy,
                 {12288 + kCopyMargin, "LANGUAGE.001", 12288, kCopyMargin, 0, true, false}},
        // A long old file gives back more than its new text takes: the
        // next file has that room too.
        NeedCase{"ShrinkingFilesMakeRoom",
                 {{"LANGUAGE.001", 4000, 40960, 0}, {"LANGUAGE.002", 20000, 0, 0}},
                 4096 + kBlock,
                 {4096 + kBlock, "LANGUAGE.001", 4096, kBlock, 0, false, false}},
        // Where the room ends first, not where the most is needed.
        NeedCase{"RunsOutAtTheSecondFile",
                 {{"LANGUAGE.001", 9000, 0, 0},
                  {"LANGUAGE.002", 9000, 0, 0},
                  {"LANGUAGE.003", 9000, 0, 0}},
                 20000,
                 {uint64_t{2} * 12288 + kBlock, "LANGUAGE.002", 12288, kBlock, 12288, false, true}},
        NeedCase{"ExactlyEnough",
                 {{"LANGUAGE.001", 9000, 0, 0}},
                 12288 + kBlock,
                 {12288 + kBlock, "LANGUAGE.001", 12288, kBlock, 0, false, false}},
        NeedCase{"OneByteShort",
                 {{"LANGUAGE.001", 9000, 0, 0}},
                 12288 + kBlock - 1,
                 {12288 + kBlock, "LANGUAGE.001", 12288, kBlock, 0, false, true}}),
    [](const ::testing::TestParamInfo<NeedCase>& info) { return std::string(info.param.name); });

// The inspection takes the free space of the run's user from the file
// system of the language directory: the blocks kept for root count for a
// run as root only.
uint64_t fakeFreeBlocks = 0;
uint64_t fakeRootBlocks = 0;
OsCalls saved;

int smallFileSystem(int fd, struct statfs* st) {
  int rc = saved.fstatfs(fd, st);
  if (rc == 0) {
    st->f_bsize = kBlock;
    st->f_bavail = fakeFreeBlocks;
    st->f_bfree = fakeRootBlocks;
  }
  return rc;
}

std::string inspectWithFree(const std::string& home, uint64_t freeBlocks, uint64_t rootBlocks,
                            bool& wouldSucceed) {
  test::OsOverride restore;
  saved = os;
  fakeFreeBlocks = freeBlocks;
  fakeRootBlocks = rootBlocks;
  os.fstatfs = smallFileSystem;
  char before[4096];
  EXPECT_NE(::getcwd(before, sizeof before), nullptr);
  EXPECT_EQ(::chdir(home.c_str()), 0);
  Report report = inspectRun();
  EXPECT_EQ(::chdir(before), 0);
  wouldSucceed = report.runWouldSucceed;
  std::string text;
  for (const std::string& line : report.lines) {
    text += line + "\n";
  }
  return text;
}

TEST(FreeSpaceFinding, NamesTheFileWhereARunRunsOut) {
  test::TempDir root;
  test::Tree tree = test::makeTree(root, 2, 2, {"ONE", "TWO"},
                                   {{"LANGUAGE.001", test::crlf(test::promptLines("A"))},
                                    {"LANGUAGE.002", test::crlf(test::promptLines("B"))}});
  // Each file of 512 prompts takes two blocks, and its temporary a block
  // of margin. On first use the first stays beside its backup.
  bool succeeds = false;
  std::string report = inspectWithFree(tree.home, 5, 5, succeeds);
  EXPECT_TRUE(succeeds) << report;
  EXPECT_NE(report.find("free space: enough for "), std::string::npos) << report;
  EXPECT_NE(report.find("a run needs at most 20,480: the temporary of LANGUAGE.002"),
            std::string::npos)
      << report;

  report = inspectWithFree(tree.home, 4, 4, succeeds);
  EXPECT_FALSE(succeeds) << report;
  EXPECT_NE(report.find("MISTAKE: the language directory's file system has 16,384 bytes free"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("the temporary of LANGUAGE.002 (8,192 bytes in whole blocks) and a "
                        "margin of 4,096 bytes, beside 8,192 bytes the run adds before it"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("ends with error 61 (Disk full), leaving LANGUAGE.002"), std::string::npos)
      << report;
  EXPECT_NE(report.find("free at least 4,096 bytes there"), std::string::npos) << report;

  // Root may take the blocks kept for it; any other user may not.
  report = inspectWithFree(tree.home, 4, 5, succeeds);
  EXPECT_EQ(succeeds, ::geteuid() == 0) << report;
}

// A run that writes nothing needs no room.
TEST(FreeSpaceFinding, NoneWhenNoLanguageFileIsWritten) {
  test::TempDir root;
  test::Tree tree = test::makeTree(root, 2, 0, {"ONE", "TWO"}, {});
  bool succeeds = false;
  std::string report = inspectWithFree(tree.home, 0, 0, succeeds);
  EXPECT_TRUE(succeeds) << report;
  EXPECT_EQ(report.find("free space"), std::string::npos) << report;
}

}  // namespace
}  // namespace peldron
