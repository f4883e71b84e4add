#include "runtime/files/run_facts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>
#include <ostream>
#include <string>

#include "runtime/files/line_file.h"
#include "runtime/os.h"
#include "test_support.h"

namespace peldron {
namespace {

constexpr gid_t kStaff = 4300;

// An access ACL in the kernel's binary form that lets uid `user` write,
// with a mask that allows it: the owner, that user, the owning group, the
// mask and everyone else.
std::string aclLettingWrite(uid_t user) {
  std::string bytes;
  auto put = [&bytes](uint32_t value, int width) {
    for (int i = 0; i < width; ++i) {
      bytes += static_cast<char>((value >> (8 * i)) & 0xFF);
    }
  };
  put(2, 4);
  const struct {
    uint16_t tag, perm;
    uint32_t id;
  } entries[] = {{0x01, 7, 0xFFFFFFFF},
                 {0x02, 7, user},
                 {0x04, 5, 0xFFFFFFFF},
                 {0x10, 7, 0xFFFFFFFF},
                 {0x20, 5, 0xFFFFFFFF}};
  for (const auto& e : entries) {
    put(e.tag, 2);
    put(e.perm, 2);
    put(e.id, 4);
  }
  return bytes;
}

// What the seam answers for the access ACL of the current directory: an
// errno, or the bytes of an ACL. Every other attribute is the system's.
struct AclAnswer {
  int err = ENODATA;
  std::string bytes;
};
AclAnswer aclAnswer;
ssize_t (*realLgetxattr)(const char*, const char*, void*, size_t) = nullptr;

ssize_t fakeLgetxattr(const char* path, const char* name, void* value, size_t size) {
  if (std::strcmp(name, "system.posix_acl_access") != 0 || std::strcmp(path, ".") != 0) {
    return realLgetxattr(path, name, value, size);
  }
  if (aclAnswer.err != 0) {
    errno = aclAnswer.err;
    return -1;
  }
  if (value == nullptr || size == 0) {
    return static_cast<ssize_t>(aclAnswer.bytes.size());
  }
  if (size < aclAnswer.bytes.size()) {
    errno = ERANGE;
    return -1;
  }
  std::memcpy(value, aclAnswer.bytes.data(), aclAnswer.bytes.size());
  return static_cast<ssize_t>(aclAnswer.bytes.size());
}

// What the run learns of its directory from the directory's mode, group
// and access ACL.
struct DirectoryCase {
  const char* what;
  mode_t mode;
  AclAnswer acl;
  bool dirGroup;  // a new file gets the directory's group, not the run's
  bool openToOthers;
};

void PrintTo(const DirectoryCase& c, std::ostream* out) {
  *out << c.what;
}

class DirectoryFacts : public testing::TestWithParam<DirectoryCase> {};

TEST_P(DirectoryFacts, GroupOfNewFilesAndWhoElseCanWrite) {
  const DirectoryCase& c = GetParam();
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to give the directory a group of its own";
  }
  test::CurrentTempDir dir;
  ASSERT_EQ(chown(".", 0, kStaff), 0);
  ASSERT_EQ(chmod(".", c.mode), 0);
  test::OsOverride restore;
  realLgetxattr = os.lgetxattr;
  aclAnswer = c.acl;
  os.lgetxattr = fakeLgetxattr;
  forgetRunFacts();
  const RunFacts& facts = runFacts();
  EXPECT_EQ(facts.user, geteuid());
  EXPECT_EQ(facts.group, getegid());
  ASSERT_TRUE(facts.directoryKnown);
  EXPECT_EQ(facts.directory.st_gid, kStaff);
  EXPECT_EQ(facts.newFileGroup, c.dirGroup ? kStaff : getegid());
  EXPECT_EQ(facts.directoryOpenToOthers, c.openToOthers);
  forgetRunFacts();
}

INSTANTIATE_TEST_SUITE_P(
    RunFacts, DirectoryFacts,
    testing::Values(
        DirectoryCase{"a plain directory of root's", 0755, {}, false, false},
        DirectoryCase{"set-group-ID", 02755, {}, true, false},
        // Sticky is not set-group-ID: a new file keeps the run's group.
        DirectoryCase{"sticky alone", 01755, {}, false, false},
        DirectoryCase{"sticky and set-group-ID", 03755, {}, true, false},
        DirectoryCase{"its group may write", 02775, {}, true, true},
        DirectoryCase{"everyone may write, sticky", 01777, {}, false, true},
        DirectoryCase{"no ACLs on this file system", 0755, {EOPNOTSUPP, ""}, false, false},
        DirectoryCase{
            "an ACL that lets another user write", 0755, {0, aclLettingWrite(4302)}, false, true},
        // Anyone might be named in an ACL that cannot be read.
        DirectoryCase{"an ACL that cannot be read", 0755, {EIO, ""}, false, true},
        DirectoryCase{"an ACL that makes no sense", 0755, {0, "garbage!"}, false, true}),
    [](const auto& info) { return test::caseName(info.param.what); });

// What the facts are for: the file a run rewrites in a sticky directory of
// another group keeps its group, which the create did not give it.
TEST(RunFacts, ARewrittenFileKeepsItsGroupInAStickyDirectory) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to give files a group of their own";
  }
  test::CurrentTempDir dir;
  test::QuietProcess quiet;
  ASSERT_EQ(chown(".", 0, kStaff), 0);
  ASSERT_EQ(chmod(".", 01755), 0);
  test::writeFile("LANGUAGE.001", "old\r\n");
  ASSERT_EQ(chown("LANGUAGE.001", 0, kStaff), 0);
  ASSERT_EQ(chmod("LANGUAGE.001", 0640), 0);
  lineFilesReset();
  openFile("LANGUAGE.001", 1, FileMode::kWrite);
  writeLine(1, "new");
  closeFile(1);
  lineFilesReset();
  struct stat st {};
  ASSERT_EQ(stat("LANGUAGE.001", &st), 0);
  EXPECT_EQ(st.st_gid, kStaff);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(test::readFile("LANGUAGE.001"), std::optional<std::string>("new\r\n"));
}

// A default ACL decides the mode of a new file; without one the umask
// alone cuts it.
TEST(RunFacts, CreatedModeIsKnownOnlyWithoutADefaultAcl) {
  test::CurrentTempDir dir;
  const mode_t saved = umask(027);
  forgetRunFacts();
  mode_t created = 0;
  EXPECT_TRUE(createdModeKnown(0666, &created));
  EXPECT_EQ(created, 0640u);
  EXPECT_EQ(runFacts().umask, 027u);
  EXPECT_EQ(umask(saved), 027u) << "the umask was not put back";
  {
    test::OsOverride restore;
    os.lgetxattr = [](const char*, const char* name, void*, size_t) -> ssize_t {
      if (std::strcmp(name, "system.posix_acl_default") == 0) {
        return 28;
      }
      errno = ENODATA;
      return -1;
    };
    forgetRunFacts();
    EXPECT_FALSE(createdModeKnown(0666, &created));
  }
  forgetRunFacts();
}

}  // namespace
}  // namespace peldron
