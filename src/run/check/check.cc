#include "run/check/check.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>

#include "config/config.h"
#include "config/hint_list.h"
#include "config/number.h"
#include "language/names.h"
#include "language/prompts.h"
#include "run/check/remedy.h"
#include "run/diagnostic.h"
#include "run/run.h"
#include "runtime/error.h"
#include "runtime/files/dir_files.h"
#include "runtime/files/file_name.h"
#include "runtime/files/line_file.h"
#include "runtime/os.h"
#include "runtime/string_store.h"

namespace peldron {
namespace {

// The report being made. One inspection at a time, like one run.
CheckReport* out = nullptr;

void say(std::string line) {
  out->lines.push_back(std::move(line));
}
// A finding that makes a run fail or end early, with its remedy.
void mistake(const std::string& line) {
  out->runWouldSucceed = false;
  say("MISTAKE: " + line);
}
// A finding a run survives, but that the operator should know of.
void warning(const std::string& line) {
  say("warning: " + line);
}

// 57450 as 57,450.
std::string number(size_t n) {
  std::string digits = std::to_string(n);
  std::string grouped;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0) {
      grouped += ',';
    }
    grouped += digits[i];
  }
  return grouped;
}

// A configuration text as the operator can read it: printable ASCII as it
// stands, every other byte as \xNN, cut after 60 bytes.
std::string shown(std::string_view text) {
  std::string s = "\"";
  size_t shownBytes = std::min<size_t>(text.size(), 60);
  for (size_t i = 0; i < shownBytes; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F) {
      s += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      s += hex;
    }
  }
  s += "\"";
  if (shownBytes < text.size()) {
    s += "... (" + number(text.size()) + " bytes)";
  }
  return s;
}

std::string reasonOf(const ErrorRaised& error);

// What lets the run's user open `path` (as a command typed in the start
// directory gives it) after `error`, with ": " in front; empty when the
// system did not refuse access.
template <typename EntryType>
std::string openRemedy(const std::string& path, const ErrorRaised& error, const EntryType& entry,
                       Access need = Access::kRead) {
  if (error.osError != EACCES && error.osError != EPERM) {
    return {};
  }
  return ": " + accessRemedy(path, entry.st, need);
}

std::string reasonOf(const ErrorRaised& error) {
  std::string s =
      "error " + std::to_string(error.number) + ", " + std::string(errorText(error.number));
  if (error.osError != 0) {
    s += ": ";
    s += std::strerror(error.osError);
    std::string_view note = systemReasonNote(error.osError);
    if (!note.empty()) {
      s += "; ";
      s += note;
    }
  }
  return s;
}

// Runs `step`; returns the error it raised, number 0 when none.
ErrorRaised attempt(const std::function<void()>& step) {
  try {
    step();
  } catch (const ErrorRaised& error) {
    return error;
  }
  return ErrorRaised{0, kSiteUnknown, {}, 0};
}

// What is on disk under a name, looked at without following a symlink.
enum class Kind { kMissing, kRegular, kDirectory, kFifo, kDevice, kSocket, kSymlink, kUnreadable };

struct Entry {
  Kind kind = Kind::kMissing;
  struct stat st {};
  int err = 0;  // for kUnreadable
};

Kind kindOf(mode_t mode) {
  switch (mode & S_IFMT) {
    case S_IFREG:
      return Kind::kRegular;
    case S_IFDIR:
      return Kind::kDirectory;
    case S_IFIFO:
      return Kind::kFifo;
    case S_IFCHR:
    case S_IFBLK:
      return Kind::kDevice;
    case S_IFSOCK:
      return Kind::kSocket;
    case S_IFLNK:
      return Kind::kSymlink;
    default:
      return Kind::kUnreadable;
  }
}

const char* kindName(Kind kind) {
  switch (kind) {
    case Kind::kDirectory:
      return "a directory";
    case Kind::kFifo:
      return "a FIFO";
    case Kind::kDevice:
      return "a device";
    case Kind::kSocket:
      return "a socket";
    case Kind::kSymlink:
      return "a symbolic link";
    default:
      return "not a regular file";
  }
}

// lstat through an O_PATH descriptor: it opens nothing that could block or
// act, FIFOs and devices included.
Entry lookAt(const std::string& name) {
  Entry entry;
  int fd = sysOpen(name.c_str(), O_PATH | O_NOFOLLOW);
  if (fd < 0) {
    if (errno != ENOENT && errno != ENOTDIR) {
      entry.kind = Kind::kUnreadable;
      entry.err = errno;
    }
    return entry;
  }
  if (sysFstat(fd, &entry.st) != 0) {
    entry.kind = Kind::kUnreadable;
    entry.err = errno;
  } else {
    entry.kind = kindOf(entry.st.st_mode);
  }
  sysClose(fd);
  return entry;
}

// What a run would read under `name`: the entry itself, or for a symlink
// the run's user owns, its target. Anything else than a regular file is
// named as a mistake with the remedy; returns whether it is one.
bool usableFile(const std::string& name, Entry& entry) {
  if (entry.kind == Kind::kSymlink) {
    if (entry.st.st_uid != geteuid()) {
      mistake(name + " is a symbolic link owned by uid " + std::to_string(entry.st.st_uid) +
              ", and a run follows only links of its own user (uid " + std::to_string(geteuid()) +
              "): replace it by the file itself");
      return false;
    }
    struct stat target {};
    if (sysStat(name.c_str(), &target) != 0) {
      mistake(name + " is a symbolic link to nothing (" + std::strerror(errno) +
              "): point it at the file or put the file there");
      return false;
    }
    entry.st = target;
    entry.kind = kindOf(target.st_mode);
    if (entry.kind == Kind::kRegular) {
      return true;
    }
  }
  if (entry.kind == Kind::kUnreadable) {
    mistake(name + " cannot be looked at (" + std::strerror(entry.err) +
            "): check the permissions of the directories above it");
    return false;
  }
  if (entry.kind != Kind::kRegular) {
    mistake(name + " is " + kindName(entry.kind) +
            "; a run reads and replaces only regular files: put the real file there");
    return false;
  }
  return true;
}

// The bytes of a file that tell the first-day mistakes apart.
struct RawFacts {
  bool bom = false;
  bool hasCR = false;
  bool hasLF = false;
};

RawFacts scan(const std::string& name) {
  RawFacts facts;
  // By the rule of every read of a run, so that nothing swapped in since
  // the entry was looked at is followed, waited on or read.
  struct stat st {};
  int fd = openForReading(name.c_str(), &st);
  if (fd < 0) {
    return facts;
  }
  std::array<char, 65536> block;
  bool first = true;
  for (int blocks = 0; blocks < 16; ++blocks) {
    ssize_t n = sysRead(fd, block.data(), block.size());
    if (n <= 0) {
      break;
    }
    std::string_view bytes(block.data(), static_cast<size_t>(n));
    if (first && bytes.substr(0, 3) == "\xEF\xBB\xBF") {
      facts.bom = true;
    }
    first = false;
    facts.hasCR = facts.hasCR || bytes.find('\r') != std::string_view::npos;
    facts.hasLF = facts.hasLF || bytes.find('\n') != std::string_view::npos;
  }
  sysClose(fd);
  return facts;
}

bool lfOnly(const RawFacts& facts) {
  return facts.hasLF && !facts.hasCR;
}

std::string lineEnds(const RawFacts& facts) {
  if (facts.hasCR) {
    return "CR LF line ends";
  }
  return facts.hasLF ? "LF-only line ends" : "no line ends";
}

// Scans a file of the start directory and says what it is: its size and
// how its lines end.
RawFacts describe(const std::string& name, const Entry& entry) {
  RawFacts raw = scan(name);
  say(name + ": regular file, " + number(static_cast<size_t>(entry.st.st_size)) + " bytes, " +
      lineEnds(raw));
  return raw;
}

// When `name` is missing: a name on disk that differs only in case, which
// DOS would have found and Linux does not.
// `dir` is where the two names lie as seen from the start directory
// ("" for the start directory itself), for the command of the remedy.
bool otherCaseThere(const std::string& name, const std::string& where, const std::string& other,
                    const std::string& dir) {
  if (other == name || lookAt(other).kind == Kind::kMissing) {
    return false;
  }
  mistake(name + " is missing " + where + ", but " + other +
          " is there; Linux tells upper from lower case and a run looks for " + name +
          ": rename it with mv " + shellWord(dir + other) + " " + shellWord(dir + name));
  return true;
}

void nameOtherCase(const std::string& name, const std::string& where, const std::string& dir = {}) {
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string capital = lower;
  capital[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(capital[0])));
  if (!otherCaseThere(name, where, lower, dir)) {
    otherCaseThere(name, where, capital, dir);
  }
}

// A DOS path is a mistake when the directory cannot be entered; one that
// happens to exist (a name with a backslash in it) is only worth a word.
void isDosPath(const std::string& text, const std::string& what, int line, bool enterable) {
  auto finding = enterable ? warning : mistake;
  if (text.find('\\') != std::string::npos) {
    finding("line " + std::to_string(line) + ": the " + what + " " + shown(text) +
            " holds backslashes; Linux separates directories with /: write its Linux path, "
            "such as /srv/bbs/lang");
  }
  if (text.size() >= 2 && std::isalpha(static_cast<unsigned char>(text[0])) != 0 &&
      text[1] == ':') {
    finding("line " + std::to_string(line) + ": the " + what + " " + shown(text) +
            " starts with the drive letter " + text.substr(0, 2) +
            ", which Linux does not have: write the directory's Linux path");
  }
}

std::string cannotEnter(const std::string& path);

// The home directory as the end of a run makes it current: from the
// language directory, or from the start directory when the language
// directory could not be entered.
std::string homeAsRunSeesIt(const std::string& home, const std::string& languageDir) {
  bool fromLanguage = !home.empty() && home[0] != '/' && cannotEnter(languageDir).empty();
  return fromLanguage ? languageDir + "/" + home : home;
}

// Whether a run could make `path` current; the reason when not.
std::string cannotEnter(const std::string& path) {
  if (path.empty()) {
    return "the name is empty";
  }
  struct stat st {};
  if (sysStat(path.c_str(), &st) != 0) {
    return std::strerror(errno);
  }
  if (!S_ISDIR(st.st_mode)) {
    return "not a directory";
  }
  if (os.faccessat(AT_FDCWD, path.c_str(), X_OK, AT_EACCESS) != 0) {
    return std::strerror(errno);
  }
  return {};
}

std::string fileSystemName(long type) {
  switch (static_cast<unsigned long>(type)) {
    case EXT4_SUPER_MAGIC:
      return "ext2/ext3/ext4";
    case XFS_SUPER_MAGIC:
      return "xfs";
    case BTRFS_SUPER_MAGIC:
      return "btrfs";
    case TMPFS_MAGIC:
      return "tmpfs";
    case NFS_SUPER_MAGIC:
      return "nfs";
    case MSDOS_SUPER_MAGIC:
      return "vfat";
    case 0x2011BAB0UL:
      return "exfat";
    case 0x5346544EUL:
      return "ntfs";
    case FUSE_SUPER_MAGIC:
      return "fuse";
    case OVERLAYFS_SUPER_MAGIC:
      return "overlay";
    case 0x2FC12FC1UL:
      return "zfs";
    case 0xFF534D42UL:
    case 0xFE534D42UL:
      return "cifs/smb";
    default: {
      char hex[24];
      std::snprintf(hex, sizeof hex, "type 0x%lX", static_cast<unsigned long>(type));
      return hex;
    }
  }
}

// ---------------------------------------------------------------------
// The configuration, as readConfiguration() reads it.

struct ConfigFacts {
  bool read = false;       // all four lines were read
  bool runGoesOn = false;  // a run would go on to the hint list
  std::string homeDir, languageDir;
  int hintCount = 0;
  int languageFileCount = 0;
};

void checkConfiguration(ConfigFacts& cfg) {
  const std::string name = kConfigFileName;
  Entry entry = lookAt(name);
  if (entry.kind == Kind::kMissing) {
    nameOtherCase(name, "from the start directory");
    if (out->runWouldSucceed) {
      mistake(name +
              " is not in the start directory: start peldron in the directory that "
              "holds PELDRON.CFG and PELDRON.DAT (a run prints MAKE CERTAIN THAT YOU "
              "ARE RUNNING... and Path not found)");
    }
    return;
  }
  if (!usableFile(name, entry)) {
    return;
  }
  RawFacts raw = describe(name, entry);
  if (raw.bom) {
    mistake(name +
            " starts with a UTF-8 byte-order mark, which a run takes as part of the "
            "home directory on line 1: save it without one, or remove it with "
            "sed -i '1s/^\\xEF\\xBB\\xBF//' PELDRON.CFG");
  }
  if (lfOnly(raw)) {
    mistake(name +
            " has LF-only line ends, which a run reads as one single line: convert "
            "it with unix2dos PELDRON.CFG, or sed -i 's/$/\\r/' PELDRON.CFG");
  }
  int fileNumber = availableFileNumber();
  ErrorRaised opened = attempt([&] { openFile(name, fileNumber, FileMode::kRead); });
  if (opened.number != 0) {
    mistake(name + " cannot be opened (" + reasonOf(opened) + ")" +
            openRemedy(name, opened, entry));
    return;
  }
  std::array<std::string, 4> lines;
  for (size_t i = 0; i < lines.size(); ++i) {
    ErrorRaised failed = attempt([&] { lines[i] = readLine(fileNumber); });
    if (failed.number != 0) {
      closeFile(fileNumber);
      // What the run did read, so that the operator sees where the lines
      // went (an LF-only file shows its LF bytes inside line 1).
      static constexpr const char* kWhat[] = {"home directory", "language directory", "hint count",
                                              "language file count"};
      for (size_t k = 0; k < i; ++k) {
        say("line " + std::to_string(k + 1) + ": " + kWhat[k] + " " + shown(lines[k]));
      }
      if (failed.number == kInputPastEnd) {
        mistake(name + " has " + std::to_string(i) + (i == 1 ? " line" : " lines") +
                " as a run reads them, and a run needs 4: home directory, language "
                "directory, hint count, language file count, each ended by CR LF" +
                (lfOnly(raw) ? " (convert it with unix2dos PELDRON.CFG)" : ""));
      } else {
        mistake(name + " line " + std::to_string(i + 1) + " cannot be read (" + reasonOf(failed) +
                ")");
      }
      return;
    }
  }
  closeFile(fileNumber);
  cfg.read = true;
  std::string home = lines[0].substr(0, lengthWithoutTrailingSpaces(lines[0]));
  std::string lang = lines[1].substr(0, lengthWithoutTrailingSpaces(lines[1]));
  say("line 1: home directory " + shown(lines[0]) + " -> " + shown(home));
  say("line 2: language directory " + shown(lines[1]) + " -> " + shown(lang));
  // The run keeps these two for the rest of the run; so does the check, to
  // charge the string space as the run does.
  storeTrimTrailingSpaces(lines[0]);
  storeTrimTrailingSpaces(lines[1]);
  cfg.homeDir = std::move(lines[0]);
  cfg.languageDir = std::move(lines[1]);
  isDosPath(home, "home directory", 1, cannotEnter(homeAsRunSeesIt(home, lang)).empty());
  isDosPath(lang, "language directory", 2, cannotEnter(lang).empty());

  bool numbersRead = true;
  auto value = [&](int line, const char* what, const std::string& text, int& into,
                   const std::string& range) {
    int16_t result = 0;
    ErrorRaised failed = attempt([&] { result = toInteger16(numericValue(text)); });
    std::string head = "line " + std::to_string(line) + ": " + what + " " + shown(text);
    if (failed.number != 0) {
      say(head + " -> " + reasonOf(failed));
      mistake("line " + std::to_string(line) + ": " + what + " " + shown(text) +
              " is no number a run accepts (" + reasonOf(failed) +
              "), and the run ends without a message: write a whole number " + range);
      numbersRead = false;
      return;
    }
    say(head + " -> " + std::to_string(result));
    into = result;
  };
  value(3, "hint count", lines[2], cfg.hintCount, "from 1 to " + std::to_string(kMaxHints));
  value(4, "language file count", lines[3], cfg.languageFileCount,
        "from 0 to " + std::to_string(kMaxLanguageFiles));
  storeDrop(lines[2]);
  storeDrop(lines[3]);
  if (!numbersRead) {
    return;
  }
  if (cfg.languageFileCount > kMaxLanguageFiles) {
    mistake("line 4: language file count " + std::to_string(cfg.languageFileCount) +
            " is above 999, so a run prints ERROR IN CONFIG...CHECK YOU DOCS! and stops: "
            "give the number of language files, at most 999");
    return;
  }
  if (cfg.languageFileCount < 1) {
    say("line 4: no language file would be processed");
  }
  cfg.runGoesOn = true;
}

// ---------------------------------------------------------------------
// The hint list, as loadHintList() reads it.

struct HintFacts {
  bool loaded = false;
  size_t longest = 0;
};

void checkHints(const ConfigFacts& cfg, HintFacts& facts, std::vector<std::string>& hints) {
  const std::string name = kHintFileName;
  if (cfg.hintCount < 1 || cfg.hintCount > kMaxHints) {
    mistake("line 3: hint count " + std::to_string(cfg.hintCount) +
            " is outside 1..16384, so a run stops (error 9) before it reads PELDRON.DAT: give "
            "the number of hints to use");
    return;
  }
  Entry entry = lookAt(name);
  if (entry.kind == Kind::kMissing) {
    nameOtherCase(name, "from the start directory");
    mistake(name + " is not in the start directory: put the hint list beside PELDRON.CFG");
    return;
  }
  if (!usableFile(name, entry)) {
    return;
  }
  RawFacts raw = describe(name, entry);
  if (raw.bom) {
    warning(name +
            " starts with a UTF-8 byte-order mark, whose three bytes reach the prompts "
            "with the first hint: save it without one");
  }
  if (lfOnly(raw)) {
    std::string what = name + " has LF-only line ends, which a run reads as one single line";
    if (cfg.hintCount > 1) {
      mistake(what + ": convert it with unix2dos PELDRON.DAT, or sed -i 's/$/\\r/' PELDRON.DAT");
    } else {
      warning(what + " and uses as one hint: convert it with unix2dos PELDRON.DAT");
    }
  }
  auto count = static_cast<size_t>(cfg.hintCount);
  if (!storeTryCharge(kHintIndexBytes * count)) {
    mistake("line 3: the index of " + std::to_string(count) +
            " hints does not fit in the string space (error 7): lower the hint count");
    return;
  }
  int fileNumber = availableFileNumber();
  ErrorRaised opened = attempt([&] { openFile(name, fileNumber, FileMode::kRead); });
  if (opened.number != 0) {
    mistake(name + " cannot be opened (" + reasonOf(opened) + ")" +
            openRemedy(name, opened, entry));
    return;
  }
  hints.assign(count, std::string());
  size_t found = 0;
  ErrorRaised failed{0, kSiteUnknown, {}, 0};
  for (; found < count; ++found) {
    failed = attempt([&] { storeReplace(hints[found], readLine(fileNumber)); });
    if (failed.number != 0) {
      break;
    }
    facts.longest = std::max(facts.longest, hints[found].size());
  }
  if (failed.number == 0) {
    facts.loaded = true;
    // The lines after the last hint a run reads are counted, never kept.
    constexpr size_t kCountAtMost = 100'000;
    for (size_t extra = 0; extra < kCountAtMost; ++extra) {
      std::string line;
      if (attempt([&] { line = readLine(fileNumber); }).number != 0) {
        break;
      }
      storeDrop(line);
      ++found;
    }
    say("hints: " + name + " has " + number(found) + (found == 1 ? " line" : " lines") +
        ", the hint count takes the first " + number(count) + "; the longest is " +
        number(facts.longest) + (facts.longest == 1 ? " byte" : " bytes"));
  } else if (failed.number == kInputPastEnd) {
    say("hints: " + name + " has " + number(found) + " lines as a run reads them, the hint " +
        "count asks for " + number(count));
    mistake(name + " has fewer lines than the hint count " + number(count) +
            ", and a run ends without a message: lower the hint count to " + number(found) +
            " or add hints" + (lfOnly(raw) ? " (convert it first with unix2dos PELDRON.DAT)" : ""));
  } else if (failed.number == kOutOfStringSpace) {
    mistake("the hint count " + number(count) + " is above what the string space holds: hint " +
            number(found + 1) + " no longer fits in " + number(kStringSpace) +
            " bytes (error 14); each hint takes 4 bytes of index and 2 + its length rounded "
            "up to even, and the largest language file must fit too: lower the hint count "
            "well below " +
            number(found));
  } else {
    mistake(name + " line " + number(found + 1) + " cannot be read (" + reasonOf(failed) + ")");
  }
  closeFile(fileNumber);
}

// ---------------------------------------------------------------------
// The language directory and its files.

// The string space a run would need for one language file, from what is
// already charged (`used`: configuration, hints, and these prompt lines
// as read and trimmed) to the end of writing it, patched with the longest
// hint on every target line. Mirrors patchPrompts() and writePrompts().
size_t patchedPeak(size_t used, const std::array<std::string, kPromptLineCount>& lines,
                   size_t longestHint, const std::string& languageName) {
  size_t peak = used;
  size_t grown = used;
  size_t withJoiner = stringCost(longestHint + kJoiner.size());
  for (int target : kTargetLines) {
    size_t old = lines[static_cast<size_t>(target - 1)].size();
    size_t patched = stringCost(longestHint + kJoiner.size() + old);
    peak = std::max(peak, grown + withJoiner + patched);
    grown = grown + patched - stringCost(old);
  }
  size_t block = kFileBufferSize + stringCost(languageName.size()) + kFileBlockHeader;
  return std::max(peak, grown + block);
}

// What the language files of one run share while they are looked at.
struct LanguagePass {
  const struct stat* dir = nullptr;
  std::string shownDir;  // the language directory as line 2 gives it
  const HintFacts* hints = nullptr;
  // The run's prompt buffer: each file's lines replace the last one's.
  std::array<std::string, kPromptLineCount> lines;
  // What the last file's patch added to each line, still held by the run
  // until the next file's line replaces it (the check keeps the lines
  // unpatched, so it counts the growth here).
  std::array<size_t, kPromptLineCount> patchGrowth{};
  size_t patchGrowthTotal = 0;
  size_t peak = 0;
  std::string peakFile;
  int bothMissing = 0;
};

// Reads `name` as loadPrompts() would, into `lines` (charged to the
// string space as the run's prompt buffer is); reports its size. Returns
// whether a run could load it.
bool readLanguageText(const std::string& name, LanguagePass& pass, size_t& peakLoad,
                      std::string& summary, Access need) {
  Entry entry = lookAt(name);
  if (!usableFile(name, entry)) {
    return false;
  }
  RawFacts raw = scan(name);
  int fileNumber = availableFileNumber();
  ErrorRaised opened = attempt([&] { openFile(name, fileNumber, FileMode::kRead); });
  if (opened.number != 0) {
    std::string remedy = openRemedy(pass.shownDir + "/" + name, opened, entry, need);
    mistake(name + " cannot be read (" + reasonOf(opened) + ")" +
            (remedy.empty()
                 ? ": give the run's user (uid " + std::to_string(geteuid()) + ") read permission"
                 : remedy));
    return false;
  }
  size_t read = 0;
  ErrorRaised failed{0, kSiteUnknown, {}, 0};
  for (; read < pass.lines.size(); ++read) {
    failed = attempt([&] {
      std::string line = readLine(fileNumber);
      peakLoad = std::max(peakLoad, storeUsed() + pass.patchGrowthTotal);
      storeTrimTrailingSpaces(line);
      storeReplace(pass.lines[read], std::move(line));
      pass.patchGrowthTotal -= pass.patchGrowth[read];
      pass.patchGrowth[read] = 0;
    });
    if (failed.number != 0) {
      break;
    }
  }
  closeFile(fileNumber);
  summary = "regular file, readable, " +
            (failed.number == 0 ? std::string("at least 512 lines")
                                : "only " + std::to_string(read) + " lines") +
            ", " + lineEnds(raw);
  if (failed.number == kInputPastEnd) {
    mistake(name + " has " + std::to_string(read) + " lines as a run reads them, and a run " +
            "needs 512; the run ends without a message at this file" +
            (lfOnly(raw) ? ": it has LF-only line ends, convert it with unix2dos " + name
                         : ": give it the host's full 512 lines"));
    return false;
  }
  if (failed.number == kOutOfStringSpace) {
    mistake("the hint count is above what the string space holds: line " +
            std::to_string(read + 1) + " of " + name + " no longer fits in " +
            number(kStringSpace) + " bytes (error 14): lower the hint count");
    return false;
  }
  if (failed.number != 0) {
    mistake(name + " line " + std::to_string(read + 1) + " cannot be read (" + reasonOf(failed) +
            ")");
    return false;
  }
  return true;
}

// Whether a run could put a new `name` in place; the reason when not.
// `path` names it for a command typed in the start directory.
std::string cannotReplace(const std::string& name, const Entry& entry, const struct stat& dir,
                          const std::string& path) {
  if (entry.kind == Kind::kSymlink && entry.st.st_uid != geteuid()) {
    return "it is a symbolic link owned by uid " + std::to_string(entry.st.st_uid) +
           ", which a run does not follow";
  }
  if (entry.kind != Kind::kRegular && entry.kind != Kind::kSymlink) {
    return std::string("it is ") + kindName(entry.kind) + ": move it out of the way with mv " +
           shellWord(path) + " " + shellWord(path + ".OLD");
  }
  if ((dir.st_mode & S_ISVTX) != 0 && geteuid() != 0 && entry.st.st_uid != geteuid() &&
      dir.st_uid != geteuid()) {
    return "the directory is sticky and " + name + " belongs to uid " +
           std::to_string(entry.st.st_uid);
  }
  // A run asks for write access to the file it replaces, as a writer in
  // place would, and stops where it is refused.
  if (os.faccessat(AT_FDCWD, name.c_str(), W_OK, AT_EACCESS) != 0 && errno == EACCES) {
    return "the run's user (uid " + std::to_string(geteuid()) +
           ") may not write it: " + accessRemedy(path, entry.st, Access::kReadWrite);
  }
  return {};
}

// Language file number n: its backup, or the language file it would be
// made from, and whether the language file can be replaced.
void checkNumber(int n, LanguagePass& pass) {
  std::string backup = normaliseName(backupName(n));
  std::string language = languageName(n);
  Entry backupEntry = lookAt(backup);
  Entry languageEntry = lookAt(language);
  if (backupEntry.kind == Kind::kMissing && languageEntry.kind == Kind::kMissing) {
    if (++pass.bothMissing > 3) {
      return;
    }
    say(backup + ": missing; " + language + ": missing");
    nameOtherCase(language, "from the language directory", pass.shownDir + "/");
    nameOtherCase(backup, "from the language directory", pass.shownDir + "/");
    mistake("neither " + backup + " nor " + language +
            " is in the language directory, so a run prints UNABLE TO LOCATE " + language +
            ".CHECK LINE TWO IN YOUR .CFG FILE. and stops there: check line 2 and the count "
            "on line 4");
    return;
  }
  size_t loadPeak = 0;
  std::string summary;
  bool loaded = false;
  std::string source;
  if (backupEntry.kind == Kind::kMissing) {
    source = language;
    say(backup + ": missing; would be made from " + language);
    loaded = readLanguageText(language, pass, loadPeak, summary, Access::kReadWrite);
  } else {
    source = backup;
    loaded = readLanguageText(backup, pass, loadPeak, summary, Access::kRead);
    if (!summary.empty()) {
      say(backup + ": " + summary);
    }
  }
  std::string replace =
      languageEntry.kind == Kind::kMissing
          ? std::string()
          : cannotReplace(language, languageEntry, *pass.dir, pass.shownDir + "/" + language);
  if (!replace.empty()) {
    mistake(language + " cannot be replaced by a run: " + replace);
  }
  std::string languageLine = language + ": ";
  if (languageEntry.kind == Kind::kMissing) {
    languageLine += "missing; would be written";
  } else if (source == language) {
    languageLine += summary.empty() ? std::string("not usable") : summary;
    languageLine += replace.empty() ? ", replaceable" : ", not replaceable";
  } else {
    languageLine +=
        std::string(languageEntry.kind == Kind::kRegular ? "regular file"
                                                         : kindName(languageEntry.kind)) +
        (replace.empty() ? ", replaceable" : ", not replaceable");
  }
  say(languageLine);
  if (loaded && pass.hints->loaded) {
    size_t need =
        std::max(loadPeak, patchedPeak(storeUsed(), pass.lines, pass.hints->longest, language));
    if (need > pass.peak) {
      pass.peak = need;
      pass.peakFile = source;
    }
    for (int target : kTargetLines) {
      auto line = static_cast<size_t>(target - 1);
      size_t old = pass.lines[line].size();
      pass.patchGrowth[line] =
          stringCost(old + pass.hints->longest + kJoiner.size()) - stringCost(old);
      pass.patchGrowthTotal += pass.patchGrowth[line];
    }
  }
}

void checkLanguageFiles(const ConfigFacts& cfg, const HintFacts& hintFacts) {
  const std::string& dir = cfg.languageDir;
  std::string why = cannotEnter(dir);
  if (!why.empty()) {
    std::string remedy = searchRemedy(dir, Access::kWriteDir);
    mistake("line 2: the language directory " + shown(dir) + " cannot be entered (" + why +
            "), and a run ends without a message: " +
            (remedy.empty() ? "give the directory that holds LANGUAGE.001, absolute or relative "
                              "to the start directory"
                            : remedy));
    return;
  }
  int start = sysOpen(".", O_PATH | O_DIRECTORY);
  if (start < 0 || sysChdir(dir.c_str()) != 0) {
    mistake("line 2: the language directory " + shown(dir) + " cannot be entered (" +
            std::strerror(errno) + ")");
    if (start >= 0) {
      sysClose(start);
    }
    return;
  }
  struct stat dirStat {};
  struct statfs fs {};
  std::string fsName = "file system not known";
  std::string readOnly;
  int here = sysOpen(".", O_PATH | O_DIRECTORY);
  if (here >= 0) {
    sysFstat(here, &dirStat);
    if (os.fstatfs(here, &fs) == 0) {
      fsName = fileSystemName(static_cast<long>(fs.f_type));
      readOnly = readOnlyRemedy(here);
    }
    sysClose(here);
  }
  std::string links;
  if (fsName == "vfat" || fsName == "exfat") {
    links = "hard links: no, backups are made by copying";
  } else if (fsName == "nfs" || fsName == "cifs/smb" || fsName == "fuse" ||
             fsName.rfind("type ", 0) == 0) {
    links = "hard links: not probed, the server decides; a run copies where it must";
  } else {
    links = "hard links: yes";
  }
  say("language directory " + shown(dir) + ": can be entered, " + fsName + ", " + links);
  bool writable = os.faccessat(AT_FDCWD, ".", R_OK | W_OK | X_OK, AT_EACCESS) == 0;
  if (cfg.languageFileCount >= 1 && (!readOnly.empty() || !writable)) {
    mistake("the language directory is " +
            std::string(!readOnly.empty() ? "on a read-only file system"
                                          : "not writable for uid " + std::to_string(geteuid())) +
            ", so a run can neither make a backup nor replace a language file: " +
            (!readOnly.empty() ? readOnly : accessRemedy(dir, dirStat, Access::kWriteDir)));
  }
  // Only a descriptor opened for reading can take a lock.
  int lockable = sysOpen(".", O_RDONLY | O_DIRECTORY);
  if (lockable >= 0) {
    std::string held = heldLockFinding(lockable);
    sysClose(lockable);
    if (!held.empty() && cfg.languageFileCount >= 1) {
      mistake(held);
    }
  }

  LanguagePass pass;
  pass.dir = &dirStat;
  pass.shownDir = dir;
  pass.hints = &hintFacts;
  for (int n = 1; n <= cfg.languageFileCount; ++n) {
    checkNumber(n, pass);
  }
  if (pass.bothMissing > 3) {
    say("... and " + std::to_string(pass.bothMissing - 3) + " more numbers up to " +
        std::to_string(cfg.languageFileCount) + " have neither file");
  }
  if (pass.peak > 0) {
    say("string space: at most " + number(pass.peak) + " of " + number(kStringSpace) +
        " bytes, with " + pass.peakFile + " and the longest hint on every target line");
    if (pass.peak > kStringSpace) {
      mistake("the hint count is above what the string space holds: with " + pass.peakFile +
              " a run can need " + number(pass.peak) + " of " + number(kStringSpace) +
              " bytes and end with error 14 or 7: lower the hint count or shorten the hints");
    }
  }
  for (std::string& line : pass.lines) {
    storeDrop(line);
  }
  os.fchdir(start);
  sysClose(start);
}

}  // namespace

CheckReport inspectRun() {
  CheckReport report;
  out = &report;
  resetRun();
  say("peldron --check: what a run started here would meet (nothing is changed)");
  ConfigFacts cfg;
  checkConfiguration(cfg);
  if (cfg.runGoesOn) {
    HintFacts hintFacts;
    std::vector<std::string> hints;
    checkHints(cfg, hintFacts, hints);
    checkLanguageFiles(cfg, hintFacts);
    // The end of a run: homeDir made current from the language directory
    // (or from the start directory, where the language directory failed).
    std::string from = cannotEnter(cfg.languageDir).empty() ? cfg.languageDir : std::string();
    const std::string& home = cfg.homeDir;
    const std::string seen = homeAsRunSeesIt(home, cfg.languageDir);
    std::string why = cannotEnter(seen);
    std::string remedy = why.empty() ? std::string() : searchRemedy(seen, Access::kSearch);
    if (why.empty()) {
      say("home directory " + shown(home) + ": can be entered" +
          (from.empty() || (!home.empty() && home[0] == '/') ? ""
                                                             : " (from the language directory)"));
    } else {
      mistake("line 1: the home directory " + shown(home) + " cannot be entered" +
              (from.empty() ? "" : " from the language directory") + " (" + why +
              "), so a run ends with Path not found in line 0 of module PELDRON: " +
              (remedy.empty() ? "give a directory that exists, absolute or relative to the "
                                "language directory"
                              : remedy));
    }
  }
  resetRun();
  say(report.runWouldSucceed ? "result: a run would succeed"
                             : "result: a run would not succeed; see the MISTAKE lines");
  out = nullptr;
  return report;
}

int runCheck() {
  CheckReport report = inspectRun();
  std::string text;
  for (const std::string& line : report.lines) {
    text += line;
    text += '\n';
  }
  sysWriteAll(1, text.data(), text.size());
  return report.runWouldSucceed ? 0 : 1;
}

}  // namespace peldron
