#include "config/hint_list.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <ostream>
#include <string>

#include "run/run.h"
#include "runtime/console/tones.h"
#include "runtime/error.h"
#include "runtime/files/line_file.h"
#include "runtime/string_store.h"
#include "test_support.h"

namespace peldron {
namespace {

class HintListTest : public ::testing::Test {
 protected:
  void SetUp() override { reset(); }
  void TearDown() override {
    tonesShutdown();
    reset();
  }
  static void reset() { resetRun(); }
  // Loads `count` hints from `bytes`: 0, or the error number raised.
  int load(int count, const std::string& bytes, bool writeDat = true) {
    reset();
    if (writeDat) {
      test::writeFile(dir_ / "PELDRON.DAT", bytes);
    }
    return test::raisedNumber([&] { loadHintList(count); });
  }

  test::QuietProcess quiet_;
  test::CurrentTempDir dir_;
};

TEST_F(HintListTest, KeepsHintsByteForByte) {
  ASSERT_EQ(load(4, test::crlf({"  padded  ", "", "tab\tend\t", "@CR@ codes \xff", "never read"})),
            0);
  EXPECT_EQ(hintListSize(), 4);
  EXPECT_EQ(hint(1), "  padded  ");
  EXPECT_EQ(hint(2), "");
  EXPECT_EQ(hint(3), "tab\tend\t");
  EXPECT_EQ(hint(4), "@CR@ codes \xff");
  EXPECT_EQ(availableFileNumber(), 1) << "PELDRON.DAT is closed";
  EXPECT_EQ(storeUsed(), 4 * kHintIndexBytes + stringCost(10) + stringCost(8) + stringCost(12));
}

// Each limit of the count and of the file, with the error it raises; each
// case in a directory of its own, where PELDRON.DAT is written only when
// the case has one.
struct LimitCase {
  const char* what;
  int count;
  std::string bytes;
  bool writeDat;
  int error;
};

void PrintTo(const LimitCase& c, std::ostream* out) {
  *out << c.what;
}

class HintListLimit : public HintListTest, public ::testing::WithParamInterface<LimitCase> {};

TEST_P(HintListLimit, RaisesItsError) {
  const LimitCase& c = GetParam();
  EXPECT_EQ(load(c.count, c.bytes, c.writeDat), c.error);
}

const std::string kTwo = test::crlf({"a", "b"});

INSTANTIATE_TEST_SUITE_P(
    Limits, HintListLimit,
    ::testing::Values(LimitCase{"count 0", 0, kTwo, true, kSubscriptOutOfRange},
                      LimitCase{"negative count", -3, kTwo, true, kSubscriptOutOfRange},
                      LimitCase{"count 16,385", 16385, kTwo, true, kSubscriptOutOfRange},
                      LimitCase{"count 9 checked before the open", 0, "", false,
                                kSubscriptOutOfRange},
                      LimitCase{"index does not fit", 16384, kTwo, true, kOutOfMemory},
                      LimitCase{"index just fits, file short", 14000, kTwo, true, kInputPastEnd},
                      LimitCase{"missing file", 2, "", false, kFileNotFound},
                      LimitCase{"fewer lines", 3, kTwo, true, kInputPastEnd},
                      LimitCase{"LF line ends are one line", 2, "a\nb\n", true, kInputPastEnd},
                      LimitCase{"text does not fit", 3,
                                test::crlf({std::string(30000, 'x'), std::string(30000, 'y'), "z"}),
                                true, kOutOfStringSpace},
                      LimitCase{"one hint", 1, "only\r\n", true, 0}),
    [](const auto& info) { return test::caseName(info.param.what); });

// Where the refusal names a line of its own and what to do about it: the
// run's line and --check print this remedy as it is, so the count it
// offers must be the number of lines the run did read.
struct RemedyCase {
  const char* what;
  int count;
  std::string bytes;
  std::string subject;
  std::string remedy;
};

void PrintTo(const RemedyCase& c, std::ostream* out) {
  *out << c.what;
}

class HintListRemedy : public HintListTest, public ::testing::WithParamInterface<RemedyCase> {};

TEST_P(HintListRemedy, NamesTheLineAndWhatToDo) {
  const RemedyCase& c = GetParam();
  test::writeFile(dir_ / "PELDRON.DAT", c.bytes);
  try {
    loadHintList(c.count);
    ADD_FAILURE() << "nothing raised";
  } catch (const ErrorRaised& error) {
    EXPECT_EQ(error.subject, c.subject);
    EXPECT_EQ(error.remedy, c.remedy);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, HintListRemedy,
    ::testing::Values(
        RemedyCase{"count out of range", 0, kTwo, "PELDRON.CFG line 3",
                   "give the number of hints to use"},
        RemedyCase{"two lines of five", 5, kTwo, "PELDRON.DAT line 3",
                   "lower the hint count on line 3 of PELDRON.CFG to 2, or add hints"},
        RemedyCase{"LF line ends read as one line", 2, "a\nb\n", "PELDRON.DAT line 2",
                   "lower the hint count on line 3 of PELDRON.CFG to 1, or add hints"},
        RemedyCase{"an empty file", 2, "", "PELDRON.DAT line 1",
                   "put the hints in it, one a line, each ended by CR LF"},
        // Only a count that also fits beside the language files would
        // help, which the run does not know here.
        RemedyCase{"text does not fit", 3,
                   test::crlf({std::string(30000, 'x'), std::string(30000, 'y'), "z"}),
                   "PELDRON.DAT line 2", ""}),
    [](const auto& info) { return test::caseName(info.param.what); });

// The whole store at its boundary, numbers written out. While the second
// hint is read the store holds the index (2 x 4 = 8 bytes), the block of
// the open PELDRON.DAT (512 + cost of the 11-byte name, 14, + 40 = 566),
// the first hint (32,000 bytes, cost 32,002) and the second: 24,872 bytes
// cost 24,874 and make 57,450, the last byte; one byte more does not fit.
TEST_F(HintListTest, HintsFillTheStoreToItsLastByte) {
  const std::string first(32'000, 'f');
  EXPECT_EQ(load(2, test::crlf({first, std::string(24'872, 's')})), 0);
  EXPECT_EQ(hint(2).size(), 24'872u);
  EXPECT_EQ(load(2, test::crlf({first, std::string(24'873, 's')})), kOutOfStringSpace);
}

}  // namespace
}  // namespace peldron
