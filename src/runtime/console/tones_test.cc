#include "runtime/console/tones.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <iterator>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "run/run.h"
#include "runtime/console/speaker.h"
#include "runtime/error.h"
#include "runtime/os.h"
#include "test_support.h"

namespace peldron {
namespace {

// A monotonic clock that moves only when something sleeps, and then
// straight to the deadline; read by the player thread too.
std::atomic<int64_t> fakeNow{0};
constexpr int64_t kStart = 5'000'000'000;

int fakeClock(clockid_t, struct timespec* ts) {
  int64_t now = fakeNow.load();
  ts->tv_sec = static_cast<time_t>(now / 1'000'000'000);
  ts->tv_nsec = static_cast<long>(now % 1'000'000'000);
  return 0;
}

int fakeSleepUntil(int64_t deadline) {
  int64_t now = fakeNow.load();
  while (deadline > now && !fakeNow.compare_exchange_weak(now, deadline)) {
  }
  return 0;
}

// The steps a one-tick tone lasts.
constexpr int64_t kOneTick = 33;

// The instant of step `n` of a play started at `start`.
int64_t stepAt(int64_t start, int64_t n) {
  return start + static_cast<int64_t>(static_cast<__int128>(n) * 2048 * 1'000'000'000 / 1'193'180);
}

struct SpeakerEvent {
  uint16_t divisor;
  int64_t atNs;
  bool operator==(const SpeakerEvent&) const = default;
};

std::ostream& operator<<(std::ostream& out, const SpeakerEvent& e) {
  return out << "{" << e.divisor << " @" << e.atNs << "}";
}

std::mutex recordLock;
std::condition_variable recordChanged;
std::vector<SpeakerEvent> record;

void recordingSpeaker(uint16_t divisor, int64_t atNs) {
  std::lock_guard<std::mutex> guard(recordLock);
  record.push_back({divisor, atNs});
  recordChanged.notify_all();
}

std::vector<SpeakerEvent> recorded() {
  std::lock_guard<std::mutex> guard(recordLock);
  return record;
}

std::optional<uint16_t> errorOf(int16_t frequency, float duration) {
  try {
    soundTone(frequency, duration);
  } catch (const ErrorRaised& e) {
    EXPECT_EQ(e.site, kSiteSoundTone);
    return e.number;
  }
  return std::nullopt;
}

class ToneTest : public testing::Test {
 protected:
  void SetUp() override {
    fakeNow = kStart;
    os.clockGettime = fakeClock;
    os.sleepUntil = fakeSleepUntil;
    {
      std::lock_guard<std::mutex> guard(recordLock);
      record.clear();
    }
    speaker = recordingSpeaker;
  }
  void TearDown() override {
    tonesShutdown();
    speaker = nullptr;
    restoreOsCalls();
  }
};

using ToneRequest = ToneTest;
using ToneQueue = ToneTest;
using TonePatterns = ToneTest;
using TonePlayerThread = ToneTest;

// A number as a part of a test name: "Minus" for the sign, "p" for the
// point, and the shortest digits that read back as the same float.
std::string numberName(float value) {
  char text[32];
  auto [end, ec] = std::to_chars(std::begin(text), std::end(text), value);
  std::string name;
  for (const char* c = text; c != end; ++c) {
    if (*c == '-') {
      name += "Minus";
    } else if (*c == '.') {
      name += 'p';
    } else if (std::isalnum(static_cast<unsigned char>(*c)) != 0) {
      name += *c;
    }
  }
  return name;
}

const float kNan = std::numeric_limits<float>::quiet_NaN();
const float kInf = std::numeric_limits<float>::infinity();

// A request and the error it raises, if any.
struct RequestCase {
  int16_t frequency;
  float duration;
  std::optional<uint16_t> error;
};

void PrintTo(const RequestCase& c, std::ostream* out) {
  *out << c.frequency << " Hz for " << c.duration;
}

class ToneArguments : public ToneTest, public testing::WithParamInterface<RequestCase> {};

TEST_P(ToneArguments, RejectsBadArgumentsInTheOrderTheyAreChecked) {
  const RequestCase& c = GetParam();
  EXPECT_EQ(errorOf(c.frequency, c.duration), c.error);
  stopTones();
}

INSTANTIATE_TEST_SUITE_P(
    Requests, ToneArguments,
    testing::Values(RequestCase{2000, -1.0f, 5}, RequestCase{2000, -0.0f, 5},  // the sign bit alone
                    RequestCase{36, -1.0f, 5},   // the duration is looked at first
                    RequestCase{36, 0.0f, {}},   // zero silences before the frequency is examined
                    RequestCase{36, 0.02f, {}},  // too short to queue: nothing is examined further
                    RequestCase{36, 3.0e9f, 6},  // beyond a 32-bit integer: the rounding overflows
                    RequestCase{2000, kInf, 6}, RequestCase{2000, kNan, 6},
                    RequestCase{2000, 65535.4f, {}},  // rounds to 65,535
                    RequestCase{2000, 65535.5f, 5},   // rounds to 65,536
                    RequestCase{2000, 70000.0f, 5}, RequestCase{36, 1.0f, 5},
                    RequestCase{1, 1.0f, 5}, RequestCase{-1, 1.0f, 5}, RequestCase{-32768, 1.0f, 5},
                    RequestCase{37, 1.0f, {}}, RequestCase{0, 1.0f, {}},
                    RequestCase{32767, 1.0f, {}}),
    [](const auto& info) {
      return "Hz" + numberName(info.param.frequency) + "For" + numberName(info.param.duration);
    });

// A duration and the steps its tone lasts.
struct LengthCase {
  float duration;
  uint32_t steps;
};

void PrintTo(const LengthCase& c, std::ostream* out) {
  *out << "duration " << c.duration;
}

class ToneLengthQueued : public ToneTest, public testing::WithParamInterface<LengthCase> {};

TEST_P(ToneLengthQueued, IsUnitsAndAHalfCappedAt65535Steps) {
  const LengthCase& c = GetParam();
  soundTone(2000, c.duration);
  ToneQueueState state = toneQueueState();
  EXPECT_TRUE(state.running);
  EXPECT_EQ(state.waiting, 0);
  EXPECT_EQ(state.stepsLeft, c.steps);
  EXPECT_EQ(fakeNow.load(), kStart) << "the first tone never waits";
  stopTones();
}

INSTANTIATE_TEST_SUITE_P(Durations, ToneLengthQueued,
                         testing::Values(LengthCase{1.0f, 33},  // 22 units
                                         LengthCase{0.5f, 16},  // 11 units
                                         LengthCase{0.05f, 1},  // 1.1 -> 1 unit
                                         LengthCase{0.07f, 3},  // 1.54 -> 2 units
                                         LengthCase{0.03f, 1},  // 0.66 -> 1 unit
                                         LengthCase{1985.0f, 65505},
                                         LengthCase{2000.0f, 65535},  // 44,000 units, 66,000 steps
                                         LengthCase{3000.0f, 65535},  // 66,000 units, capped first
                                         LengthCase{65535.0f, 65535}),
                         [](const auto& info) {
                           return "Duration" + numberName(info.param.duration);
                         });

// A duration, its steps, and the error it raises (0: none); no clock is read.
struct StepsCase {
  float duration;
  uint32_t steps;
  uint16_t error;
};

void PrintTo(const StepsCase& c, std::ostream* out) {
  *out << "duration " << c.duration;
}

class ToneLength : public testing::TestWithParam<StepsCase> {};

TEST_P(ToneLength, StepsForADurationReadNoClock) {
  const StepsCase& c = GetParam();
  uint32_t steps = 0;
  EXPECT_EQ(test::raisedNumber([&] { steps = stepsFor(c.duration); }), c.error);
  EXPECT_EQ(steps, c.steps);
}

const float kJustUnderAUnit = std::nextafter(1.0f / 44, 0.0f);

INSTANTIATE_TEST_SUITE_P(
    Durations, ToneLength,
    testing::Values(StepsCase{1.0f, 33, 0},            // 22 units and half as many again
                    StepsCase{0.5f, 16, 0},            // 11 units
                    StepsCase{0.25f, 9, 0},            // 5.5 units round to 6, the even one
                    StepsCase{0.75f, 24, 0},           // 16.5 units round to 16
                    StepsCase{0.05f, 1, 0},            // 1.1 units: 1
                    StepsCase{0.07f, 3, 0},            // 1.54 units: 2
                    StepsCase{1.0f / 44, 1, 0},        // just over half a unit
                    StepsCase{kJustUnderAUnit, 0, 0},  // just under: nothing sounds
                    StepsCase{0.0f, 0, 0}, StepsCase{1985.0f, 65505, 0},
                    StepsCase{2000.0f, 65535, 0},   // 44,000 units, 66,000 steps
                    StepsCase{65534.5f, 65535, 0},  // rounds to 65,534 ticks; units capped first
                    StepsCase{65535.4f, 65535, 0},
                    StepsCase{65535.5f, 0, 5},                          // rounds to 65,536 ticks
                    StepsCase{-1.0f, 0, 5}, StepsCase{-0.0f, 0, 5},     // the sign bit alone
                    StepsCase{-3.0e9f, 0, 5}, StepsCase{3.0e9f, 0, 6},  // no 32-bit integer
                    StepsCase{kInf, 0, 6}, StepsCase{kNan, 0, 6}),
    [](const auto& info) { return "Duration" + numberName(info.param.duration); });

TEST_F(ToneRequest, TooShortADurationDoesNothingAtAll) {
  soundTone(2000, 1.0f);
  fakeNow = stepAt(kStart, 5);
  soundTone(1000, 0.02f);
  ToneQueueState state = toneQueueState();
  EXPECT_EQ(state.waiting, 0);
  EXPECT_EQ(state.stepsLeft, 28u);
  EXPECT_EQ(fakeNow.load(), stepAt(kStart, 5)) << "no wait";
}

TEST_F(ToneRequest, ABadFrequencyIsRaisedOnlyAfterTheWaitsAndLeavesTheQueueUsable) {
  soundTone(2000, 1.0f);
  EXPECT_EQ(errorOf(36, 1.0f), 5);
  EXPECT_EQ(fakeNow.load(), stepAt(kStart, 32)) << "waited for the sounding tone first";
  ToneQueueState state = toneQueueState();
  EXPECT_EQ(state.waiting, 0);
  EXPECT_EQ(state.stepsLeft, 1u);
  // Nothing is left locked or half-changed by the error.
  soundTone(37, 1.0f);
  EXPECT_EQ(toneQueueState().waiting, 1);
}

TEST_F(ToneQueue, CallersWaitForTheirTurnOnTheStepGrid) {
  // Each call may go ahead once at most one entry waits and the sounding
  // tone has at most one step left.
  const int64_t expectedReturnStep[] = {0, 32, 32, 65, 98, 131};
  const int expectedWaiting[] = {0, 1, 2, 2, 2, 2};
  for (int k = 0; k < 6; ++k) {
    SCOPED_TRACE(testing::Message() << "call " << k);
    confirmBeep();
    EXPECT_EQ(fakeNow.load(), stepAt(kStart, expectedReturnStep[k]));
    EXPECT_EQ(toneQueueState().waiting, expectedWaiting[k]);
  }
  // The tones play back to back, 33 steps each, and the player stops when
  // the last one ends.
  fakeNow = stepAt(kStart, 6 * kOneTick + 50);
  EXPECT_FALSE(toneQueueState().running);
  tonesShutdown();
  std::vector<SpeakerEvent> expected;
  expected.reserve(7);
  for (int64_t k = 0; k < 6; ++k) {
    expected.push_back({596, stepAt(kStart, kOneTick * k)});
  }
  expected.push_back({0, stepAt(kStart, 6 * kOneTick)});
  EXPECT_EQ(recorded(), expected);
}

// The next entry may go in only once the sounding tone has at most one
// step left; callers in a row always arrive at exactly one.
struct ArrivalCase {
  int64_t arrivalStep;
  int64_t returnStep;
};

void PrintTo(const ArrivalCase& c, std::ostream* out) {
  *out << "arriving at step " << c.arrivalStep;
}

class ToneArrival : public ToneTest, public testing::WithParamInterface<ArrivalCase> {};

TEST_P(ToneArrival, ACallWithTwoStepsLeftOfTheSoundingToneWaitsOneStep) {
  const ArrivalCase& c = GetParam();
  soundTone(2000, 1.0f);
  fakeNow = stepAt(kStart, c.arrivalStep);
  soundTone(1000, 1.0f);
  EXPECT_EQ(fakeNow.load(), stepAt(kStart, c.returnStep));
  EXPECT_EQ(toneQueueState().waiting, 1);
  stopTones();
}

INSTANTIATE_TEST_SUITE_P(Arrivals, ToneArrival,
                         testing::Values(ArrivalCase{31, 32}, ArrivalCase{20, 32},
                                         ArrivalCase{32, 32}, ArrivalCase{0, 32}),
                         [](const auto& info) {
                           return "ArrivingAtStep" + std::to_string(info.param.arrivalStep);
                         });

TEST_F(ToneQueue, StateFollowsTheClockBetweenCalls) {
  soundTone(2000, 1.0f);
  soundTone(1000, 0.5f);  // 16 steps, queued at step 32
  struct Probe {
    int64_t step;
    bool running;
    int waiting;
    uint32_t stepsLeft;
  } probes[] = {
      {32, true, 1, 1}, {33, true, 0, 16}, {40, true, 0, 9}, {48, true, 0, 1}, {49, false, 0, 0},
  };
  for (const Probe& p : probes) {
    SCOPED_TRACE(testing::Message() << "step " << p.step);
    fakeNow = stepAt(kStart, p.step);
    ToneQueueState state = toneQueueState();
    EXPECT_EQ(state.running, p.running);
    EXPECT_EQ(state.waiting, p.waiting);
    EXPECT_EQ(state.stepsLeft, p.stepsLeft);
  }
}

// A way to stop: a call of its own, or a tone of no duration.
struct StopCase {
  const char* name;
  void (*stop)();
};

void PrintTo(const StopCase& c, std::ostream* out) {
  *out << c.name;
}

class ToneStop : public ToneTest, public testing::WithParamInterface<StopCase> {};

TEST_P(ToneStop, StoppingCutsOffTheSoundingToneAndTheQueue) {
  const StopCase& c = GetParam();
  confirmBeep();
  confirmBeep();
  confirmBeep();
  fakeNow = stepAt(kStart, 40);
  c.stop();
  ToneQueueState state = toneQueueState();
  EXPECT_FALSE(state.running);
  EXPECT_EQ(state.waiting, 0);
  // A new tone starts a new play at once, on a grid of its own.
  int64_t restart = fakeNow.load() + 123;
  fakeNow = restart;
  soundTone(500, 1.0f);
  EXPECT_EQ(fakeNow.load(), restart);
  EXPECT_EQ(toneQueueState().stepsLeft, 33u);
  stopTones();
  std::vector<SpeakerEvent> expected = {{596, stepAt(kStart, 0)},
                                        {596, stepAt(kStart, 33)},
                                        {0, stepAt(kStart, 40)},
                                        {2386, restart},
                                        {0, restart}};
  EXPECT_EQ(recorded(), expected);
}

INSTANTIATE_TEST_SUITE_P(Stops, ToneStop,
                         testing::Values(StopCase{"stopTones", [] { stopTones(); }},
                                         StopCase{"a duration of zero",
                                                  [] { soundTone(2000, 0.0f); }}),
                         [](const auto& info) { return test::caseName(info.param.name); });

TEST_F(ToneQueue, ASilentPauseKeepsItsPlaceInTheSchedule) {
  soundTone(2000, 1.0f);
  soundTone(0, 1.0f);
  soundTone(500, 1.0f);
  fakeNow = stepAt(kStart, 200);
  tonesShutdown();
  std::vector<SpeakerEvent> expected = {{596, stepAt(kStart, 0)},
                                        {0, stepAt(kStart, 33)},
                                        {2386, stepAt(kStart, 66)},
                                        {0, stepAt(kStart, 99)}};
  EXPECT_EQ(recorded(), expected);
}

TEST_F(ToneQueue, WithoutASpeakerTheTimingIsTheSame) {
  speaker = nullptr;
  for (int k = 0; k < 4; ++k) {
    confirmBeep();
  }
  EXPECT_EQ(fakeNow.load(), stepAt(kStart, 65));
  EXPECT_EQ(toneQueueState().waiting, 2);
}

TEST_F(TonePatterns, ConfirmBeepIsOneTickAt2000Hz) {
  confirmBeep();
  stopTones();
  ASSERT_FALSE(recorded().empty());
  EXPECT_EQ(recorded()[0].divisor, 596);  // 1,193,180 / 2000
}

TEST_F(TonePatterns, ClosingSweepIsThirteenRisingTones) {
  closingSweep();
  // The last of its 13 calls returns one step before its 12th tone starts.
  EXPECT_EQ(fakeNow.load(), stepAt(kStart, 11 * 33 - 1));
  EXPECT_EQ(toneQueueState().waiting, 2);
  fakeNow = stepAt(kStart, 13 * kOneTick);
  tonesShutdown();
  std::vector<SpeakerEvent> expected;
  expected.reserve(14);
  for (int k = 0; k < 13; ++k) {
    int frequency = 500 + 200 * k;
    expected.push_back(
        {static_cast<uint16_t>(1'193'180 / frequency), stepAt(kStart, kOneTick * k)});
  }
  expected.push_back({0, stepAt(kStart, 13 * kOneTick)});
  EXPECT_EQ(recorded(), expected);
  EXPECT_EQ(expected.front().divisor, 2386);
  EXPECT_EQ(expected[12].divisor, 411);
}

TEST_F(TonePlayerThread, SwitchesTheSpeakerWithNoCallerAround) {
  soundTone(2000, 1.0f);
  // Time passes beyond the tone's end with no call into the player: the
  // thread alone must notice and switch the speaker off.
  fakeNow = stepAt(kStart, 100);
  std::unique_lock<std::mutex> guard(recordLock);
  bool off =
      recordChanged.wait_for(guard, std::chrono::seconds(10), [] { return record.size() == 2; });
  ASSERT_TRUE(off);
  EXPECT_EQ(record[1], (SpeakerEvent{0, stepAt(kStart, 33)}));
}

int refuseThread(pthread_t*, void* (*)(void*), void*) {
  return EAGAIN;
}

TEST_F(TonePlayerThread, AThreadThatCannotStartGivesSilentTonesOnTheSameSchedule) {
  os.threadCreate = refuseThread;
  const int64_t expectedReturnStep[] = {0, 32, 32, 65, 98, 131};
  for (int k = 0; k < 6; ++k) {
    SCOPED_TRACE(testing::Message() << "call " << k);
    confirmBeep();
    EXPECT_EQ(fakeNow.load(), stepAt(kStart, expectedReturnStep[k]));
  }
  closingSweep();
  stopTones();
  EXPECT_TRUE(recorded().empty()) << "nothing ever sounds";
  // The end of the run gives the next one a new try at a thread.
  tonesShutdown();
  restoreOsCalls();
  os.clockGettime = fakeClock;
  os.sleepUntil = fakeSleepUntil;
  confirmBeep();
  tonesShutdown();
  std::vector<SpeakerEvent> events = recorded();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].divisor, 596);
  EXPECT_EQ(events[1].divisor, 0);
}

TEST_F(TonePlayerThread, ShutdownJoinsAndTonesCanStartAgain) {
  confirmBeep();
  tonesShutdown();
  EXPECT_FALSE(toneQueueState().running);
  confirmBeep();
  EXPECT_TRUE(toneQueueState().running);
  tonesShutdown();
  tonesShutdown();  // harmless twice
  EXPECT_EQ(recorded().back().divisor, 0);
}

// Whole runs inside the test process with a PC speaker faked through the
// system-call table: the speaker device is a descriptor of /dev/null whose
// tone events are recorded.
namespace fake_speaker {

constexpr const char* kDevice = "/dev/input/by-path/platform-pcspkr-event-spkr";
int deviceFd = -1;
std::vector<int32_t> events;  // the pitch of each tone event, 0 for silence
int (*quietOpen)(const char*, int, mode_t) = nullptr;
int (*quietStat)(const char*, struct stat*) = nullptr;
ssize_t (*quietWrite)(int, const void*, size_t) = nullptr;

int open(const char* path, int flags, mode_t mode) {
  if (std::string(path) == kDevice) {
    deviceFd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    return deviceFd;
  }
  return quietOpen(path, flags, mode);
}
int stat(const char* path, struct stat* st) {
  if (std::string(path) == kDevice) {
    return ::stat("/dev/null", st);
  }
  return quietStat(path, st);
}
int ioctl(int fd, unsigned long request, void* arg) {
  if (fd == deviceFd && request == EVIOCGBIT(EV_SND, sizeof(unsigned long))) {
    *static_cast<unsigned long*>(arg) = 1UL << SND_TONE;
    return 0;
  }
  errno = ENOTTY;
  return -1;
}
ssize_t write(int fd, const void* buf, size_t count) {
  if (fd == deviceFd && count == sizeof(struct input_event)) {
    std::lock_guard<std::mutex> guard(recordLock);
    events.push_back(static_cast<const struct input_event*>(buf)->value);
    return static_cast<ssize_t>(count);
  }
  return quietWrite(fd, buf, count);
}

struct RunOutcome {
  test::InProcessResult result;
  int64_t elapsedNs = 0;
  std::vector<int32_t> events;
};

RunOutcome run(bool threadStarts) {
  test::TempDir root;
  test::Tree tree = test::makeTree(root, 2, 3, {"HINT ONE", "HINT TWO"},
                                   {{"LANGUAGE.001", test::crlf(test::promptLines("A"))},
                                    {"LANGUAGE.002", test::crlf(test::promptLines("B"))},
                                    {"LANGUAGE.003", test::crlf(test::promptLines("C"))}});
  test::QuietProcess quiet;
  quietOpen = os.open;
  quietStat = os.stat;
  quietWrite = os.write;
  os.open = open;
  os.stat = stat;
  os.ioctl = ioctl;
  os.write = write;
  // The player thread reads the clock too: the atomic one of these tests.
  os.clockGettime = fakeClock;
  os.sleepUntil = fakeSleepUntil;
  if (!threadStarts) {
    os.threadCreate = refuseThread;
  }
  events.clear();
  RunOutcome outcome;
  fakeNow = kStart;
  outcome.result = test::runInProcess(tree.home);
  outcome.elapsedNs = fakeNow.load() - kStart;
  std::lock_guard<std::mutex> guard(recordLock);
  outcome.events = events;
  return outcome;
}

}  // namespace fake_speaker

TEST(TonesInARun, AThreadThatCannotStartLeavesTheRunWholeSilentAndOnTime) {
  fake_speaker::RunOutcome sounding = fake_speaker::run(true);
  fake_speaker::RunOutcome silent = fake_speaker::run(false);
  for (const fake_speaker::RunOutcome* outcome : {&sounding, &silent}) {
    EXPECT_EQ(outcome->result.status, 0);
    EXPECT_EQ(outcome->result.output, "DONE! Returning to system\r\n");
    ASSERT_FALSE(outcome->events.empty());
    EXPECT_EQ(outcome->events.back(), 0) << "the speaker is off at the end";
  }
  // CFG, DAT, and a backup and a language file for each of three: eight
  // beeps, then the sweep.
  EXPECT_EQ(std::count(sounding.events.begin(), sounding.events.end(), 2001), 8);
  EXPECT_EQ(
      std::count_if(silent.events.begin(), silent.events.end(), [](int32_t hz) { return hz != 0; }),
      0);
  EXPECT_EQ(silent.elapsedNs, sounding.elapsedNs) << "the same waits, in silence";
  EXPECT_GT(silent.elapsedNs, 0);
}

}  // namespace
}  // namespace peldron
