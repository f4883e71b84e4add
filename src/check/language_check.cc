#include "check/language_check.h"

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
#include <map>
#include <optional>

#include "check/as_user.h"
#include "check/hint_limit.h"
#include "check/lock_check.h"
#include "check/probe.h"
#include "check/space_check.h"
#include "config/config.h"
#include "language/backup.h"
#include "language/names.h"
#include "language/prompts.h"
#include "language/string_space.h"
#include "run/file_ops.h"
#include "run/owner_rights.h"
#include "run/remedy.h"
#include "run/run_user.h"
#include "run/verdicts.h"
#include "runtime/files/dir_files.h"
#include "runtime/files/entries.h"
#include "runtime/files/file_name.h"
#include "runtime/files/line_file.h"
#include "runtime/files/run_facts.h"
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
  // Whether someone besides the run's user and root can write the
  // directory, by its mode or its ACL, as the run reckons it (run_facts.h).
  bool openToOthers = false;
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
  // A language file that does not fit in the string space even without
  // hints: no hint count helps.
  bool tooLarge = false;
  // Whether backups are copies here, and what the run writes.
  bool copies = false;
  std::vector<FileWrite> writes;
};

// The bytes of an entry's blocks.
uint64_t allocated(const struct stat& st) {
  return static_cast<uint64_t>(st.st_blocks) * 512;
}

// What a run writes for `language` from the lines just loaded, with the
// longest hint on every target line, and what replacing it gives back.
FileWrite writeOf(const LanguagePass& pass, const std::string& language, const Entry& languageEntry,
                  bool firstUse) {
  FileWrite write;
  write.name = language;
  for (const std::string& line : pass.lines) {
    write.written += line.size() + 2;  // CR LF
  }
  write.written += kTargetLines.size() * (pass.hints->longest + kJoiner.size());
  bool regular = S_ISREG(languageEntry.st.st_mode);
  if (firstUse && pass.copies && regular) {
    write.copied =
        std::min(static_cast<uint64_t>(languageEntry.st.st_size), allocated(languageEntry.st));
    write.givenBack = languageEntry.st.st_nlink == 1 ? allocated(languageEntry.st) : 0;
  } else if (!firstUse && regular && languageEntry.st.st_nlink == 1) {
    write.givenBack = allocated(languageEntry.st);
  }
  return write;
}

// Reads `name` as loadPrompts() would, into `lines` (charged to the
// string space as the run's prompt buffer is); reports its size. Returns
// whether a run could load it. A run reads the text from the backup
// `backup`, made first where it is missing: while it reads, that file's
// block is charged, not the block of `name`.
bool readLanguageText(Report& report, const std::string& name, const std::string& backup,
                      LanguagePass& pass, size_t& peakLoad, std::string& summary) {
  Entry entry = lookAt(name);
  if (!usableFile(report, name, entry)) {
    return false;
  }
  RawFacts raw = scan(name);
  int fileNumber = 0;
  if (std::optional<ErrorRaised> opened = openLines(name, fileNumber)) {
    // The remedy the run's line carries for the same failed open.
    mistake(report, name + " cannot be read: " + describeError(withRemedy(*opened)));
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
  std::string lines = "at least " + std::to_string(kPromptLineCount) + " lines";
  if (failed && failed->number == kOutOfStringSpace) {
    lines = "too large for the string space from line " + std::to_string(read + 1);
  } else if (failed) {
    lines = "only " + std::to_string(read) + " lines";
  }
  summary = "regular file, readable, " + lines + ", " + lineEnds(raw);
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
    // Measured without the hints: no hint count makes room for it.
    pass.tooLarge = true;
    mistake(report, name + " does not fit in the string space even without hints: line " +
                        std::to_string(read + 1) + " no longer fits in " + number(kStringSpace) +
                        " bytes (" + errorNumberWords(*failed) + "): shorten its lines");
  } else {
    mistake(report, name + " line " + std::to_string(read + 1) +
                        " cannot be read: " + describeError(*failed));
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

// The backup of `names`, opened as the run opens it, judged by the run's
// own rule for a backup in a directory that others can write
// (checkBackupOwner()). Returns whether a run would read it; a missing or
// unreadable one is left to the reading that follows.
bool trustedByTheRun(Report& report, const LanguageNames& names, const Entry& backupEntry) {
  if (backupEntry.err == ENOENT) {
    return true;
  }
  int fileNumber = 0;
  if (openLines(names.backup, fileNumber)) {
    return true;
  }
  std::optional<ErrorRaised> refused = attempt([&] { checkBackupOwner(names, fileNumber); });
  if (!refused) {
    closeFile(fileNumber);
    return true;
  }
  const bool backupRefused = refused->subject != names.language;
  mistake(report, refused->subject + " " + describeError(withRemedy(*refused)) +
                      (backupRefused ? "; once it is gone, the next run makes a new one from " +
                                           names.language
                                     : std::string()));
  return false;
}

// The language file a backup would be made from: in a directory that
// others can write, a run takes only its own user's file (a link it
// follows is the entry rule's to judge).
void ownSource(Report& report, const std::string& language, const Entry& languageEntry,
               const LanguagePass& pass) {
  if (!S_ISREG(languageEntry.st.st_mode)) {
    return;
  }
  std::string why = foreignSourceReason(languageEntry.st.st_uid, pass.runUser, pass.openToOthers);
  if (why.empty()) {
    return;
  }
  // The refusal the run raises, with the remedy its line carries.
  ErrorRaised refused{kPathFileAccessError, kSiteBackupFile, language, 0, why};
  mistake(report, language + " " + describeError(withRemedy(refused)));
}

// Language file number n: its backup, or the language file it would be
// made from, and whether the language file can be replaced.
void checkNumber(Report& report, int n, LanguagePass& pass) {
  std::string backup = normaliseName(backupName(n));
  std::string language = languageName(n);
  Entry backupEntry = lookAt(backup);
  Entry languageEntry = lookAt(language);
  if (backupEntry.err == ENOENT && languageEntry.err == ENOENT) {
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
  if (!trustedByTheRun(report, LanguageNames{n, backup, language}, backupEntry)) {
    return;
  }
  size_t loadPeak = 0;
  std::string summary;
  bool loaded = false;
  std::string source;
  if (backupEntry.err == ENOENT) {
    source = language;
    say(report, backup + ": missing; would be made from " + language);
    // The rest is still looked at: what else a run would meet there
    // needs mending too, and the file is the host's once it is handed over.
    ownSource(report, language, languageEntry, pass);
    loaded = readLanguageText(report, language, backup, pass, loadPeak, summary);
  } else {
    source = backup;
    loaded = readLanguageText(report, backup, backup, pass, loadPeak, summary);
    if (!summary.empty()) {
      say(report, backup + ": " + summary);
    }
  }
  std::optional<std::string> replace;
  if (languageEntry.err != ENOENT) {
    replace = cannotReplace(language, languageEntry, *pass.dir, pass.shownDir + "/" + language);
  }
  if (replace) {
    mistake(report, language + " cannot be replaced by a run: " + *replace);
  }
  std::string languageLine = language + ": ";
  if (languageEntry.err == ENOENT) {
    languageLine += "missing; would be written";
  } else if (source == language) {
    languageLine += summary.empty() ? std::string("not usable") : summary;
    languageLine += !replace ? ", replaceable" : ", not replaceable";
  } else {
    languageLine +=
        (S_ISREG(languageEntry.st.st_mode) ? std::string(entryKind(languageEntry.st.st_mode))
                                           : notRegularWords(languageEntry)) +
        (!replace ? ", replaceable" : ", not replaceable");
  }
  say(report, languageLine);
  if (loaded && !pass.hints->lengths.empty()) {
    chargePatch(pass, loadPeak, source, language);
  }
  if (loaded) {
    pass.writes.push_back(writeOf(pass, language, languageEntry, source == language));
  }
}

// The language directory itself, made current: its file system, and
// whether a run could write there.
void describeDirectory(Report& report, const ConfigFacts& cfg, struct stat& dirStat,
                       struct statfs& fs, bool& copies) {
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
  copies = fsName == "vfat" || fsName == "exfat";
  if (copies) {
    links = "hard links: no, backups are made by copying";
  } else if (fsName == "nfs" || fsName == "cifs/smb" || fsName == "fuse" ||
             fsName.rfind("type ", 0) == 0) {
    links = "hard links: not probed, the server decides; a run copies where it must";
  } else {
    links = "hard links: yes";
  }
  say(report, "language directory " + shown(cfg.languageDir) + ": can be entered, " + fsName +
                  ", " + links);
  // A run lists the directory for leftovers, and writes in it; the run's
  // line for a refused first file asks the same question.
  bool writable = mayWriteCurrentDirectory();
  if (cfg.languageFileCount >= 1 && (!readOnly.empty() || !writable)) {
    mistake(report,
            "the language directory is " +
                std::string(!readOnly.empty()
                                ? "on a read-only file system"
                                : "not writable for uid " + std::to_string(runFacts().user)) +
                ", so a run can neither make a backup nor replace a language file: " +
                (!readOnly.empty() ? readOnly
                                   : accessRemedy(cfg.languageDir, dirStat, Access::kWriteDir)));
  }
  // Only a descriptor opened for reading can take a lock.
  int lockable = sysOpen(".", O_RDONLY | O_DIRECTORY);
  if (lockable >= 0) {
    LockFinding lock = lockFinding(lockable, cfg.languageDir);
    sysClose(lockable);
    if (lock.held && !lock.mistake) {
      say(report, lock.text);
    } else if (lock.held && cfg.languageFileCount >= 1) {
      mistake(report, lock.text);
    }
  }
}

// Whether the file system `fs` has room for what the run writes, for the
// run's user: root may use the blocks kept for it, others may not.
void reportFreeSpace(Report& report, const LanguagePass& pass, const struct statfs& fs) {
  if (pass.writes.empty() || fs.f_bsize <= 0) {
    return;
  }
  const auto block = static_cast<uint64_t>(fs.f_bsize);
  const uint64_t free = static_cast<uint64_t>(pass.runUser == 0 ? fs.f_bfree : fs.f_bavail) * block;
  const uint64_t copyFree = static_cast<uint64_t>(fs.f_bavail) * block;
  SpaceNeed need = spaceNeeded(pass.writes, block, free, copyFree);
  std::string user = pass.runUser == 0 ? "root" : "uid " + std::to_string(pass.runUser);
  std::string what = std::string(need.copy ? "the backup copy" : "the temporary") + " of " +
                     need.peakFile + " (" + number(need.temporary) +
                     " bytes in whole blocks) and a margin of " + number(need.margin) + " bytes";
  if (need.before > 0) {
    what += ", beside " + number(need.before) + " bytes the run adds before it";
  }
  if (need.short_ && need.copy && copyFree != free) {
    what += ", out of the " + number(copyFree) + " bytes a copy may take, not those kept for root";
  }
  if (!need.short_) {
    // The free count itself is left out: it changes from one look to the
    // next, and a report of a healthy tree should read the same each time.
    say(report, "free space: enough for " + user + "; a run needs at most " + number(need.peak) +
                    ": " + what);
    return;
  }
  mistake(report, "the language directory's file system has " + number(free) + " bytes free for " +
                      user + ", and a run needs up to " + number(need.peak) + " at once there: " +
                      what + "; so it ends with error 61 (Disk full), leaving " +
                      need.firstShortFile + " and the files after it as they were: free at least " +
                      number(need.shortfall) + " bytes there");
}

// The string space of the language files for a hint of `longest` bytes on
// every target line, measured again as checkLanguageFiles() measured it;
// nothing when a file does not fit even so. The current directory is the
// language directory.
std::optional<size_t> measureAgain(const ConfigFacts& cfg, const LanguagePass& first,
                                   size_t longest) {
  HintFacts hints = *first.hints;
  hints.longest = longest;
  LanguagePass pass;
  pass.runUser = first.runUser;
  pass.dir = first.dir;
  pass.openToOthers = first.openToOthers;
  pass.shownDir = first.shownDir;
  pass.hints = &hints;
  Report unused;
  for (int n = 1; n <= cfg.languageFileCount; ++n) {
    checkNumber(unused, n, pass);
  }
  for (std::string& line : pass.lines) {
    storeDrop(line);
  }
  if (pass.tooLarge) {
    return std::nullopt;
  }
  return pass.peak;
}

// The string space, once every language file is looked at: the peak a run
// reaches with all its hints, and where the hint count does not fit, the
// largest that does.
void reportStringSpace(Report& report, const ConfigFacts& cfg, const LanguagePass& pass) {
  const HintFacts& hints = *pass.hints;
  size_t peak = 0;
  if (hints.loaded && pass.peak > 0) {
    peak = pass.peak + hintCharge(hints, static_cast<size_t>(hints.count));
    say(report, "string space: at most " + number(peak) + " of " + number(kStringSpace) +
                    " bytes, with " + pass.peakFile + " and the longest hint on every target line");
  }
  if (pass.tooLarge || (peak <= kStringSpace && hints.overflow == HintOverflow::kNone)) {
    return;
  }
  // Each hint length asks for one more look at the files; a search over
  // the counts asks for a few lengths at most.
  std::map<size_t, std::optional<size_t>> measured;
  measured[hints.longest] = pass.peak;
  LanguagePeak languagePeak = [&](size_t longest) -> std::optional<size_t> {
    auto known = measured.find(longest);
    if (known != measured.end()) {
      return known->second;
    }
    return measured[longest] = measureAgain(cfg, pass, longest);
  };
  reportHintLimit(report, hints, pass.peakFile, peak, languagePeak);
}

// Where the language files are not looked at, the hints alone bound the
// hint count.
void reportHintsAlone(Report& report, const HintFacts& hints) {
  if (hints.overflow != HintOverflow::kNone) {
    reportHintLimit(report, hints, {}, 0, nullptr);
  }
}

}  // namespace

namespace {

// The language directory, made current, and each language file there, as
// `runUser`.
void inspectEntered(Report& report, const ConfigFacts& cfg, const HintFacts& hints, uid_t runUser) {
  struct stat dirStat {};
  struct statfs fs {};
  bool copies = false;
  // What the run works out once in the directory, from the first look at
  // it on.
  forgetRunFacts();
  describeDirectory(report, cfg, dirStat, fs, copies);

  // How the run's remedies name the files there.
  setShownDirectory(cfg.languageDir);
  LanguagePass pass;
  pass.runUser = runUser;
  pass.dir = &dirStat;
  pass.openToOthers = runFacts().directoryOpenToOthers;
  pass.shownDir = cfg.languageDir;
  pass.hints = &hints;
  pass.copies = copies;
  for (int n = 1; n <= cfg.languageFileCount; ++n) {
    checkNumber(report, n, pass);
  }
  if (pass.bothMissing > 3) {
    say(report, "... and " + std::to_string(pass.bothMissing - 3) + " more numbers up to " +
                    std::to_string(cfg.languageFileCount) + " have neither file");
  }
  reportFreeSpace(report, pass, fs);
  for (std::string& line : pass.lines) {
    storeDrop(line);
  }
  reportStringSpace(report, cfg, pass);
}

// As root, over a language directory of another user's: the run's own
// entering, which gives up root for that user, and all that follows, in a
// child process. The home directory is entered as the run's end enters it.
void inspectAsOwner(Report& report, const ConfigFacts& cfg, const HintFacts& hints, uid_t owner,
                    const HomeJudged& thenHome) {
  inspectInChild(report, [&] {
    int start = sysOpen(".", O_PATH | O_DIRECTORY);
    std::optional<ErrorRaised> refused =
        attempt([&] { enterLanguageDirectory(cfg.languageDir, cfg.homeDir); });
    if (refused) {
      mistake(report, "line 2: the language directory " + shown(cfg.languageDir) +
                          " cannot be entered as its owner, " + userNamed(owner) + ": " +
                          describeError(*refused));
      reportHintsAlone(report, hints);
    } else {
      inspectEntered(report, cfg, hints, owner);
    }
    // Judged where the run's end stands, before the start directory is
    // current again.
    Verdict home = homeDirectoryVerdict(cfg.homeDir);
    if (returnToStart(report, start)) {
      thenHome(home, !refused);
    }
  });
}

}  // namespace

void checkLanguageFiles(Report& report, const ConfigFacts& cfg, const HintFacts& hints,
                        const HomeJudged& thenHome) {
  const std::string& dir = cfg.languageDir;
  // As the run's entering: what lies past the start directory is read by
  // the rules of every run.
  setRootWritableReads(false);
  std::string resolved;
  struct stat st {};
  // The run's own verdict, which walks the way as the run does and follows
  // no link the run would refuse.
  if (Verdict refused = languageDirectoryVerdict(dir, &resolved, &st)) {
    mistake(report, "line 2: the language directory " + shown(dir) + " cannot be entered: " +
                        describeError(*refused) + "; a run ends there without a message");
    reportHintsAlone(report, hints);
    thenHome(homeDirectoryVerdict(cfg.homeDir), false);
    return;
  }
  if (std::optional<uid_t> owner = ownerToBecome(st)) {
    say(report, "language directory " + shown(dir) + ": belongs to " + userNamed(*owner) +
                    ", so a run as root becomes that user before it enters it; what follows is "
                    "looked at as that user");
    inspectAsOwner(report, cfg, hints, *owner, thenHome);
    return;
  }
  int start = sysOpen(".", O_PATH | O_DIRECTORY);
  if (start < 0 || sysChdir(resolved.c_str()) != 0) {
    mistake(report, "line 2: the language directory " + shown(dir) + " cannot be entered (" +
                        std::strerror(errno) + ")");
    if (start >= 0) {
      sysClose(start);
    }
    reportHintsAlone(report, hints);
    thenHome(homeDirectoryVerdict(cfg.homeDir), false);
    return;
  }
  inspectEntered(report, cfg, hints, os.geteuid());
  Verdict home = homeDirectoryVerdict(cfg.homeDir);
  if (returnToStart(report, start)) {
    thenHome(home, true);
  }
}

}  // namespace peldron
