// The choice of the speaker, driven through the system-call table: a fake
// /dev with the nodes of each case, and standard output that is or is not
// a virtual console.
#include "runtime/console/speaker.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/input.h>
#include <linux/kd.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <string>
#include <vector>

#include "runtime/os.h"
#include "test_support.h"

namespace peldron {
namespace {

// Must equal the path findInputSpeaker() tries first, or the by-path cases would find no device.
constexpr const char* kByPath = "/dev/input/by-path/platform-pcspkr-event-spkr";

std::string event(int n) {
  return "/dev/input/event" + std::to_string(n);
}

// The defaults describe a working speaker, so a case names only the path and whatever is wrong
// with the node.
struct Node {
  std::string path;
  mode_t type = S_IFCHR;
  bool opens = true;  // false: the open is refused
  bool tone = true;   // the device says it can sound a tone
};

struct World {
  std::vector<Node> nodes;
  bool stdoutTerminal = false;
  bool stdoutVirtualConsole = false;  // answers KDGKBTYPE
  // What the case saw.
  std::vector<std::string> opened;
  std::vector<int> closed;
  std::vector<int32_t> toneEvents;  // values written to the chosen device
  // The ioctl argument as it came, which is the divisor itself and not a pointer to it.
  std::vector<uintptr_t> consoleSounds;
};

// Global because the entries of the system-call table are plain functions with no argument to
// carry a context.
World world;
// A fake descriptor is 1000 plus the index in world.nodes, far above standard output's 1, so the
// nodes must not be added to or reordered during a case.
constexpr int kFirstFakeFd = 1000;

const Node* find(const std::string& path) {
  for (const Node& node : world.nodes) {
    if (node.path == path) {
      return &node;
    }
  }
  return nullptr;
}

const Node* nodeOf(int fd) {
  size_t index = static_cast<size_t>(fd - kFirstFakeFd);
  // The range test comes before the index is used: for a descriptor below 1000 the subtraction is
  // negative and the cast makes it huge. Descriptor 1004 is node 4, and it still resolves after a
  // close, since closes are only recorded.
  return fd >= kFirstFakeFd && index < world.nodes.size() ? &world.nodes[index] : nullptr;
}

// What stat and fstat tell of `node`; -1 with `missing` when there is none.
int describe(const Node* node, int missing, struct stat* st) {
  if (node == nullptr) {
    // The caller picks the error: ENOENT for an unknown path, EBADF for an unknown descriptor.
    errno = missing;
    return -1;
  }
  *st = {};
  st->st_mode = node->type | 0660;
  return 0;
}

int fakeStat(const char* path, struct stat* st) {
  return describe(find(path), ENOENT, st);
}

int fakeOpen(const char* path, int, mode_t) {
  // Recorded before the outcome is known, so refused opens count too, and a FIFO or regular file
  // would show up here if the code went past its stat check.
  world.opened.emplace_back(path);
  const Node* node = find(path);
  if (node == nullptr || !node->opens) {
    errno = node == nullptr ? ENOENT : EACCES;
    return -1;
  }
  return kFirstFakeFd + static_cast<int>(node - world.nodes.data());
}

int fakeFstat(int fd, struct stat* st) {
  return describe(nodeOf(fd), EBADF, st);
}

int fakeIoctl(int fd, unsigned long request, void* arg) {
  if (const Node* node = nodeOf(fd); node != nullptr) {
    // The request number encodes the buffer size, so this matches only while openToneDevice() asks
    // with an unsigned long as well.
    if (request == EVIOCGBIT(EV_SND, sizeof(unsigned long))) {
      *static_cast<unsigned long*>(arg) = node->tone ? 1UL << SND_TONE : 0;
      return 0;
    }
  } else if (fd == 1 && world.stdoutVirtualConsole) {
    if (request == KDGKBTYPE) {
      *static_cast<char*>(arg) = KB_101;
      return 0;
    }
    if (request == KIOCSOUND) {
      world.consoleSounds.push_back(reinterpret_cast<uintptr_t>(arg));
      return 0;
    }
  }
  // Whatever is not answered above ends here. For standard output on an ordinary terminal, this
  // failure of KDGKBTYPE is what rules out the console backend.
  errno = ENOTTY;
  return -1;
}

ssize_t fakeWrite(int fd, const void* buf, size_t count) {
  // Accepts exactly one whole event on a fake device; a partial or differently sized write fails
  // with EBADF.
  if (nodeOf(fd) != nullptr && count == sizeof(struct input_event)) {
    const auto* e = static_cast<const struct input_event*>(buf);
    if (e->type == EV_SND && e->code == SND_TONE) {
      world.toneEvents.push_back(e->value);
    }
    return static_cast<ssize_t>(count);
  }
  errno = EBADF;
  return -1;
}

int fakeClose(int fd) {
  world.closed.push_back(fd);
  return 0;
}

int fakeIsatty(int fd) {
  // A virtual console counts as a terminal even when the case leaves stdoutTerminal false.
  return fd == 1 && (world.stdoutTerminal || world.stdoutVirtualConsole) ? 1 : 0;
}

enum class Chosen { kNone, kInputDevice, kConsole };

struct ProbeCase {
  const char* name;
  std::vector<Node> nodes;
  bool stdoutTerminal;
  bool stdoutVirtualConsole;
  Chosen chosen;
  std::string device;               // kInputDevice: the node chosen
  // Nodes that stat rules out do not belong in this list, because they are never opened.
  std::vector<std::string> opened;  // every open tried, in order
};

void PrintTo(const ProbeCase& c, std::ostream* out) {
  *out << c.name;
}

class SpeakerProbe : public ::testing::TestWithParam<ProbeCase> {
 protected:
  void SetUp() override {
    // Runs before the record is reset and the fakes go in, so stopping a leftover backend adds
    // nothing to what this case sees.
    speakerStop();
    world = World{};
    world.nodes = GetParam().nodes;
    world.stdoutTerminal = GetParam().stdoutTerminal;
    world.stdoutVirtualConsole = GetParam().stdoutVirtualConsole;
    os.stat = fakeStat;
    os.open = fakeOpen;
    os.fstat = fakeFstat;
    os.ioctl = fakeIoctl;
    os.write = fakeWrite;
    os.close = fakeClose;
    os.isatty = fakeIsatty;
  }
  void TearDown() override {
    // Has to come before the real table returns: after a failed ASSERT the backend may still be
    // active, and its fake descriptor must go to fakeClose(), not to the system.
    speakerStop();
    os = table_.saved;
  }
  test::OsOverride table_;
};

// Divisor 596 is 2001 Hz.
constexpr uint16_t kDivisor = 596;

TEST_P(SpeakerProbe, ChoosesTheFirstDeviceThatCanSoundATone) {
  const ProbeCase& c = GetParam();
  speakerStart();
  EXPECT_EQ(world.opened, c.opened);
  // Stays -1 when the case names no device; the input-device branch asserts that a node was found.
  int chosenFd = -1;
  for (size_t i = 0; i < world.nodes.size(); ++i) {
    if (world.nodes[i].path == c.device) {
      chosenFd = kFirstFakeFd + static_cast<int>(i);
    }
  }
  // Every device opened and passed over is closed again at once.
  std::vector<int> passedOver;
  // Follows the order of the opens, since each rejected device is closed before the next is tried.
  // In FirstEventDeviceWithATone the open of event 2 is refused and yields no descriptor, event 3
  // is node 4 and so 1004 is closed, and event 4 is kept as 1005.
  for (const std::string& path : world.opened) {
    const Node* node = find(path);
    if (node != nullptr && node->opens && path != c.device) {
      passedOver.push_back(kFirstFakeFd + static_cast<int>(node - world.nodes.data()));
    }
  }
  // Compared before speakerStop() runs, so a chosen device that was closed too early would show up
  // as an extra entry.
  EXPECT_EQ(world.closed, passedOver);

  switch (c.chosen) {
    case Chosen::kNone:
      EXPECT_EQ(speaker, nullptr);
      break;
    case Chosen::kInputDevice:
      ASSERT_NE(speaker, nullptr);
      ASSERT_GE(chosenFd, 0);
      speaker(kDivisor, 0);
      speaker(0, 0);
      // 1,193,180 / 596 is about 2001.98 and the integer division drops the fraction. Divisor 0 is
      // sent as 0 Hz, without dividing.
      EXPECT_EQ(world.toneEvents, (std::vector<int32_t>{2001, 0}));
      // Drops the closes of the passed-over devices, so that the check after the stop sees the
      // chosen descriptor alone.
      world.closed.clear();
      speakerStop();
      EXPECT_EQ(world.toneEvents.back(), 0) << "stopping silences the device";
      EXPECT_EQ(world.closed, std::vector<int>{chosenFd});
      break;
    case Chosen::kConsole:
      ASSERT_NE(speaker, nullptr);
      speaker(kDivisor, 0);
      EXPECT_EQ(world.consoleSounds, std::vector<uintptr_t>{kDivisor});
      speakerStop();
      // Stopping sends divisor 0 and nothing more: standard output was not opened by
      // speakerStart(), so it is not closed either.
      EXPECT_EQ(world.consoleSounds, (std::vector<uintptr_t>{kDivisor, 0}));
      EXPECT_TRUE(world.toneEvents.empty());
      break;
  }
  EXPECT_EQ(speaker, nullptr) << "speakerStop() leaves no backend";
}

// The first case also offers a usable event 0 and a virtual console, which shows that the by-path
// name wins over both. The probe covers numbers 0 to 31, so event 31 is found, while event 32 is
// not even opened. The names contain only letters, so GoogleTest takes them as they are.
INSTANTIATE_TEST_SUITE_P(
    Devices, SpeakerProbe,
    ::testing::Values(ProbeCase{"ByPathNameFirst",
                                {{event(0)}, {kByPath}},
                                false,
                                true,
                                Chosen::kInputDevice,
                                kByPath,
                                {kByPath}},
                      // A regular file and a FIFO under the names are never opened (a
                      // FIFO would block); a refused open and a device with no tone are
                      // passed over.
                      ProbeCase{"FirstEventDeviceWithATone",
                                {{kByPath, S_IFIFO},
                                 {event(0), S_IFREG},
                                 {event(1), S_IFIFO},
                                 {event(2), S_IFCHR, false},
                                 {event(3), S_IFCHR, true, false},
                                 {event(4)},
                                 {event(5)}},
                                false,
                                false,
                                Chosen::kInputDevice,
                                event(4),
                                {event(2), event(3), event(4)}},
                      ProbeCase{"LastEventDeviceProbed",
                                {{event(31)}},
                                false,
                                false,
                                Chosen::kInputDevice,
                                event(31),
                                {event(31)}},
                      ProbeCase{"EventDevicesPastTheLastAreNotProbed",
                                {{event(32)}},
                                false,
                                false,
                                Chosen::kNone,
                                "",
                                {}},
                      ProbeCase{"ByPathWithoutAToneFallsBackToTheEventDevices",
                                {{kByPath, S_IFCHR, true, false}, {event(7)}},
                                false,
                                false,
                                Chosen::kInputDevice,
                                event(7),
                                {kByPath, event(7)}},
                      ProbeCase{"VirtualConsoleWhenNoDeviceSounds",
                                {{event(0), S_IFCHR, true, false}},
                                true,
                                true,
                                Chosen::kConsole,
                                "",
                                {event(0)}},
                      ProbeCase{
                          "TerminalThatIsNoVirtualConsole", {}, true, false, Chosen::kNone, "", {}},
                      ProbeCase{"NoDeviceAndNoTerminal", {}, false, false, Chosen::kNone, "", {}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace peldron
