// Looking at entries as a run would meet them, without opening anything
// that could block or act, and without changing anything.
//
// Each probe gives a reason when a run would fail on the entry and nothing
// (std::nullopt) when a run would get on with it; the reason is the text
// of a report line with its remedy.
#pragma once

#include <sys/stat.h>

#include <functional>
#include <optional>
#include <string>

#include "check/report.h"
#include "runtime/error.h"

namespace peldron {

// What is on disk under a name, looked at without following a symlink.
struct Entry {
  struct stat st {};  // all zero unless it was seen
  // 0 when it was seen; ENOENT when nothing is there (nor under a name
  // below a file); else why it could not be looked at.
  int err = 0;
};

// What `entry`, no regular file, is in the words of --check's lines: "a
// directory", "a FIFO", ..., "a device" for either kind of device, and
// "not a regular file" for one that could not be looked at.
std::string notRegularWords(const Entry& entry);

// The entry under `name` (lstat through an O_PATH descriptor: it opens
// nothing that could block or act, FIFOs and devices included).
Entry lookAt(const std::string& name);

// Why a run would not read `name` (a link it does not follow, a link to
// nothing, an entry it cannot look at, no regular file or one larger than
// a run reads); nothing when it would. A link the run follows is replaced in `entry` by its target.
std::optional<std::string> refusedFile(const std::string& name, Entry& entry);
// refusedFile() with the reason put in `report` as a mistake. Returns
// whether a run would read `name`.
bool usableFile(Report& report, const std::string& name, Entry& entry);

// Why a run could not put a new `name` (the entry `entry`) in place in the
// current directory, whose entry is `dir`, with the remedy; nothing when it
// could. `path` names the file for a command typed in the start directory.
std::optional<std::string> cannotReplace(const std::string& name, const Entry& entry,
                                         const struct stat& dir, const std::string& path);

// The bytes of a file that tell the first-day mistakes apart.
struct RawFacts {
  bool bom = false;
  bool hasCR = false;
  bool hasLF = false;
};
// The first megabyte of `name`, read by the run's own opening rule; all
// false when it cannot be opened.
RawFacts scan(const std::string& name);
bool lfOnly(const RawFacts& facts);
// "CR LF line ends", "LF-only line ends" or "no line ends".
std::string lineEnds(const RawFacts& facts);
// Scans a file of the start directory and says what it is: its size and
// how its lines end.
RawFacts describe(Report& report, const std::string& name, const Entry& entry);

// A file of the start directory that a run reads: described, with its
// bytes scanned, when a run would read it; nothing when not. While a run
// as root reads only files that root alone can write (rootWritableReads(),
// as the run's guard of the start directory leaves it), one that anyone
// else can write is named as a mistake, by the run's own rule and remedy. When it is
// missing, a name that differs only in case is named first, then
// `whenMissing` runs (to add the finding of the file's own part).
std::optional<RawFacts> startFile(Report& report, const std::string& name,
                                  const std::function<void()>& whenMissing);

// As root: names as a mistake a start directory that anyone but root can
// write, which a run as root refuses.
void checkStartDirectory(Report& report);

// When `name` is missing `where`: names as a mistake a name on disk that
// differs only in case (all lower case, or capitalised), which DOS would
// have found and Linux does not. `dir` is the directory of both names as
// seen from the start directory, with a "/" at its end ("" for the start
// directory), for the mv of the remedy.
void nameOtherCase(Report& report, const std::string& name, const std::string& where,
                   const std::string& dir = {});

// Runs `step`; returns the error it raised, nothing when it raised none.
std::optional<ErrorRaised> attempt(const std::function<void()>& step);
// Opens `name` for reading as a line file, under the file number it puts
// in `fileNumber`; the error when a run could not open it.
std::optional<ErrorRaised> openLines(const std::string& name, int& fileNumber);

}  // namespace peldron
