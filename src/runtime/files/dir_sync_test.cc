// Which directory is synced, how often, and what a failed sync gives.
#include "runtime/files/dir_sync.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ostream>
#include <string>
#include <vector>

#include "runtime/os.h"
#include "test_support.h"

namespace peldron {
namespace {

// Every sync is recorded by the inode it was asked for, answered with
// `syncResult`, and never reaches the disk: no case waits for one.
class DirSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    synced.clear();
    syncedFds.clear();
    syncResult = 0;
    syncNotedChanges();
    os.fsync = recordedSync;
  }
  void TearDown() override { syncNotedChanges(); }

  static int recordedSync(int fd) {
    struct stat st {};
    EXPECT_EQ(::fstat(fd, &st), 0);
    synced.push_back(st.st_ino);
    syncedFds.push_back(fd);
    if (syncResult != 0) {
      errno = syncResult;
      return -1;
    }
    return 0;
  }
  static ino_t inodeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_ino;
  }

  static inline std::vector<ino_t> synced;
  static inline std::vector<int> syncedFds;
  static inline int syncResult = 0;
  test::OsOverride table_;
  test::CurrentTempDir first_;
};

TEST_F(DirSyncTest, NotedChangesAreSyncedOnceWhereTheyWereMadeWhereverTheRunIsThen) {
  test::TempDir second;
  ASSERT_EQ(noteDirectoryChange(), 0);
  ASSERT_EQ(::chdir(second.path.c_str()), 0);
  // A second note, made elsewhere, adds nothing: a run gives names in its
  // one directory only.
  ASSERT_EQ(noteDirectoryChange(), 0);
  EXPECT_EQ(syncNotedChanges(), 0);
  EXPECT_EQ(synced, (std::vector<ino_t>{inodeOf(first_.path)}));
  EXPECT_EQ(syncNotedChanges(), 0);
  EXPECT_EQ(synced.size(), 1u) << "a sync with nothing noted synced again";
}

TEST_F(DirSyncTest, NothingNotedSyncsNothing) {
  EXPECT_EQ(syncNotedChanges(), 0);
  EXPECT_TRUE(synced.empty());
}

TEST_F(DirSyncTest, ANoteWhoseOpenFailsNotesNothing) {
  os.open = [](const char*, int, mode_t) {
    errno = EMFILE;
    return -1;
  };
  EXPECT_EQ(noteDirectoryChange(), EMFILE);
  EXPECT_EQ(syncNotedChanges(), 0);
  EXPECT_TRUE(synced.empty());
}

// What a directory sync that fails gives: a file system that cannot sync a
// directory at all is no failure, anything else is.
struct SyncFailureCase {
  const char* name;
  int err;
  int result;
};

void PrintTo(const SyncFailureCase& c, std::ostream* out) {
  *out << c.name;
}

class SyncFailure : public DirSyncTest, public ::testing::WithParamInterface<SyncFailureCase> {};

TEST_P(SyncFailure, GivesItsErrnoOrNoneAndForgetsTheNote) {
  syncResult = GetParam().err;
  ASSERT_EQ(noteDirectoryChange(), 0);
  EXPECT_EQ(syncNotedChanges(), GetParam().result);
  ASSERT_EQ(syncedFds.size(), 1u);
  EXPECT_EQ(::fcntl(syncedFds[0], F_GETFD), -1) << "the noted directory was left open";
  EXPECT_EQ(syncNotedChanges(), 0);
  EXPECT_EQ(synced.size(), 1u) << "a failed sync left its note behind";

  synced.clear();
  syncedFds.clear();
  EXPECT_EQ(syncDirectoryOf("LANGUAGE.001"), GetParam().result);
  ASSERT_EQ(syncedFds.size(), 1u);
  EXPECT_EQ(::fcntl(syncedFds[0], F_GETFD), -1) << "the synced directory was left open";
}

INSTANTIATE_TEST_SUITE_P(Sync, SyncFailure,
                         ::testing::Values(SyncFailureCase{"Done", 0, 0},
                                           SyncFailureCase{"NotForDirectories", EINVAL, 0},
                                           SyncFailureCase{"ReadOnly", EROFS, 0},
                                           SyncFailureCase{"DeviceFailure", EIO, EIO},
                                           SyncFailureCase{"NoSpace", ENOSPC, ENOSPC}),
                         [](const auto& info) { return std::string(info.param.name); });

// The directory syncDirectoryOf() picks for a name, relative to the
// current directory.
struct HolderCase {
  const char* name;
  const char* path;
  const char* directory;  // relative to the current directory, or absolute
};

void PrintTo(const HolderCase& c, std::ostream* out) {
  *out << c.path;
}

class Holder : public DirSyncTest, public ::testing::WithParamInterface<HolderCase> {};

TEST_P(Holder, IsTheDirectorySynced) {
  test::makeDirectory("lang");
  test::makeDirectory("lang/deep");
  EXPECT_EQ(syncDirectoryOf(GetParam().path), 0);
  EXPECT_EQ(synced, (std::vector<ino_t>{inodeOf(GetParam().directory)}));
}

INSTANTIATE_TEST_SUITE_P(Names, Holder,
                         ::testing::Values(HolderCase{"BareName", "LANGUAGE.001", "."},
                                           HolderCase{"OneDown", "lang/LANGUAGE.001", "lang"},
                                           HolderCase{"TwoDown", "lang/deep/X", "lang/deep"},
                                           HolderCase{"InTheRoot", "/LANGUAGE.001", "/"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(DirSyncTest, AMissingDirectoryGivesItsErrno) {
  EXPECT_EQ(syncDirectoryOf("gone/LANGUAGE.001"), ENOENT);
  EXPECT_TRUE(synced.empty());
}

}  // namespace
}  // namespace peldron
