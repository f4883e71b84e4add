#include "runtime/console/speaker.h"

#include <fcntl.h>
#include <linux/input.h>
#include <linux/kd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "runtime/os.h"

namespace peldron {
namespace {

constexpr uint32_t kTimerHz = 1'193'180;
// Event device numbers to look at when the PC speaker has no by-path name.
constexpr int kEventDevicesProbed = 32;

enum class Backend : int { kNone, kInputDevice, kConsoleIoctl };

// Read by the signal handler, hence atomics of their own.
std::atomic<int> backendFd{-1};
std::atomic<Backend> backend{Backend::kNone};

// Writes one tone event; a value of 0 Hz silences. Async-signal-safe.
void writeToneEvent(int fd, int32_t hz) {
  struct input_event event {};
  event.type = EV_SND;
  event.code = SND_TONE;
  event.value = hz;
  // A speaker that refuses is no reason to stop a run.
  sysWriteAll(fd, &event, sizeof event);
}

void consoleIoctl(int fd, uint16_t divisor) {
  // KIOCSOUND takes the divisor itself as the argument, not a pointer.
  void* value = reinterpret_cast<void*>(  // NOLINT(performance-no-int-to-ptr)
      static_cast<uintptr_t>(divisor));
  sysIoctl(fd, KIOCSOUND, value);
}

void inputDeviceOutput(uint16_t divisor, int64_t) {
  writeToneEvent(backendFd.load(), divisor == 0 ? 0 : static_cast<int32_t>(kTimerHz / divisor));
}

void consoleOutput(uint16_t divisor, int64_t) {
  consoleIoctl(backendFd.load(), divisor);
}

// Opens `path` for the tones when it is a character device that can sound
// a tone. Returns the descriptor or -1.
int openToneDevice(const std::string& path) {
  struct stat st;
  // stat first: opening a FIFO or a file that merely has the name would
  // block or touch something that is no speaker.
  if (sysStat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) {
    return -1;
  }
  int fd = sysOpen(path.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    return -1;
  }
  unsigned long sounds = 0;
  bool usable = sysFstat(fd, &st) == 0 && S_ISCHR(st.st_mode) &&
                sysIoctl(fd, EVIOCGBIT(EV_SND, sizeof sounds), &sounds) >= 0 &&
                (sounds & (1UL << SND_TONE)) != 0;
  if (!usable) {
    sysClose(fd);
    return -1;
  }
  return fd;
}

int findInputSpeaker() {
  int fd = openToneDevice("/dev/input/by-path/platform-pcspkr-event-spkr");
  for (int n = 0; fd < 0 && n < kEventDevicesProbed; ++n) {
    fd = openToneDevice("/dev/input/event" + std::to_string(n));
  }
  return fd;
}

bool standardOutputIsVirtualConsole() {
  // Only a virtual console answers the keyboard-type query.
  char type = 0;
  return os.isatty(1) == 1 && sysIoctl(1, KDGKBTYPE, &type) == 0;
}

}  // namespace

SpeakerOutput speaker = nullptr;

void speakerStart() {
  speakerStop();
  int fd = findInputSpeaker();
  if (fd >= 0) {
    backendFd.store(fd);
    backend.store(Backend::kInputDevice);
    speaker = inputDeviceOutput;
    return;
  }
  if (standardOutputIsVirtualConsole()) {
    backendFd.store(1);
    backend.store(Backend::kConsoleIoctl);
    speaker = consoleOutput;
  }
}

void speakerStop() {
  Backend was = backend.exchange(Backend::kNone);
  int fd = backendFd.exchange(-1);
  if (was == Backend::kInputDevice) {
    writeToneEvent(fd, 0);
    sysClose(fd);
  } else if (was == Backend::kConsoleIoctl) {
    consoleIoctl(fd, 0);
  }
  speaker = nullptr;
}

void speakerSilenceFromSignal() {
  int fd = backendFd.load();
  switch (backend.load()) {
    case Backend::kInputDevice:
      writeToneEvent(fd, 0);
      break;
    case Backend::kConsoleIoctl:
      consoleIoctl(fd, 0);
      break;
    case Backend::kNone:
      break;
  }
}

}  // namespace peldron
