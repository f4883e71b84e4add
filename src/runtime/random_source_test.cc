/*
 * Checks the generator's states after draws and reseeds, the clock reading behind a reseed, and
 * the scaling of a draw to an integer, mostly against fixed values. The state is one global that
 * outlives a case, so the fixture sets it before and after each one. A case that reads the clock
 * sets the time of day first, because a reseed takes its bits from that reading.
 */
#include "runtime/random_source.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace peldron {
namespace {

class RandomSourceTest : public ::testing::Test {
 protected:
  void SetUp() override { setRandomState(kRandomStartState); }
  void TearDown() override { setRandomState(kRandomStartState); }
};

TEST_F(RandomSourceTest, StatesFromTheStartAndAfterAReseed) {
  // First step: 0x050000 * 0xFD43FD leaves 0xF10000 in 24 bits, and adding 0xC39EC3 wraps to
  // 0xB49EC3.
  for (uint32_t expected : {0xB49EC3u, 0x888E7Au, 0x945B55u}) {
    float r = nextValue();
    EXPECT_EQ(randomState(), expected);
    EXPECT_EQ(r, static_cast<float>(expected) / 16777216.0f);
  }
  EXPECT_NEAR(static_cast<float>(0xB49EC3) / 16777216.0f, 0.70554751, 1e-8);

  setRandomState(kRandomStartState);
  test::QuietProcess quiet(3600.0);
  reseedFromClock();
  // 3600.0 as a double starts 0x40AC2000; 0x40AC ^ 0x2000 = 0x60AC goes above the kept low byte
  // 00.
  EXPECT_EQ(randomState(), 0x60AC00u);
  for (uint32_t expected : {0x519AC3u, 0xA19A7Au, 0x793755u}) {
    nextValue();
    EXPECT_EQ(randomState(), expected);
  }
}

// Seconds since midnight, and the single-precision clock value they give.
struct ClockCase {
  const char* name;
  double seconds;
  float expected;
};

void PrintTo(const ClockCase& c, std::ostream* out) {
  *out << c.seconds << " s";
}

// WithParamInterface adds only the parameter; TestWithParam would bring in a second Test base.
class ClockValueTest : public RandomSourceTest, public ::testing::WithParamInterface<ClockCase> {};

TEST_P(ClockValueTest, HasHundredthsInSinglePrecision) {
  const ClockCase& c = GetParam();
  test::QuietProcess quiet(c.seconds);
  EXPECT_EQ(clockValue(), c.expected) << c.seconds;
}

// Floats near 45296 lie 1/256 apart, so .78 rounds to 200/256 = .78125.
INSTANTIATE_TEST_SUITE_P(
    TimesOfDay, ClockValueTest,
    ::testing::Values(ClockCase{"one in the morning", 3600.0, 3600.0f},
                      ClockCase{"afternoon", 45296.78, 45296.78125f},
                      ClockCase{"last hundredth of the day", 86399.99, 86399.9921875f},
                      ClockCase{"midnight", 0.0, 0.0f}, ClockCase{"first hundredth", 0.01, 0.01f}),
    [](const auto& info) { return test::caseName(info.param.name); });

TEST_F(RandomSourceTest, ReseedBits) {
  EXPECT_EQ(reseedBits(3600.0f), 0x60AC);
  EXPECT_EQ(reseedBits(45296.78125f), 0x5EFF);
  EXPECT_EQ(reseedBits(0.0f), 0);
}

TEST_F(RandomSourceTest, ReseedKeepsTheLowByte) {
  test::QuietProcess quiet(0.0);
  setRandomState(0xABCDEF);
  reseedFromClock();
  EXPECT_EQ(randomState(), 0x0000EFu) << "midnight clears bits 8-23";

  // Two files reseeded from the same clock value still draw differently.
  test::setFakeTimeOfDay(3600.0);
  setRandomState(kRandomStartState);
  reseedFromClock();
  std::vector<uint32_t> first, second;
  for (int i = 0; i < 19; ++i) {
    nextValue();
    first.push_back(randomState());
  }
  // The clock bits repeat, but 19 draws have moved the low byte away from 00, so the sequences
  // part.
  reseedFromClock();
  for (int i = 0; i < 19; ++i) {
    nextValue();
    second.push_back(randomState());
  }
  EXPECT_NE(first, second);
}

TEST_F(RandomSourceTest, Scaling) {
  const float largest = 1.0f - 1.0f / 16777216.0f;
  EXPECT_EQ(scaleValue(largest, 32767), 32766);
  EXPECT_EQ(scaleValue(largest, 1), 0);
  EXPECT_EQ(scaleValue(0.0f, 32767), 0);
  EXPECT_EQ(scaleValue(0.5f, 3), 1);
  // Matches (S * n) div 2^24 for every state of a long draw.
  for (int i = 0; i < 10000; ++i) {
    float r = nextValue();
    for (int n : {1, 2, 7, 25, 1000, 32767}) {
      // Widened first, since a 24-bit state times 32767 overflows 32 bits.
      ASSERT_EQ(scaleValue(r, n), static_cast<int>((uint64_t{randomState()} * n) >> 24));
    }
  }
}

}  // namespace
}  // namespace peldron
