/*
 * Holds the error code to tables of literal expectations: number to text, operation and errno to
 * number, and an error to its full words. Each table feeds a parameterized suite, so each row runs
 * and fails as a test of its own. Expected numbers and texts are spelled out instead of taken from
 * the enum, so a changed constant cannot alter both sides of a comparison. The errors are built
 * directly as values; nothing is thrown.
 */
#include "runtime/error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <ostream>
#include <set>
#include <string>

namespace peldron {
namespace {

// Every number the run can meet, with its text written out: a wrong
// number, a lost row or a changed text each fail here.
struct TextCase {
  uint16_t number;
  const char* text;
};

// Must change together with kErrorTexts in error.cc: a row here whose number has no text there
// fails its own test, and a text there without a row here fails AreUnprintable.
const TextCase kTexts[] = {
    {5, "Illegal function call"},   {6, "Overflow"},
    {7, "Out of memory"},           {9, "Subscript out of range"},
    {13, "Type mismatch"},          {14, "Out of string space"},
    {25, "Device fault"},           {52, "Bad file name or number"},
    {53, "File not found"},         {54, "Bad file mode"},
    {55, "File already open"},      {57, "Device I/O error"},
    {58, "File already exists"},    {61, "Disk full"},
    {62, "Input past end of file"}, {64, "Bad file name"},
    {67, "Too many files"},         {68, "Device unavailable"},
    {70, "Permission denied"},      {71, "Disk not ready"},
    {72, "Disk-media error"},       {74, "Rename across disks"},
    {75, "Path/File access error"}, {76, "Path not found"},
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of TextCase.
// Without it a failure would show the raw bytes of the struct.
void PrintTo(const TextCase& c, std::ostream* out) {
  *out << "error " << c.number;
}

class ErrorText : public ::testing::TestWithParam<TextCase> {};

TEST_P(ErrorText, EveryNumberTheRunMeetsHasItsText) {
  const TextCase& c = GetParam();
  EXPECT_EQ(errorText(c.number), c.text) << c.number;
}

// Test names must be unique, so a number listed twice in kTexts is rejected here.
INSTANTIATE_TEST_SUITE_P(Numbers, ErrorText, ::testing::ValuesIn(kTexts), [](const auto& info) {
  return "Error" + std::to_string(info.param.number);
});

TEST(ErrorTextOthers, AreUnprintable) {
  std::set<uint16_t> known;
  for (const TextCase& c : kTexts) {
    known.insert(c.number);
  }
  // Every other 16-bit number, the neighbours of each known one included.
  for (uint32_t n = 0; n <= 0xFFFF; ++n) {
    // n is 32 bits wide because a uint16_t would wrap from 65535 to 0 and the loop would never
    // end. With 24 known numbers, 65512 others are checked.
    if (known.count(static_cast<uint16_t>(n)) == 0) {
      // ASSERT stops at the first wrong number instead of reporting thousands.
      ASSERT_EQ(errorText(static_cast<uint16_t>(n)), "Unprintable error") << n;
    }
  }
}

struct OpCase {
  OsOp op;
  int err;
  // Matters only when err is ENOENT; errorNumberFor() ignores it for other errno values.
  bool dirGone;
  uint16_t expected;
};

// The operation shows as its position in OsOp, counted from 0, so a failing rename reads "op 5".
void PrintTo(const OpCase& c, std::ostream* out) {
  *out << "op " << static_cast<int>(c.op) << " errno " << c.err << (c.dirGone ? " dir gone" : "");
}

class ErrorNumberFor : public ::testing::TestWithParam<OpCase> {};

TEST_P(ErrorNumberFor, MapsErrnoPerOperation) {
  const OpCase& c = GetParam();
  EXPECT_EQ(errorNumberFor(c.op, c.err, c.dirGone), c.expected);
}

// The rows take the different ways through errorNumberFor(). ENOENT is settled before the table,
// by dirGone and the operation. ENOSPC has a table row and gives 67 for kCreate but 61 for kWrite.
// EINVAL has no row, so the fallback decides: 53 for kOpenRead, 67 for kCreate, 5 for kRename.
const OpCase kOpCases[] = {
    OpCase{OsOp::kOpenRead, ENOENT, false, 53},
    OpCase{OsOp::kOpenRead, ENOENT, true, 76},
    OpCase{OsOp::kOpenRead, EACCES, false, 75},
    OpCase{OsOp::kOpenRead, EISDIR, false, 75},
    OpCase{OsOp::kOpenRead, EBUSY, false, 70},
    OpCase{OsOp::kOpenRead, EMFILE, false, 53},
    OpCase{OsOp::kOpenRead, EIO, false, 57},
    OpCase{OsOp::kOpenRead, EINVAL, false, 53},
    OpCase{OsOp::kOpenWrite, EACCES, false, 75},
    OpCase{OsOp::kOpenWrite, EROFS, false, 70},
    OpCase{OsOp::kOpenWrite, ENFILE, false, 67},
    OpCase{OsOp::kCreate, ENOSPC, false, 67},
    OpCase{OsOp::kCreate, ENOENT, false, 76},
    OpCase{OsOp::kCreate, EACCES, false, 75},
    OpCase{OsOp::kCreate, EINVAL, false, 67},
    OpCase{OsOp::kWrite, ENOSPC, false, 61},
    OpCase{OsOp::kWrite, EDQUOT, false, 61},
    OpCase{OsOp::kWrite, EFBIG, false, 61},
    OpCase{OsOp::kWrite, EIO, false, 57},
    OpCase{OsOp::kWrite, EBADF, false, 75},
    OpCase{OsOp::kRead, EIO, false, 57},
    OpCase{OsOp::kRead, EBUSY, false, 70},
    OpCase{OsOp::kRename, ENOENT, false, 53},
    OpCase{OsOp::kRename, ENOENT, true, 76},
    OpCase{OsOp::kRename, EEXIST, false, 58},
    OpCase{OsOp::kRename, ENOTEMPTY, false, 58},
    OpCase{OsOp::kRename, EACCES, false, 58},
    OpCase{OsOp::kRename, EXDEV, false, 74},
    OpCase{OsOp::kRename, EINVAL, false, 5},
    OpCase{OsOp::kChangeDirectory, EACCES, false, 75},
    OpCase{OsOp::kChangeDirectory, EPERM, false, 75},
    OpCase{OsOp::kChangeDirectory, ENOENT, false, 76},
    OpCase{OsOp::kChangeDirectory, ENOTDIR, false, 76},
    OpCase{OsOp::kChangeDirectory, ELOOP, false, 76},
};

// Without a name generator the tests are numbered by position, so a row inserted in the middle
// renames those after it.
INSTANTIATE_TEST_SUITE_P(Errno, ErrorNumberFor, ::testing::ValuesIn(kOpCases));

// The words of an error, as the run's line on standard error and --check
// both give them: the run's own reason first, then the system's, then the
// meaning of the number; the number and its text always.
struct WordsCase {
  // Becomes part of the test name, so it has to be unique and free of spaces and punctuation.
  const char* name;
  ErrorRaised error;
  const char* words;
};

void PrintTo(const WordsCase& c, std::ostream* out) {
  *out << c.name;
}

class DescribeError : public ::testing::TestWithParam<WordsCase> {};

TEST_P(DescribeError, GivesTheReasonAndTheNumber) {
  EXPECT_EQ(describeError(GetParam().error), GetParam().words);
  // A report may print the two parts separately, so joined by hand they must give the same words.
  EXPECT_EQ(describeError(GetParam().error),
            errorReason(GetParam().error) + " (" + errorNumberWords(GetParam().error) + ")");
}

// Rows with an errno and no own reason expect the wording of strerror(), which belongs to the C
// library and its locale. Rows with neither get their reason from the number, and for some numbers
// from the site or subject too: kOutOfMemory reads differently for kSiteHintList and
// kSiteOpenFile. The figures 32767 and 57450 come from kMaxStringLength and kStringSpace, so
// changing those constants means changing these rows.
const WordsCase kWords[] = {
    {"SystemReason",
     {kDiskFull, kSiteWriteLine, "LANGUAGE.004", ENOSPC},
     "No space left on device (error 61, Disk full)"},
    {"RunsOwnReason",
     {kPathFileAccessError, kSiteOpenFile, "LANGBACK.1", 0, "a file of 4 GiB or more"},
     "a file of 4 GiB or more (error 75, Path/File access error)"},
    // A reason kept through onLineOf() carries no errno, but should one
    // come with it, the run's own words still say more.
    {"OwnReasonBeforeTheSystems",
     {kPathFileAccessError, kSiteOpenFile, "x", EACCES, "others can write the directory"},
     "others can write the directory (error 75, Path/File access error)"},
    {"ReadOnlyIsNamedWithItsRemedy",
     {kPermissionDenied, kSiteOpenFile, "LANGUAGE.001", EROFS},
     "Read-only file system (error 70, Permission denied; the file system is mounted "
     "read-only: remount it read-write)"},
    {"NoReasonGiven",
     {kInputPastEnd, kSiteReadLine, "PELDRON.CFG", 0},
     "the file ends before the lines a run needs (too few lines, or LF-only line ends) "
     "(error 62, Input past end of file)"},
    {"LongLine",
     {kIllegalFunctionCall, kSiteJoin, {}, 0},
     "a line of 32767 bytes or more (error 5, Illegal function call)"},
    {"StringSpace",
     {kOutOfStringSpace, kSiteStringStore, {}, 0},
     "the hints and prompts do not fit in the string space of 57450 bytes "
     "(error 14, Out of string space)"},
    {"HintIndex",
     {kOutOfMemory, kSiteHintList, "PELDRON.CFG line 3", 0},
     "the index of this many hints does not fit in the string space (error 7, Out of memory)"},
    {"FileBlock",
     {kOutOfMemory, kSiteOpenFile, "PELDRON.DAT", 0},
     "no room left in the string space for the open file's block (error 7, Out of memory)"},
    {"EmptyDirectoryName",
     {kPathNotFound, kSiteChangeDirectory, {}, 0},
     "the directory name is empty (error 76, Path not found)"},
    {"MissingDirectory",
     {kPathNotFound, kSiteOpenFile, "lang/LANGBACK.1", 0},
     "no such directory (error 76, Path not found)"},
    {"Locked",
     {kPermissionDenied, kSiteLockDirectory, "/srv/lang", 0},
     "locked (error 70, Permission denied)"},
    {"NumberAlone",
     {kDiskNotReady, kSiteUnknown, {}, 0},
     "Disk not ready (error 71, Disk not ready)"},
    {"UnknownNumber", {99, kSiteUnknown, {}, 0}, "Unprintable error (error 99, Unprintable error)"},
};

INSTANTIATE_TEST_SUITE_P(Errors, DescribeError, ::testing::ValuesIn(kWords),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace peldron
