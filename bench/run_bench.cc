// Whole runs of the real binary with 0, 10, 40 and 100 language files,
// output to /dev/null; one run over a backup of nearly 4 GiB that is
// mostly holes; one over ten names of one allocated file of 1 GiB of NUL
// bytes; and the CPU time per file beside the floor's (bench/floor.cc). A
// run is mostly the tones' schedule, so its wall time is measured against
// the time the tones imply, and its CPU time and memory against that wall
// time.
//
// Counters of the whole runs:
//   wall/sched  wall time / the instant the last tone request can return,
//               the least a run can take: the run queues 15 + 2L tones of
//               33 steps, and the last request returns once the tone
//               before it has one step left, so this is (13 + 2L) tones of
//               33 steps, minus one step. (A wall/floor beside it divided
//               by 14 + 2L tones, one more than the schedule plays, and so
//               read below 1; the file work itself overlaps the tones, as
//               floor_ms, the floor program's wall time over the same
//               files, shows, so nothing is to be added to the schedule.)
//   floor_ms    the wall time of the floor program (bench/floor.cc) doing
//               the same files' durable job without tones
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
#include <vector>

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

// One run of `program` with `args` in `directory`, in a session of its own
// (so it has no terminal to clear), input and output on /dev/null.
RunCost runProgram(const std::string& directory, const char* program,
                   const std::vector<std::string>& args = {}) {
  std::vector<char*> argv{const_cast<char*>(program)};
  for (const std::string& arg : args) {
    argv.push_back(const_cast<char*>(arg.c_str()));
  }
  argv.push_back(nullptr);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    if (::chdir(directory.c_str()) != 0) {
      ::_exit(126);
    }
    char* envp[] = {const_cast<char*>("TERM=dumb"), nullptr};
    ::execve(program, argv.data(), envp);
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

RunCost runOnce(const std::string& home) {
  return runProgram(home, PELDRON_BINARY);
}

// The floor program over the first `count` language files of `tree`.
RunCost runFloor(const RunTree& tree, int count) {
  return runProgram(tree.home, PELDRON_FLOOR,
                    {tree.root + "/lang", std::to_string(count), tree.home + "/PELDRON.DAT"});
}

double scheduleSeconds(int languages) {
  return ((13 + 2 * languages) * kStepsPerTone - 1) * kStepSeconds;
}

void BM_WholeRun(benchmark::State& state) {
  int languages = static_cast<int>(state.range(0));
  RunTree tree(languages);
  runOnce(tree.home);  // the first run makes the backups
  double wall = 0;
  double floorWall = 0;
  double cpu = 0;
  long rss = 0;
  for (auto _ : state) {
    RunCost cost = runOnce(tree.home);
    state.SetIterationTime(cost.wallSeconds);
    wall += cost.wallSeconds;
    cpu += cost.cpuSeconds;
    rss = std::max(rss, cost.peakRssKiB);
    floorWall += runFloor(tree, languages).wallSeconds;
  }
  double runs = static_cast<double>(state.iterations());
  double meanWall = wall / runs;
  double schedule = scheduleSeconds(languages);
  state.counters["wall/sched"] = meanWall / schedule;
  state.counters["floor_ms"] = 1000 * floorWall / runs;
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

// The CPU time (user + system, from wait4) of one language file, for the
// program and for the floor, on the same 40 files in the same rounds: each
// round runs both over 40 files and over none, and a figure per file is
// (40 files - none) / 40, the median of the rounds. The floor keeps the
// tone schedule here ("paced"), as the program must: a file met after a
// sleep of a tone finds the caches colder than one met right after the
// last, and costs the kernel about twice as much. floor_unpaced_us is the
// floor without the sleeps, for comparison.
void BM_CpuPerFile(benchmark::State& state) {
  constexpr int kFiles = 40;
  RunTree tree(kFiles);
  RunTree none(0);
  // The program with no language file, over the same directory.
  std::string emptyConfig = none.home + "/PELDRON.CFG";
  writeAll(emptyConfig, none.home + "\r\n" + tree.root + "/lang\r\n200\r\n0\r\n");
  runOnce(tree.home);  // the first run makes the backups
  const std::string lang = tree.root + "/lang";
  const std::string hints = tree.home + "/PELDRON.DAT";
  auto floorRun = [&](int count, bool paced) {
    std::vector<std::string> args = {lang, std::to_string(count), hints};
    if (paced) {
      args.emplace_back("paced");
    }
    return runProgram(tree.home, PELDRON_FLOOR, args).cpuSeconds;
  };
  std::vector<double> program;
  std::vector<double> floor;
  std::vector<double> unpaced;
  for (auto _ : state) {
    double p40 = runOnce(tree.home).cpuSeconds;
    double p0 = runOnce(none.home).cpuSeconds;
    double f40 = floorRun(kFiles, true);
    double f0 = floorRun(0, true);
    double u40 = floorRun(kFiles, false);
    double u0 = floorRun(0, false);
    program.push_back((p40 - p0) / kFiles);
    floor.push_back((f40 - f0) / kFiles);
    unpaced.push_back((u40 - u0) / kFiles);
    state.SetIterationTime(p40);
  }
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  double p = median(program);
  double f = median(floor);
  state.counters["cpu_us"] = 1e6 * p;
  state.counters["floor_us"] = 1e6 * f;
  state.counters["ratio"] = p / f;
  state.counters["floor_unpaced_us"] = 1e6 * median(unpaced);
}
BENCHMARK(BM_CpuPerFile)->Iterations(9)->UseManualTime()->Unit(benchmark::kMillisecond);

// Ten backups that are names of one allocated file: "x", 1 GiB of NUL bytes
// (allocated, so that no hole lets reading skip them) and 511 more lines.
// Anyone who may write the language directory can make this. The run must
// not read its way through the NULs: it may take at most 1 s more than a
// run that ends at the same step (a backup of one line, which ends the run
// when the second line is read), shown as over_s.
void BM_AllocatedNulBackups(benchmark::State& state) {
  constexpr int kFiles = 10;
  RunTree tree(kFiles);
  RunTree reference(kFiles);
  std::string lang = tree.root + "/lang/";
  std::string first = lang + "LANGBACK.1";
  int fd = ::open(first.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  constexpr off_t kNuls = off_t{1} << 30;
  std::string rest;
  for (int r = 2; r <= 512; ++r) {
    rest += "Prompt " + std::to_string(r) + ": choose an option\r\n";
  }
  if (fd < 0 || ::pwrite(fd, "x", 1, 0) != 1 || ::posix_fallocate(fd, 1, kNuls) != 0) {
    std::abort();
  }
  // Written zeros, where the file system would report allocated blocks
  // that were never written as a hole.
  std::vector<char> zeros(size_t{1} << 20);
  for (off_t at = 1; at < 1 + kNuls; at += static_cast<off_t>(zeros.size())) {
    if (::pwrite(fd, zeros.data(), zeros.size(), at) != static_cast<ssize_t>(zeros.size())) {
      std::abort();
    }
  }
  if (::pwrite(fd, "\r\n", 2, 1 + kNuls) != 2 ||
      ::pwrite(fd, rest.data(), rest.size(), 3 + kNuls) != static_cast<ssize_t>(rest.size()) ||
      ::close(fd) != 0) {
    std::abort();
  }
  for (int n = 2; n <= kFiles; ++n) {
    if (::link(first.c_str(), (lang + "LANGBACK." + std::to_string(n)).c_str()) != 0) {
      std::abort();
    }
  }
  writeAll(reference.root + "/lang/LANGBACK.1", "x\r\n");
  double over = 0;
  double wall = 0;
  for (auto _ : state) {
    RunCost cost = runOnce(tree.home);
    RunCost same = runOnce(reference.home);
    state.SetIterationTime(cost.wallSeconds);
    wall += cost.wallSeconds;
    over += cost.wallSeconds - same.wallSeconds;
  }
  double runs = static_cast<double>(state.iterations());
  state.counters["wall_s"] = wall / runs;
  state.counters["over_s"] = over / runs;
}
BENCHMARK(BM_AllocatedNulBackups)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
