#include "check/probe.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "check/as_user.h"
#include "run/remedy.h"
#include "run/run_user.h"
#include "run/verdicts.h"
#include "runtime/files/dir_files.h"
#include "runtime/files/entries.h"
#include "runtime/files/line_file.h"
#include "runtime/os.h"

namespace peldron {
namespace {

// `dir` is where the two names lie as seen from the start directory
// ("" for the start directory itself), for the command of the remedy.
bool otherCaseThere(Report& report, const std::string& name, const std::string& where,
                    const std::string& other, const std::string& dir) {
  if (other == name || lookAt(other).err == ENOENT) {
    return false;
  }
  mistake(report, name + " is missing " + where + ", but " + other +
                      " is there; Linux tells upper from lower case and a run looks for " + name +
                      ": rename it with mv " + shellWord(dir + other) + " " +
                      shellWord(dir + name));
  return true;
}

}  // namespace

std::string notRegularWords(const Entry& entry) {
  const mode_t mode = entry.st.st_mode;
  if (entry.err != 0) {
    return "not a regular file";
  }
  if (S_ISDIR(mode) || S_ISFIFO(mode) || S_ISSOCK(mode) || S_ISLNK(mode)) {
    return "a " + std::string(entryKind(mode));
  }
  // Which of the two a device is changes nothing of what to do with it.
  if (S_ISCHR(mode) || S_ISBLK(mode)) {
    return "a device";
  }
  return "not a regular file";
}

Entry lookAt(const std::string& name) {
  Entry entry;
  int fd = sysOpen(name.c_str(), O_PATH | O_NOFOLLOW);
  if (fd < 0) {
    entry.err = errno == ENOTDIR ? ENOENT : errno;
    return entry;
  }
  if (sysFstat(fd, &entry.st) != 0) {
    entry.err = errno;
    entry.st = {};
  }
  sysClose(fd);
  return entry;
}

std::optional<std::string> refusedFile(const std::string& name, Entry& entry) {
  if (entry.err != 0 && entry.err != ENOENT) {
    return name + " cannot be looked at (" + std::strerror(entry.err) +
           "): check the permissions of the directories above it";
  }
  EntryVerdict verdict = lookUpEntry(name, EntryUse::kInspect);
  if (verdict.err != 0) {
    if (verdict.viaLink) {
      return name + " is a symbolic link to nothing (" + std::strerror(verdict.err) +
             "): point it at the file or put the file there";
    }
    return name + " cannot be looked at (" + std::strerror(verdict.err) +
           "): check the permissions of the directories above it";
  }
  switch (verdict.refusal) {
    case EntryRefusal::kNone:
      entry.st = verdict.st;
      entry.err = 0;
      return std::nullopt;
    case EntryRefusal::kForeignLink:
      return name + " is " + verdict.reason + ": replace it by the file itself";
    case EntryRefusal::kLinkToLink:
      return name + " is " + verdict.reason + ": point it at the file itself";
    case EntryRefusal::kTooLarge:
      return name + " is " + number(static_cast<size_t>(verdict.st.st_size)) + " bytes, " +
             verdict.reason + ", and a run refuses it at once: put the real file there";
    case EntryRefusal::kNotRegular:
    case EntryRefusal::kOthersCanWrite:
      break;
  }
  if (verdict.viaLink) {
    entry.st = verdict.st;
    entry.err = 0;
  }
  return name + " is " + verdict.reason + ": put the real file there";
}

bool usableFile(Report& report, const std::string& name, Entry& entry) {
  std::optional<std::string> why = refusedFile(name, entry);
  if (why) {
    mistake(report, *why);
  }
  return !why;
}

std::optional<std::string> cannotReplace(const std::string& name, const Entry& entry,
                                         const struct stat& dir, const std::string& path) {
  uid_t user = os.geteuid();
  if (S_ISLNK(entry.st.st_mode)) {
    EntryVerdict verdict = lookUpEntry(name, EntryUse::kReplace);
    if (verdict.refusal == EntryRefusal::kForeignLink) {
      return "it is " + verdict.reason;
    }
    if (verdict.refusal != EntryRefusal::kNone) {
      return "it is " + verdict.reason + ": replace it by the file itself";
    }
  }
  if (!S_ISREG(entry.st.st_mode) && !S_ISLNK(entry.st.st_mode)) {
    return "it is " + notRegularWords(entry) + ": move it out of the way with mv " +
           shellWord(path) + " " + shellWord(path + ".OLD");
  }
  // In a sticky directory only the file's owner, the directory's owner and
  // root may rename over a name. The run has no guard of its own for this:
  // its publishing rename meets the kernel's refusal (EPERM) once the new
  // file is written, and the inspection cannot try that rename without
  // replacing the file. So the kernel's rule is foretold here.
  if ((dir.st_mode & S_ISVTX) != 0 && user != 0 && entry.st.st_uid != user && dir.st_uid != user) {
    return "the directory is sticky and " + name + " belongs to " + userNamed(entry.st.st_uid) +
           ": " + accessRemedy(path, entry.st, Access::kReadWrite);
  }
  // A run asks for write access to the file it replaces, as a writer in
  // place would, and stops where it is refused: by its own check, so that
  // what it lets through (root's link in a directory of the user it
  // became) is let through here too.
  std::optional<ErrorRaised> refused = attempt([&] {
    struct stat reachedSt {};
    bool followed = false;
    std::string reached;
    checkExistingForWrite(name, &reachedSt, &followed, &reached);
  });
  if (refused && refused->osError == EACCES) {
    return "the run's user (" + userNamed(user) +
           ") may not write it: " + accessRemedy(path, entry.st, Access::kReadWrite);
  }
  return std::nullopt;
}

RawFacts scan(const std::string& name) {
  RawFacts facts;
  // By the rule of every read of a run, so that nothing swapped in since
  // the entry was looked at is followed, waited on or read.
  EntryVerdict verdict;
  int fd = openForReading(name.c_str(), &verdict, EntryUse::kInspect);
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

RawFacts describe(Report& report, const std::string& name, const Entry& entry) {
  RawFacts raw = scan(name);
  say(report, name + ": regular file, " + number(static_cast<size_t>(entry.st.st_size)) +
                  " bytes, " + lineEnds(raw));
  return raw;
}

std::optional<RawFacts> startFile(Report& report, const std::string& name,
                                  const std::function<void()>& whenMissing) {
  Entry entry = lookAt(name);
  if (entry.err == ENOENT) {
    nameOtherCase(report, name, "from the start directory");
    whenMissing();
    return std::nullopt;
  }
  // What the run's open refuses for what lies under the name, or finds
  // nothing through, is told in the run's words and with its remedy; only
  // that a link leads nowhere is added, which the system's reason hides.
  EntryVerdict seen = lookUpEntry(name, EntryUse::kInspect);
  const bool linkToNothing = seen.viaLink && seen.err == ENOENT;
  if (seen.refusal == EntryRefusal::kNotRegular || linkToNothing) {
    int fileNumber = 0;
    if (std::optional<ErrorRaised> opened = openLines(name, fileNumber)) {
      mistake(report, name + ": " + describeError(withRemedy(*opened)) +
                          (linkToNothing ? "; " + name +
                                               " is a symbolic link to nothing: point it at the "
                                               "file or put the file there"
                                         : std::string()));
      return std::nullopt;
    }
    closeFile(fileNumber);
  }
  if (!usableFile(report, name, entry)) {
    return std::nullopt;
  }
  // The run's own rule for what root reads here, refused as the run's open
  // refuses it, with the remedy its line carries.
  if (rootWritableReads()) {
    EntryVerdict read = lookUpEntry(name, EntryUse::kRead);
    if (read.refusal == EntryRefusal::kOthersCanWrite) {
      std::optional<ErrorRaised> refused =
          attempt([&] { raiseRefusedEntry(kSiteOpenFile, name, read); });
      mistake(report, name + " " + describeError(withRemedy(*refused)));
    }
  }
  return describe(report, name, entry);
}

void checkStartDirectory(Report& report) {
  if (Verdict refused = startDirectoryVerdict()) {
    // With no home directory read yet, the run's end finds none.
    mistake(report, describeError(*refused) + "; the run then ends with Path not found");
  }
}

void nameOtherCase(Report& report, const std::string& name, const std::string& where,
                   const std::string& dir) {
  std::string lower = name;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::string capital = lower;
  capital[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(capital[0])));
  if (!otherCaseThere(report, name, where, lower, dir)) {
    otherCaseThere(report, name, where, capital, dir);
  }
}

std::optional<ErrorRaised> attempt(const std::function<void()>& step) {
  try {
    step();
  } catch (const ErrorRaised& error) {
    return error;
  }
  return std::nullopt;
}

std::optional<ErrorRaised> openLines(const std::string& name, int& fileNumber) {
  fileNumber = availableFileNumber();
  return attempt([&] { openFile(name, fileNumber, FileMode::kRead); });
}

}  // namespace peldron
