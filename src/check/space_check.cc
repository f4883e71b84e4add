#include "check/space_check.h"

#include <algorithm>

#include "language/backup.h"

namespace peldron {
namespace {

uint64_t wholeBlocks(uint64_t bytes, uint64_t blockSize) {
  return (bytes + blockSize - 1) / blockSize * blockSize;
}

}  // namespace

SpaceNeed spaceNeeded(const std::vector<FileWrite>& writes, uint64_t blockSize, uint64_t free) {
  return spaceNeeded(writes, blockSize, free, free);
}

SpaceNeed spaceNeeded(const std::vector<FileWrite>& writes, uint64_t blockSize, uint64_t free,
                      uint64_t copyFree) {
  SpaceNeed need;
  if (blockSize == 0) {
    blockSize = 1;
  }
  // What the run has added so far; less than nothing when the files it
  // replaced gave back more than it wrote.
  int64_t added = 0;
  // Weighs the moment of `write` that needs `data` and `margin` on top of
  // what was added, against the room `room` it has.
  auto weigh = [&](const FileWrite& write, uint64_t data, uint64_t margin, bool copy,
                   uint64_t room) {
    const auto total =
        static_cast<uint64_t>(std::max<int64_t>(added + static_cast<int64_t>(data + margin), 0));
    const uint64_t missing = total > room ? total - room : 0;
    if (missing > 0 && need.firstShortFile.empty()) {
      need.firstShortFile = write.name;
    }
    // The furthest short decides; where none is short yet, the largest.
    // Every moment needs its margin, so the first always counts.
    const bool furtherShort = missing > need.shortfall;
    const bool larger = missing == 0 && need.shortfall == 0 && total > need.peak;
    if (furtherShort || larger) {
      need.peak = total;
      need.peakFile = write.name;
      need.temporary = data;
      need.margin = margin;
      need.before = static_cast<uint64_t>(std::max<int64_t>(added, 0));
      need.copy = copy;
      need.shortfall = missing;
      need.short_ = missing > 0;
    }
  };
  for (const FileWrite& write : writes) {
    if (write.copied > 0) {
      uint64_t copy = wholeBlocks(write.copied, blockSize);
      weigh(write, copy, kCopyMargin, true, copyFree);
      added += static_cast<int64_t>(copy);
    }
    uint64_t temporary = wholeBlocks(write.written, blockSize);
    weigh(write, temporary, blockSize, false, free);
    added += static_cast<int64_t>(temporary) - static_cast<int64_t>(write.givenBack);
  }
  return need;
}

}  // namespace peldron
