// Feeds the same bytes, as a file, to both ways the line files find a
// line: the quick way, a vector scan for a line of text that ends with a
// CR in the block, and the byte rules, a byte at a time (useQuickLines()).
// Each way reads the file twice, as a language file is read
// (readKeptLines(), then readLine() for what follows the kept lines) and as
// the hints are (readLine() until an error); the two ways must give the
// same lines, charges, high water, errors and index, and the file must
// stand in the same place once its lines are kept. Both must also give
// what a plain reading by the rules gives, the limits of length and store
// included. The file lives in memory behind the system-call table
// (memory_file.h).
//
// Input layout (missing bytes count as zero):
//   byte 0   bits 0-2: the read sizes, one of eight patterns (kReadSizes);
//            bit 3: every other read is first interrupted (EINTR); bit 4:
//            the store has little room (byte 1); bit 5: each kept line
//            takes the place of a stored string (byte 2); bit 6: readLine()
//            keeps its lines in the store instead of dropping each
//   byte 1   with bit 4, the room left once the file and the held strings
//            are in the store, in units of four bytes
//   byte 2   bits 0-1: how many lines readKeptLines() asks for, less than
//            the file has (0: one more, for 62; 1: as many; 2, 3: one or
//            two fewer); bits 2-7: with bit 5, half the size of the string
//            each kept line replaces
//   then the body, decoded a byte at a time into the file:
//     0x00-0x7F  that byte: text, or a CR, LF, NUL, Ctrl-Z, TAB, ESC, ...
//     0x80-0xBF  letters, until the line being made is (b - 0x80) bytes
//                long: a CR after them falls on any place of the 8-, 16-
//                and 32-byte pieces the scans look at
//     0xC0-0xDF  1 to 32 blanks
//     0xE0-0xEF  letters, until the line is one of kLongLengths bytes
//                long: about the 64 bytes a kept line is moved in, the
//                old 512-byte block, and further
//     0xF0-0xF7  letters, until the line is 32,765 to 32,772 bytes long:
//                about the longest line
//     0xF8-0xFF  that byte, a text byte above 0x7F
//   The file is cut at kLargestFile bytes, past the end of one 64 KiB
//   block, so that a line can cross it.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "memory_file.h"
#include "runtime/error.h"
#include "runtime/files/line_file.h"
#include "runtime/string_store.h"

namespace {

using peldron::ErrorRaised;
using peldron::kMaxStringLength;
using peldron::kStringSpace;
using peldron::stringCost;

constexpr size_t kLargestFile = peldron::kTransferSize + 4096;
constexpr size_t kLongLengths[16] = {64,  65,  66,  95,  96,  97,  127,  128,
                                     129, 255, 256, 511, 512, 513, 1000, 4000};
// Read sizes by pattern (0: whatever is asked for).
const std::vector<uint8_t> kReadSizes[8] = {{},      {1},  {2, 3},       {7},
                                            {16, 1}, {33}, {255, 1, 31}, {64}};

constexpr char kCR = 0x0D;
constexpr char kLF = 0x0A;
constexpr char kNUL = 0x00;
constexpr char kCtrlZ = 0x1A;

// The file the body stands for.
void decode(std::string_view body, std::string* file) {
  file->clear();
  size_t lineStart = 0;
  auto padTo = [&](size_t length) {
    size_t have = file->size() - lineStart;
    for (size_t i = have; i < length && file->size() < kLargestFile; ++i) {
      file->push_back(static_cast<char>('a' + (i % 26)));
    }
  };
  for (char c : body) {
    if (file->size() >= kLargestFile) {
      break;
    }
    auto b = static_cast<unsigned char>(c);
    if (b < 0x80 || b >= 0xF8) {
      file->push_back(c);
      if (c == kCR || c == kLF) {
        lineStart = file->size();
      }
    } else if (b < 0xC0) {
      padTo(b - 0x80U);
    } else if (b < 0xE0) {
      file->append(std::min<size_t>(b - 0xC0U + 1, kLargestFile - file->size()), ' ');
    } else if (b < 0xF0) {
      padTo(kLongLengths[b - 0xE0U]);
    } else {
      padTo(kMaxStringLength - 2 + (b - 0xF0U));
    }
  }
  file->resize(std::min(file->size(), kLargestFile));
}

// The lines of `bytes` by the rules, a byte at a time, as plainly as they
// can be written, without the limits of length and store.
void referenceLines(std::string_view bytes, std::vector<std::string>* lines) {
  lines->clear();
  const size_t end = std::min(bytes.size(), bytes.find(kCtrlZ));
  size_t at = 0;
  auto take = [&](char* c) {
    if (at >= end) {
      return false;
    }
    *c = bytes[at++];
    return true;
  };
  char c = 0;
  while (take(&c)) {
    std::string& line = lines->emplace_back();
    for (;;) {
      if (c == kCR) {
        char next = 0;
        if (take(&next) && next != kLF) {
          --at;
        }
        break;
      }
      if (c == kLF) {
        line += c;
        bool more = take(&c);
        while (more && c == kLF) {
          line += c;
          more = take(&c);
        }
        if (!more) {
          break;
        }
        if (c != kNUL) {
          line += c;
        }
      } else if (c != kNUL) {
        line += c;
      }
      if (!take(&c)) {
        break;
      }
    }
  }
}

size_t trimmedLength(std::string_view line) {
  size_t n = line.size();
  while (n > 0 && line[n - 1] == ' ') {
    --n;
  }
  return n;
}

// The error a line of `length` bytes raises with the store at `used`, or
// 0 when it fits: 5 once it reaches 32,767 bytes, 14 once it no longer
// fits, whichever a byte-at-a-time reading meets first.
uint16_t lineError(size_t length, size_t used) {
  size_t room = kStringSpace - used;
  size_t fitting = room < 4 ? 0 : (room & ~size_t{1}) - 2;
  if (length < kMaxStringLength && length <= fitting) {
    return 0;
  }
  return kMaxStringLength <= fitting + 1 ? peldron::kIllegalFunctionCall
                                         : peldron::kOutOfStringSpace;
}

// One reading of the file: what it gave and where the store stood.
struct Reading {
  std::vector<std::string> lines;  // kept lines (trimmed), or lines read
  std::vector<uint32_t> held;      // readKeptLines(): held[i] after
  std::string text;                // readKeptLines(): the text up to the last kept line
  uint16_t error = 0;
  size_t reached = 0;
  size_t used = 0;
  size_t highWater = 0;
  // readKeptLines() without an error: where the file stands, then what
  // readLine() gives after the kept lines and the error that ends it.
  size_t position = 0;
  bool dataRemains = false;
  std::vector<std::string> rest;
  uint16_t restError = 0;
  bool operator==(const Reading&) const = default;
};

struct Setup {
  size_t prefill = 0;  // charged before the open
  size_t count = 0;    // lines readKeptLines() asks for
  uint32_t heldBefore = 0;
  bool keepRead = false;  // readLine() keeps what it reads
};

size_t blockCost() {
  return peldron::fileBlockCost(fuzz_input::kName);
}

void open() {
  peldron::storeReset();
  fuzz_input::input.open = false;
  fuzz_input::nextSize = 0;
  fuzz_input::interruptNext = false;
}

// readLine() until an error; `out` collects the lines (and, without
// keepRead, gives each back to the store).
uint16_t readUntilError(bool keep, std::vector<std::string>* out) {
  for (;;) {
    std::string line;
    try {
      line = peldron::readLine(1);
    } catch (const ErrorRaised& raised) {
      return raised.number;
    }
    if (!keep) {
      peldron::storeRelease(stringCost(line.size()));
    }
    out->push_back(std::move(line));
  }
}

std::vector<char> keptText;
std::vector<uint32_t> keptStarts;

void readKept(const Setup& setup, Reading* r) {
  open();
  peldron::storeCharge(setup.prefill + (size_t{setup.heldBefore} * setup.count));
  peldron::openFile(fuzz_input::kName, 1, peldron::FileMode::kRead);
  keptText.assign(kStringSpace + (2 * setup.count) + peldron::kKeptLineSlack, '\x55');
  keptStarts.assign(setup.count + 1, 0);
  r->held.assign(setup.count, setup.heldBefore);
  try {
    peldron::readKeptLines(
        1, {setup.count, keptText.data(), keptText.size(), keptStarts.data(), r->held.data()},
        &r->reached);
  } catch (const ErrorRaised& raised) {
    r->error = raised.number;
  }
  for (size_t i = 0; i < r->reached; ++i) {
    r->lines.emplace_back(keptText.data() + keptStarts[i], keptStarts[i + 1] - keptStarts[i] - 2);
  }
  r->text.assign(keptText.data(), keptStarts[r->reached]);
  // What lies past the failed line is no one's to know.
  r->held.resize(r->reached);
  r->used = peldron::storeUsed();
  r->highWater = peldron::storeHighWater();
  if (r->error == 0) {
    const peldron::LineFile& file = *peldron::fileTable()[1];
    r->position = fuzz_input::input.offset - (file.filled - file.position);
    r->dataRemains = file.dataRemains;
    r->restError = readUntilError(false, &r->rest);
  }
  peldron::closeFile(1);
}

void readEvery(const Setup& setup, Reading* r) {
  open();
  peldron::storeCharge(setup.prefill);
  peldron::openFile(fuzz_input::kName, 1, peldron::FileMode::kRead);
  r->error = readUntilError(setup.keepRead, &r->lines);
  r->reached = r->lines.size();
  r->used = peldron::storeUsed();
  r->highWater = peldron::storeHighWater();
  peldron::closeFile(1);
}

// What readKept() must give, from the rules' lines.
void expectKept(const Setup& setup, const std::vector<std::string>& lines, Reading* r) {
  size_t used = setup.prefill + (size_t{setup.heldBefore} * setup.count) + blockCost();
  size_t highWater = used;
  size_t i = 0;
  for (; i < setup.count; ++i) {
    if (i == lines.size()) {
      r->error = peldron::kInputPastEnd;
      break;
    }
    const std::string& line = lines[i];
    r->error = lineError(line.size(), used);
    if (r->error != 0) {
      break;
    }
    size_t kept = trimmedLength(line);
    highWater = std::max(highWater, used + stringCost(line.size()));
    used = used - setup.heldBefore + stringCost(kept);
    r->lines.push_back(line.substr(0, kept));
    r->held.push_back(static_cast<uint32_t>(stringCost(kept)));
    r->text += r->lines.back();
    r->text += "\r\n";
  }
  r->reached = i;
  r->used = used;
  r->highWater = highWater;
}

// What readEvery() must give, from the rules' lines.
void expectEvery(const Setup& setup, const std::vector<std::string>& lines, Reading* r) {
  size_t used = setup.prefill + blockCost();
  size_t highWater = used;
  r->error = peldron::kInputPastEnd;
  for (const std::string& line : lines) {
    uint16_t error = lineError(line.size(), used);
    if (error != 0) {
      r->error = error;
      break;
    }
    highWater = std::max(highWater, used + stringCost(line.size()));
    if (setup.keepRead) {
      used += stringCost(line.size());
    }
    r->lines.push_back(line);
  }
  r->reached = r->lines.size();
  r->used = used;
  r->highWater = highWater;
}

void check(bool ok) {
  if (!ok) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_input::installMemoryFile();
  peldron::lineFilesReset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto at = [&](size_t i) -> uint8_t { return i < size ? data[i] : 0; };
  const uint8_t flags = at(0);
  static std::string file;
  decode(size > 3 ? std::string_view(reinterpret_cast<const char*>(data) + 3, size - 3) : "",
         &file);
  static std::vector<std::string> lines;
  referenceLines(file, &lines);
  const size_t dataEnd = std::min(file.size(), file.find(kCtrlZ));

  Setup setup;
  const size_t fewer = at(2) & 3U;
  setup.count = lines.size() + 1 - std::min(lines.size() + 1, fewer);
  setup.heldBefore = (flags & 0x20) != 0 ? 2U * (at(2) >> 2U) : 0;
  setup.keepRead = (flags & 0x40) != 0;
  const size_t heldSum = size_t{setup.heldBefore} * setup.count;
  if (heldSum + blockCost() > kStringSpace) {
    setup.heldBefore = 0;
  }
  if ((flags & 0x10) != 0) {
    const size_t room = size_t{at(1)} * 4;
    const size_t taken = blockCost() + (size_t{setup.heldBefore} * setup.count);
    setup.prefill = kStringSpace - std::min(kStringSpace, taken + room);
  }

  Reading kept[2];
  Reading every[2];
  for (int quick = 0; quick < 2; ++quick) {
    peldron::useQuickLines(quick == 1);
    fuzz_input::setInput(file, kReadSizes[flags & 7U], (flags & 0x08) != 0);
    readKept(setup, &kept[quick]);
    fuzz_input::setInput(file, kReadSizes[flags & 7U], (flags & 0x08) != 0);
    readEvery(setup, &every[quick]);
  }
  peldron::useQuickLines(true);
  // The two ways alike, in everything.
  check(kept[0] == kept[1]);
  check(every[0] == every[1]);

  // And both as the rules say.
  Reading want;
  expectKept(setup, lines, &want);
  const Reading& got = kept[1];
  check(got.lines == want.lines && got.held == want.held && got.text == want.text &&
        got.error == want.error && got.reached == want.reached && got.used == want.used &&
        got.highWater == want.highWater);
  if (got.error == 0) {
    // Past the kept lines, readLine() goes on with the next line.
    std::vector<std::string> rest(lines.begin() + static_cast<ptrdiff_t>(setup.count), lines.end());
    if (got.restError == peldron::kInputPastEnd) {
      check(got.rest == rest);
    } else {
      check(got.rest.size() < rest.size() &&
            std::equal(got.rest.begin(), got.rest.end(), rest.begin()));
    }
    // Having kept every line, it stands past the last one's end.
    check(got.position <= dataEnd);
  }
  Reading wantEvery;
  expectEvery(setup, lines, &wantEvery);
  check(every[1] == wantEvery);
  return 0;
}
