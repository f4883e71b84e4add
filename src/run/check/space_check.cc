#include "run/check/space_check.h"

#include <algorithm>

#include "language/backup.h"

namespace peldron {
namespace {

uint64_t wholeBlocks(uint64_t bytes, uint64_t blockSize) {
  return (bytes + blockSize - 1) / blockSize * blockSize;
}

}  // namespace

SpaceNeed spaceNeeded(const std::vector<FileWrite>& writes, uint64_t blockSize, uint64_t free) {
  SpaceNeed need;
  if (blockSize == 0) {
    blockSize = 1;
  }
  // What the run has added so far; less than nothing when the files it
  // replaced gave back more than it wrote.
  int64_t added = 0;
  // Whether the moment of `write` that needs `data` and `margin` on top of
  // what was added is the run's last.
  auto runsOut = [&](const FileWrite& write, uint64_t data, uint64_t margin, bool copy) {
    int64_t total = std::max<int64_t>(added + static_cast<int64_t>(data + margin), 0);
    bool out = static_cast<uint64_t>(total) > free;
    if (out || static_cast<uint64_t>(total) > need.peak) {
      need.peak = static_cast<uint64_t>(total);
      need.peakFile = write.name;
      need.temporary = data;
      need.margin = margin;
      need.before = static_cast<uint64_t>(std::max<int64_t>(added, 0));
      need.copy = copy;
      need.short_ = out;
    }
    return out;
  };
  for (const FileWrite& write : writes) {
    if (write.copied > 0) {
      uint64_t copy = wholeBlocks(write.copied, blockSize);
      if (runsOut(write, copy, kCopyMargin, true)) {
        return need;
      }
      added += static_cast<int64_t>(copy);
    }
    uint64_t temporary = wholeBlocks(write.written, blockSize);
    if (runsOut(write, temporary, blockSize, false)) {
      return need;
    }
    added += static_cast<int64_t>(temporary) - static_cast<int64_t>(write.givenBack);
  }
  return need;
}

}  // namespace peldron
