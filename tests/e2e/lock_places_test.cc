// Where the lock file in the language directory cannot be kept from other
// users: a FAT image that FUSE shows to every user (allow_other), where a
// file shown as 0700 opens for anyone and chmod is not implemented. A
// stranger who holds a flock on PELDRON.LCK there holds no run up: runs
// take turns on a lock file in a directory of the run's user's own, which
// --check looks at too.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>
#include <vector>

#include "console_texts.h"
#include "test_support.h"

namespace peldron {
namespace {

constexpr uid_t kStranger = 65533;
const std::vector<std::string> kHints = {"Tip one", "Tip two"};

bool executable(const char* path) {
  return access(path, X_OK) == 0;
}

// A FAT image mounted through FUSE for every user to reach, for as long as
// the object lives.
struct OpenFatMount {
  std::string point;
  bool mounted = false;
  OpenFatMount(const std::string& image, const std::string& mountPoint) : point(mountPoint) {
    mounted =
        test::runProgram({"/usr/bin/fusefat", "-o", "rw+,allow_other", image, point}).status == 0;
  }
  ~OpenFatMount() {
    if (!mounted) {
      return;
    }
    for (int attempt = 0; attempt < 50; ++attempt) {
      if (test::runProgram({"/usr/bin/fusermount", "-u", point}).status == 0) {
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    test::runProgram({"/usr/bin/fusermount", "-u", "-z", point});
  }
  OpenFatMount(const OpenFatMount&) = delete;
  OpenFatMount& operator=(const OpenFatMount&) = delete;
};

// The lock file a root run takes for the directory `dir` on such a file
// system.
std::string privateLockOf(const std::string& dir) {
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) {
    return {};
  }
  return "/run/peldron/LANG-" + std::to_string(major(st.st_dev)) + "-" +
         std::to_string(minor(st.st_dev)) + "-" + std::to_string(st.st_ino) + ".LCK";
}

TEST(LockPlaces, OnFatThatAnyoneCanOpenAStrangersFlockHoldsNoRunUp) {
  const char* mkfs = executable("/usr/sbin/mkfs.fat") ? "/usr/sbin/mkfs.fat" : "/sbin/mkfs.fat";
  if (geteuid() != 0 || access("/dev/fuse", R_OK | W_OK) != 0 || !executable(mkfs) ||
      !executable("/usr/bin/fusefat") || !executable("/usr/bin/fusermount") ||
      !executable("/usr/bin/setpriv") || !executable("/usr/bin/flock")) {
    GTEST_SKIP() << "needs root, /dev/fuse, mkfs.fat (dosfstools), fusefat, fusermount, setpriv "
                    "and flock";
  }
  test::TempDir root;
  ASSERT_EQ(chmod(root.path.c_str(), 0755), 0);
  const std::string image = root / "host.img";
  const std::string lang = root / "fat";
  test::makeDirectory(lang);
  ASSERT_EQ(test::runProgram({mkfs, "-C", image, "1024"}).status, 0);
  OpenFatMount mount(image, lang);
  if (!mount.mounted) {
    GTEST_SKIP() << "fusefat could not mount the image for every user (allow_other)";
  }
  test::Tree tree = test::makeTree(root, static_cast<int>(kHints.size()), 1, kHints, {});
  ASSERT_EQ(chmod(tree.home.c_str(), 0755), 0);
  test::writeFile(tree.home + "/PELDRON.CFG",
                  test::configText(tree.home, lang, std::to_string(kHints.size()), "1"));
  const std::string host = test::crlf(test::promptLines("HOST"));
  test::writeFile(lang + "/LANGUAGE.001", host);
  test::writeFile(lang + "/PELDRON.LCK", "");

  // The stranger opens the file that shows as 0700 and holds its flock.
  std::vector<std::string> holder = test::asUser(kStranger, kStranger);
  holder.insert(holder.end(), {"/bin/sh", "-c",
                               "exec 9<\"$0\" && /usr/bin/flock -x 9 && echo held >&2 && "
                               "exec sleep 60",
                               lang + "/PELDRON.LCK"});
  test::StartedProgram stranger = test::startProgram(holder);
  ASSERT_GT(stranger.pid, 0);
  if (!test::awaitErrorLine(stranger, 5000)) {
    kill(stranger.pid, SIGKILL);
    test::finishProgram(stranger);
    GTEST_SKIP() << "the stranger could not open the lock file here: no attack to stop";
  }

  test::ProgramOptions options;
  options.cwd = tree.home;
  options.environment = std::vector<std::string>{"TERM=dumb"};
  options.ownSession = true;
  options.captureErrors = true;
  // An earlier mount may have had this device number: its lock file goes.
  const std::string own = privateLockOf(lang);
  unlink(own.c_str());
  test::RunResult first = test::runProgram({test::binaryPath(), "--check"}, options);
  EXPECT_EQ(first.status, 0) << first.output;
  EXPECT_FALSE(test::exists(own)) << "--check made the lock file";
  auto start = std::chrono::steady_clock::now();
  test::RunResult run = test::runProgram({"/usr/bin/timeout", "20", test::binaryPath()}, options);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(seconds, 10.0) << "the stranger held the run up:\n" << run.errors;
  EXPECT_EQ(run.errors, "");
  EXPECT_EQ(run.output, test::kDone);
  EXPECT_EQ(test::readFile(lang + "/LANGBACK.1"), host);

  // Runs take turns on root's own lock file for this directory: held,
  // --check names the holder; the stranger's flock it does not.
  struct stat st {};
  ASSERT_EQ(lstat(own.c_str(), &st), 0) << own;
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  test::RunResult free = test::runProgram({test::binaryPath(), "--check"}, options);
  EXPECT_EQ(free.output.find("locked by"), std::string::npos) << free.output;
  int fd = open(own.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(flock(fd, LOCK_EX), 0);
  test::RunResult locked = test::runProgram({test::binaryPath(), "--check"}, options);
  close(fd);
  EXPECT_NE(locked.output.find("the language directory is locked by"), std::string::npos)
      << locked.output;

  kill(stranger.pid, SIGKILL);
  test::finishProgram(stranger);
  unlink(own.c_str());
}

}  // namespace
}  // namespace peldron
