// The input file of a line-file fuzz target: its bytes live in memory
// behind the system-call table (open, openat where the table has it, read,
// fstat, close), so no input touches the disk and the working directory is
// left alone. Each read takes at most the next of the input's read sizes,
// and with `interrupt` every other read first fails with EINTR.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "runtime/os.h"

namespace fuzz_input {

inline constexpr const char* kName = "INPUT.TXT";

// The input file: its bytes, how far they have been read, whether it is
// open. It answers on a real descriptor (of /dev/null), so that a call the
// reader makes on it beyond the ones replaced here still finds an open
// descriptor instead of failing with EBADF.
struct MemoryFile {
  std::string_view bytes;
  size_t offset = 0;
  bool open = false;
  int fd = -1;
};
inline MemoryFile input;

// The read sizes of the current input (0: whatever is asked for), and
// where in them the reads are.
inline std::vector<uint8_t> readSizes;
inline size_t nextSize = 0;
inline bool interrupt = false;
inline bool interruptNext = false;

inline int memoryOpen(const char* path, int flags, mode_t) {
  if (std::strcmp(path, kName) != 0 || (flags & O_ACCMODE) != O_RDONLY || input.open) {
    errno = ENOENT;
    return -1;
  }
  input.open = true;
  input.offset = 0;
  return input.fd;
}

[[maybe_unused]] inline int memoryOpenat(int, const char* path, int flags, mode_t mode) {
  return memoryOpen(path, flags, mode);
}

// Where the table has an openat entry, the input answers it too.
template <typename Calls>
void lendOpenat(Calls& calls) {
  if constexpr (requires { calls.openat = memoryOpenat; }) {
    calls.openat = memoryOpenat;
  }
}

inline ssize_t memoryRead(int fd, void* buf, size_t count) {
  if (fd != input.fd || !input.open) {
    errno = EBADF;
    return -1;
  }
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
  size_t n = std::min(count, input.bytes.size() - input.offset);
  std::memcpy(buf, input.bytes.data() + input.offset, n);
  input.offset += n;
  return static_cast<ssize_t>(n);
}

inline int memoryFstat(int fd, struct stat* st) {
  if (fd != input.fd || !input.open) {
    return ::fstat(fd, st);
  }
  *st = {};
  st->st_mode = S_IFREG | 0644;
  st->st_nlink = 1;
  st->st_size = static_cast<off_t>(input.bytes.size());
  st->st_blksize = 4096;
  // Every byte stored: a file without holes, so the reader never seeks.
  st->st_blocks = static_cast<blkcnt_t>((input.bytes.size() + 511) / 512);
  return 0;
}

inline int memoryClose(int fd) {
  if (fd == input.fd && input.open) {
    input.open = false;
    return 0;
  }
  return ::close(fd);
}

// Puts the input file behind the system-call table, once for the run.
inline void installMemoryFile() {
  input.fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (input.fd < 0) {
    std::abort();
  }
  peldron::os.open = memoryOpen;
  lendOpenat(peldron::os);
  peldron::os.read = memoryRead;
  peldron::os.fstat = memoryFstat;
  peldron::os.close = memoryClose;
}

// The next input: its bytes, read sizes and interruptions; closed.
inline void setInput(std::string_view bytes, std::vector<uint8_t> sizes, bool interrupted) {
  input.bytes = bytes;
  input.open = false;
  input.offset = 0;
  readSizes = std::move(sizes);
  nextSize = 0;
  interrupt = interrupted;
  interruptNext = false;
}

}  // namespace fuzz_input
