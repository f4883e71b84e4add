// The program as the system tests of its deadline run it: the very
// sources of peldron, with --check's wait for its child a thousand times
// shorter (600 s become 0.6 s) and the timers of a run that gave up root
// a hundred times shorter (600 and 605 s become 6 and 6.05 s), so that
// --check's own bound always comes well before its child's timers. With
// PELDRON_STOP_AFTER_DROP set, a process that has given up root stops
// itself (SIGSTOP) at its first open after that, as the user it has
// become may stop it, at the same place on every run.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "runtime/os.h"

// The program's own main, under another name, so that this one runs first.
#define main peldronMain
#include "main.cc"  // NOLINT(bugprone-suspicious-include)
#undef main

namespace {

peldron::OsCalls real;
bool stopAfterDrop = false;

void stopOnceDropped() {
  if (stopAfterDrop && ::geteuid() != 0) {
    stopAfterDrop = false;
    ::raise(SIGSTOP);
  }
}

int stoppingOpen(const char* path, int flags, mode_t mode) {
  stopOnceDropped();
  return real.open(path, flags, mode);
}

int stoppingOpenat(int dirFd, const char* path, int flags, mode_t mode) {
  stopOnceDropped();
  return real.openat(dirFd, path, flags, mode);
}

int shortPoll(struct pollfd* fds, nfds_t count, int timeoutMs) {
  return real.poll(fds, count, timeoutMs < 0 ? timeoutMs : timeoutMs / 1000);
}

int shortTimer(timer_t timer, int flags, const struct itimerspec* value, struct itimerspec* old) {
  struct itimerspec shorter = *value;
  int64_t ns = int64_t{value->it_value.tv_sec} * 1'000'000'000 + value->it_value.tv_nsec;
  ns /= 100;
  shorter.it_value.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  shorter.it_value.tv_nsec = static_cast<long>(ns % 1'000'000'000);
  return real.timerSettime(timer, flags, &shorter, old);
}

}  // namespace

int main(int argc, char** argv) {
  real = peldron::os;
  stopAfterDrop = std::getenv("PELDRON_STOP_AFTER_DROP") != nullptr;
  peldron::os.open = stoppingOpen;
  peldron::os.openat = stoppingOpenat;
  peldron::os.poll = shortPoll;
  peldron::os.timerSettime = shortTimer;
  return peldronMain(argc, argv);
}
