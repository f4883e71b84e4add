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

// A string's length and what it costs in the store.
struct CostCase {
  size_t length;
  size_t cost;
};

void PrintTo(const CostCase& c, std::ostream* out) {
  *out << "length " << c.length;
}

class StringCost : public StringStoreTest, public ::testing::WithParamInterface<CostCase> {};

TEST_P(StringCost, OfAString) {
  const CostCase& c = GetParam();
  EXPECT_EQ(stringCost(c.length), c.cost) << c.length;
}

INSTANTIATE_TEST_SUITE_P(Lengths, StringCost,
                         ::testing::Values(CostCase{0, 0}, CostCase{1, 4}, CostCase{2, 4},
                                           CostCase{3, 6}, CostCase{4, 6}, CostCase{32767, 32770}),
                         [](const auto& info) {
                           return "Length" + std::to_string(info.param.length);
                         });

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

// A kept string before and after its trailing spaces are trimmed.
struct TrimCase {
  const char* name;
  const char* in;
  const char* out;
};

void PrintTo(const TrimCase& c, std::ostream* out) {
  *out << '"' << c.in << '"';
}

class StringTrim : public StringStoreTest, public ::testing::WithParamInterface<TrimCase> {};

TEST_P(StringTrim, RemovesOnlyTrailingSpaces) {
  const TrimCase& c = GetParam();
  std::string s = storeKeep(c.in);
  storeTrimTrailingSpaces(s);
  EXPECT_EQ(s, c.out) << '"' << c.in << '"';
  EXPECT_EQ(storeUsed(), stringCost(s.size())) << '"' << c.in << '"';
}

INSTANTIATE_TEST_SUITE_P(Strings, StringTrim,
                         ::testing::Values(TrimCase{"trailing spaces", "abc   ", "abc"},
                                           TrimCase{"leading spaces stay", "  abc", "  abc"},
                                           TrimCase{"a trailing tab stays", "abc\t", "abc\t"},
                                           TrimCase{"spaces after a tab", "a\t  ", "a\t"},
                                           TrimCase{"spaces only", "    ", ""},
                                           TrimCase{"empty", "", ""},
                                           TrimCase{"an inner space stays", "a b ", "a b"}),
                         [](const auto& info) { return test::caseName(info.param.name); });

}  // namespace
}  // namespace peldron
