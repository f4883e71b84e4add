#include "runtime/string_store.h"

#include <gtest/gtest.h>

#include "runtime/error.h"
#include "test_support.h"

namespace peldron {
namespace {

class StringStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { storeReset(); }
  void TearDown() override { storeReset(); }
};

TEST_F(StringStoreTest, CostOfAString) {
  const std::pair<size_t, size_t> cases[] = {{0, 0}, {1, 4}, {2, 4},
                                             {3, 6}, {4, 6}, {32767, 32770}};
  for (auto [length, cost] : cases) {
    EXPECT_EQ(stringCost(length), cost) << length;
  }
}

// The size of the store written out, not taken from the constant: a store
// a few bytes larger or smaller fails here.
TEST_F(StringStoreTest, HoldsExactly57450Bytes) {
  storeCharge(57'446);
  std::string last = storeKeep("ab");  // 4 bytes: 57,450 in all
  EXPECT_EQ(storeUsed(), 57'450u);
  EXPECT_EQ(test::raisedNumber([] { storeKeep("x"); }), kOutOfStringSpace);
  storeReset();
  EXPECT_FALSE(storeTryCharge(57'451));
  EXPECT_TRUE(storeTryCharge(57'450));
}

TEST_F(StringStoreTest, FillsToTheLastByteAndNoFurther) {
  storeCharge(kStringSpace - 4);
  std::string s = storeKeep("ab");  // exactly the last 4 bytes
  EXPECT_EQ(storeUsed(), kStringSpace);
  EXPECT_EQ(test::raisedNumber([] { storeKeep("x"); }), kOutOfStringSpace);
  EXPECT_EQ(storeUsed(), kStringSpace) << "a failed charge takes nothing";
  storeDrop(s);
  EXPECT_EQ(storeUsed(), kStringSpace - 4);
}

// The high-water mark keeps the peak through releases and failed charges,
// and a reset forgets it with the count.
TEST_F(StringStoreTest, HighWaterMarkKeepsThePeakUntilReset) {
  std::string a = storeKeep("abcdef");  // 8
  std::string b = storeKeep("ab");      // 4
  storeDrop(a);
  EXPECT_EQ(storeUsed(), 4u);
  EXPECT_EQ(storeHighWater(), 12u);
  EXPECT_FALSE(storeTryCharge(kStringSpace));
  EXPECT_EQ(storeHighWater(), 12u) << "a failed charge is no peak";
  storeCharge(kStringSpace - 4);
  EXPECT_EQ(storeHighWater(), kStringSpace);
  storeReset();
  EXPECT_EQ(storeHighWater(), 0u);
}

// Releasing more than is charged is a bookkeeping fault: a debug build
// stops on it, a release build empties the count rather than wrap it.
TEST_F(StringStoreTest, ReleasingMoreThanIsChargedIsAFault) {
  storeCharge(10);
  storeRelease(10);
  EXPECT_EQ(storeUsed(), 0u);
  storeCharge(10);
  EXPECT_DEBUG_DEATH(storeRelease(12), "released more string space than is charged");
#ifdef NDEBUG
  EXPECT_EQ(storeUsed(), 0u);
  EXPECT_TRUE(storeTryCharge(kStringSpace)) << "the whole space is free again";
#endif
}

TEST_F(StringStoreTest, JoinChecksLengthBeforeRoom) {
  std::string big(20000, 'b');
  storeCharge(kStringSpace);  // no room at all
  EXPECT_EQ(test::raisedNumber([&] { storeJoin(big, std::string(12768, 'c')); }),
            kIllegalFunctionCall);
  EXPECT_EQ(test::raisedNumber([&] { storeJoin(big, std::string(12767, 'c')); }),
            kOutOfStringSpace);
  storeReset();
  std::string joined = storeJoin(big, std::string(12767, 'c'));
  EXPECT_EQ(joined.size(), kMaxStringLength);
  EXPECT_EQ(storeUsed(), stringCost(kMaxStringLength));
}

TEST_F(StringStoreTest, TrimRemovesOnlyTrailingSpaces) {
  const std::pair<const char*, const char*> cases[] = {
      {"abc   ", "abc"}, {"  abc", "  abc"}, {"abc\t", "abc\t"}, {"a\t  ", "a\t"},
      {"    ", ""},      {"", ""},           {"a b ", "a b"},
  };
  for (auto [in, out] : cases) {
    storeReset();
    std::string s = storeKeep(in);
    storeTrimTrailingSpaces(s);
    EXPECT_EQ(s, out) << '"' << in << '"';
    EXPECT_EQ(storeUsed(), stringCost(s.size())) << '"' << in << '"';
  }
}

}  // namespace
}  // namespace peldron
