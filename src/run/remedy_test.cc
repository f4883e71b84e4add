// The remount a read-only language directory needs, read from the mount
// table as the system gives it (escaped blanks, bind mounts, mount points
// that only share a prefix), and the words of a command the shell takes
// as one.
#include "run/remedy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/statvfs.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cstring>
#include <ostream>
#include <string>

#include "runtime/escape.h"
#include "runtime/os.h"
#include "test_support.h"

namespace peldron {
namespace {

// One mount table and the answer it must give. The fakes below serve both strings, so `directory`
// need not exist on the machine.
struct MountCase {
  const char* name;
  const char* directory;  // what the descriptor link of the directory names
  const char* mountInfo;
  const char* remedy;  // readOnlyRemedy() of the read-only directory
};

void PrintTo(const MountCase& c, std::ostream* out) {
  *out << c.name;
}

// The fakes get system call arguments alone, so the case reaches them through this pointer; it
// must be set before readOnlyRemedy() runs.
const MountCase* current = nullptr;

int readOnlyFs(int, struct statfs* st) {
  *st = {};
  // With the rest zeroed, this flag makes any descriptor look read-only, even one on a writable
  // disk.
  st->f_flags = ST_RDONLY;
  return 0;
}

ssize_t directoryLink(int, const char*, char* buf, size_t size) {
  size_t length = std::strlen(current->directory);
  if (length > size) {
    length = size;
  }
  std::memcpy(buf, current->directory, length);
  return static_cast<ssize_t>(length);
}

// The calls as they stood before the fakes went in, so it must be filled before os.open is
// replaced: fakeMountInfo() passes other paths to saved.open, which would otherwise be itself.
OsCalls saved;

// /proc/self/mountinfo opens as an in-memory file holding the case's table.
int fakeMountInfo(const char* path, int flags, mode_t mode) {
  if (std::strcmp(path, "/proc/self/mountinfo") != 0) {
    return saved.open(path, flags, mode);
  }
  int fd = ::memfd_create("mountinfo", MFD_CLOEXEC);
  std::string text = current->mountInfo;
  // An empty table is no failure: writing 0 bytes returns 0, which equals the size, so the NoTable
  // case opens an empty file.
  if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
    return -1;
  }
  ::lseek(fd, 0, SEEK_SET);
  // Without the rewind a reader would start where the write ended and find nothing.
  return fd;
}

class ReadOnlyRemedy : public ::testing::TestWithParam<MountCase> {};

TEST_P(ReadOnlyRemedy, NamesTheMountPointToRemount) {
  test::OsOverride table;
  current = &GetParam();
  saved = os;
  os.fstatfs = readOnlyFs;
  os.readlinkat = directoryLink;
  os.open = fakeMountInfo;
  EXPECT_EQ(readOnlyRemedy(0), GetParam().remedy);
}

// The expected mount point is the longest one that matches whole path components: /srv/bbs2/lang
// shares characters with /srv/bbs but lies under / alone. Options before the dash belong to the
// mount, those at the line's end to the file system: ro before and rw after asks for
// remount,bind,rw. The table writes a blank as \040 and a backslash as \134.
INSTANTIATE_TEST_SUITE_P(
    Tables, ReadOnlyRemedy,
    ::testing::Values(
        MountCase{"LongestMountPointWins", "/srv/bbs/lang",
                  "22 1 8:1 / / rw shared:1 - ext4 /dev/sda1 rw\n"
                  "30 22 8:2 / /srv ro shared:2 - ext4 /dev/sda2 ro\n"
                  "31 30 0:40 / /srv/bbs ro shared:3 - tmpfs none ro,size=4k\n",
                  "remount it read-write, as root: mount -o remount,rw /srv/bbs"},
        MountCase{"APrefixIsNoMountPointAbove", "/srv/bbs2/lang",
                  "22 1 8:1 / / rw shared:1 - ext4 /dev/sda1 rw\n"
                  "31 22 0:40 / /srv/bbs ro shared:3 - tmpfs none ro\n",
                  "remount it read-write, as root: mount -o remount,rw /"},
        MountCase{"EscapedBlanksInTheTable", "/srv/my bbs/lang",
                  "22 1 8:1 / / rw shared:1 - ext4 /dev/sda1 rw\n"
                  "31 22 0:40 / /srv/my\\040bbs ro - tmpfs none ro\n",
                  "remount it read-write, as root: mount -o remount,rw '/srv/my bbs'"},
        MountCase{"ABindMountReadOnlyOnItsOwn", "/srv/bbs/lang",
                  "22 1 8:1 / / rw shared:1 - ext4 /dev/sda1 rw\n"
                  "31 22 8:1 /data/lang /srv/bbs/lang ro,relatime shared:1 - ext4 /dev/sda1 rw\n",
                  "remount it read-write, as root: mount -o remount,bind,rw /srv/bbs/lang"},
        // A read-only bind over the same point comes later in the table
        // than what it covers.
        MountCase{"AReadOnlyBindOverTheSamePoint", "/srv/bbs/lang",
                  "22 1 8:1 / / rw shared:1 - ext4 /dev/sda1 rw\n"
                  "30 22 8:1 /data/lang /srv/bbs/lang rw shared:1 - ext4 /dev/sda1 rw\n"
                  "31 30 8:1 /data/lang /srv/bbs/lang ro shared:1 - ext4 /dev/sda1 rw\n",
                  "remount it read-write, as root: mount -o remount,bind,rw /srv/bbs/lang"},
        MountCase{"AMountPointEndingInABlank", "/srv/bbs /lang",
                  "22 1 8:1 / / rw shared:1 - ext4 /dev/sda1 rw\n"
                  "31 22 0:40 / /srv/bbs\\040 ro - tmpfs none ro\n",
                  "remount it read-write, as root: mount -o remount,rw '/srv/bbs '"},
        MountCase{"AMountPointEndingInABackslash", "/srv/bbs\\/lang",
                  "22 1 8:1 / / rw shared:1 - ext4 /dev/sda1 rw\n"
                  "31 22 0:40 / /srv/bbs\\134 ro - tmpfs none ro\n",
                  "remount it read-write, as root: mount -o remount,rw $'/srv/bbs\\'"},
        MountCase{"NoTable", "/srv/bbs/lang", "",
                  "remount it read-write (as root: mount -o remount,rw and its mount point)"}),
    [](const ::testing::TestParamInfo<MountCase>& info) { return std::string(info.param.name); });

// A plain test may share the suite's name, since the cases above run as Tables/ReadOnlyRemedy.
// Here the real system calls answer, so the temporary directory must lie on a writable file
// system.
TEST(ReadOnlyRemedy, NoneForAWritableFileSystem) {
  test::TempDir dir;
  int fd = ::open(dir.path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(readOnlyRemedy(fd), "");
  ::close(fd);
}

struct WordCase {
  const char* name;
  std::string path;
  std::string word;  // as the report writer prints it
};

void PrintTo(const WordCase& c, std::ostream* out) {
  *out << c.name;
}

class ShellWord : public ::testing::TestWithParam<WordCase> {};

// The word as printed, typed into bash, is the path again: byte for byte,
// whatever the path holds.
TEST_P(ShellWord, ReadsBackAsThePathWhenTypedAsPrinted) {
  const WordCase& c = GetParam();
  // It takes both steps to make the word: for C:\BBS shellWord() gives $'C:\BBS', and
  // escapedText() doubles the backslash, so that bash reads a single one back.
  std::string printed = escapedText(shellWord(c.path));
  EXPECT_EQ(printed, c.word);
  if (::access("/bin/bash", X_OK) != 0) {
    GTEST_SKIP() << "bash is not installed to read the word back";
  }
  // printf %s adds no line end and takes no escapes from its argument. A word split at its blank
  // would come back without the blank and fail the comparison.
  test::RunResult back = test::runProgram({"/bin/bash", "-c", "printf %s " + printed});
  EXPECT_EQ(back.status, 0);
  EXPECT_EQ(back.output, c.path);
}

// A quote cannot stand inside single quotes, so the word is closed, the quote put in double
// quotes, and the word reopened. In $'...' bash takes at most two hex digits after \x, so the b
// after \x0A stays a letter; a path that holds those four characters itself gets its backslash
// doubled.
INSTANTIATE_TEST_SUITE_P(
    Paths, ShellWord,
    ::testing::Values(WordCase{"Plain", "/srv/bbs/LANGUAGE.001", "/srv/bbs/LANGUAGE.001"},
                      WordCase{"Relative", "../host", "../host"},
                      WordCase{"ABlank", "/srv/my bbs", "'/srv/my bbs'"},
                      WordCase{"WhatTheShellExpands", "$HOME/*", "'$HOME/*'"},
                      WordCase{"AQuote", "it's", "'it'\"'\"'s'"},
                      WordCase{"ABackslash", "C:\\BBS", "$'C:\\\\BBS'"},
                      WordCase{"TheFourCharactersOfALineEnd", "a\\x0Ab", "$'a\\\\x0Ab'"},
                      WordCase{"ALineEnd", "a\nb", "$'a\\x0Ab'"},
                      WordCase{"ATerminalsEscapesAndAQuote", "/l\x1B]0;x\x07'\x1B[2J",
                               "$'/l\\x1B]0;x\\x07'\"'\"$'\\x1B[2J'"},
                      WordCase{"ALineEndAtTheEnd", "lang\n", "$'lang\\x0A'"},
                      WordCase{"HighBytes", "caf\xC3\xA9", "$'caf\\xC3\\xA9'"}),
    [](const ::testing::TestParamInfo<WordCase>& info) { return std::string(info.param.name); });

// Unquoted, an empty path would vanish from the command line instead of being an argument.
TEST(ShellWordEmpty, IsTwoQuotes) {
  EXPECT_EQ(shellWord(""), "''");
}

}  // namespace
}  // namespace peldron
