// The look for a lock's holders beside a machine full of open descriptors:
// a crowd of processes, each holding thousands of dup()s of /dev/null (what
// any user can make), while this process holds the language directory's
// lock. Each iteration starts a run, which must wait and say so, and then
// runs --check, which names the holder. The bounds are the program's: the
// waiting line within 1 s of the run's start, --check within 2 s.
//
// The default crowd is 200 processes of 5,000 descriptors (a million);
// PELDRON_BENCH_CROWDS=1 adds 400 x 19,000 and 2,000 x 19,900, the
// machines the bounds were set against (about 8 and 40 million
// descriptors: give the machine the memory and a minute to make them).
//
// Counters:
//   check_s   wall time of --check, the mean over the iterations
//   line_s    the longest time from a run's start to its waiting line
//   fds_M     descriptors the crowd holds, in millions
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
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

void writeAll(const std::string& path, const std::string& bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
      ::close(fd) != 0) {
    std::abort();
  }
}

// A PELDRON directory with one language file, and the held lock.
struct LockedTree {
  std::string root;
  std::string home;
  int lockFd = -1;

  LockedTree() {
    char pattern[] = "/tmp/peldron-lock-bench-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) {
      std::abort();
    }
    root = pattern;
    home = root + "/home";
    std::string lang = root + "/lang";
    if (::mkdir(home.c_str(), 0755) != 0 || ::mkdir(lang.c_str(), 0755) != 0) {
      std::abort();
    }
    writeAll(home + "/PELDRON.CFG", home + "\r\n" + lang + "\r\n1\r\n1\r\n");
    writeAll(home + "/PELDRON.DAT", "Save your work often\r\n");
    std::string prompts;
    for (int r = 1; r <= 512; ++r) {
      prompts += "Prompt " + std::to_string(r) + "\r\n";
    }
    writeAll(lang + "/LANGUAGE.001", prompts);
    lockFd = ::open((lang + "/PELDRON.LCK").c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0600);
    if (lockFd < 0 || ::flock(lockFd, LOCK_EX) != 0) {
      std::abort();
    }
  }
  ~LockedTree() {
    ::close(lockFd);
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
};

// `processes` children that each hold `descriptors` dup()s and sleep.
struct Crowd {
  std::vector<pid_t> pids;

  Crowd(int processes, int descriptors) {
    struct rlimit limit {};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    const rlim_t wanted = std::min<rlim_t>(limit.rlim_max, static_cast<rlim_t>(descriptors) + 64);
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) {
      std::abort();
    }
    for (int i = 0; i < processes; ++i) {
      pid_t pid = ::fork();
      if (pid == 0) {
        struct rlimit raised = {wanted, limit.rlim_max};
        int null = ::open("/dev/null", O_RDONLY);
        if (::setrlimit(RLIMIT_NOFILE, &raised) != 0 || null < 0) {
          ::_exit(1);
        }
        for (int n = 0; n < descriptors; ++n) {
          if (::dup(null) < 0) {
            break;  // as many as the limit allows
          }
        }
        if (::write(ready[1], "x", 1) != 1) {
          ::_exit(1);
        }
        for (;;) {
          ::pause();
        }
      }
      if (pid < 0) {
        break;
      }
      pids.push_back(pid);
    }
    ::close(ready[1]);
    char byte;
    for (size_t started = 0; started < pids.size(); ++started) {
      if (::read(ready[0], &byte, 1) != 1) {
        std::abort();
      }
    }
    ::close(ready[0]);
  }
  ~Crowd() {
    for (pid_t pid : pids) {
      ::kill(pid, SIGKILL);
    }
    for (pid_t pid : pids) {
      ::waitpid(pid, nullptr, 0);
    }
  }
};

// Starts the binary with `argument` (none when empty) in `home`, standard
// error on a pipe that `errors` gets; standard output to /dev/null.
pid_t start(const std::string& home, const char* argument, int* errors) {
  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) {
    std::abort();
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setsid();
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(pipefd[1], 2);
    if (::chdir(home.c_str()) != 0) {
      ::_exit(126);
    }
    char* argv[] = {const_cast<char*>(PELDRON_BINARY), const_cast<char*>(argument), nullptr};
    if (argument == nullptr || argument[0] == '\0') {
      argv[1] = nullptr;
    }
    char* envp[] = {const_cast<char*>("TERM=dumb"), nullptr};
    ::execve(PELDRON_BINARY, argv, envp);
    ::_exit(127);
  }
  ::close(pipefd[1]);
  *errors = pipefd[0];
  return pid;
}

void BM_LockBesideDescriptors(benchmark::State& state) {
  const int processes = static_cast<int>(state.range(0));
  const int descriptors = static_cast<int>(state.range(1));
  Crowd crowd(processes, descriptors);
  LockedTree tree;
  double checkSeconds = 0;
  double lineSeconds = 0;
  for (auto _ : state) {
    auto begin = std::chrono::steady_clock::now();
    int errors = -1;
    pid_t run = start(tree.home, nullptr, &errors);
    char byte;
    if (::read(errors, &byte, 1) != 1) {
      std::abort();  // the waiting line never came
    }
    double line = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    lineSeconds = std::max(lineSeconds, line);
    ::kill(run, SIGKILL);
    ::waitpid(run, nullptr, 0);
    ::close(errors);

    begin = std::chrono::steady_clock::now();
    pid_t check = start(tree.home, "--check", &errors);
    int status = 0;
    ::waitpid(check, &status, 0);
    double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    ::close(errors);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 1) {
      std::abort();  // --check must find the lock held
    }
    state.SetIterationTime(took);
    checkSeconds += took;
  }
  state.counters["check_s"] = checkSeconds / static_cast<double>(state.iterations());
  state.counters["line_s"] = lineSeconds;
  state.counters["fds_M"] = static_cast<double>(processes) * descriptors / 1e6;
}

BENCHMARK(BM_LockBesideDescriptors)
    ->Args({200, 5'000})
    ->Iterations(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

// The crowds of the bounds, when asked for.
const bool kCrowds = [] {
  const char* wanted = std::getenv("PELDRON_BENCH_CROWDS");
  if (wanted != nullptr && std::string(wanted) == "1") {
    benchmark::RegisterBenchmark("BM_LockBesideDescriptors", BM_LockBesideDescriptors)
        ->Args({400, 19'000})
        ->Args({2'000, 19'900})
        ->Iterations(3)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}();

}  // namespace
