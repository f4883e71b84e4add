// A disk that is really full: the workload on a small tmpfs of its own, in
// a private mount namespace, with the free space set by a filler file from
// nothing up to what the runs need, one 4 KiB page at a time; and the same
// with the free inodes. The kernel's own ENOSPC, short writes included,
// must never cost a language file or a backup.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "reliability/workload.h"
#include "test_support.h"

namespace peldron::reliability {
namespace {

constexpr long kPage = 4096;
constexpr int kMostPagesNeeded = 40;

struct Level {
  bool noLinks = false;
  bool inodes = false;  // the free inodes are limited instead of the space
  int free = 0;         // pages, or inodes
};

std::string describe(const Level& level) {
  return std::string(level.noLinks ? "[no links] " : "") + std::to_string(level.free) +
         (level.inodes ? " free inodes" : " free pages");
}

// Fills the file system of `dir` until exactly `pages` pages are free.
bool leaveFreePages(const std::string& dir, int pages) {
  struct statvfs vfs;
  if (::statvfs(dir.c_str(), &vfs) != 0 || vfs.f_bavail < static_cast<fsblkcnt_t>(pages)) {
    return false;
  }
  std::string bytes(static_cast<size_t>(vfs.f_bavail - static_cast<fsblkcnt_t>(pages)) * kPage,
                    'f');
  test::writeFile(dir + "/filler", bytes);
  return ::statvfs(dir.c_str(), &vfs) == 0 && vfs.f_bavail == static_cast<fsblkcnt_t>(pages);
}

bool leaveFreeInodes(const std::string& dir, int inodes) {
  test::makeDirectory(dir + "/filler");
  struct statvfs vfs;
  for (int i = 0; ::statvfs(dir.c_str(), &vfs) == 0; ++i) {
    if (vfs.f_favail <= static_cast<fsfilcnt_t>(inodes)) {
      return vfs.f_favail == static_cast<fsfilcnt_t>(inodes);
    }
    test::writeFile(dir + "/filler/" + std::to_string(i), "");
  }
  return false;
}

void removeFiller(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir + "/filler", ec);
}

struct LevelResult {
  std::vector<std::string> failures;
  std::vector<std::string> outputs;
  bool finished = false;  // both runs ended with DONE
};

// The workload on a fresh tmpfs at `mountPoint` with the free room of
// `level`. Runs in the child that owns the mount namespace.
LevelResult runLevel(const std::string& mountPoint, const Level& level,
                     const std::vector<std::string>& fresh) {
  LevelResult out;
  // Room for the tree and a filler; a fixed inode count to fill.
  std::string options = "size=256k,nr_inodes=64,mode=0755";
  if (::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    out.failures.push_back(std::string("mount: ") + std::strerror(errno));
    return out;
  }
  {
    // The tree goes on the small file system; the runs' own scratch files
    // (the captured console) stay where they were.
    const char* scratch = std::getenv("TMPDIR");
    std::string saved = scratch != nullptr ? scratch : "";
    ::setenv("TMPDIR", mountPoint.c_str(), 1);
    Workload w;
    makeWorkload(w);
    if (saved.empty()) {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", saved.c_str(), 1);
    }
    bool set = level.inodes ? leaveFreeInodes(mountPoint, level.free)
                            : leaveFreePages(mountPoint, level.free);
    if (!set) {
      out.failures.push_back("could not set the free room");
    }
    SeamInstalled installed(
        Seam{[&level](const Call& c) { return level.noLinks ? refuseLinks(c) : Action{}; }, nullptr,
             false});
    for (int run = 1; run <= 3; ++run) {
      const std::string which = "run " + std::to_string(run) + ": ";
      if (run == 3) {
        removeFiller(mountPoint);  // the space comes back
      }
      DirectoryState before = readDirectory(w.tree.lang);
      int descriptors = openDescriptorCount();
      auto result = test::runInProcess(w.tree.home);
      std::optional<Expectation> expected;
      if (result.output == kDone || run == 3) {
        expected = Expectation{kDone};
      } else if (result.output != "" && result.output != kUndefined) {
        out.failures.push_back(which + "printed \"" + result.output + "\"");
      }
      if (run == 3 && result.output != kDone) {
        out.failures.push_back(which + "printed \"" + result.output + "\" with room to spare");
      }
      for (const std::string& f : checkPromise(w, before, fresh, expected, Leftover::kNone)) {
        out.failures.push_back(which + f);
      }
      if (openDescriptorCount() != descriptors) {
        out.failures.push_back(which + "leaked a descriptor");
      }
      if (run < 3) {
        out.outputs.push_back(result.output);
      }
    }
    out.finished = out.outputs[0] == kDone && out.outputs[1] == kDone;
  }
  ::umount2(mountPoint.c_str(), MNT_DETACH);
  return out;
}

// In a child with a mount namespace of its own, runs every level and
// writes one line per level to `fd`: "ok|fail <finished> <outputs> <text>".
[[noreturn]] void childSweep(int fd, const std::string& mountPoint) {
  auto say = [fd](const std::string& line) {
    std::string text = line + "\n";
    size_t done = 0;
    while (done < text.size()) {
      ssize_t n = ::write(fd, text.data() + done, text.size() - done);
      if (n <= 0 && errno != EINTR) {
        ::_exit(3);
      }
      done += n > 0 ? static_cast<size_t>(n) : 0;
    }
  };
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr)) {
    say(std::string("skip no private mount namespace: ") + std::strerror(errno));
    ::_exit(0);
  }
  if (::mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=64k") != 0) {
    say(std::string("skip cannot mount tmpfs: ") + std::strerror(errno));
    ::_exit(0);
  }
  ::umount2(mountPoint.c_str(), MNT_DETACH);
  test::QuietProcess quiet(kTimeOfDay);
  const std::vector<std::string> fresh = newVersions();
  for (bool noLinks : {false, true}) {
    for (bool inodes : {false, true}) {
      bool finished = false;
      // The lock file that stays takes an inode of its own.
      int limit = inodes ? 5 : kMostPagesNeeded;
      for (int free = 0; free <= limit && !finished; ++free) {
        Level level{noLinks, inodes, free};
        LevelResult r = runLevel(mountPoint, level, fresh);
        finished = r.finished;
        std::string outputs;
        for (const std::string& o : r.outputs) {
          outputs += (outputs.empty() ? "" : ",") + outcomeLabel(o);
        }
        say(std::string(r.failures.empty() ? "ok " : "fail ") + describe(level) + " -> " + outputs +
            (r.finished ? " (finished)" : "") + " " + joinFailures(r.failures));
      }
      if (!finished) {
        say("fail " + std::string(noLinks ? "[no links] " : "") + (inodes ? "inodes" : "pages") +
            ": the workload never finished");
      }
    }
  }
  ::_exit(0);
}

TEST(DiskFull, EveryAmountOfFreeSpace) {
  test::TempDir scratch;
  std::string mountPoint = scratch / "mnt";
  test::makeDirectory(mountPoint);
  int pipefd[2];
  ASSERT_EQ(::pipe2(pipefd, O_CLOEXEC), 0);
  std::fflush(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(pipefd[0]);
    childSweep(pipefd[1], mountPoint);
  }
  ::close(pipefd[1]);
  std::string report = test::readToEnd(pipefd[0]);
  ::close(pipefd[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  if (report.rfind("skip ", 0) == 0) {
    GTEST_SKIP() << report.substr(5);
  }
  std::printf("disk full sweep:\n%s", report.c_str());
  std::fflush(stdout);
  std::istringstream lines(report);
  std::string line;
  int levels = 0;
  while (std::getline(lines, line)) {
    ++levels;
    EXPECT_EQ(line.rfind("ok ", 0), 0u) << line;
  }
  RecordProperty("levels", levels);
  EXPECT_GT(levels, 8);
}

}  // namespace
}  // namespace peldron::reliability
