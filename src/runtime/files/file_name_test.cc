/*
 * Holds normaliseName() to two tables, one pairing accepted names with their exact results and one
 * of names that must raise, and tests the empty name apart because it has its own error number.
 */
#include "runtime/files/file_name.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

#include "runtime/error.h"
#include "test_support.h"

namespace peldron {
namespace {

// A name by its position and its letters and digits: several bad names
// differ only in a sign.
std::string indexedName(size_t index, std::string_view name) {
  // GoogleTest needs parameter names unique within a suite, so the index must stay: A+B and A,B
  // share their letters.
  return "N" + std::to_string(index) + test::caseName(name);
}

struct NameCase {
  const char* in;
  const char* out;
};

// Must stay in the namespace of NameCase, where GoogleTest finds it by argument-dependent lookup;
// without it a failure would show the struct's raw bytes.
void PrintTo(const NameCase& c, std::ostream* out) {
  *out << '"' << c.in << '"';
}

class NameOnDisk : public ::testing::TestWithParam<NameCase> {};

TEST_P(NameOnDisk, IsTheNormalisedName) {
  EXPECT_EQ(normaliseName(GetParam().in), GetParam().out);
}

// ABCDEFGHIJKLM loses L and M after the inserted dot, ABCDEFGH shows that eight characters get no
// dot, and the \xe4 byte that only ASCII letters change case.
INSTANTIATE_TEST_SUITE_P(
    NormaliseName, NameOnDisk,
    ::testing::Values(NameCase{"LANGBACK1", "LANGBACK.1"}, NameCase{"LANGBACK12", "LANGBACK.12"},
                      NameCase{"LANGBACK123", "LANGBACK.123"}, NameCase{"langback7", "LANGBACK.7"},
                      NameCase{"LANGUAGE.001", "LANGUAGE.001"},
                      NameCase{"PELDRON.CFG", "PELDRON.CFG"},
                      NameCase{"peldron.dat", "PELDRON.DAT"}, NameCase{"FOO.TEXT", "FOO.TEX"},
                      NameCase{"ABCDEFGH", "ABCDEFGH"}, NameCase{"ABCDEFGHIJKLM", "ABCDEFGH.IJK"},
                      NameCase{"A.", "A."}, NameCase{"\xe4x", "\xe4X"}, NameCase{"a b", "A B"},
                      NameCase{"NAME-1_$~!", "NAME-1_$.~!"}),
    [](const auto& info) { return indexedName(info.index, info.param.in); });

class BadName : public ::testing::TestWithParam<const char*> {};

TEST_P(BadName, IsRefused) {
  EXPECT_EQ(test::raisedNumber([] { normaliseName(GetParam()); }), kBadFileName);
}

// The last two fail at their own dot, because the ninth character has already brought one in.
INSTANTIATE_TEST_SUITE_P(NormaliseName, BadName,
                         ::testing::Values("A\"B", "A+B", "A,B", "A:B", "A;B", "A<B", "A=B", "A>B",
                                           "A[B", "A]B", "A|B", "A*", "A?", ".HIDDEN", "A.B.C",
                                           "A..", "X\tY", "\x01", "A/B", "ABCDEFGHIJ.TXT",
                                           "LANGBACK12.3"),
                         [](const auto& info) { return indexedName(info.index, info.param); });

TEST(NormaliseName, AnEmptyNameIsNoName) {
  EXPECT_EQ(test::raisedNumber([] { normaliseName(""); }), kBadFileNameOrNumber);
}

}  // namespace
}  // namespace peldron
