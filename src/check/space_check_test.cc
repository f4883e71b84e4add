// The free space a run needs: what it keeps of each file it writes, the
// temporary beside the old file, the room a backup copy asks for, and the
// first file where it runs out.
#include "check/space_check.h"

#include <gtest/gtest.h>
#include <linux/magic.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <ostream>

#include "check/check.h"
#include "language/backup.h"
#include "runtime/os.h"
#include "test_support.h"

namespace peldron {
namespace {

constexpr uint64_t kBlock = 4096;

struct NeedCase {
  const char* name;
  std::vector<FileWrite> writes;
  uint64_t free;
  uint64_t copyFree;
  // peak, peakFile, temporary, margin, before, copy, short_, shortfall,
  // firstShortFile
  SpaceNeed expected;
};

void PrintTo(const NeedCase& c, std::ostream* out) {
  *out << c.name;
}

class SpaceNeeded : public ::testing::TestWithParam<NeedCase> {};

TEST_P(SpaceNeeded, IsTheMomentThatDecidesTheWholeRun) {
  const NeedCase& c = GetParam();
  SpaceNeed need = spaceNeeded(c.writes, kBlock, c.free, c.copyFree);
  EXPECT_EQ(need.peak, c.expected.peak);
  EXPECT_EQ(need.peakFile, c.expected.peakFile);
  EXPECT_EQ(need.temporary, c.expected.temporary);
  EXPECT_EQ(need.margin, c.expected.margin);
  EXPECT_EQ(need.before, c.expected.before);
  EXPECT_EQ(need.copy, c.expected.copy);
  EXPECT_EQ(need.short_, c.expected.short_);
  EXPECT_EQ(need.shortfall, c.expected.shortfall);
  EXPECT_EQ(need.firstShortFile, c.expected.firstShortFile);
  if (c.free == c.copyFree) {
    SpaceNeed same = spaceNeeded(c.writes, kBlock, c.free);
    EXPECT_EQ(same.peak, need.peak);
    EXPECT_EQ(same.shortfall, need.shortfall);
    EXPECT_EQ(same.firstShortFile, need.firstShortFile);
  }
}

constexpr uint64_t kRoomy = uint64_t{1} << 40;

// A run that writes nothing needs nothing and is short of nothing.
TEST(SpaceNeededForNoFile, IsNothing) {
  SpaceNeed need = spaceNeeded({}, kBlock, 0, 0);
  EXPECT_FALSE(need.short_);
  EXPECT_EQ(need.shortfall, 0u);
  EXPECT_EQ(need.peak, 0u);
  EXPECT_EQ(need.firstShortFile, "");
  EXPECT_EQ(need.peakFile, "");
  EXPECT_EQ(need.temporary, 0u);
  EXPECT_EQ(need.margin, 0u);
  EXPECT_EQ(need.before, 0u);
  EXPECT_FALSE(need.copy);
}

// A file system that names no block size is counted in bytes.
TEST(SpaceNeededWithoutABlockSize, CountsBytes) {
  SpaceNeed need = spaceNeeded({{"LANGUAGE.001", 9000, 0, 0}}, 0, 9000);
  EXPECT_EQ(need.temporary, 9000u);
  EXPECT_EQ(need.margin, 1u);
  EXPECT_EQ(need.shortfall, 1u);
}

INSTANTIATE_TEST_SUITE_P(
    Runs, SpaceNeeded,
    ::testing::Values(
        // Each new file replaces one of its own size: one temporary at a
        // time, in whole blocks, and a block more.
        NeedCase{"SteadyState",
                 {{"LANGUAGE.001", 9000, 12288, 0}, {"LANGUAGE.002", 9000, 12288, 0}},
                 kRoomy,
                 kRoomy,
                 {12288 + kBlock, "LANGUAGE.001", 12288, kBlock, 0, false, false, 0, ""}},
        // A text of whole blocks takes those blocks and not one more.
        NeedCase{"ATemporaryOfWholeBlocks",
                 {{"LANGUAGE.001", 12288, 0, 0}},
                 kRoomy,
                 kRoomy,
                 {12288 + kBlock, "LANGUAGE.001", 12288, kBlock, 0, false, false, 0, ""}},
        NeedCase{"OneByteMoreTakesABlockMore",
                 {{"LANGUAGE.001", 12289, 0, 0}},
                 kRoomy,
                 kRoomy,
                 {16384 + kBlock, "LANGUAGE.001", 16384, kBlock, 0, false, false, 0, ""}},
        // On first use the old file stays as the backup: what is written
        // stays on top, so the last file needs the most.
        NeedCase{"FirstUseWithLinks",
                 {{"LANGUAGE.001", 9000, 0, 0},
                  {"LANGUAGE.002", 9000, 0, 0},
                  {"LANGUAGE.003", 4000, 0, 0}},
                 kRoomy,
                 kRoomy,
                 {uint64_t{2} * 12288 + 4096 + kBlock, "LANGUAGE.003", 4096, kBlock,
                  uint64_t{2} * 12288, false, false, 0, ""}},
        // Without links the backup is a copy, which must leave the margin
        // free that a run demands of a copy.
        NeedCase{"FirstUseWithCopies",
                 {{"LANGUAGE.001", 9000, 12288, 10000}},
                 kRoomy,
                 kRoomy,
                 {12288 + kCopyMargin, "LANGUAGE.001", 12288, kCopyMargin, 0, true, false, 0, ""}},
        // A long old file gives back more than its new text takes: the
        // next file has that room too.
        NeedCase{"ShrinkingFilesMakeRoom",
                 {{"LANGUAGE.001", 4000, 40960, 0}, {"LANGUAGE.002", 20000, 0, 0}},
                 4096 + kBlock,
                 4096 + kBlock,
                 {4096 + kBlock, "LANGUAGE.001", 4096, kBlock, 0, false, false, 0, ""}},
        // The run ends at the second file, but freeing only what that one
        // lacks would end it at the third: the shortfall is the whole run's.
        NeedCase{"RunsOutAtTheSecondFileAndNeedsRoomForTheThird",
                 {{"LANGUAGE.001", 9000, 0, 0},
                  {"LANGUAGE.002", 9000, 0, 0},
                  {"LANGUAGE.003", 9000, 0, 0}},
                 20000,
                 20000,
                 {uint64_t{2} * 12288 + 12288 + kBlock, "LANGUAGE.003", 12288, kBlock,
                  uint64_t{2} * 12288, false, true, uint64_t{3} * 12288 + kBlock - 20000,
                  "LANGUAGE.002"}},
        // Steady state after first use: a file that gives its blocks back
        // lets a later, shorter moment fit; the first file, furthest
        // short, decides.
        NeedCase{
            "AnEarlierFileShortByMoreDecides",
            {{"LANGUAGE.001", 12288, 12288, 0}, {"LANGUAGE.002", 4000, 0, 0}},
            4096,
            4096,
            {12288 + kBlock, "LANGUAGE.001", 12288, kBlock, 0, false, true, 12288, "LANGUAGE.001"}},
        // A steady file, then two on first use: their temporaries stay.
        NeedCase{"SteadyThenFirstUse",
                 {{"LANGUAGE.001", 9000, 12288, 0},
                  {"LANGUAGE.002", 9000, 0, 0},
                  {"LANGUAGE.003", 9000, 0, 0}},
                 16384,
                 16384,
                 {uint64_t{2} * 12288 + kBlock, "LANGUAGE.003", 12288, kBlock, 12288, false, true,
                  12288, "LANGUAGE.003"}},
        // A run as root writes its temporaries into the blocks kept for
        // root, but a copy leaves them alone: the copy is what runs out.
        NeedCase{"ACopyCannotTakeTheBlocksKeptForRoot",
                 {{"LANGUAGE.001", 9000, 12288, 10000}},
                 kRoomy,
                 12288,
                 {12288 + kCopyMargin, "LANGUAGE.001", 12288, kCopyMargin, 0, true, true,
                  kCopyMargin, "LANGUAGE.001"}},
        // Even a backup of one byte is a copy, with its margin.
        NeedCase{"ACopyOfOneByte",
                 {{"LANGUAGE.001", 1, 4096, 1}},
                 kRoomy,
                 kRoomy,
                 {4096 + kCopyMargin, "LANGUAGE.001", 4096, kCopyMargin, 0, true, false, 0, ""}},
        NeedCase{"ExactlyEnough",
                 {{"LANGUAGE.001", 9000, 0, 0}},
                 12288 + kBlock,
                 12288 + kBlock,
                 {12288 + kBlock, "LANGUAGE.001", 12288, kBlock, 0, false, false, 0, ""}},
        NeedCase{
            "OneByteShort",
            {{"LANGUAGE.001", 9000, 0, 0}},
            12288 + kBlock - 1,
            12288 + kBlock - 1,
            {12288 + kBlock, "LANGUAGE.001", 12288, kBlock, 0, false, true, 1, "LANGUAGE.001"}}),
    [](const ::testing::TestParamInfo<NeedCase>& info) { return std::string(info.param.name); });

// The inspection takes the free space of the run's user from the file
// system of the language directory: the blocks kept for root count for a
// run as root only.
uint64_t fakeFreeBlocks = 0;
uint64_t fakeRootBlocks = 0;
long fakeType = 0;  // 0: the real file system's type
long fakeBlockSize = kBlock;
OsCalls saved;

int smallFileSystem(int fd, struct statfs* st) {
  int rc = saved.fstatfs(fd, st);
  if (rc == 0) {
    if (fakeType != 0) {
      st->f_type = fakeType;
    }
    st->f_bsize = fakeBlockSize;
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

// The bytes of "free at least N bytes there" in `report`; 0 when missing.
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

// On first use every new file stays beside its backup: the third file
// needs most, though the run would end at the second. One look asks for
// all of it, and once that is free a run fits.
TEST(FreeSpaceFinding, AsksOnceForWhatTheWholeRunNeeds) {
  test::TempDir root;
  test::Tree tree = test::makeTree(root, 2, 3, {"ONE", "TWO"},
                                   {{"LANGUAGE.001", test::crlf(test::promptLines("A"))},
                                    {"LANGUAGE.002", test::crlf(test::promptLines("B"))},
                                    {"LANGUAGE.003", test::crlf(test::promptLines("C"))}});
  bool succeeds = true;
  std::string report = inspectWithFree(tree.home, 4, 4, succeeds);
  EXPECT_FALSE(succeeds) << report;
  EXPECT_NE(report.find("a run needs up to 28,672 at once there: the temporary of LANGUAGE.003 "
                        "(8,192 bytes in whole blocks) and a margin of 4,096 bytes, beside "
                        "16,384 bytes the run adds before it"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("ends with error 61 (Disk full), leaving LANGUAGE.002"), std::string::npos)
      << report;
  uint64_t asked = askedToFree(report);
  EXPECT_EQ(asked, 12288u) << report;

  report = inspectWithFree(tree.home, 4 + asked / kBlock, 4 + asked / kBlock, succeeds);
  EXPECT_TRUE(succeeds) << report;
  report = inspectWithFree(tree.home, 3 + asked / kBlock, 3 + asked / kBlock, succeeds);
  EXPECT_FALSE(succeeds) << report;
  EXPECT_EQ(askedToFree(report), kBlock) << report;
}

// Where backups are copies, a run as root still copies only into the
// blocks any user may take, though its temporaries may take those kept
// for root: the copies decide what must be freed.
TEST(FreeSpaceFinding, ACopyAsRootLeavesTheBlocksKeptForRootAlone) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "the blocks kept for root count for a run as root only";
  }
  test::TempDir root;
  test::Tree tree = test::makeTree(root, 2, 2, {"ONE", "TWO"},
                                   {{"LANGUAGE.001", test::crlf(test::promptLines("A"))},
                                    {"LANGUAGE.002", test::crlf(test::promptLines("B"))}});
  struct Reset {
    ~Reset() { fakeType = 0; }
  } reset;
  fakeType = MSDOS_SUPER_MAGIC;
  bool succeeds = true;
  std::string report = inspectWithFree(tree.home, 4, 100, succeeds);
  EXPECT_FALSE(succeeds) << report;
  // The second copy lands on the first's copy and temporary, less the old
  // file the temporary replaced.
  EXPECT_NE(report.find("the backup copy of LANGUAGE.002 (8,192 bytes in whole blocks) and a "
                        "margin of 65,536 bytes, beside 8,192 bytes the run adds before it, out "
                        "of the 16,384 bytes a copy may take, not those kept for root"),
            std::string::npos)
      << report;
  EXPECT_NE(report.find("leaving LANGUAGE.001 and the files after it"), std::string::npos)
      << report;
  const uint64_t asked = askedToFree(report);
  EXPECT_EQ(asked, 8192 + 8192 + kCopyMargin - 4 * kBlock) << report;

  report = inspectWithFree(tree.home, 4 + asked / kBlock, 100 + asked / kBlock, succeeds);
  EXPECT_TRUE(succeeds) << report;
  // A healthy tree's report names no free count, which changes from one
  // look to the next.
  EXPECT_EQ(report.find("a copy may take"), std::string::npos) << report;
  report = inspectWithFree(tree.home, 3 + asked / kBlock, 99 + asked / kBlock, succeeds);
  EXPECT_FALSE(succeeds) << report;

  // With links there is no copy: root's temporaries alone, into the
  // blocks kept for root too.
  fakeType = 0;
  report = inspectWithFree(tree.home, 2, 4, succeeds);
  EXPECT_FALSE(succeeds) << report;
  EXPECT_NE(report.find("has 16,384 bytes free for root"), std::string::npos) << report;
  EXPECT_EQ(report.find("a copy may take"), std::string::npos) << report;
  EXPECT_EQ(askedToFree(report), kBlock) << report;
}

// A new file of exactly three blocks, with the hint on its 19 target
// lines and CR LF on every line, takes three blocks, not four; and the
// first file has nothing before it to name.
TEST(FreeSpaceFinding, ATemporaryOfWholeBlocksTakesThoseBlocks) {
  test::TempDir root;
  // 417 lines of 22 bytes and 95 of 21, CR LF on each, and 19 times the
  // hint "H" and "@CR@": 12,288 bytes.
  std::vector<std::string> lines;
  lines.reserve(512);
  for (int r = 0; r < 512; ++r) {
    lines.push_back("P" + std::string(r < 417 ? 21 : 20, 'x'));
  }
  test::Tree tree = test::makeTree(root, 1, 1, {"H"}, {{"LANGUAGE.001", test::crlf(lines)}});
  bool succeeds = true;
  std::string report = inspectWithFree(tree.home, 1, 1, succeeds);
  EXPECT_FALSE(succeeds) << report;
  EXPECT_NE(report.find("a run needs up to 16,384 at once there: the temporary of LANGUAGE.001 "
                        "(12,288 bytes in whole blocks) and a margin of 4,096 bytes; so it ends"),
            std::string::npos)
      << report;
  EXPECT_EQ(askedToFree(report), 12288u) << report;
}

// A file system that names no block size gives no free-space finding.
TEST(FreeSpaceFinding, NoneWithoutABlockSize) {
  test::TempDir root;
  test::Tree tree =
      test::makeTree(root, 1, 1, {"H"}, {{"LANGUAGE.001", test::crlf(test::promptLines("A"))}});
  struct Reset {
    ~Reset() { fakeBlockSize = kBlock; }
  } reset;
  fakeBlockSize = 0;
  bool succeeds = false;
  std::string report = inspectWithFree(tree.home, 0, 0, succeeds);
  EXPECT_EQ(report.find("free space"), std::string::npos) << report;
  EXPECT_EQ(report.find("bytes free for"), std::string::npos) << report;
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
