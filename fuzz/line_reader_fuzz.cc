// Feeds arbitrary bytes, as a file, to the line reader and compares every
// line and the error that ends the reading with a plain reading of the
// whole buffer by the byte rules.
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
//            the body is repeated (big endian, 0 counts as 1), up to 36 KiB
//            in all: the longest lines from the shortest inputs, while
//            every other input stays as short as it is and fast to run
//   then the read sizes, one byte each (0: whatever is asked for), used in
//   turn for every read; then the body, which is the file.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/error.h"
#include "runtime/line_file.h"
#include "runtime/os.h"
#include "runtime/string_store.h"

namespace {

using peldron::ErrorRaised;

constexpr const char* kName = "INPUT.TXT";
constexpr size_t kLargestFile = 36 * 1024;

// The read sizes of the current input, and where in them the reads are.
std::vector<uint8_t> readSizes;
size_t nextSize = 0;
bool interrupt = false;
bool interruptNext = false;

ssize_t choppedRead(int fd, void* buf, size_t count) {
  if (interrupt) {
    interruptNext = !interruptNext;
    if (interruptNext) {
      errno = EINTR;
      return -1;
    }
  }
  if (!readSizes.empty()) {
    size_t size = readSizes[nextSize++ % readSizes.size()];
    if (size != 0 && size < count) {
      count = size;
    }
  }
  return ::read(fd, buf, count);
}

void writeInput(const std::string& bytes) {
  int fd = ::open(kName, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) std::abort();
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) std::abort();
}

constexpr char kCR = 0x0D;
constexpr char kLF = 0x0A;
constexpr char kNUL = 0x00;
constexpr char kCtrlZ = 0x1A;

// The lines of `file` by the rules alone, with no limits: CR LF and a lone
// CR end a line, an LF and the byte after a run of LFs are data, NUL goes,
// Ctrl-Z ends everything.
std::vector<std::string> referenceLines(const std::string& file) {
  std::string data = file.substr(0, file.find(kCtrlZ));
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < data.size()) {
    std::string line;
    bool ended = false;
    while (!ended && pos < data.size()) {
      char c = data[pos++];
      if (c == kCR) {
        if (pos < data.size() && data[pos] == kLF) ++pos;
        ended = true;
      } else if (c == kLF) {
        line.push_back(c);
        while (pos < data.size() && data[pos] == kLF) line.push_back(data[pos++]);
        if (pos < data.size()) {
          char after = data[pos++];
          if (after != kNUL) line.push_back(after);
        }
      } else if (c != kNUL) {
        line.push_back(c);
      }
    }
    lines.push_back(line);
  }
  return lines;
}

// The shortest line that does not fit in `room` bytes of store.
size_t firstMisfit(size_t room) {
  size_t k = room > 4 ? room - 4 : 1;
  while (peldron::stringCost(k) <= room) ++k;
  return k;
}

// In memory where there is a tmpfs: every input is written to the file.
char directory[] = "/dev/shm/peldron-line-fuzz-XXXXXX";
char fallbackDirectory[] = "/tmp/peldron-line-fuzz-XXXXXX";
char* inputDirectory = directory;

void removeDirectory() {
  if (::chdir("/") == 0) {
    std::string input = std::string(inputDirectory) + "/" + kName;
    ::unlink(input.c_str());
    ::rmdir(inputDirectory);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  if (::mkdtemp(directory) == nullptr) {
    inputDirectory = fallbackDirectory;
    if (::mkdtemp(fallbackDirectory) == nullptr) std::abort();
  }
  if (::chdir(inputDirectory) != 0) std::abort();
  std::atexit(removeDirectory);
  peldron::os.read = choppedRead;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto at = [&](size_t i) -> uint8_t { return i < size ? data[i] : 0; };
  const size_t sizeCount = at(0) & 0x0F;
  interrupt = (at(0) & 0x10) != 0;
  const bool keep = (at(0) & 0x20) != 0;
  const size_t block = peldron::kFileBufferSize + peldron::stringCost(std::strlen(kName)) +
                       peldron::kFileBlockHeader;
  const size_t roomAfterOpen = peldron::kStringSpace - block;
  const size_t given = at(1) | (size_t{at(2)} << 8);
  // Taken before the open, so that the room is what the input asks for.
  const size_t prefill = (at(0) & 0x80) != 0 ? roomAfterOpen + 1 + given % block
                                             : roomAfterOpen - std::min(given, roomAfterOpen);
  const size_t headerEnd = 5 + sizeCount;
  readSizes.clear();
  for (size_t i = 5; i < headerEnd; ++i) readSizes.push_back(at(i));
  nextSize = 0;
  interruptNext = false;
  std::string body;
  if (size > headerEnd)
    body.assign(reinterpret_cast<const char*>(data) + headerEnd, size - headerEnd);
  std::string file;
  const bool repeated = (at(0) & 0x40) != 0 && body.size() <= 2;
  size_t copies = repeated ? std::max<size_t>(1, (size_t{at(3)} << 8) | at(4)) : 1;
  for (size_t i = 0; i < copies && !body.empty() && file.size() + body.size() <= kLargestFile;
       ++i) {
    file += body;
  }
  writeInput(file);

  peldron::lineFilesReset();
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

  // What the reading must give: the lines that fit, then the error.
  const std::vector<std::string> lines = referenceLines(file);
  size_t used = prefill + block;
  size_t delivered = 0;
  uint16_t expectedError = peldron::kInputPastEnd;
  for (const std::string& line : lines) {
    size_t misfit = firstMisfit(peldron::kStringSpace - used);
    if (line.size() >= peldron::kMaxStringLength) {
      expectedError = misfit < peldron::kMaxStringLength ? peldron::kOutOfStringSpace
                                                         : peldron::kIllegalFunctionCall;
      break;
    }
    if (line.size() >= misfit) {
      expectedError = peldron::kOutOfStringSpace;
      break;
    }
    if (keep) used += peldron::stringCost(line.size());
    ++delivered;
  }

  std::vector<std::string> kept;
  size_t got = 0;
  for (;;) {
    std::string line;
    try {
      line = peldron::readLine(1);
    } catch (const ErrorRaised& raised) {
      if (raised.number != expectedError || got != delivered) std::abort();
      if (raised.number == peldron::kInputPastEnd) {
        // The end is final.
        try {
          peldron::readLine(1);
          std::abort();
        } catch (const ErrorRaised& again) {
          if (again.number != peldron::kInputPastEnd) std::abort();
        }
      }
      break;
    }
    if (got >= lines.size() || line != lines[got]) std::abort();
    ++got;
    if (keep) {
      kept.push_back(std::move(line));
    } else {
      peldron::storeDrop(line);
    }
    if (peldron::storeUsed() != (keep ? used : prefill + block) && got == delivered) std::abort();
  }
  for (std::string& line : kept) peldron::storeDrop(line);
  peldron::closeFile(1);
  if (peldron::storeUsed() != prefill) std::abort();
  return 0;
}
