// The probes of entries: a reason for each entry a run would refuse,
// nothing for one it would get on with; nothing is opened that could block.
#include "run/check/probe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <ostream>

#include "test_support.h"

namespace peldron {
namespace {

// One entry to probe: make() builds it at the path it is given, and the reason is the text
// expected after that path, so the cases need not know the temporary directory's name.
struct EntryCase {
  const char* name;
  std::function<void(const std::string& path)> make;
  std::optional<std::string> reason;  // of refusedFile(); nothing when usable
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name in a failure,
// where it would otherwise dump the bytes of the struct.
void PrintTo(const EntryCase& c, std::ostream* os) {
  *os << c.name;
}

class RefusedFile : public ::testing::TestWithParam<EntryCase> {};

// Each case gets a fresh directory, so the probes see just what its make() put there.
TEST_P(RefusedFile, NamesWhatARunWouldNotRead) {
  const EntryCase& c = GetParam();
  test::TempDir dir;
  std::string path = dir / "F";
  c.make(path);
  Entry entry = lookAt(path);
  std::optional<std::string> reason = refusedFile(path, entry);
  // With no reason expected the entry must also count as regular: for OwnLinkToAFile that holds
  // only if lookAt() reports the target and not the link.
  if (!c.reason) {
    EXPECT_EQ(reason, std::nullopt);
    EXPECT_EQ(entry.kind, Kind::kRegular) << "a link a run follows is its target";
    return;
  }
  // Ends the test here if there is no reason, since the next line dereferences it.
  ASSERT_TRUE(reason.has_value());
  EXPECT_EQ(*reason, path + *c.reason);
}

INSTANTIATE_TEST_SUITE_P(
    Entries, RefusedFile,
    ::testing::Values(
        EntryCase{"RegularFile", [](const std::string& p) { test::writeFile(p, "x"); },
                  std::nullopt},
        EntryCase{"OwnLinkToAFile",
                  [](const std::string& p) {
                    test::writeFile(p + ".target", "x");
                    ASSERT_EQ(::symlink((p + ".target").c_str(), p.c_str()), 0);
                  },
                  std::nullopt},
        EntryCase{
            "OwnLinkToNothing",
            [](const std::string& p) { ASSERT_EQ(::symlink((p + ".gone").c_str(), p.c_str()), 0); },
            " is a symbolic link to nothing (No such file or directory): point it at the "
            "file or put the file there"},
        EntryCase{"OwnLinkToADirectory",
                  [](const std::string& p) {
                    // The expected reason speaks of a directory and not of a link: a link that can
                    // be followed is judged by its target.
                    test::makeDirectory(p + ".d");
                    ASSERT_EQ(::symlink((p + ".d").c_str(), p.c_str()), 0);
                  },
                  " is a directory; a run reads and replaces only regular files: put the real "
                  "file there"},
        EntryCase{"Fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0644), 0); },
                  " is a FIFO; a run reads and replaces only regular files: put the real file "
                  "there"},
        EntryCase{"Directory", [](const std::string& p) { test::makeDirectory(p); },
                  " is a directory; a run reads and replaces only regular files: put the real "
                  "file there"}),
    [](const ::testing::TestParamInfo<EntryCase>& info) { return std::string(info.param.name); });

// The run's user comes through the seam: a link of another user's is
// refused by uid, and the report names both.
TEST(RefusedFileSeam, ALinkOfAnotherUserIsRefusedByTheRunsUid) {
  test::TempDir dir;
  std::string path = dir / "F";
  test::writeFile(path + ".target", "x");
  ASSERT_EQ(::symlink((path + ".target").c_str(), path.c_str()), 0);
  test::OsOverride saved;
  // The link on disk belongs to the user running the test, so a pretended uid makes it another
  // user's link without a chown, which would need root.
  os.geteuid = [] { return static_cast<uid_t>(4242); };
  Entry entry = lookAt(path);
  std::optional<std::string> reason = refusedFile(path, entry);
  ASSERT_TRUE(reason.has_value());
  // ::geteuid() bypasses the seam and gives the link's real owner, while 4242 comes from the
  // replaced os.geteuid.
  EXPECT_EQ(*reason, path + " is a symbolic link owned by uid " + std::to_string(::geteuid()) +
                         ", and a run follows only links of its own user (uid 4242): replace it "
                         "by the file itself");
  // cannotReplace() refuses the same entry, but its reason does not begin with the path.
  EXPECT_EQ(cannotReplace(path, entry, {}), "it is a symbolic link owned by uid " +
                                                std::to_string(::geteuid()) +
                                                ", which a run does not follow");
}

TEST(CannotEnter, GivesTheReasonOrNothing) {
  test::TempDir dir;
  test::writeFile(dir / "file", "x");
  // The empty name has words of its own; the missing one below gets the system's text for ENOENT.
  EXPECT_EQ(cannotEnter(""), "the name is empty");
  EXPECT_EQ(cannotEnter(dir / "gone"), "No such file or directory");
  EXPECT_EQ(cannotEnter(dir / "file"), "not a directory");
  EXPECT_EQ(cannotEnter(dir.path), std::nullopt);
  test::OsOverride saved;
  // A fake refuses the access because root passes the real check whatever the directory's mode. It
  // sets errno, from which the expected words follow.
  os.faccessat = [](int, const char*, int, int) {
    errno = EACCES;
    return -1;
  };
  EXPECT_EQ(cannotEnter(dir.path), "Permission denied");
}

}  // namespace
}  // namespace peldron
