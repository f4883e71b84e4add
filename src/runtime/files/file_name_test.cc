#include "runtime/files/file_name.h"

#include <gtest/gtest.h>

#include "runtime/error.h"
#include "test_support.h"

namespace peldron {
namespace {

TEST(NormaliseName, GivesTheNameOnDisk) {
  const std::pair<const char*, const char*> cases[] = {
      {"LANGBACK1", "LANGBACK.1"},
      {"LANGBACK12", "LANGBACK.12"},
      {"LANGBACK123", "LANGBACK.123"},
      {"langback7", "LANGBACK.7"},
      {"LANGUAGE.001", "LANGUAGE.001"},
      {"PELDRON.CFG", "PELDRON.CFG"},
      {"peldron.dat", "PELDRON.DAT"},
      {"FOO.TEXT", "FOO.TEX"},
      {"ABCDEFGH", "ABCDEFGH"},
      {"ABCDEFGHIJKLM", "ABCDEFGH.IJK"},
      {"A.", "A."},
      {"\xe4x", "\xe4X"},
      {"a b", "A B"},
      {"NAME-1_$~!", "NAME-1_$.~!"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(normaliseName(in), out);
  }
}

TEST(NormaliseName, RefusesBadNames) {
  const char* bad[] = {"A\"B",        "A+B",  "A,B",  "A:B",     "A;B",
                       "A<B",         "A=B",  "A>B",  "A[B",     "A]B",
                       "A|B",         "A*",   "A?",   ".HIDDEN", "A.B.C",
                       "A..",         "X\tY", "\x01", "A/B",     "ABCDEFGHIJ.TXT",
                       "LANGBACK12.3"};
  for (const char* name : bad) {
    SCOPED_TRACE(name);
    EXPECT_EQ(test::raisedNumber([&] { normaliseName(name); }), kBadFileName);
  }
  EXPECT_EQ(test::raisedNumber([] { normaliseName(""); }), kBadFileNameOrNumber);
}

}  // namespace
}  // namespace peldron
