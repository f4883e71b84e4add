// When a line is taken to go into the journal: JOURNAL_STREAM must name
// exactly the stream written to, in the form systemd gives it.
#include "runtime/journal.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <ostream>
#include <string>

#include "runtime/os.h"
#include "test_support.h"

namespace peldron {
namespace {

// For a value that must be refused, `device` is empty and `inode` is not compared, so the 0 in
// those rows is only a filler.
struct StreamValueCase {
  const char* name;
  const char* value;
  std::optional<unsigned long long> device;  // nothing: the value names no stream
  unsigned long long inode;
};

void PrintTo(const StreamValueCase& c, std::ostream* out) {
  *out << c.name;
}

class StreamValue : public ::testing::TestWithParam<StreamValueCase> {};

TEST_P(StreamValue, NamesAStreamOnlyInSystemdsForm) {
  const StreamValueCase& c = GetParam();
  std::optional<StreamId> id = parseJournalStream(c.value);
  // Fatal on a mismatch, so `*c.device` below is read only where the case has a device.
  ASSERT_EQ(id.has_value(), c.device.has_value()) << c.value;
  if (id) {
    EXPECT_EQ(id->device, *c.device);
    EXPECT_EQ(id->inode, c.inode);
  }
}

// LargestInode is 2^64 - 1, the most 64 bits hold; BeyondAnyInode is one more, which from_chars
// refuses as out of range. SecondColon splits at the first colon, leaving "123:4" for the inode,
// where the number ends before the text does.
INSTANTIATE_TEST_SUITE_P(
    Journal, StreamValue,
    ::testing::Values(StreamValueCase{"Plain", "8:123456", 8ULL, 123456ULL},
                      StreamValueCase{"Zeros", "0:0", 0ULL, 0ULL},
                      StreamValueCase{"LargestInode", "2049:18446744073709551615", 2049ULL,
                                      18446744073709551615ULL},
                      StreamValueCase{"Empty", "", std::nullopt, 0},
                      StreamValueCase{"NoColon", "8123456", std::nullopt, 0},
                      StreamValueCase{"NoDevice", ":123", std::nullopt, 0},
                      StreamValueCase{"NoInode", "8:", std::nullopt, 0},
                      StreamValueCase{"Signed", "+8:123", std::nullopt, 0},
                      StreamValueCase{"Negative", "8:-123", std::nullopt, 0},
                      StreamValueCase{"Blank", "8: 123", std::nullopt, 0},
                      StreamValueCase{"TrailingText", "8:123\n", std::nullopt, 0},
                      StreamValueCase{"SecondColon", "8:123:4", std::nullopt, 0},
                      StreamValueCase{"Hexadecimal", "0x8:123", std::nullopt, 0},
                      StreamValueCase{"BeyondAnyInode", "8:18446744073709551616", std::nullopt, 0}),
    [](const auto& info) { return std::string(info.param.name); });

// JOURNAL_STREAM set for the length of a test, and put back after.
class JournalStream : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied before any test changes the environment, since setenv() or unsetenv() may invalidate
    // the pointer getenv() gave.
    if (const char* value = std::getenv("JOURNAL_STREAM")) {
      saved_ = value;
    }
    // Both files lie in one directory, so their device is normally the same and the inode alone
    // tells them apart.
    fd_ = ::open((dir_ / "errors").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd_, 0);
    other_ = ::open((dir_ / "other").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(other_, 0);
  }
  void TearDown() override {
    // An empty `saved_` means the variable was not set at all, which differs from set to an empty
    // text.
    if (saved_) {
      ::setenv("JOURNAL_STREAM", saved_->c_str(), 1);
    } else {
      ::unsetenv("JOURNAL_STREAM");
    }
    ::close(fd_);
    ::close(other_);
  }
  // The device goes in as one decimal number, the whole st_dev, as parseJournalStream() reads it,
  // not as a major and minor pair.
  static std::string idOf(int fd) {
    struct stat st {};
    EXPECT_EQ(::fstat(fd, &st), 0);
    return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  }
  test::TempDir dir_;
  // GoogleTest runs TearDown() even after a fatal failure in SetUp(); a descriptor still at -1
  // then makes close() fail harmlessly.
  int fd_ = -1;
  int other_ = -1;
  std::optional<std::string> saved_;
};

TEST_F(JournalStream, OnlyTheNamedStreamGetsThePriority) {
  ::setenv("JOURNAL_STREAM", idOf(fd_).c_str(), 1);
  EXPECT_EQ(journalPrefix(fd_, JournalPriority::kError), "<3>");
  EXPECT_EQ(journalPrefix(fd_, JournalPriority::kNotice), "<5>");
  // Standard error sent elsewhere by a child of the unit's process keeps
  // the variable, and is no journal.
  EXPECT_EQ(journalPrefix(other_, JournalPriority::kError), "");
  ::unsetenv("JOURNAL_STREAM");
  EXPECT_EQ(journalPrefix(fd_, JournalPriority::kError), "");
}

TEST_F(JournalStream, ADeviceOrInodeAloneIsNotTheStream) {
  struct stat st {};
  ASSERT_EQ(::fstat(fd_, &st), 0);
  // Each value is well formed and off by one in a single number, so a comparison that left out
  // either half would accept one of them.
  for (const std::string& value :
       {std::to_string(st.st_dev + 1) + ":" + std::to_string(st.st_ino),
        std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1)}) {
    ::setenv("JOURNAL_STREAM", value.c_str(), 1);
    EXPECT_FALSE(isJournalStream(fd_)) << value;
  }
}

TEST_F(JournalStream, AStreamThatCannotBeLookedAtIsNoJournal) {
  ::setenv("JOURNAL_STREAM", idOf(fd_).c_str(), 1);
  test::OsOverride table;
  // A failed call that leaves the very numbers behind still tells nothing.
  static struct stat real {};
  ASSERT_EQ(::fstat(fd_, &real), 0);
  // The lambda captures nothing and can still use `real` because that is static.
  os.fstat = [](int, struct stat* st) {
    *st = real;
    errno = EBADF;
    return -1;
  };
  // The numbers left in the buffer match JOURNAL_STREAM, so only the check of fstat's result can
  // make this false.
  EXPECT_FALSE(isJournalStream(fd_));
}

}  // namespace
}  // namespace peldron
