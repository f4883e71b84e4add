// The free space a run needs in the language directory, for --check.
//
// A run writes each language file whole to a temporary beside it and
// renames it over the old one, which gives the old file's blocks back only
// afterwards, and only when no backup shares them. On first use the old
// file becomes the backup (a hard link) or is copied to it, so what the
// run writes stays on top. The free space a run needs is the largest such
// moment over the whole run, what it has added so far and the file it
// writes: a shortfall named from the first moment that fails alone would
// only move the failure to a later file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace peldron {

// What a run writes for one language file.
struct FileWrite {
  std::string name;        // LANGUAGE.nnn
  uint64_t written = 0;    // bytes of the new language file
  uint64_t givenBack = 0;  // bytes freed when it replaces the old file
  uint64_t copied = 0;     // bytes of a backup copied first (0 for a link)
};

// The moment of a run that decides what it needs: the one furthest short
// of its free space, or where nothing is short, the one that needs most.
struct SpaceNeed {
  uint64_t peak = 0;       // the most a run needs free at that moment
  std::string peakFile;    // the language file it needs it for
  uint64_t temporary = 0;  // that file's temporary or copy, in whole blocks
  uint64_t margin = 0;     // what it needs beyond the temporary
  uint64_t before = 0;     // what the run has added before it
  bool copy = false;       // the moment is a backup copy, not a temporary
  bool short_ = false;     // the run runs out of room somewhere
  // What must be freed so that every moment of the run fits, all at once.
  uint64_t shortfall = 0;
  // The first file whose moment does not fit: where a run ends with
  // "Disk full" today, it and the files after it left as they were.
  std::string firstShortFile;
};

// The free space a run over `writes`, in this order, needs on a file
// system of `blockSize` bytes a block with `free` bytes free for it: each
// temporary in whole blocks and one block more (the directory may grow by
// one), each backup copy in whole blocks and kCopyMargin more, as the run
// demands of a copy. The whole run is weighed, first use and steady state
// alike, so that freeing the shortfall is enough at once.
SpaceNeed spaceNeeded(const std::vector<FileWrite>& writes, uint64_t blockSize, uint64_t free);

// The same where a backup copy has less room than a temporary: a copy
// measures itself against the blocks any user may take (`copyFree`), even
// in a run as root, whose temporaries may also take the blocks kept for
// root (`free`).
SpaceNeed spaceNeeded(const std::vector<FileWrite>& writes, uint64_t blockSize, uint64_t free,
                      uint64_t copyFree);

}  // namespace peldron
