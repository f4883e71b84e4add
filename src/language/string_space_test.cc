// The string-space peak of patching and writing one language file, against
// the store's own high-water mark while patchLine() does the real patch.
#include "language/string_space.h"

#include <gtest/gtest.h>

#include <random>

#include "runtime/error.h"
#include "runtime/files/line_file.h"
#include "runtime/string_store.h"
#include "test_support.h"

namespace peldron {
namespace {

class StringSpaceTest : public ::testing::Test {
 protected:
  void SetUp() override { storeReset(); }
  void TearDown() override {
    for (std::string& line : lines) {
      storeDrop(line);
    }
    storeReset();
  }
  std::array<std::string, kPromptLineCount> lines;
};

TEST_F(StringSpaceTest, PeakIsWhatPatchingEveryTargetAndOpeningTheFileReach) {
  std::mt19937 random(18);
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    for (std::string& line : lines) {
      storeDrop(line);
    }
    storeReset();
    size_t other = std::uniform_int_distribution<size_t>(0, 5'000)(random);
    storeCharge(other);
    // Long target lines and long hints too, where the patch of the last
    // target line holds more than the open file does afterwards.
    std::uniform_int_distribution<size_t> lineLength(0, 40);
    std::uniform_int_distribution<size_t> targetLength(0, 600);
    for (std::string& line : lines) {
      line = storeKeep(std::string(lineLength(random), 'p'));
    }
    for (int target : kTargetLines) {
      std::string& line = lines[static_cast<size_t>(target - 1)];
      storeDrop(line);
      line = storeKeep(std::string(targetLength(random), 'p'));
    }
    std::string hint(std::uniform_int_distribution<size_t>(0, 600)(random), 'h');
    std::string name = "LANGUAGE.00" + std::to_string(round % 10);
    size_t predicted = patchPeak(storeUsed(), lines, hint.size(), name);
    if (predicted > kStringSpace) {
      continue;  // a real patch would end with error 14 first
    }

    storeReset();
    storeCharge(other);
    for (const std::string& line : lines) {
      storeCharge(stringCost(line.size()));
    }
    for (int target : kTargetLines) {
      patchLine(lines[static_cast<size_t>(target - 1)], hint);
    }
    // The file is opened for writing after the patch: its block on top.
    size_t reached = std::max(storeHighWater(), storeUsed() + fileBlockCost(name));
    EXPECT_EQ(predicted, reached);
  }
}

// A patch that does not fit leaves the line as it was; the line a patch
// makes is hint, joiner, old line.
TEST_F(StringSpaceTest, PatchLineJoinsHintJoinerAndLineOrLeavesTheLine) {
  std::string line = storeKeep("PROMPT");
  patchLine(line, "TIP");
  EXPECT_EQ(line, "TIP@CR@PROMPT");
  EXPECT_EQ(storeUsed(), stringCost(line.size()));
  EXPECT_EQ(patchGrowth(6, 3), stringCost(13) - stringCost(6));
  storeCharge(kStringSpace - storeUsed() - 4);
  EXPECT_EQ(test::raisedNumber([&] { patchLine(line, "TIP"); }), kOutOfStringSpace);
  EXPECT_EQ(line, "TIP@CR@PROMPT");
  std::string longHint(kMaxStringLength, 'h');
  storeReset();
  EXPECT_EQ(test::raisedNumber([&] { patchLine(line, longHint); }), kIllegalFunctionCall);
  EXPECT_EQ(line, "TIP@CR@PROMPT");
  line.clear();
}

}  // namespace
}  // namespace peldron
