#include "config/hint_list.h"

#include <gtest/gtest.h>
#include <unistd.h>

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

TEST_F(HintListTest, Limits) {
  const std::string two = test::crlf({"a", "b"});
  struct Case {
    const char* what;
    int count;
    std::string bytes;
    bool writeDat;
    int error;
  };
  const Case cases[] = {
      {"count 0", 0, two, true, kSubscriptOutOfRange},
      {"negative count", -3, two, true, kSubscriptOutOfRange},
      {"count 16,385", 16385, two, true, kSubscriptOutOfRange},
      {"count 9 checked before the open", 0, "", false, kSubscriptOutOfRange},
      {"index does not fit", 16384, two, true, kOutOfMemory},
      {"index just fits, file short", 14000, two, true, kInputPastEnd},
      {"missing file", 2, "", false, kFileNotFound},
      {"fewer lines", 3, two, true, kInputPastEnd},
      {"LF line ends are one line", 2, "a\nb\n", true, kInputPastEnd},
      {"text does not fit", 3, test::crlf({std::string(30000, 'x'), std::string(30000, 'y'), "z"}),
       true, kOutOfStringSpace},
      {"one hint", 1, "only\r\n", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (!c.writeDat) {
      unlink((dir_ / "PELDRON.DAT").c_str());
    }
    EXPECT_EQ(load(c.count, c.bytes, c.writeDat), c.error);
  }
}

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
