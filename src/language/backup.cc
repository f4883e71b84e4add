#include "language/backup.h"

#include <fcntl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "language/names.h"
#include "runtime/console/tones.h"
#include "runtime/error.h"
#include "runtime/files/attributes.h"
#include "runtime/files/dir_files.h"
#include "runtime/files/dir_sync.h"
#include "runtime/files/entries.h"
#include "runtime/files/file_name.h"
#include "runtime/files/line_file.h"
#include "runtime/files/run_facts.h"
#include "runtime/os.h"
#include "runtime/signals.h"

namespace peldron {
namespace {

// The block a copy moves at a time.
constexpr size_t kCopyBlock = size_t{64} * 1024;

// Whether the language directory's file system has hard links, as far as
// this run has learnt. Only the run's own files answer it: a link of a
// language file that the system refuses (EPERM from protected_hardlinks, an
// immutable file) says nothing about the file system, and a copy made on
// that say would cost the host the space of whatever another user put
// there.
enum class Links : uint8_t { kNotKnown, kPresent, kAbsent };
Links fileSystemLinks = Links::kNotKnown;

// A probe's second name can be taken by someone else; a few tries outlast
// any chance meeting but a deliberate one.
constexpr int kProbeTries = 3;

[[noreturn]] void raiseLinkError(int err, const std::string& name) {
  raiseOsError(OsOp::kRename, err, kSiteBackupFile, name);
}

struct Copy {
  int source = -1;
  int target = -1;
  std::string temporary;
};

[[noreturn]] void failCopy(Copy& copy, OsOp op, int err, const std::string& name) {
  if (copy.target >= 0) {
    sysClose(copy.target);
  }
  if (copy.source >= 0) {
    sysClose(copy.source);
  }
  if (!copy.temporary.empty()) {
    dropTemporary(copy.temporary);
  }
  raiseOsError(op, err, kSiteBackupFile, name);
}

// Opens the language file `from` for reading by the rule of every read (a
// regular file of at most kMaxFileBytes, a link only of the run's own user
// or root). `st` receives its attributes.
int openSource(const std::string& from, struct stat* st) {
  EntryVerdict verdict;
  int fd = openForReading(from.c_str(), &verdict, EntryUse::kBackupSource);
  if (fd == kRefusedEntry) {
    raiseRefusedEntry(kSiteBackupFile, from, verdict);
  }
  *st = verdict.st;
  if (fd < 0) {
    raiseLinkError(errno, from);
  }
  return fd;
}

struct Extent {
  off_t start;
  off_t length;
};

// Where the data of the open file `fd` of `size` bytes lies. A hole reads
// as NUL bytes, which the line rules drop, so it is not copied: the copy
// gets the same hole. Where the file system cannot tell data from holes,
// the whole file is data.
std::vector<Extent> dataExtents(int fd, off_t size) {
  std::vector<Extent> extents;
  off_t at = 0;
  while (at < size) {
    off_t data = os.lseek(fd, at, SEEK_DATA);
    if (data < 0) {
      if (errno == ENXIO) {
        break;  // nothing but a hole up to the end
      }
      extents.clear();
      extents.push_back({0, size});
      return extents;
    }
    if (data >= size) {
      break;
    }
    off_t hole = os.lseek(fd, data, SEEK_HOLE);
    if (hole < 0 || hole > size) {
      hole = size;
    }
    if (hole <= data) {
      // The file changed under the look: take the rest as data.
      hole = size;
    }
    extents.push_back({data, hole - data});
    at = hole;
  }
  return extents;
}

// What the copy of `dataBytes` may take at most of the file system of
// `fd`: the space left for users without the reserve, less a margin for the
// blocks that map the data. Raises 61 "Disk full" when it would not fit, so
// a copy never eats into the room that others and root's reserve need.
void checkRoom(Copy& copy, off_t dataBytes, const std::string& to) {
  struct statfs fs {};
  if (os.fstatfs(copy.target, &fs) != 0 || fs.f_bsize <= 0) {
    return;  // the file system will say when it is full
  }
  const auto block = static_cast<uint64_t>(fs.f_bsize);
  uint64_t needed = (static_cast<uint64_t>(dataBytes) + block - 1) / block * block;
  if (needed > 0) {
    needed += kCopyMargin;
  }
  const uint64_t free = static_cast<uint64_t>(fs.f_bavail) * block;
  if (needed > free) {
    sysClose(copy.target);
    copy.target = -1;
    sysClose(copy.source);
    copy.source = -1;
    dropTemporary(copy.temporary);
    raiseRefusal(kDiskFull, kSiteBackupFile, to,
                 "the copy needs " + std::to_string(needed) + " bytes and only " +
                     std::to_string(free) + " are free for users");
  }
}

// Copies one extent of the source to the same offset of the target.
void copyExtent(Copy& copy, const Extent& extent, const std::string& from, const std::string& to) {
  if (os.lseek(copy.source, extent.start, SEEK_SET) < 0) {
    failCopy(copy, OsOp::kRead, errno, from);
  }
  if (os.lseek(copy.target, extent.start, SEEK_SET) < 0) {
    failCopy(copy, OsOp::kWrite, errno, to);
  }
  static std::array<char, kCopyBlock> block;
  off_t left = extent.length;
  while (left > 0) {
    size_t want = static_cast<size_t>(std::min<off_t>(left, static_cast<off_t>(block.size())));
    ssize_t n = sysRead(copy.source, block.data(), want);
    if (n < 0) {
      failCopy(copy, OsOp::kRead, errno, from);
    }
    if (n == 0) {
      return;  // the file shrank: what is left reads as a hole
    }
    if (sysWriteAll(copy.target, block.data(), static_cast<size_t>(n)) != static_cast<size_t>(n)) {
      failCopy(copy, OsOp::kWrite, errno == 0 ? ENOSPC : errno, to);
    }
    left -= n;
  }
}

// Gives the finished copy the place of the language file in every way the
// file system can store: its permission bits, for a privileged run its
// owner, and the rights `rights` read from the source (its ACL, label and
// user. attributes). Until now the temporary was the run's own, readable
// by it alone, so no one else could hold on to it or to its blocks.
void takeSourceAttributes(Copy& copy, const struct stat& st, const CarriedRights& rights,
                          const std::string& to) {
  if (int err = takeOwnerAndMode(copy.target, st, rights); err != 0) {
    failCopy(copy, OsOp::kCreate, err, to);
  }
}

// The system refused a link of the language file `from` (`st`) with `err`
// where the file system has links: the refusal is about this file, and a
// run makes no copy of it.
[[noreturn]] void refuseLink(const std::string& from, const struct stat& st, int err) {
  const uid_t user = os.geteuid();
  std::string why = "the file system has hard links, but the system refuses one to " + from + " (" +
                    std::strerror(err) + "), and a run copies a language file only " +
                    "where the file system has none; ";
  if (st.st_uid != user) {
    // The remedy is the run's line's to give (the language directory's
    // files are named from the start directory there).
    why += "it belongs to uid " + std::to_string(st.st_uid) + ", not to the run's user (uid " +
           std::to_string(user) + ")";
  } else {
    why += "it may be immutable or append-only: lsattr " + from + " tells, chattr -i -a " + from +
           " mends it";
  }
  raiseRefusal(kPathFileAccessError, kSiteBackupFile, from, why);
}

// Learns once per run whether the file system has hard links, from the
// copy's temporary, the run's own file: a link of it to a second name of
// the run's own. Where there are links, that name is removed again; where
// there are none, the copy goes on with nothing to undo.
Links probeLinks(Copy& copy, const std::string& to) {
  if (fileSystemLinks != Links::kNotKnown) {
    return fileSystemLinks;
  }
  int err = EEXIST;
  for (int attempt = 0; attempt < kProbeTries && err == EEXIST; ++attempt) {
    std::string second = freshTemporaryName();
    err = os.link(copy.temporary.c_str(), second.c_str()) == 0 ? 0 : errno;
    if (err == 0) {
      // A name left here is a leftover the next run removes.
      os.unlink(second.c_str());
    }
  }
  if (err == 0 || err == EEXIST) {
    // A name taken every time is someone at work against the run: no
    // answer, and so no copy on its account.
    fileSystemLinks = Links::kPresent;
  } else if (linksUnsupported(err)) {
    fileSystemLinks = Links::kAbsent;
  } else {
    failCopy(copy, OsOp::kRename, err, to);
  }
  return fileSystemLinks;
}

// Whether a backup that exists, by `err`, when this run's open found none
// is another run's, made beside this one where runs take no turns (a file
// system without locks): then the retried open takes it, by the same rules
// as any backup, instead of the run failing on it. Under the lock no other
// run makes one, and an entry that appears there is refused as before.
bool madeBesideThisRun(int err) {
  return err == EEXIST && runsUnguarded();
}

// Copies the language file into a temporary, syncs it and moves it into
// place without replacing anything. `seen`, when given, is what the name
// was when it was looked at: the file opened must be that very file, a
// regular one, or nothing is copied. `linkError`, when not 0, is why the
// system refused to link it: the copy goes on only where the file system
// has no links at all. The copy is bounded: at most the size
// the file had when opened (never more than kMaxFileBytes), only its data
// (holes stay holes), and only when the free space holds it.
void copyIntoPlace(const std::string& from, const std::string& to, const struct stat* seen,
                   int linkError) {
  Copy copy;
  struct stat st {};
  copy.source = openSource(from, &st);
  if (seen != nullptr && (st.st_dev != seen->st_dev || st.st_ino != seen->st_ino)) {
    sysClose(copy.source);
    raiseRefusal(kPathFileAccessError, kSiteBackupFile, from,
                 "replaced by another file while its backup was made; nothing was copied");
  }
  copy.target = makeTemporary(0600, &copy.temporary);
  if (copy.target == kRefusedEntry) {
    copy.target = -1;
    sysClose(copy.source);
    raiseRefusal(kPathFileAccessError, kSiteBackupFile, copy.temporary, takenTemporaryReason());
  }
  if (copy.target < 0) {
    failCopy(copy, OsOp::kCreate, errno, to);
  }
  if (linkError != 0 && probeLinks(copy, to) == Links::kPresent) {
    sysClose(copy.target);
    sysClose(copy.source);
    dropTemporary(copy.temporary);
    refuseLink(from, st, linkError);
  }
  std::vector<Extent> extents = dataExtents(copy.source, st.st_size);
  off_t dataBytes = 0;
  for (const Extent& extent : extents) {
    dataBytes += extent.length;
  }
  checkRoom(copy, dataBytes, to);
  for (const Extent& extent : extents) {
    copyExtent(copy, extent, from, to);
  }
  // From the very file copied, while it is still open.
  CarriedRights rights;
  if (int err = readCarriedRightsOf(copy.source, &rights); err != 0) {
    failCopy(copy, OsOp::kRead, err, from);
  }
  sysClose(copy.source);
  copy.source = -1;
  // A hole at the end is no data to copy: the copy gets its length. Only
  // then, since some file systems (FAT through FUSE) refuse every change
  // of length.
  struct stat copied {};
  if (sysFstat(copy.target, &copied) != 0) {
    failCopy(copy, OsOp::kWrite, errno, to);
  }
  if (copied.st_size < st.st_size) {
    if (sysFtruncate(copy.target, st.st_size) != 0) {
      failCopy(copy, OsOp::kWrite, errno, to);
    }
  }
  if (sysFsync(copy.target) != 0) {
    failCopy(copy, OsOp::kWrite, errno, to);
  }
  takeSourceAttributes(copy, st, rights, to);
  if (sysFsync(copy.target) != 0) {
    failCopy(copy, OsOp::kWrite, errno, to);
  }
  int closed = sysClose(copy.target);
  copy.target = -1;
  if (closed != 0) {
    failCopy(copy, OsOp::kWrite, errno, to);
  }
  if (renameNoReplace(copy.temporary.c_str(), to.c_str()) != 0) {
    if (madeBesideThisRun(errno)) {
      dropTemporary(copy.temporary);
      return;
    }
    failCopy(copy, OsOp::kRename, errno, to);
  }
  setSignalCleanup(-1, nullptr);
}

// The host may have written its file moments ago. Its bytes must be on
// the disk before a second name for them is, or a power cut after the
// rewrite could leave a backup naming an empty file beside a language file
// that already carries hints.
void syncSource(const std::string& from) {
  struct stat st;
  int fd = openSource(from, &st);
  int err = sysFsync(fd) != 0 ? errno : 0;
  sysClose(fd);
  // A file system that cannot sync keeps the bytes as well as it can.
  if (err != 0 && err != EINVAL && err != EROFS) {
    raiseError(errorNumberFor(OsOp::kWrite, err), kSiteBackupFile, from, err);
  }
}

// In a directory that others can write, anyone may put a file under a
// language file's name, and a backup made from it would be the host's text
// and take the host's space: only the run's own user's file is taken
// there. Others can write it by its mode or by its ACL, as the backup's
// own check reckons (run_facts.h); a directory that cannot be looked at
// counts as one others can write.
void checkSourceOwner(const std::string& from, const struct stat& st) {
  const RunFacts& facts = runFacts();
  const uid_t user = facts.user;
  std::string why =
      foreignSourceReason(st.st_uid, user, !facts.directoryKnown || facts.directoryOpenToOthers);
  if (why.empty()) {
    return;
  }
  raiseRefusal(kPathFileAccessError, kSiteBackupFile, from, why);
}

// Checks what the language file is before anything is done with it, by
// the rule of entries.h: 53 when it is missing (as for the rename), 75
// with the reason for anything a run may not read or take as a backup; sets `followed` for
// the one link the rule follows, whose target is judged again once it is
// open. `st` receives what the name itself is.
void lookUpSource(const std::string& from, struct stat* st, bool* followed) {
  EntryVerdict verdict = lookUpEntry(from, EntryUse::kBackupSource);
  if (verdict.err != 0) {
    raiseLinkError(verdict.err, from);
  }
  if (!verdict.usable()) {
    raiseRefusedEntry(kSiteBackupFile, from, verdict);
  }
  // What the name itself is: the link, or the file to be linked.
  *st = verdict.viaLink ? verdict.link : verdict.st;
  *followed = verdict.viaLink;
  // A link's target beside it is as open to others as any name here; one
  // elsewhere lies on a way that no one else can change.
  if (!verdict.viaLink || targetBesideLink(verdict.target)) {
    checkSourceOwner(from, verdict.st);
  }
}

}  // namespace

void makeBackup(const std::string& languageName, const std::string& backupName) {
  std::string from = normaliseName(languageName);
  std::string to = normaliseName(backupName);
  if (isOpenPath(from) || isOpenPath(to)) {
    raiseError(kFileAlreadyOpen, kSiteBackupFile, isOpenPath(from) ? from : to);
  }
  bool followed = false;
  struct stat seen {};
  lookUpSource(from, &seen, &followed);
  if (followed) {
    copyIntoPlace(from, to, nullptr, 0);
  } else {
    syncSource(from);
    if (os.link(from.c_str(), to.c_str()) != 0) {
      // Only a file system without hard links gets a copy, as the run's
      // own probe finds it. A file with as many links as it may have
      // (EMLINK), one the system will not link, or a name that is no
      // longer the file looked at, is refused: a copy there would be made
      // on the say of whoever can add links or swap names, and cost its
      // space.
      int err = errno;
      if (madeBesideThisRun(err)) {
        return;
      }
      if (!linksUnsupported(err)) {
        raiseLinkError(err, to);
      }
      if (fileSystemLinks == Links::kPresent) {
        refuseLink(from, seen, err);
      }
      copyIntoPlace(from, to, &seen, err);
    }
  }
  // The backup's name must be durable before the rewrite renames a new file
  // over the language file, or a power loss could keep the new file and
  // lose the backup. The same sync makes the files put in place before it
  // durable too.
  int err = noteDirectoryChange();
  if (err == 0) {
    err = syncNotedChanges();
  }
  if (err != 0) {
    raiseError(errorNumberFor(OsOp::kWrite, err), kSiteBackupFile, to, err);
  }
}

std::string foreignSourceReason(uid_t owner, uid_t user, bool openToOthers) {
  if (owner == user || !openToOthers) {
    return {};
  }
  return "belongs to uid " + std::to_string(owner) + ", not to the run's user (uid " +
         std::to_string(user) +
         "), and in a directory that others can write a run makes nothing from another user's "
         "language file";
}

void resetBackups() {
  fileSystemLinks = Links::kNotKnown;
}

namespace {

// Whether the entry at a language file's name, `st` (not followed), is
// the run's own in a directory that others can write: a file of the run's
// user, or a link the entry rule follows, which judges the rest itself.
bool ownLanguageEntry(const struct stat& st, uid_t user) {
  return S_ISLNK(st.st_mode) ? trustedLinkOwner(st.st_uid) : st.st_uid == user;
}

}  // namespace

BackupRefusal backupRefusal(const LanguageNames& names, const struct stat* language,
                            const struct stat& backup, uid_t user) {
  // Whatever the backup, another user's file at the language name is
  // neither read nor rewritten: the rewrite would take its mode, and its
  // owner would keep writing what the host reads as its own.
  if (language != nullptr && !ownLanguageEntry(*language, user)) {
    const std::string owner = std::to_string(language->st_uid);
    return {names.language,
            "belongs to uid " + owner + ", not to the run's user (uid " + std::to_string(user) +
                "), and in a directory that others can write a run reads and rewrites only its "
                "own user's language files; if uid " +
                owner + " put it there, remove it, or run peldron as uid " + owner +
                " if it is that user's"};
  }
  const std::string path = normaliseName(names.backup);
  if (backup.st_uid != user && backup.st_uid != 0) {
    const std::string owner = std::to_string(backup.st_uid);
    return {path, "belongs to uid " + owner + ", but " +
                      (language != nullptr
                           ? names.language + " to uid " + std::to_string(language->st_uid)
                           : names.language + " is missing") +
                      ", and in a directory that others can write a run trusts only a backup of "
                      "its own user (uid " +
                      std::to_string(user) + ") or root; if uid " + owner +
                      " put it there, remove it, and the next run makes a new one"};
  }
  // A second name can make any file the run's user or root owns look like
  // a backup here. The one second name a backup has of its own is the
  // language file it was just made from.
  if (backup.st_nlink <= 1 ||
      (backup.st_nlink == 2 && language != nullptr && S_ISREG(language->st_mode) &&
       language->st_dev == backup.st_dev && language->st_ino == backup.st_ino)) {
    return {};
  }
  return {path, "has " + std::to_string(backup.st_nlink) +
                    " names, and in a directory that others can write a run trusts a backup "
                    "with a second name only where that name is " +
                    names.language +
                    " beside it; remove it (rm removes this name alone, never the file's other "
                    "names), and the next run makes a new one from " +
                    names.language};
}

void checkBackupOwner(const LanguageNames& names, int number) {
  // The run's user and its directory are the same for every file: looked
  // at once (run_facts.h). A directory that cannot be looked at counts as
  // one that others can write, as for the source of a backup.
  const RunFacts& facts = runFacts();
  const LineFile* opened = fileTable()[static_cast<size_t>(number)].get();
  if ((facts.directoryKnown && !facts.directoryOpenToOthers) || opened == nullptr) {
    return;
  }
  struct stat language {};
  bool languageThere = sysLstat(names.language.c_str(), &language) == 0;
  if (languageThere && S_ISLNK(language.st_mode) && trustedLinkOwner(language.st_uid)) {
    // A trusted link to a name beside it stands for that name, which
    // others could have put there as well: its owner is the one judged.
    EntryVerdict reached = lookUpEntry(names.language, EntryUse::kReplace);
    if (reached.viaLink && reached.err == 0 && targetBesideLink(reached.target)) {
      language = reached.st;
    }
  }
  struct stat backup {};
  BackupRefusal refusal;
  if (sysFstat(opened->handle, &backup) != 0) {
    refusal = {normaliseName(names.backup),
               std::string("cannot be looked at (") + std::strerror(errno) + ")"};
  } else {
    refusal = backupRefusal(names, languageThere ? &language : nullptr, backup, facts.user);
  }
  if (!refusal.reason.empty()) {
    abandonFile(number);
    raiseRefusal(kPathFileAccessError, kSiteBackupFile, refusal.subject, refusal.reason);
  }
}

}  // namespace peldron
