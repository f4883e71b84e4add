// The probes of entries: a reason for each entry a run would refuse,
// nothing for one it would get on with; nothing is opened that could block.
#include "check/probe.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <ostream>

#include "runtime/files/entries.h"
#include "test_support.h"

namespace peldron {
namespace {

struct EntryCase {
  const char* name;
  std::function<void(const std::string& path)> make;
  std::optional<std::string> reason;  // of refusedFile(); nothing when usable
};

void PrintTo(const EntryCase& c, std::ostream* os) {
  *os << c.name;
}

class RefusedFile : public ::testing::TestWithParam<EntryCase> {};

TEST_P(RefusedFile, NamesWhatARunWouldNotRead) {
  const EntryCase& c = GetParam();
  test::TempDir dir;
  std::string path = dir / "F";
  c.make(path);
  Entry entry = lookAt(path);
  std::optional<std::string> reason = refusedFile(path, entry);
  if (!c.reason) {
    EXPECT_EQ(reason, std::nullopt);
    EXPECT_TRUE(S_ISREG(entry.st.st_mode)) << "a link a run follows is its target";
    return;
  }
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
                    test::makeDirectory(p + ".d");
                    ASSERT_EQ(::symlink((p + ".d").c_str(), p.c_str()), 0);
                  },
                  " is a directory; a run reads and replaces only regular files: put the real "
                  "file there"},
        EntryCase{"LargestFileARunReads",
                  [](const std::string& p) {
                    test::writeFile(p, "");
                    ASSERT_EQ(::truncate(p.c_str(), off_t{0xFFFFFFFF}), 0);
                  },
                  std::nullopt},
        EntryCase{"OneByteMore",
                  [](const std::string& p) {
                    test::writeFile(p, "");
                    ASSERT_EQ(::truncate(p.c_str(), off_t{0x100000000}), 0);
                  },
                  " is 4,294,967,296 bytes, larger than 4294967295 bytes (4 GiB less one), the "
                  "largest file a run reads, and a run refuses it at once: put the real file "
                  "there"},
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
  // Root's links are followed like the run's own: as root, the link is
  // handed to a third user.
  uid_t owner = ::geteuid();
  if (owner == 0) {
    owner = 65533;
    ASSERT_EQ(::lchown(path.c_str(), owner, owner), 0);
  }
  test::OsOverride saved;
  os.geteuid = [] { return static_cast<uid_t>(4242); };
  Entry entry = lookAt(path);
  std::optional<std::string> reason = refusedFile(path, entry);
  ASSERT_TRUE(reason.has_value());
  EXPECT_EQ(*reason, path + " is a symbolic link owned by uid " + std::to_string(owner) +
                         ", and a run follows only links of its own user (uid 4242) or root: "
                         "replace it by the file itself");
  EXPECT_EQ(cannotReplace(path, entry, {}, path),
            "it is a symbolic link owned by uid " + std::to_string(owner) +
                ", and a run follows only links of its own user (uid 4242) or root");
}

struct StartFileCase {
  const char* name;
  bool throughLink;  // the name is root's link to the file
};

void PrintTo(const StartFileCase& c, std::ostream* os) {
  *os << c.name;
}

class StartFileAcl : public ::testing::TestWithParam<StartFileCase> {};

// As root, a start file that another user may write by its ACL is named,
// by the ACL of the file a run reads: through a link, its target's (a link
// has no ACL of its own).
TEST_P(StartFileAcl, NamesTheWriterOfTheFileARunReads) {
  if (::geteuid() != 0) {
    GTEST_SKIP() << "needs root, whose start files only root may write";
  }
  if (::access("/usr/bin/setfacl", X_OK) != 0) {
    GTEST_SKIP() << "needs setfacl (the acl package)";
  }
  test::TempDir dir;
  std::string file = dir / "F.target";
  test::writeFile(file, "x\r\n");
  ASSERT_EQ(::chmod(file.c_str(), 0644), 0);
  test::ProgramOptions quiet;
  quiet.captureErrors = true;
  test::RunResult set = test::runProgram({"/usr/bin/setfacl", "-m", "u:65533:rw", file}, quiet);
  if (set.status != 0) {
    GTEST_SKIP() << "no ACLs here: " << set.errors;
  }
  std::string name = file;
  if (GetParam().throughLink) {
    name = dir / "F";
    ASSERT_EQ(::symlink(file.c_str(), name.c_str()), 0);
  }
  Report report;
  setRootWritableReads(true);  // as the run's guard leaves a run as root
  std::optional<RawFacts> described = startFile(report, name, [] {});
  setRootWritableReads(false);
  ASSERT_TRUE(described.has_value());
  EXPECT_FALSE(report.runWouldSucceed);
  ASSERT_FALSE(report.lines.empty());
  EXPECT_EQ(report.lines[0].rfind(
                "MISTAKE: " + name + " can be written by uid 65533 (by its ACL) (mode 0664)", 0),
            0u)
      << report.lines[0];
}

INSTANTIATE_TEST_SUITE_P(Names, StartFileAcl,
                         ::testing::Values(StartFileCase{"TheFileItself", false},
                                           StartFileCase{"ThroughRootsLink", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// A name below a regular file is missing, as a run finds it, and not an
// entry that cannot be looked at.
TEST(LookAt, ANameBelowAFileIsMissing) {
  test::TempDir dir;
  test::writeFile(dir / "file", "x");
  EXPECT_EQ(lookAt(dir / "file/below").err, ENOENT);
  EXPECT_EQ(lookAt(dir / "gone").err, ENOENT);
  EXPECT_TRUE(S_ISREG(lookAt(dir / "file").st.st_mode));
}

// What --check's lines call an entry that is no regular file: a device of
// either kind is "a device", and an entry that could not be looked at is
// "not a regular file" whatever its attributes said.
TEST(NotRegularWords, NameEachKindAsTheLinesDo) {
  struct WordsCase {
    mode_t mode;
    int err;
    std::string words;
  };
  const WordsCase cases[] = {
      {S_IFDIR | 0755, 0, "a directory"},        {S_IFIFO | 0600, 0, "a FIFO"},
      {S_IFSOCK | 0755, 0, "a socket"},          {S_IFLNK | 0777, 0, "a symbolic link"},
      {S_IFCHR | 0666, 0, "a device"},           {S_IFBLK | 0660, 0, "a device"},
      {0, EACCES, "not a regular file"},         {S_IFDIR | 0755, EIO, "not a regular file"},
      {S_IFREG | 0644, 0, "not a regular file"}, {0, 0, "not a regular file"},
  };
  for (const WordsCase& c : cases) {
    Entry entry;
    entry.st.st_mode = c.mode;
    entry.err = c.err;
    EXPECT_EQ(notRegularWords(entry), c.words) << std::oct << c.mode << " " << c.err;
  }
}

// The scan reads the first megabyte, not only the first block: a CR far
// into a long file still counts.
struct ScanCase {
  const char* name;
  std::string bytes;
  bool bom, hasCR, hasLF;
};

void PrintTo(const ScanCase& c, std::ostream* os) {
  *os << c.name;
}

class Scan : public ::testing::TestWithParam<ScanCase> {};

TEST_P(Scan, SeesLineEndsAndTheMarkThroughTheFirstMegabyte) {
  const ScanCase& c = GetParam();
  test::TempDir dir;
  test::writeFile(dir / "F", c.bytes);
  RawFacts facts = scan(dir / "F");
  EXPECT_EQ(facts.bom, c.bom);
  EXPECT_EQ(facts.hasCR, c.hasCR);
  EXPECT_EQ(facts.hasLF, c.hasLF);
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, Scan,
    ::testing::Values(ScanCase{"Empty", "", false, false, false},
                      ScanCase{"MarkAndCrLf",
                               "\xEF\xBB\xBF"
                               "a\r\n",
                               true, true, true},
                      ScanCase{"MarkNotAtTheStart", "a\xEF\xBB\xBF\n", false, false, true},
                      ScanCase{"CrAfter300KbOfLf", std::string(300'000, '\n') + "\r", false, true,
                               true},
                      ScanCase{"CrAfterMoreThanAMegabyte", std::string(1'100'000, 'x') + "\r\n",
                               false, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// A name that differs only in case is found all in lower case, or with a
// capital first letter.
class NameOtherCase : public ::testing::TestWithParam<const char*> {};

TEST_P(NameOtherCase, FindsTheLowerAndTheCapitalisedName) {
  const char* onDisk = GetParam();
  test::TempDir dir;
  test::writeFile(dir / onDisk, "x");
  char before[4096];
  ASSERT_NE(::getcwd(before, sizeof before), nullptr);
  ASSERT_EQ(::chdir(dir.path.c_str()), 0);
  Report report;
  nameOtherCase(report, "PELDRON.CFG", "from the start directory");
  ASSERT_EQ(::chdir(before), 0);
  ASSERT_EQ(report.lines.size(), 1u);
  EXPECT_EQ(report.lines[0], std::string("MISTAKE: PELDRON.CFG is missing from the start "
                                         "directory, but ") +
                                 onDisk +
                                 " is there; Linux tells upper from lower case and a run "
                                 "looks for PELDRON.CFG: rename it with mv " +
                                 onDisk + " PELDRON.CFG");
}

INSTANTIATE_TEST_SUITE_P(OnDisk, NameOtherCase, ::testing::Values("peldron.cfg", "Peldron.cfg"),
                         [](const auto& info) {
                           return std::string(info.param[0] == 'P' ? "Capitalised" : "LowerCase");
                         });

}  // namespace
}  // namespace peldron
