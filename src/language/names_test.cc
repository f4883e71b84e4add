/*
 * Checks the names built for numbers of one, two and three digits, both as returned and as
 * normaliseName() turns them into names on disk.
 */
#include "language/names.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "runtime/files/file_name.h"

namespace peldron {
namespace {

struct NamesCase {
  int n;
  const char* backupOnDisk;
  const char* language;
};

// GoogleTest finds this overload by its parameter type and shows the number for a case.
void PrintTo(const NamesCase& c, std::ostream* out) {
  *out << c.n;
}

// Within this unnamed namespace the fixture hides the struct of the same name from names.h.
class LanguageNames : public ::testing::TestWithParam<NamesCase> {};

TEST_P(LanguageNames, BackupAndLanguageNamesForANumber) {
  const NamesCase& c = GetParam();
  EXPECT_EQ(normaliseName(backupName(c.n)), c.backupOnDisk);
  EXPECT_EQ(languageName(c.n), c.language);
  // A language name already has its on-disk form, so normalising must leave it unchanged.
  EXPECT_EQ(normaliseName(languageName(c.n)), c.language);
}

INSTANTIATE_TEST_SUITE_P(Numbers, LanguageNames,
                         ::testing::Values(NamesCase{1, "LANGBACK.1", "LANGUAGE.001"},
                                           NamesCase{7, "LANGBACK.7", "LANGUAGE.007"},
                                           NamesCase{12, "LANGBACK.12", "LANGUAGE.012"},
                                           NamesCase{42, "LANGBACK.42", "LANGUAGE.042"},
                                           NamesCase{345, "LANGBACK.345", "LANGUAGE.345"},
                                           NamesCase{999, "LANGBACK.999", "LANGUAGE.999"}),
                         [](const auto& info) { return "N" + std::to_string(info.param.n); });

}  // namespace
}  // namespace peldron
