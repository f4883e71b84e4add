#include "runtime/files/entries.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <string>

#include "runtime/files/dir_files.h"
#include "test_support.h"

namespace peldron {
namespace {

// A link that is neither the run's nor root's: made by root and handed to
// a third user (the cases that need one are left out when not root).
void foreignLink(const std::string& target, const std::string& path) {
  ASSERT_EQ(symlink(target.c_str(), path.c_str()), 0);
  ASSERT_EQ(lchown(path.c_str(), 65533, 65533), 0);
}

// The walk to a language directory: real directories and trusted links
// lead there; a link of anyone else, a file on the way and a loop do not.
TEST(EntriesTest, TheWalkToADirectoryFollowsOnlyTrustedLinks) {
  struct Case {
    const char* what;
    std::function<void(const std::string& root)> arrange;
    std::string path;  // under the root
    int result;        // 0, kRefusedEntry, or -1 with `err`
    int err;
    std::string resolved;  // under the root, for a result of 0
  };
  const Case cases[] = {
      {"plain directories", nullptr, "a/b", 0, 0, "a/b"},
      {"a doubled slash and a dot", nullptr, "a//./b/", 0, 0, "a/b"},
      {"the run's own relative link",
       [](const std::string& r) { ASSERT_EQ(symlink("a/b", (r + "/own").c_str()), 0); }, "own", 0,
       0, "a/b"},
      {"a link of another user", [](const std::string& r) { foreignLink("a/b", r + "/other"); },
       "other/", kRefusedEntry, 0, ""},
      {"another user's link deeper down",
       [](const std::string& r) { foreignLink("b", r + "/a/other"); }, "a/other", kRefusedEntry, 0,
       ""},
      {"a file on the way", [](const std::string& r) { test::writeFile(r + "/a/file", "x"); },
       "a/file/c", -1, ENOTDIR, ""},
      {"nothing there", nullptr, "a/none", -1, ENOENT, ""},
      {"a loop of links",
       [](const std::string& r) {
         ASSERT_EQ(symlink("loop2", (r + "/loop1").c_str()), 0);
         ASSERT_EQ(symlink("loop1", (r + "/loop2").c_str()), 0);
       },
       "loop1", -1, ELOOP, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.result == kRefusedEntry && geteuid() != 0) {
      continue;  // no link of a third user can be made
    }
    test::TempDir root;
    test::makeDirectory(root / "a");
    test::makeDirectory(root / "a/b");
    if (c.arrange) {
      c.arrange(root.path);
    }
    std::string resolved;
    std::string refused;
    struct stat st {};
    errno = 0;
    int rc = resolveDirectoryPath(root / c.path, &resolved, &st, &refused);
    int err = errno;
    EXPECT_EQ(rc, c.result);
    if (c.result == -1) {
      EXPECT_EQ(err, c.err);
    }
    if (c.result == 0) {
      struct stat want {};
      ASSERT_EQ(::stat((root / c.resolved).c_str(), &want), 0);
      EXPECT_EQ(st.st_ino, want.st_ino);
      struct stat there {};
      ASSERT_EQ(::lstat(resolved.c_str(), &there), 0);
      EXPECT_EQ(there.st_ino, want.st_ino) << resolved;
    }
    if (c.result == kRefusedEntry) {
      EXPECT_TRUE(S_ISLNK(st.st_mode));
      EXPECT_NE(refused.find("other"), std::string::npos) << refused;
    }
  }
}

// Who besides root can write an entry, and in what words.
TEST(EntriesTest, WritersOtherThanRootAreNamed) {
  struct Case {
    uid_t uid;
    gid_t gid;
    mode_t mode;
    std::string writers;
  };
  const Case cases[] = {
      {0, 0, 0755, ""},
      {0, 0, 0775, ""},  // root's own group
      {0, 100, 0775, "group 100"},
      {0, 0, 01777, "every user"},
      {1000, 0, 0644, "uid 1000 (its owner)"},
      {1000, 100, 0666, "uid 1000 (its owner), group 100, every user"},
  };
  for (const Case& c : cases) {
    struct stat st {};
    st.st_uid = c.uid;
    st.st_gid = c.gid;
    st.st_mode = S_IFDIR | c.mode;
    EXPECT_EQ(nonRootWriters(st), c.writers);
    EXPECT_EQ(writableByNonRoot(st), !c.writers.empty());
  }
  struct stat huge {};
  huge.st_mode = S_IFREG | 0644;
  huge.st_size = kMaxFileBytes;
  EXPECT_EQ(readRefusal(huge), "");
  huge.st_size = kMaxFileBytes + 1;
  EXPECT_EQ(readRefusal(huge), kTooLargeReason);
}

}  // namespace
}  // namespace peldron
