// Whole runs of the real binary with 0, 10, 40 and 100 language files,
// output to /dev/null, and one run over a backup of nearly 4 GiB that is
// mostly holes. A run is mostly the tones' schedule, so its wall time is
// measured against the time the tones imply, and its CPU time and memory
// against that wall time.
//
// Counters:
//   wall/floor  wall time / ((14 + 2L) tones of 33 steps, minus one step)
//   wall/sched  wall time / the instant the last tone request can return:
//               two tones overlap once at the start of the queue, so this
//               is (13 + 2L) tones of 33 steps, minus one step
//   cpu/wall    the child's user + system time / wall time
//   rss_MiB     the child's peak resident set
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace {

constexpr double kStepSeconds = 2048.0 / 1'193'180.0;
constexpr int kStepsPerTone = 33;

void writeAll(const std::string& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::abort();
  }
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0) {
      std::abort();
    }
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) {
    std::abort();
  }
}

// A PELDRON directory with `languages` language files; removed at the end.
struct RunTree {
  std::string root;
  std::string home;

  explicit RunTree(int languages) {
    char pattern[] = "/tmp/peldron-run-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
      std::abort();
    }
    root = pattern;
    home = root + "/home";
    std::string lang = root + "/lang";
    if (::mkdir(home.c_str(), 0755) != 0 || ::mkdir(lang.c_str(), 0755) != 0) {
      std::abort();
    }
    constexpr int kHints = 200;
    writeAll(home + "/PELDRON.CFG", home + "\r\n" + lang + "\r\n" + std::to_string(kHints) +
                                        "\r\n" + std::to_string(languages) + "\r\n");
    std::string hints;
    for (int h = 1; h <= kHints; ++h) {
      hints += "Hint number " + std::to_string(h) + ": save your work often\r\n";
    }
    writeAll(home + "/PELDRON.DAT", hints);
    std::string prompts;
    for (int r = 1; r <= 512; ++r) {
      prompts += "Prompt " + std::to_string(r) + ": choose an option  \r\n";
    }
    for (int n = 1; n <= languages; ++n) {
      char name[32];
      std::snprintf(name, sizeof name, "/LANGUAGE.%03d", n);
      writeAll(lang + name, prompts);
    }
  }
  std::string language(int n) const {
    char name[32];
    std::snprintf(name, sizeof name, "/LANGUAGE.%03d", n);
    return root + "/lang" + name;
  }
  ~RunTree() {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

struct RunCost {
  double wallSeconds;
  double cpuSeconds;
  long peakRssKiB;
};

// One run of the binary in `home`, in a session of its own (so it has no
// terminal to clear), input and output on /dev/null.
RunCost runOnce(const std::string& home) {
  auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    if (::chdir(home.c_str()) != 0) {
      ::_exit(126);
    }
    char* argv[] = {const_cast<char*>(PELDRON_BINARY), nullptr};
    char* envp[] = {const_cast<char*>("TERM=dumb"), nullptr};
    ::execve(PELDRON_BINARY, argv, envp);
    ::_exit(127);
  }
  int status = 0;
  struct rusage usage {};
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  auto end = std::chrono::steady_clock::now();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::abort();
  }
  auto seconds = [](const struct timeval& tv) {
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) / 1e6;
  };
  return {std::chrono::duration<double>(end - start).count(),
          seconds(usage.ru_utime) + seconds(usage.ru_stime), usage.ru_maxrss};
}

void BM_WholeRun(benchmark::State& state) {
  int languages = static_cast<int>(state.range(0));
  RunTree tree(languages);
  runOnce(tree.home);  // the first run makes the backups
  double wall = 0;
  double cpu = 0;
  long rss = 0;
  for (auto _ : state) {
    RunCost cost = runOnce(tree.home);
    state.SetIterationTime(cost.wallSeconds);
    wall += cost.wallSeconds;
    cpu += cost.cpuSeconds;
    rss = std::max(rss, cost.peakRssKiB);
  }
  double runs = static_cast<double>(state.iterations());
  double meanWall = wall / runs;
  double floor = ((14 + 2 * languages) * kStepsPerTone - 1) * kStepSeconds;
  double schedule = ((13 + 2 * languages) * kStepsPerTone - 1) * kStepSeconds;
  state.counters["wall/floor"] = meanWall / floor;
  state.counters["wall/sched"] = meanWall / schedule;
  state.counters["cpu/wall"] = cpu / wall;
  state.counters["rss_MiB"] = static_cast<double>(rss) / 1024.0;
}

BENCHMARK(BM_WholeRun)
    ->Arg(0)
    ->Arg(10)
    ->Arg(40)
    ->Arg(100)
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// One language file whose backup is just under 4 GiB: each of its 512
// lines is followed by a hole of 8 MiB (NUL bytes, which the line rules
// drop), so the run must read all of it and still hold only a block.
void BM_HugeSparseBackup(benchmark::State& state) {
  RunTree tree(1);
  std::string backup = tree.root + "/lang/LANGBACK.1";
  std::filesystem::rename(tree.language(1), backup);
  int fd = ::open(backup.c_str(), O_RDWR | O_TRUNC | O_CLOEXEC);
  constexpr off_t kHole = off_t{8} << 20;
  std::string prompt = "Prompt: choose an option  \r\n";
  for (int r = 0; r < 512; ++r) {
    off_t at = r * kHole;
    if (fd < 0 || ::pwrite(fd, prompt.data(), prompt.size(), at) < 0) {
      std::abort();
    }
  }
  constexpr off_t kSize = (off_t{4} << 30) - 4096;
  if (::ftruncate(fd, kSize) != 0 || ::close(fd) != 0) {
    std::abort();
  }
  double cpu = 0;
  long rss = 0;
  for (auto _ : state) {
    RunCost cost = runOnce(tree.home);
    state.SetIterationTime(cost.wallSeconds);
    cpu += cost.cpuSeconds;
    rss = std::max(rss, cost.peakRssKiB);
  }
  struct stat written {};
  if (::stat(tree.language(1).c_str(), &written) != 0 || written.st_size == 0) {
    std::abort();  // the run must have rebuilt the language file
  }
  state.counters["cpu_ms"] = 1000 * cpu / static_cast<double>(state.iterations());
  state.counters["rss_MiB"] = static_cast<double>(rss) / 1024.0;
}
BENCHMARK(BM_HugeSparseBackup)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
