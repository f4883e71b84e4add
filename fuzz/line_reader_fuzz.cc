// Feeds arbitrary bytes, as a file, to the line reader and compares every
// line and the error that ends the reading with a plain reading of the
// whole buffer by the byte rules, and where the reader stands once the data
// has ended (an input whose length is a multiple of four then also reads
// past the end, for 62). The file lives in memory behind the
// system-call table (open, openat where the table has it, read, fstat,
// close), so no input touches the disk and the working directory is left
// alone.
//
// Input layout (missing bytes count as zero):
//   byte 0   low four bits: how many read sizes follow (0..15); bit 4: every
//            other read is first interrupted (EINTR); bit 5: the lines read
//            stay in the string store instead of being dropped one by one;
//            bit 6: the body is repeated (bytes 3-4); bit 7: the store has
//            no room left for the file's block
//   bytes 1-2  the room left in the string store once the file is open
//            (little endian); with bit 7, how far the block misses
//   bytes 3-4  with bit 6 and a body of one or two bytes, how many times
//            the body is repeated (big endian, 0 counts as 1). A body of
//            data bytes alone (no CR, NUL or Ctrl-Z) repeats up to one byte
//            past the longest line, 32,768 bytes: the longest lines from
//            the shortest inputs, while every other input stays as short
//            as it is and fast to run. Any other body repeats up to 600
//            bytes (past one 512-byte block): its lines are short, or lose
//            a byte in two, or end at a Ctrl-Z, so thousands of them only
//            repeat one case at a cost of milliseconds, and a small room
//            (bytes 1-2) fills the store with few lines just as well
//   then the read sizes, one byte each (0: whatever is asked for), used in
//   turn for every read; then the body, which is the file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "memory_file.h"
#include "runtime/error.h"
#include "runtime/files/line_file.h"
#include "runtime/os.h"
#include "runtime/string_store.h"

namespace {

using peldron::ErrorRaised;

using fuzz_input::input;
using fuzz_input::kName;
constexpr size_t kLargestFile = peldron::kMaxStringLength + 1;
constexpr size_t kLargestFileOfShortLines = 600;

constexpr char kCR = 0x0D;
constexpr char kLF = 0x0A;
constexpr char kNUL = 0x00;
constexpr char kCtrlZ = 0x1A;

// The next line of `data[*pos, end)` by the rules alone: CR LF and a lone
// CR end a line, an LF and the byte after a run of LFs are data, NUL goes.
// `end` is where the data stops (the first Ctrl-Z or the end of the file).
// Returns false when no line is left; else leaves the line in `*line` and
// moves `*pos` past it, except that it stops as soon as the line reaches
// `cap` bytes: whether a line is too long is all that is asked of it then.
bool referenceLine(const char* data, size_t end, size_t* pos, size_t cap, std::string* line) {
  // Plain pointers and whole runs: this runs over every byte of every
  // input, and the checked string accessors and per-byte appends of the
  // sanitizer build cost more than the reader under test.
  size_t at = *pos;
  if (at >= end) {
    return false;
  }
  line->clear();
  while (at < end && line->size() < cap) {
    // A run of ordinary bytes goes in whole, as far as the cap.
    size_t run = at;
    size_t stop = at + std::min(end - at, cap - line->size());
    while (run < stop && data[run] != kCR && data[run] != kLF && data[run] != kNUL) {
      ++run;
    }
    line->append(data + at, run - at);
    at = run;
    if (at == end || line->size() >= cap) {
      break;
    }
    const char c = data[at++];
    if (c == kCR) {
      if (at < end && data[at] == kLF) {
        ++at;
      }
      break;
    }
    if (c == kLF) {
      line->push_back(kLF);
      run = at;
      stop = at + std::min(end - at, cap - std::min(cap, line->size()));
      while (run < stop && data[run] == kLF) {
        ++run;
      }
      line->append(run - at, kLF);
      at = run;
      if (line->size() >= cap) {
        break;
      }
      if (at < end) {
        const char after = data[at++];
        if (after != kNUL) {
          line->push_back(after);
        }
      }
    }
  }
  *pos = at;
  return true;
}

// The shortest line that does not fit in `room` bytes of store.
size_t firstMisfit(size_t room) {
  size_t k = room > 4 ? room - 4 : 1;
  while (peldron::stringCost(k) <= room) {
    ++k;
  }
  return k;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzz_input::installMemoryFile();
  peldron::lineFilesReset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto at = [&](size_t i) -> uint8_t { return i < size ? data[i] : 0; };
  const size_t sizeCount = at(0) & 0x0F;
  const bool keep = (at(0) & 0x20) != 0;
  const size_t block = peldron::kFileBufferSize + peldron::stringCost(std::strlen(kName)) +
                       peldron::kFileBlockHeader;
  const size_t roomAfterOpen = peldron::kStringSpace - block;
  const size_t given = at(1) | (size_t{at(2)} << 8);
  // Taken before the open, so that the room is what the input asks for.
  const size_t prefill = (at(0) & 0x80) != 0 ? roomAfterOpen + 1 + given % block
                                             : roomAfterOpen - std::min(given, roomAfterOpen);
  const size_t headerEnd = 5 + sizeCount;
  // Raising 62 costs more than all the rest of a short input (under the
  // address sanitizer every throw unpoisons the stacks, then unwinds), so
  // only an input whose length is a multiple of four reads past the end;
  // the others stop where the reader's position shows the data has ended.
  const bool readsPastEnd = size % 4 == 0;
  std::vector<uint8_t> sizes;
  for (size_t i = 5; i < headerEnd; ++i) {
    sizes.push_back(at(i));
  }
  // Never a null pointer, even with no body: the reads copy from it.
  std::string_view body = "";  // NOLINT(readability-redundant-string-init)
  if (size > headerEnd) {
    body = {reinterpret_cast<const char*>(data) + headerEnd, size - headerEnd};
  }
  // A body that is not repeated is read where it lies.
  std::string_view file = body;
  if ((at(0) & 0x40) != 0 && !body.empty() && body.size() <= 2) {
    const size_t largest = std::all_of(body.begin(), body.end(),
                                       [](char c) { return c != kCR && c != kNUL && c != kCtrlZ; })
                               ? kLargestFile
                               : kLargestFileOfShortLines;
    const size_t copies =
        std::min(std::max<size_t>(1, (size_t{at(3)} << 8) | at(4)), largest / body.size());
    // Doubling: a long file costs a few appends, not one per copy. The
    // string is kept from input to input, so it seldom allocates.
    static std::string repeated;
    const size_t length = copies * body.size();
    repeated.assign(body);
    while (repeated.size() < length) {
      repeated.append(repeated, 0, std::min(repeated.size(), length - repeated.size()));
    }
    file = repeated;
  }
  fuzz_input::setInput(file, std::move(sizes), (at(0) & 0x10) != 0);

  // Every input closes the file it opened, so the table is empty here; it
  // was emptied once at the start (clearing all 255 numbers every time
  // would cost more than most inputs).
  peldron::storeReset();
  peldron::storeCharge(prefill);
  try {
    peldron::openFile(kName, 1, peldron::FileMode::kRead);
  } catch (const ErrorRaised& raised) {
    // Only a store without room for the file's block refuses the open.
    if (raised.number != peldron::kOutOfMemory || prefill + block <= peldron::kStringSpace) {
      std::abort();
    }
    return 0;
  }
  if (prefill + block > peldron::kStringSpace || peldron::storeUsed() != prefill + block) {
    std::abort();
  }
  const peldron::LineFile& opened = *peldron::fileTable()[1];

  // Line by line, what the reading must give next: a line equal to the
  // reference, or the error that ends it (62 once the data has ended, 5 or
  // 14 for the first line too long for the limit or the store).
  const size_t dataEnd = std::min(file.size(), file.find(kCtrlZ));
  static std::string expected;
  static std::vector<std::string> kept;
  size_t pos = 0;
  size_t used = prefill + block;
  for (;;) {
    const size_t misfit = firstMisfit(peldron::kStringSpace - used);
    const size_t cap = std::min(misfit, peldron::kMaxStringLength);
    uint16_t expectedError = 0;
    if (!referenceLine(file.data(), dataEnd, &pos, cap, &expected)) {
      // Every line is read: the reader stands at the end of the data.
      if (input.offset - (opened.filled - opened.position) != dataEnd) {
        std::abort();
      }
      if (!readsPastEnd) {
        break;
      }
      expectedError = peldron::kInputPastEnd;
    } else if (expected.size() >= cap) {
      expectedError = misfit < peldron::kMaxStringLength ? peldron::kOutOfStringSpace
                                                         : peldron::kIllegalFunctionCall;
    }
    std::string line;
    try {
      line = peldron::readLine(1);
    } catch (const ErrorRaised& raised) {
      if (raised.number != expectedError || expectedError == 0) {
        std::abort();
      }
      if (raised.number == peldron::kInputPastEnd) {
        // The end is final.
        try {
          peldron::readLine(1);
          std::abort();
        } catch (const ErrorRaised& again) {
          if (again.number != peldron::kInputPastEnd) {
            std::abort();
          }
        }
      }
      break;
    }
    if (expectedError != 0 || line != expected) {
      std::abort();
    }
    if (keep) {
      used += peldron::stringCost(line.size());
      kept.push_back(std::move(line));
    } else {
      peldron::storeDrop(line);
    }
    if (peldron::storeUsed() != used) {
      std::abort();
    }
  }
  for (std::string& line : kept) {
    peldron::storeDrop(line);
  }
  kept.clear();
  peldron::closeFile(1);
  if (peldron::storeUsed() != prefill) {
    std::abort();
  }
  return 0;
}
