#include "language/names.h"

#include <gtest/gtest.h>

#include "runtime/files/file_name.h"

namespace peldron {
namespace {

TEST(LanguageNames, BackupAndLanguageNamesForANumber) {
  struct Case {
    int n;
    const char* backupOnDisk;
    const char* language;
  };
  const Case cases[] = {
      {1, "LANGBACK.1", "LANGUAGE.001"},     {7, "LANGBACK.7", "LANGUAGE.007"},
      {12, "LANGBACK.12", "LANGUAGE.012"},   {42, "LANGBACK.42", "LANGUAGE.042"},
      {345, "LANGBACK.345", "LANGUAGE.345"}, {999, "LANGBACK.999", "LANGUAGE.999"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(normaliseName(backupName(c.n)), c.backupOnDisk);
    EXPECT_EQ(languageName(c.n), c.language);
    EXPECT_EQ(normaliseName(languageName(c.n)), c.language);
  }
}

}  // namespace
}  // namespace peldron
