#include "runtime/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace peldron {
namespace {

TEST(ErrorText, KnownAndUnknownNumbers) {
  EXPECT_EQ(errorText(53), "File not found");
  EXPECT_EQ(errorText(62), "Input past end of file");
  EXPECT_EQ(errorText(75), "Path/File access error");
  EXPECT_EQ(errorText(76), "Path not found");
  EXPECT_EQ(errorText(72), "Disk-media error");
  for (uint16_t unknown : {0, 1, 8, 56, 77, 255, 65535}) {
    EXPECT_EQ(errorText(unknown), "Unprintable error") << unknown;
  }
}

TEST(ErrorNumberFor, MapsErrnoPerOperation) {
  struct Case {
    OsOp op;
    int err;
    bool dirGone;
    uint16_t expected;
  };
  const Case cases[] = {
      {OsOp::kOpenRead, ENOENT, false, 53},
      {OsOp::kOpenRead, ENOENT, true, 76},
      {OsOp::kOpenRead, EACCES, false, 75},
      {OsOp::kOpenRead, EISDIR, false, 75},
      {OsOp::kOpenRead, EBUSY, false, 70},
      {OsOp::kOpenRead, EMFILE, false, 53},
      {OsOp::kOpenRead, EIO, false, 57},
      {OsOp::kOpenRead, EINVAL, false, 53},
      {OsOp::kOpenWrite, EACCES, false, 75},
      {OsOp::kOpenWrite, EROFS, false, 70},
      {OsOp::kOpenWrite, ENFILE, false, 67},
      {OsOp::kCreate, ENOSPC, false, 67},
      {OsOp::kCreate, ENOENT, false, 76},
      {OsOp::kCreate, EACCES, false, 75},
      {OsOp::kCreate, EINVAL, false, 67},
      {OsOp::kWrite, ENOSPC, false, 61},
      {OsOp::kWrite, EDQUOT, false, 61},
      {OsOp::kWrite, EFBIG, false, 61},
      {OsOp::kWrite, EIO, false, 57},
      {OsOp::kWrite, EBADF, false, 75},
      {OsOp::kRead, EIO, false, 57},
      {OsOp::kRead, EBUSY, false, 70},
      {OsOp::kRename, ENOENT, false, 53},
      {OsOp::kRename, ENOENT, true, 76},
      {OsOp::kRename, EEXIST, false, 58},
      {OsOp::kRename, ENOTEMPTY, false, 58},
      {OsOp::kRename, EACCES, false, 58},
      {OsOp::kRename, EXDEV, false, 74},
      {OsOp::kRename, EINVAL, false, 5},
      {OsOp::kChangeDirectory, EACCES, false, 75},
      {OsOp::kChangeDirectory, EPERM, false, 75},
      {OsOp::kChangeDirectory, ENOENT, false, 76},
      {OsOp::kChangeDirectory, ENOTDIR, false, 76},
      {OsOp::kChangeDirectory, ELOOP, false, 76},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "op " << static_cast<int>(c.op) << " errno " << c.err);
    EXPECT_EQ(errorNumberFor(c.op, c.err, c.dirGone), c.expected);
  }
}

}  // namespace
}  // namespace peldron
