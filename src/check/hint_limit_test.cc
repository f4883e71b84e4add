// The hint limit at its edge: hints that fill the string space to the byte
// fit, one byte or one hint more does not, and the count --check offers is
// the one a run then takes.
#include "check/hint_limit.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <ostream>
#include <string>
#include <vector>

#include "check/check.h"
#include "config/hint_list.h"
#include "console_texts.h"
#include "run/run.h"
#include "runtime/files/line_file.h"
#include "runtime/string_store.h"
#include "test_support.h"

namespace peldron {
namespace {

using test::crlf;

constexpr size_t kFilled = 1496;

// What the configuration of `tree` holds of the string space before the
// hints: its two directory lines.
size_t configBase(const test::Tree& tree) {
  return stringCost(tree.home.size()) + stringCost(tree.lang.size());
}

// The lengths of `count` hints whose index and strings, beside `base` and
// the open PELDRON.DAT, fill the string space to the byte: all of one
// length but the last, which takes what is left.
std::vector<size_t> fillingLengths(size_t base, size_t count) {
  const size_t room = kStringSpace - base - fileBlockCost(kHintFileName) - kHintIndexBytes * count;
  EXPECT_EQ(room % 2, 0u) << "every cost is even: no hints fill an odd room";
  size_t each = room / count;
  each -= each % 2;
  std::vector<size_t> lengths(count, each - 2);
  lengths.back() = room - each * (count - 1) - 2;
  return lengths;
}

size_t costOf(const std::vector<size_t>& lengths, size_t count) {
  size_t cost = 0;
  for (size_t i = 0; i < count; ++i) {
    cost += stringCost(lengths[i]);
  }
  return cost;
}

HintFacts filledFacts(int configured) {
  HintFacts facts;
  facts.count = configured;
  facts.base = 300;
  facts.fileBlock = fileBlockCost(kHintFileName);
  facts.lengths = fillingLengths(facts.base, kFilled);
  return facts;
}

TEST(HintLimit, HintsThatFillTheSpaceToTheByteLoadAndTwoBytesMoreDoNot) {
  HintFacts facts = filledFacts(3000);
  const size_t cost = costOf(facts.lengths, kFilled);
  ASSERT_EQ(facts.base + kHintIndexBytes * kFilled + facts.fileBlock + cost, kStringSpace);
  EXPECT_TRUE(hintsLoad(facts, kFilled, cost));
  EXPECT_FALSE(hintsLoad(facts, kFilled, cost + 2));
  // One hint more costs its index entry even when it is empty.
  EXPECT_FALSE(hintsLoad(facts, kFilled + 1, cost));
  EXPECT_EQ(hintCharge(facts, kFilled), kHintIndexBytes * kFilled + cost);
  // The first hints only, not one more.
  EXPECT_EQ(hintCharge(facts, 100), kHintIndexBytes * 100 + costOf(facts.lengths, 100));
  // Past the hints known, only the index is charged.
  EXPECT_EQ(hintCharge(facts, kFilled + 2), kHintIndexBytes * (kFilled + 2) + cost);
}

TEST(HintLimit, ACountFitsUpToTheHintsKnownAndNoFurther) {
  HintFacts facts = filledFacts(3000);
  EXPECT_TRUE(hintCountFits(facts, kFilled, nullptr));
  EXPECT_TRUE(hintCountFits(facts, 1, nullptr));
  EXPECT_FALSE(hintCountFits(facts, 0, nullptr));
  EXPECT_FALSE(hintCountFits(facts, kFilled + 1, nullptr));
}

// Beside the language files the peak they reach is added to the hints'
// charge, and the longest of the first `count` hints is the one asked
// about.
TEST(HintLimit, BesideTheLanguageFilesTheWholeSpaceFits) {
  HintFacts facts = filledFacts(3000);
  const size_t count = 100;
  facts.lengths[count - 1] += 40;  // the longest of the first 100
  const size_t charge = kHintIndexBytes * count + costOf(facts.lengths, count);
  std::vector<size_t> asked;
  auto peakOf = [&](size_t over) -> LanguagePeak {
    return [&asked, &charge, over](size_t longest) -> std::optional<size_t> {
      asked.push_back(longest);
      return kStringSpace - charge + over;
    };
  };
  EXPECT_TRUE(hintCountFits(facts, count, peakOf(0)));
  EXPECT_FALSE(hintCountFits(facts, count, peakOf(2)));
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0], facts.lengths[count - 1]);
  EXPECT_FALSE(hintCountFits(facts, count, [](size_t) { return std::optional<size_t>{}; }))
      << "a language file that fits with no hint at all";
  // Empty hints put the joiner alone in front of each target.
  facts.lengths.assign(count, 0);
  EXPECT_TRUE(hintCountFits(facts, count, peakOf(0)));
  EXPECT_EQ(asked.back(), 0u);
}

struct Offer {
  const char* name;
  int configured;
  size_t expected;
};

void PrintTo(const Offer& c, std::ostream* out) {
  *out << c.name;
}

class LargestHintCount : public ::testing::TestWithParam<Offer> {};

TEST_P(LargestHintCount, IsTheLastThatFitsBelowTheConfiguredCount) {
  const Offer& c = GetParam();
  EXPECT_EQ(largestHintCount(filledFacts(c.configured), nullptr), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Counts, LargestHintCount,
    ::testing::Values(Offer{"FarAboveTheFill", 3000, kFilled},
                      Offer{"OneAboveTheFill", static_cast<int>(kFilled) + 1, kFilled},
                      // The configured count fits: the offer is always below it.
                      Offer{"AtTheFill", static_cast<int>(kFilled), kFilled - 1},
                      Offer{"OneHint", 1, 0}),
    [](const ::testing::TestParamInfo<Offer>& info) { return std::string(info.param.name); });

// The same edge through the files: PELDRON.DAT of 3,000 lines whose first
// 1,496 fill the string space exactly, and no language file to look at.
// --check offers 1,496, and a run takes 1,496 and no more.
class HintLimitOfARun : public ::testing::Test {
 protected:
  void SetUp() override {
    tree = test::makeTree(root, 3000, 0, {}, {});
    std::vector<size_t> lengths = fillingLengths(configBase(tree), kFilled);
    std::vector<std::string> hints;
    for (size_t i = 0; i < 3000; ++i) {
      hints.push_back(i < kFilled ? std::string(lengths[i], static_cast<char>('a' + i % 26))
                                  : "one more hint");
    }
    test::writeFile(tree.home + "/PELDRON.DAT", crlf(hints));
  }
  void TearDown() override { resetRun(); }

  void configure(int hintCount) {
    test::writeFile(tree.home + "/PELDRON.CFG",
                    test::configText(tree.home, tree.lang, std::to_string(hintCount), "0"));
  }
  Report inspect() {
    char before[4096];
    EXPECT_NE(::getcwd(before, sizeof before), nullptr);
    EXPECT_EQ(::chdir(tree.home.c_str()), 0);
    Report report = inspectRun();
    EXPECT_EQ(::chdir(before), 0);
    for (const std::string& line : report.lines) {
      text += line + "\n";
    }
    return report;
  }
  bool offers(size_t count) const {
    return text.find("lower the hint count on line 3 to " + number(count) + ",") !=
           std::string::npos;
  }
  std::string run() {
    test::QuietProcess quiet;
    std::string output = test::runInProcess(tree.home).output;
    resetRun();
    return output;
  }

  test::TempDir root;
  test::Tree tree;
  std::string text;  // every report so far
};

TEST_F(HintLimitOfARun, CheckOffersTheCountThatFillsTheSpaceExactly) {
  configure(3000);
  EXPECT_FALSE(inspect().runWouldSucceed) << text;
  EXPECT_TRUE(offers(kFilled)) << text;
  EXPECT_NE(run(), test::kDone);
}

TEST_F(HintLimitOfARun, ARunTakesThatCountAndNotOneMore) {
  configure(static_cast<int>(kFilled));
  EXPECT_TRUE(inspect().runWouldSucceed) << text;
  EXPECT_EQ(run(), test::kDone);

  text.clear();
  configure(static_cast<int>(kFilled) + 1);
  EXPECT_FALSE(inspect().runWouldSucceed) << text;
  EXPECT_TRUE(offers(kFilled)) << text;
  EXPECT_NE(run(), test::kDone);
}

}  // namespace
}  // namespace peldron
