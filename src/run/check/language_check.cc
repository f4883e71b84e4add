#include "run/check/language_check.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "config/config.h"
#include "language/names.h"
#include "language/prompts.h"
#include "language/string_space.h"
#include "run/check/as_user.h"
#include "run/check/probe.h"
#include "run/check/remedy.h"
#include "run/file_ops.h"
#include "run/owner_rights.h"
#include "runtime/files/dir_files.h"
#include "runtime/files/entries.h"
#include "runtime/files/file_name.h"
#include "runtime/files/line_file.h"
#include "runtime/os.h"
#include "runtime/string_store.h"

namespace peldron {
namespace {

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

// What the language files of one run share while they are looked at.
struct LanguagePass {
  uid_t runUser = 0;  // whom a run acts as in the directory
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
// whether a run could load it. A run reads the text from the backup
// `backup`, made first where it is missing: while it reads, that file's
// block is charged, not the block of `name`.
// `need` is what the run's user needs of `name`: reading a backup, or
// reading and then replacing a language file.
bool readLanguageText(Report& report, const std::string& name, const std::string& backup,
                      LanguagePass& pass, size_t& peakLoad, std::string& summary, Access need) {
  Entry entry = lookAt(name);
  if (!usableFile(report, name, entry)) {
    return false;
  }
  RawFacts raw = scan(name);
  int fileNumber = 0;
  if (std::optional<ErrorRaised> opened = openLines(name, fileNumber)) {
    mistake(report, name + " cannot be read (" + reasonOf(*opened) + ")" +
                        remedyOr(refusedOpenRemedy(pass.shownDir + "/" + name, opened->osError,
                                                   entry.st, need),
                                 ": give the run's user (uid " + std::to_string(os.geteuid()) +
                                     ") read permission"));
    return false;
  }
  size_t read = 0;
  std::optional<ErrorRaised> failed;
  for (; read < pass.lines.size(); ++read) {
    failed = attempt([&] {
      std::string line = readLine(fileNumber);
      peakLoad = std::max(peakLoad, storeUsed() - fileBlockCost(name) + fileBlockCost(backup) +
                                        pass.patchGrowthTotal);
      storeTrimTrailingSpaces(line);
      storeReplace(pass.lines[read], std::move(line));
      pass.patchGrowthTotal -= pass.patchGrowth[read];
      pass.patchGrowth[read] = 0;
    });
    if (failed) {
      break;
    }
  }
  closeFile(fileNumber);
  summary = "regular file, readable, " +
            (!failed ? "at least " + std::to_string(kPromptLineCount) + " lines"
                     : "only " + std::to_string(read) + " lines") +
            ", " + lineEnds(raw);
  if (!failed) {
    return true;
  }
  if (failed->number == kInputPastEnd) {
    mistake(report,
            name + " has " + std::to_string(read) + " lines as a run reads them, and " +
                "a run needs " + std::to_string(kPromptLineCount) +
                "; the run ends without a message at this file" +
                (lfOnly(raw)
                     ? ": it has LF-only line ends, convert it with unix2dos " + name
                     : ": give it the host's full " + std::to_string(kPromptLineCount) + " lines"));
  } else if (failed->number == kOutOfStringSpace) {
    mistake(report, "the hint count is above what the string space holds: line " +
                        std::to_string(read + 1) + " of " + name + " no longer fits in " +
                        number(kStringSpace) + " bytes (error 14): lower the hint count");
  } else {
    mistake(report, name + " line " + std::to_string(read + 1) + " cannot be read (" +
                        reasonOf(*failed) + ")");
  }
  return false;
}

// After file `source` is loaded: the most a run needs for it, patched with
// the longest hint on every target line, and what that patch leaves held.
void chargePatch(LanguagePass& pass, size_t loadPeak, const std::string& source,
                 const std::string& language) {
  size_t need =
      std::max(loadPeak, patchPeak(storeUsed(), pass.lines, pass.hints->longest, language));
  if (need > pass.peak) {
    pass.peak = need;
    pass.peakFile = source;
  }
  for (int target : kTargetLines) {
    auto line = static_cast<size_t>(target - 1);
    pass.patchGrowth[line] = patchGrowth(pass.lines[line].size(), pass.hints->longest);
    pass.patchGrowthTotal += pass.patchGrowth[line];
  }
}

// The way to the language directory `dir` as a run walks it, and whom a
// run acts as there: the run's user, or for a run as root the directory's
// owner. Names as a mistake a link a run does not follow and, as root, a
// directory of root's that others can write. Returns nothing when a run
// would not work there; `resolved` is the directory's name without links.
std::optional<uid_t> whoEnters(Report& report, const std::string& dir, std::string& resolved) {
  struct stat st {};
  std::string refused;
  int rc = resolveDirectoryPath(dir, &resolved, &st, &refused);
  if (rc == kRefusedEntry) {
    mistake(report, "line 2: on the way to the language directory " + shown(dir) +
                        ", the symbolic link " + refused + " belongs to uid " +
                        std::to_string(st.st_uid) + ", and a run follows only links of its own " +
                        "user (uid " + std::to_string(os.geteuid()) +
                        ") or root, so it ends without a message: give the directory's real "
                        "path on line 2");
    return std::nullopt;
  }
  if (rc != 0) {
    mistake(report, "line 2: the language directory " + shown(dir) + " cannot be entered (" +
                        std::strerror(errno) + ")");
    return std::nullopt;
  }
  if (os.geteuid() != 0) {
    return os.geteuid();
  }
  if (st.st_uid != 0) {
    say(report, "language directory " + shown(dir) + ": belongs to " + userNamed(st.st_uid) +
                    ", so a run as root becomes that user before it enters it; what follows is "
                    "looked at as that user");
    return st.st_uid;
  }
  AclWriters acl = aclWritersAt(resolved);
  if (writableByNonRoot(st, acl)) {
    mistake(report, "line 2: the language directory " + shown(dir) +
                        " belongs to root and can be written by " + nonRootWriters(st, acl) +
                        " (mode " + octalMode(st) +
                        "), and a run as root refuses to work there (error 75): as root: chmod "
                        "go-w it, or chown it to the user whose files these are, whose rights a "
                        "run then takes");
    return std::nullopt;
  }
  return 0;
}

// In a directory that others can write, a backup is trusted only when it
// belongs to the language file's owner, the run's user or root. Returns
// whether a run would read it.
bool trustedBackup(Report& report, const std::string& backup, const Entry& backupEntry,
                   const std::string& language, const Entry& languageEntry,
                   const LanguagePass& pass) {
  uid_t owner = backupEntry.st.st_uid;
  if (backupEntry.kind == Kind::kMissing || !writableByOthers(*pass.dir, pass.runUser) ||
      owner == pass.runUser || owner == 0 ||
      (languageEntry.kind != Kind::kMissing && languageEntry.st.st_uid == owner)) {
    return true;
  }
  mistake(report, backup + " belongs to uid " + std::to_string(owner) + ", not to the owner of " +
                      language + ", the run's user (uid " + std::to_string(pass.runUser) +
                      ") or root, and in a directory that others can write a run refuses "
                      "such a backup: if uid " +
                      std::to_string(owner) +
                      " put it there, remove it, and the next run makes a new one");
  return false;
}

// Language file number n: its backup, or the language file it would be
// made from, and whether the language file can be replaced.
void checkNumber(Report& report, int n, LanguagePass& pass) {
  std::string backup = normaliseName(backupName(n));
  std::string language = languageName(n);
  Entry backupEntry = lookAt(backup);
  Entry languageEntry = lookAt(language);
  if (backupEntry.kind == Kind::kMissing && languageEntry.kind == Kind::kMissing) {
    if (++pass.bothMissing > 3) {
      return;
    }
    say(report, backup + ": missing; " + language + ": missing");
    nameOtherCase(report, language, "from the language directory", pass.shownDir + "/");
    nameOtherCase(report, backup, "from the language directory", pass.shownDir + "/");
    mistake(report, "neither " + backup + " nor " + language +
                        " is in the language directory, so a run prints UNABLE TO LOCATE " +
                        language +
                        ".CHECK LINE TWO IN YOUR .CFG FILE. and stops there: check line 2 and "
                        "the count on line 4");
    return;
  }
  if (!trustedBackup(report, backup, backupEntry, language, languageEntry, pass)) {
    return;
  }
  size_t loadPeak = 0;
  std::string summary;
  bool loaded = false;
  std::string source;
  if (backupEntry.kind == Kind::kMissing) {
    source = language;
    say(report, backup + ": missing; would be made from " + language);
    loaded =
        readLanguageText(report, language, backup, pass, loadPeak, summary, Access::kReadWrite);
  } else {
    source = backup;
    loaded = readLanguageText(report, backup, backup, pass, loadPeak, summary, Access::kRead);
    if (!summary.empty()) {
      say(report, backup + ": " + summary);
    }
  }
  std::optional<std::string> replace;
  if (languageEntry.kind != Kind::kMissing) {
    replace = cannotReplace(language, languageEntry, *pass.dir, pass.shownDir + "/" + language);
  }
  if (replace) {
    mistake(report, language + " cannot be replaced by a run: " + *replace);
  }
  std::string languageLine = language + ": ";
  if (languageEntry.kind == Kind::kMissing) {
    languageLine += "missing; would be written";
  } else if (source == language) {
    languageLine += summary.empty() ? std::string("not usable") : summary;
    languageLine += !replace ? ", replaceable" : ", not replaceable";
  } else {
    languageLine +=
        std::string(languageEntry.kind == Kind::kRegular ? "regular file"
                                                         : kindName(languageEntry.kind)) +
        (!replace ? ", replaceable" : ", not replaceable");
  }
  say(report, languageLine);
  if (loaded && pass.hints->loaded) {
    chargePatch(pass, loadPeak, source, language);
  }
}

// The language directory itself, made current: its file system, and
// whether a run could write there.
void describeDirectory(Report& report, const ConfigFacts& cfg, struct stat& dirStat) {
  struct statfs fs {};
  std::string fsName = "file system not known";
  std::string readOnly;  // the remedy, when it is mounted read-only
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
  say(report, "language directory " + shown(cfg.languageDir) + ": can be entered, " + fsName +
                  ", " + links);
  // A run lists the directory for leftovers, and writes in it.
  bool writable = os.faccessat(AT_FDCWD, ".", R_OK | W_OK | X_OK, AT_EACCESS) == 0;
  if (cfg.languageFileCount >= 1 && (!readOnly.empty() || !writable)) {
    mistake(report,
            "the language directory is " +
                std::string(!readOnly.empty()
                                ? "on a read-only file system"
                                : "not writable for uid " + std::to_string(os.geteuid())) +
                ", so a run can neither make a backup nor replace a language file: " +
                (!readOnly.empty() ? readOnly
                                   : accessRemedy(cfg.languageDir, dirStat, Access::kWriteDir)));
  }
  // Only a descriptor opened for reading can take a lock.
  int lockable = sysOpen(".", O_RDONLY | O_DIRECTORY);
  if (lockable >= 0) {
    std::string held = heldLockFinding(lockable, cfg.languageDir);
    sysClose(lockable);
    if (!held.empty() && cfg.languageFileCount >= 1) {
      mistake(report, held);
    }
  }
}

}  // namespace

namespace {

// The language directory, made current, and each language file there, as
// `runUser`.
void inspectEntered(Report& report, const ConfigFacts& cfg, const HintFacts& hints, uid_t runUser) {
  struct stat dirStat {};
  describeDirectory(report, cfg, dirStat);

  LanguagePass pass;
  pass.runUser = runUser;
  pass.dir = &dirStat;
  pass.shownDir = cfg.languageDir;
  pass.hints = &hints;
  for (int n = 1; n <= cfg.languageFileCount; ++n) {
    checkNumber(report, n, pass);
  }
  if (pass.bothMissing > 3) {
    say(report, "... and " + std::to_string(pass.bothMissing - 3) + " more numbers up to " +
                    std::to_string(cfg.languageFileCount) + " have neither file");
  }
  if (pass.peak > 0) {
    say(report, "string space: at most " + number(pass.peak) + " of " + number(kStringSpace) +
                    " bytes, with " + pass.peakFile + " and the longest hint on every target line");
    if (pass.peak > kStringSpace) {
      mistake(report, "the hint count is above what the string space holds: with " + pass.peakFile +
                          " a run can need " + number(pass.peak) + " of " + number(kStringSpace) +
                          " bytes and end with error 14 or 7: lower the hint count or shorten "
                          "the hints");
    }
  }
  for (std::string& line : pass.lines) {
    storeDrop(line);
  }
}

// As root, over a language directory of another user's: the run's own
// entering, which gives up root for that user, and all that follows, in a
// child process. The home directory is entered as the run's end enters it.
void inspectAsOwner(Report& report, const ConfigFacts& cfg, const HintFacts& hints, uid_t owner,
                    const std::function<void(std::optional<bool>)>& thenHome) {
  inspectInChild(report, [&] {
    int start = sysOpen(".", O_PATH | O_DIRECTORY);
    std::optional<ErrorRaised> refused =
        attempt([&] { enterLanguageDirectory(cfg.languageDir, cfg.homeDir); });
    if (refused) {
      mistake(report, "line 2: the language directory " + shown(cfg.languageDir) +
                          " cannot be entered as its owner, " + userNamed(owner) + " (" +
                          reasonOf(*refused) + ")");
    } else {
      inspectEntered(report, cfg, hints, owner);
    }
    bool homeEntered = !attempt([&] { changeDirectory(cfg.homeDir); });
    if (start >= 0) {
      os.fchdir(start);
      sysClose(start);
    }
    thenHome(homeEntered);
  });
}

}  // namespace

void checkLanguageFiles(Report& report, const ConfigFacts& cfg, const HintFacts& hints,
                        const std::function<void(std::optional<bool>)>& thenHome) {
  const std::string& dir = cfg.languageDir;
  if (std::optional<std::string> why = cannotEnter(dir)) {
    mistake(report, "line 2: the language directory " + shown(dir) + " cannot be entered (" + *why +
                        "), and a run ends without a message: " +
                        remedyOr(searchRemedy(dir, Access::kWriteDir),
                                 "give the directory that holds LANGUAGE.001, absolute or "
                                 "relative to the start directory"));
    thenHome(std::nullopt);
    return;
  }
  std::string resolved;
  std::optional<uid_t> runUser = whoEnters(report, dir, resolved);
  if (!runUser) {
    thenHome(std::nullopt);
    return;
  }
  if (os.geteuid() == 0 && *runUser != 0) {
    inspectAsOwner(report, cfg, hints, *runUser, thenHome);
    return;
  }
  int start = sysOpen(".", O_PATH | O_DIRECTORY);
  if (start < 0 || sysChdir(resolved.c_str()) != 0) {
    mistake(report, "line 2: the language directory " + shown(dir) + " cannot be entered (" +
                        std::strerror(errno) + ")");
    if (start >= 0) {
      sysClose(start);
    }
    thenHome(std::nullopt);
    return;
  }
  inspectEntered(report, cfg, hints, *runUser);
  os.fchdir(start);
  sysClose(start);
  thenHome(std::nullopt);
}

}  // namespace peldron
