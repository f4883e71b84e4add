// The inspection in the test process: it must leave the run-wide state as
// it found it, so that a run after it behaves as any other run.
#include "run/check/check.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "runtime/files/line_file.h"
#include "runtime/string_store.h"
#include "test_support.h"

namespace peldron {
namespace {

using test::crlf;

TEST(Check, LeavesNoFileOpenNoStringChargedAndTheDirectoryAsItWas) {
  test::TempDir root;
  test::Tree tree = test::makeTree(root, 2, 2, {"ONE", "TWO"},
                                   {{"LANGUAGE.001", crlf(test::promptLines("A"))},
                                    {"LANGBACK.2", crlf(test::promptLines("B", 10))}});
  char before[4096];
  ASSERT_NE(::getcwd(before, sizeof before), nullptr);
  ASSERT_EQ(::chdir(tree.home.c_str()), 0);
  Report report = inspectRun();
  char after[4096];
  ASSERT_NE(::getcwd(after, sizeof after), nullptr);
  ASSERT_EQ(::chdir(before), 0);
  EXPECT_EQ(std::string(after), tree.home);
  EXPECT_FALSE(report.runWouldSucceed);
  EXPECT_EQ(storeUsed(), 0u);
  for (const auto& file : fileTable()) {
    EXPECT_EQ(file, nullptr);
  }
  ASSERT_FALSE(report.lines.empty());
  EXPECT_EQ(report.lines.back(), "result: a run would not succeed; see the MISTAKE lines");
}

}  // namespace
}  // namespace peldron
