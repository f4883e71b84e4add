#include "runtime/console/tones.h"

#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "runtime/console/speaker.h"
#include "runtime/error.h"
#include "runtime/os.h"
#include "runtime/signals.h"

namespace peldron {
namespace {

constexpr int kQueueCapacity = 38;
constexpr int64_t kTimerHz = 1'193'180;
// One player step is 2048 timer periods: 2048 / 1,193,180 s.
constexpr int64_t kStepPeriods = 2048;
constexpr int64_t kNsPerSecond = 1'000'000'000;
// A step in nanoseconds is kStepScaled / kTimerHz.
constexpr int64_t kStepScaled = kStepPeriods * kNsPerSecond;
constexpr uint32_t kLongest = 65'535;
constexpr int kUnitsPerTick = 22;

struct QueueEntry {
  uint16_t steps;
  uint16_t divisor;  // 0 for a silent pause
};

// The player's whole state follows from the schedule: the instant it was
// started and the lengths of the tones. Whoever holds the lock (the thread
// or a caller) brings it up to the present with advance(), so the queue
// behaves the same whether or not the thread is awake at the right moment,
// and tone starts never drift from the step grid.
struct TonePlayer {
  std::mutex lock;
  std::condition_variable wake;
  bool running = false;
  int64_t startNs = 0;       // step 0 of the current play
  uint64_t soundingEnd = 0;  // the step at which the sounding tone ends
  QueueEntry queue[kQueueCapacity];
  int head = 0;
  int waiting = 0;
  pthread_t thread{};
  bool threadRunning = false;
  bool stopThread = false;
  bool exitHookSet = false;
  // The thread could not be started: the tones go on in silence, on the
  // same schedule, until tonesShutdown(). Switching the speaker only when a
  // caller happens to come by would leave a tone sounding for as long as
  // the run works on.
  bool silent = false;
};

TonePlayer player;

int64_t stepTimeNs(uint64_t step) {
  auto offset = static_cast<__int128>(step) * kStepScaled / kTimerHz;
  return player.startNs + static_cast<int64_t>(offset);
}

// The number of whole steps that have passed at `nowNs`: the largest n with
// stepTimeNs(n) <= nowNs.
uint64_t stepsAt(int64_t nowNs) {
  if (nowNs < player.startNs) {
    return 0;
  }
  auto elapsed = static_cast<__int128>(nowNs - player.startNs);
  return static_cast<uint64_t>(((elapsed + 1) * kTimerHz - 1) / kStepScaled);
}

void emit(uint16_t divisor, int64_t atNs) {
  if (speaker != nullptr && !player.silent) {
    speaker(divisor, atNs);
  }
}

void clearQueue() {
  player.running = false;
  player.head = 0;
  player.waiting = 0;
  player.soundingEnd = 0;
}

// Plays the schedule forward to `nowNs`: every tone whose start has come is
// taken from the queue, and the player stops when a tone ends with the
// queue empty. Requires the lock.
void advance(int64_t nowNs) {
  if (!player.running) {
    return;
  }
  uint64_t now = stepsAt(nowNs);
  while (now >= player.soundingEnd) {
    int64_t at = stepTimeNs(player.soundingEnd);
    if (player.waiting == 0) {
      clearQueue();
      emit(0, at);
      return;
    }
    QueueEntry next = player.queue[player.head];
    player.head = (player.head + 1) % kQueueCapacity;
    --player.waiting;
    player.soundingEnd += next.steps;
    emit(next.divisor, at);
  }
}

// Whether a new entry may be queued at `nowNs`: at most one entry waiting
// and at most one step left of the sounding tone. When not, `*deadlineNs`
// is the instant from which it may (always later than `nowNs`). Requires
// the lock and a state advanced to `nowNs`.
bool roomForEntry(int64_t nowNs, int64_t* deadlineNs) {
  if (!player.running) {
    return true;
  }
  uint64_t stepsLeft = player.soundingEnd - stepsAt(nowNs);
  if (player.waiting <= 1 && stepsLeft <= 1) {
    return true;
  }
  // The moment comes one step before the last waiting entry starts (or,
  // with none waiting, one step before the sounding tone ends).
  uint64_t lastStart = player.soundingEnd;
  for (int i = 0; i + 1 < player.waiting; ++i) {
    lastStart += player.queue[(player.head + i) % kQueueCapacity].steps;
  }
  *deadlineNs = stepTimeNs(lastStart - 1);
  return false;
}

void* playerThread(void*) {
  std::unique_lock<std::mutex> guard(player.lock);
  while (!player.stopThread) {
    advance(monotonicNs());
    if (!player.running) {
      player.wake.wait(guard);
      continue;
    }
    // The deadline is on the monotonic clock of the table, which a test
    // may replace: wait for the span until it rather than for its value.
    int64_t span = stepTimeNs(player.soundingEnd) - monotonicNs();
    auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(span > 0 ? span : 0);
    player.wake.wait_until(guard, until);
  }
  return nullptr;
}

void shutdownAtExit() {
  tonesShutdown();
}

// Starts the thread that switches the speaker on time. Only a speaker
// needs it: without one, the callers' own waits keep the timing. When the
// system refuses a thread (a process limit, no memory), the tones are
// silent instead. Requires the lock.
void startThreadIfNeeded() {
  if (player.threadRunning || player.silent || speaker == nullptr) {
    return;
  }
  if (!player.exitHookSet) {
    player.exitHookSet = true;
    std::atexit(shutdownAtExit);
  }
  // The signals that end, stop or continue a run are handled on the run's
  // own thread, whose state the handlers restore.
  sigset_t handled;
  sigemptyset(&handled);
  for (int sig : kEndingSignals) {
    sigaddset(&handled, sig);
  }
  for (int sig : kJobControlSignals) {
    sigaddset(&handled, sig);
  }
  sigset_t previous;
  os.threadSignalMask(SIG_BLOCK, &handled, &previous);
  player.stopThread = false;
  if (os.threadCreate(&player.thread, playerThread, nullptr) == 0) {
    player.threadRunning = true;
  } else {
    player.silent = true;
  }
  os.threadSignalMask(SIG_SETMASK, &previous, nullptr);
}

void sleepUntil(int64_t deadlineNs) {
  // An error here can only be a deadline the clock rejects; the caller
  // re-examines the state either way.
  os.sleepUntil(deadlineNs);
}

}  // namespace

uint32_t stepsFor(float duration) {
  if (std::signbit(duration)) {
    raiseError(kIllegalFunctionCall, kSiteSoundTone);
  }
  double whole = std::nearbyint(static_cast<double>(duration));
  if (!(whole >= -2147483648.0 && whole <= 2147483647.0)) {
    raiseError(kOverflow, kSiteSoundTone);
  }
  if (whole > kLongest) {
    raiseError(kIllegalFunctionCall, kSiteSoundTone);
  }
  // The product is exact in double precision, so only one rounding occurs.
  double unitsReal = std::nearbyint(static_cast<double>(duration) * kUnitsPerTick);
  uint32_t units = unitsReal > kLongest ? kLongest : static_cast<uint32_t>(unitsReal);
  uint32_t steps = units + units / 2;
  return steps > kLongest ? kLongest : steps;
}

void soundTone(int16_t frequency, float duration) {
  // Zero silences everything; minus zero is left to stepsFor() to refuse.
  if (duration == 0.0f && !std::signbit(duration)) {
    stopTones();
    return;
  }
  uint32_t steps = stepsFor(duration);
  if (steps == 0) {
    return;
  }

  std::unique_lock<std::mutex> guard(player.lock);
  for (;;) {
    int64_t now = monotonicNs();
    advance(now);
    int64_t deadline = 0;
    if (roomForEntry(now, &deadline)) {
      break;
    }
    guard.unlock();
    sleepUntil(deadline);
    guard.lock();
  }
  for (;;) {
    advance(monotonicNs());
    if (player.waiting < kQueueCapacity) {
      break;
    }
    int64_t nextTake = stepTimeNs(player.soundingEnd);
    guard.unlock();
    sleepUntil(nextTake);
    guard.lock();
  }
  if (frequency < 0 || (frequency >= 1 && frequency <= 36)) {
    guard.unlock();
    raiseError(kIllegalFunctionCall, kSiteSoundTone);
  }

  uint16_t divisor = frequency == 0 ? 0 : static_cast<uint16_t>(kTimerHz / frequency);
  player.queue[(player.head + player.waiting) % kQueueCapacity] = {static_cast<uint16_t>(steps),
                                                                   divisor};
  ++player.waiting;
  if (!player.running) {
    int64_t now = monotonicNs();
    player.running = true;
    player.startNs = now;
    player.soundingEnd = 0;
    // Before the first tone sounds: a thread that cannot start leaves
    // nothing sounding.
    startThreadIfNeeded();
    advance(now);
  }
  player.wake.notify_all();
}

void stopTones() {
  std::lock_guard<std::mutex> guard(player.lock);
  int64_t now = monotonicNs();
  advance(now);
  if (player.running) {
    clearQueue();
    emit(0, now);
  }
  player.wake.notify_all();
}

void confirmBeep() {
  soundTone(2000, 1.0f);
}

void closingSweep() {
  for (float s = 500.0f; s <= 3000.0f; s += 200.0f) {
    soundTone(static_cast<int16_t>(std::lrintf(s)), 1.0f);
  }
}

void tonesShutdown() {
  stopTones();
  pthread_t finished{};
  {
    std::lock_guard<std::mutex> guard(player.lock);
    player.silent = false;
    if (!player.threadRunning) {
      return;
    }
    player.stopThread = true;
    player.threadRunning = false;
    finished = player.thread;
    player.wake.notify_all();
  }
  os.threadJoin(finished);
}

ToneQueueState toneQueueState() {
  std::lock_guard<std::mutex> guard(player.lock);
  int64_t now = monotonicNs();
  advance(now);
  ToneQueueState state;
  state.running = player.running;
  state.waiting = player.waiting;
  state.stepsLeft = player.running ? static_cast<uint32_t>(player.soundingEnd - stepsAt(now)) : 0;
  return state;
}

}  // namespace peldron
