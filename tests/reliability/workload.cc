/*
 * Puts wrappers over the entries of the `os` table, builds the tree a sweep runs in, and judges
 * what a run left there. A wrapped call is described as a Call, shown to the seam's `before`, then
 * failed, cut short, killed or passed to the saved table, and `after` sees the result of a call
 * that went through. The wrappers are plain functions, so the saved table, the seam and the
 * descriptor names are globals, set up and reset by SeamInstalled. The expected new texts come
 * from a fault-free run in a twin tree, and the old ones from the same host files that fill each
 * tree.
 */
#include "reliability/workload.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace peldron::reliability {

// The seam's entries and what they share, named after the calls they
// stand in for.
namespace detail {

// The table as it stood before the seam, to which the wrappers forward. It holds one level only: a
// second seam installed over a live one would save the wrappers themselves here, and each would
// then call itself without end.
OsCalls previous;
Seam seam;
// Filled by open and openat, emptied entry by entry by close. A descriptor opened before the seam
// went in has no entry, and its calls carry an empty path.
std::map<int, std::string> descriptorNames;

std::string baseName(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash == nullptr ? path : slash + 1;
}

Call onDescriptor(CallKind kind, int fd, size_t count = 0) {
  Call call;
  call.kind = kind;
  call.fd = fd;
  call.count = count;
  auto it = descriptorNames.find(fd);
  if (it != descriptorNames.end()) {
    call.path = it->second;
  }
  return call;
}

// Runs before the real call, so a kill here leaves the files exactly as the preceding call left
// them. With no `before` set, calls pass. Failing, shortening and taking nothing are left to the
// wrappers, and those that don't know an act treat it as a pass.
Action decide(const Call& call) {
  Action action = seam.before ? seam.before(call) : Action{};
  if (action.act == Act::kKill) {
    ::kill(::getpid(), SIGKILL);
    // Control must not return to the wrapper, which would go on to make the real call.
    for (;;) {
      ::pause();
    }
  }
  return action;
}

// Saves errno around the hook, since the hook may make calls of its own while PELDRON has yet to
// read the error of this one. Failures injected by a wrapper return earlier and never come here.
void report(const Call& call, long result) {
  int err = errno;
  if (seam.after) {
    seam.after(call, result, result < 0 ? err : 0);
  }
  errno = err;
}

int fail(int err) {
  errno = err;
  return -1;
}

int open(const char* path, int flags, mode_t mode) {
  // The devices QuietProcess hides are no part of the file work.
  if (std::strncmp(path, "/dev/", 5) == 0) {
    return previous.open(path, flags, mode);
  }
  Call call;
  call.kind = CallKind::kOpen;
  call.path = baseName(path);
  call.flags = flags;
  Action action = decide(call);
  if (action.act == Act::kFail) {
    return fail(action.err);
  }
  int fd = previous.open(path, flags, mode);
  if (fd >= 0) {
    descriptorNames[fd] = call.path;
  }
  report(call, fd);
  return fd;
}

// Temporary files are made relative to the directory's descriptor; the
// directory is the current one, so they are opens like any other.
int openat(int dirFd, const char* path, int flags, mode_t mode) {
  Call call;
  call.kind = CallKind::kOpen;
  call.path = baseName(path);
  call.flags = flags;
  Action action = decide(call);
  if (action.act == Act::kFail) {
    return fail(action.err);
  }
  int fd = previous.openat(dirFd, path, flags, mode);
  if (fd >= 0) {
    descriptorNames[fd] = call.path;
  }
  report(call, fd);
  return fd;
}

ssize_t read(int fd, void* buf, size_t count) {
  if (fd <= 2) {
    return previous.read(fd, buf, count);
  }
  Call call = onDescriptor(CallKind::kRead, fd, count);
  Action action = decide(call);
  if (action.act == Act::kFail) {
    return fail(action.err);
  }
  // A count of 1 is not halved: it would become 0, and a read returning 0 means end of file. A
  // count of 512 becomes 256. The Call still carries the count that was asked for.
  if (action.act == Act::kShort && count > 1) {
    count /= 2;
  }
  ssize_t n = previous.read(fd, buf, count);
  report(call, n);
  return n;
}

ssize_t write(int fd, const void* buf, size_t count) {
  // The console's own output is not file work, and a failed console write
  // is ignored by design.
  if (fd <= 2) {
    return previous.write(fd, buf, count);
  }
  Call call = onDescriptor(CallKind::kWrite, fd, count);
  Action action = decide(call);
  switch (action.act) {
    case Act::kFail:
      return fail(action.err);
    // Returns without touching the file and without telling `after`, as an injected failure does.
    case Act::kZero:
      return 0;
    case Act::kShort:
      count = count > 1 ? count / 2 : count;
      break;
    default:
      break;
  }
  ssize_t n = previous.write(fd, buf, count);
  report(call, n);
  return n;
}

int fsync(int fd) {
  Call call = onDescriptor(CallKind::kFsync, fd);
  Action action = decide(call);
  if (action.act == Act::kFail) {
    return fail(action.err);
  }
  // The sync has already been through decide, so it is counted and can be failed or killed even
  // when the kernel is never asked.
  int rc = seam.instantSync ? 0 : previous.fsync(fd);
  report(call, rc);
  return rc;
}

int close(int fd) {
  if (fd <= 2) {
    return previous.close(fd);
  }
  Call call = onDescriptor(CallKind::kClose, fd);
  Action action = decide(call);
  // Linux releases the descriptor whatever close reports.
  int rc = previous.close(fd);
  // Erased before the injected failure returns, because the number is free either way. Otherwise a
  // device opened later under the same number, which open does not record, would go by the old
  // file's name.
  descriptorNames.erase(fd);
  if (action.act == Act::kFail) {
    return fail(action.err);
  }
  report(call, rc);
  return rc;
}

// The shared path of the calls that take names. The seam sees only base names, while `real` holds
// the full arguments; it runs after the decision, so a failed rename or unlink has changed nothing
// on disk.
int pathCall(CallKind kind, const char* from, const char* to, const std::function<int()>& real) {
  Call call;
  call.kind = kind;
  call.path = baseName(from);
  if (to != nullptr) {
    call.to = baseName(to);
  }
  Action action = decide(call);
  if (action.act == Act::kFail) {
    return fail(action.err);
  }
  int rc = real();
  report(call, rc);
  return rc;
}

int rename(const char* from, const char* to) {
  return pathCall(CallKind::kRename, from, to, [&] { return previous.rename(from, to); });
}
// The flags reach the real call but not the Call, so a seam knows this one from a plain rename by
// its kind alone.
int renameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
  return pathCall(CallKind::kRenameNoReplace, from, to,
                  [&] { return previous.renameat2(fromDir, from, toDir, to, flags); });
}
int link(const char* from, const char* to) {
  return pathCall(CallKind::kLink, from, to, [&] { return previous.link(from, to); });
}
int unlink(const char* path) {
  return pathCall(CallKind::kUnlink, path, nullptr, [&] { return previous.unlink(path); });
}
int stat(const char* path, struct stat* st) {
  return pathCall(CallKind::kStat, path, nullptr, [&] { return previous.stat(path, st); });
}
// Reported as kStat, like stat: a seam cannot tell the two apart.
int lstat(const char* path, struct stat* st) {
  return pathCall(CallKind::kStat, path, nullptr, [&] { return previous.lstat(path, st); });
}
int chdir(const char* path) {
  return pathCall(CallKind::kChdir, path, nullptr, [&] { return previous.chdir(path); });
}

int descriptorCall(CallKind kind, int fd, const std::function<int()>& real) {
  Call call = onDescriptor(kind, fd);
  Action action = decide(call);
  if (action.act == Act::kFail) {
    return fail(action.err);
  }
  int rc = real();
  report(call, rc);
  return rc;
}

int fstat(int fd, struct stat* st) {
  if (fd <= 2) {
    return previous.fstat(fd, st);
  }
  return descriptorCall(CallKind::kFstat, fd, [&] { return previous.fstat(fd, st); });
}
int fchmod(int fd, mode_t mode) {
  return descriptorCall(CallKind::kFchmod, fd, [&] { return previous.fchmod(fd, mode); });
}
int fchown(int fd, uid_t uid, gid_t gid) {
  return descriptorCall(CallKind::kFchown, fd, [&] { return previous.fchown(fd, uid, gid); });
}

}  // namespace detail

SeamInstalled::SeamInstalled(Seam s) {
  // The copy must come before any entry is replaced, or the wrappers would forward to themselves.
  detail::previous = os;
  detail::seam = std::move(s);
  // Numbers left from an earlier seam may since have been closed and reused outside it.
  detail::descriptorNames.clear();
  os.open = detail::open;
  os.openat = detail::openat;
  os.read = detail::read;
  os.write = detail::write;
  os.fsync = detail::fsync;
  os.close = detail::close;
  os.rename = detail::rename;
  os.renameat2 = detail::renameat2;
  os.link = detail::link;
  os.unlink = detail::unlink;
  os.stat = detail::stat;
  os.lstat = detail::lstat;
  os.fstat = detail::fstat;
  os.fchmod = detail::fchmod;
  os.fchown = detail::fchown;
  os.chdir = detail::chdir;
}

// Puts back the whole table, so any other change made to `os` while the seam was in place is lost
// too. Resetting the seam drops its closures, which may refer to a caller's locals, such as the
// plan of a kill sweep.
SeamInstalled::~SeamInstalled() {
  os = detail::previous;
  detail::seam = Seam{};
}

TreesInMemory::TreesInMemory() {
  const char* old = std::getenv("TMPDIR");
  if (old != nullptr) {
    // Copied, because the pointer from getenv may not survive the setenv below. `saved` stays
    // empty when the variable was unset, so the destructor can tell unset from set to nothing.
    saved = old;
  }
  // Creating entries in a directory takes both write and search permission. Without them TMPDIR is
  // left as it was, and the sweep is merely slower.
  if (::access("/dev/shm", W_OK | X_OK) == 0) {
    ::setenv("TMPDIR", "/dev/shm", 1);
  }
}

TreesInMemory::~TreesInMemory() {
  if (saved) {
    ::setenv("TMPDIR", saved->c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

const char* callKindName(CallKind kind) {
  switch (kind) {
    case CallKind::kOpen:
      return "open";
    case CallKind::kRead:
      return "read";
    case CallKind::kWrite:
      return "write";
    case CallKind::kFsync:
      return "fsync";
    case CallKind::kClose:
      return "close";
    case CallKind::kRename:
      return "rename";
    case CallKind::kRenameNoReplace:
      return "renameNoReplace";
    case CallKind::kLink:
      return "link";
    case CallKind::kUnlink:
      return "unlink";
    case CallKind::kStat:
      return "stat";
    case CallKind::kFstat:
      return "fstat";
    case CallKind::kFchmod:
      return "fchmod";
    case CallKind::kFchown:
      return "fchown";
    case CallKind::kChdir:
      return "chdir";
  }
  return "?";
}

// O_RDONLY is zero and cannot be tested for, so this looks for the other modes. O_CREAT counts by
// itself, since it may make a file. Calls other than opens have no flags and give false.
bool writeIntent(const Call& call) {
  return (call.flags & (O_WRONLY | O_RDWR | O_CREAT)) != 0;
}

Action refuseLinks(const Call& call) {
  if (call.kind == CallKind::kLink) {
    return {Act::kFail, EPERM};
  }
  return {};
}

// Padded to three digits, unlike the backups: number 2 is LANGUAGE.002 but LANGBACK.2.
std::string languageFileName(int n) {
  char name[16];
  std::snprintf(name, sizeof name, "LANGUAGE.%03d", n);
  return name;
}

std::string backupFileName(int n) {
  return "LANGBACK." + std::to_string(n);
}

const std::vector<std::string>& workloadHints() {
  static const std::vector<std::string> hints = {
      "Tip: type HELP for the menu",      "  padded hint  ",     "",
      "Did you know? Files are rebuilt.", std::string(700, 'h'),  // a hint longer than a block
  };
  return hints;
}

std::string makeHostFile(int n) {
  std::vector<std::string> lines = test::promptLines("HOST" + std::to_string(n), 512 + 40 * n);
  switch (n) {
    case 1:
      return test::crlf(lines);
    case 2: {
      lines[10] = "lf\ninside";
      // The length is given because a string built from the bare literal would stop at the NUL: 3
      // + 1 + 4 = 8 characters.
      lines[11] = std::string("nul\0gone", 8);
      lines[56] = std::string(600, 'p');
      std::string text;
      for (size_t i = 0; i < lines.size(); ++i) {
        text += lines[i] + (i % 3 == 0 ? "\r" : "\r\n");
      }
      return text;
    }
    // The Ctrl-Z has a literal of its own because a hex escape takes in every hex digit after it,
    // and "after" begins with two.
    default:
      return test::crlf(lines) + "\x1A" + "after the end\r\n";
  }
}

// Built once and shared, so checkPromise compares against the very bytes makeWorkload wrote. Takes
// 1 to 3; index 0 is a filler that lets files go by their number.
const std::string& hostFile(int n) {
  static const std::vector<std::string> files = {"", makeHostFile(1), makeHostFile(2),
                                                 makeHostFile(3)};
  return files[static_cast<size_t>(n)];
}

DirectoryState readDirectory(const std::string& dir) {
  DirectoryState state;
  for (const std::string& name : test::listDirectory(dir)) {
    std::string path = dir + "/";
    path += name;
    // A file that cannot be read gets a text matching neither old nor new, so it shows up as a
    // failure and does not drop out of the listing.
    state[name] = test::readFile(path).value_or("<unreadable>");
  }
  return state;
}

int openDescriptorCount() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (dir == nullptr) {
    return -1;
  }
  int count = 0;
  while (::readdir(dir) != nullptr) {
    ++count;
  }
  ::closedir(dir);
  // Includes ".", ".." and the descriptor of this very listing, so the number only means something
  // when compared with another count from here.
  return count;
}

void makeWorkload(Workload& w, bool staleTemporary) {
  std::map<std::string, std::string> files;
  for (int n = 1; n <= kLanguageCount; ++n) {
    files[languageFileName(n)] = hostFile(n);
  }
  if (staleTemporary) {
    // Both namings: the fixed one of older versions, and a run's own.
    files["PELDRON.TMP"] = kStaleTemporary;
    files["PELDK1LL.TMP"] = kStaleTemporary;
  }
  const auto& hints = workloadHints();
  w.tree = test::makeTree(w.root, static_cast<int>(hints.size()), kLanguageCount, hints, files);
  // Kept so that checkPromise can tell whether a run touched its own configuration. Both files
  // must exist once the tree is made, as the results are dereferenced unchecked.
  w.homeConfig = *test::readFile(w.tree.home + "/PELDRON.CFG");
  w.homeHints = *test::readFile(w.tree.home + "/PELDRON.DAT");
}

std::vector<std::string> newVersions() {
  Workload twin;
  makeWorkload(twin);
  test::runInProcess(twin.tree.home);
  std::vector<std::string> texts(kLanguageCount + 1);
  for (int n = 1; n <= kLanguageCount; ++n) {
    texts[static_cast<size_t>(n)] = test::readFile(twin.lang(languageFileName(n))).value_or("");
  }
  return texts;
}

// Compares the directory as it is now with the host files, the new texts and `before`. The first
// checks in the loop hold at any moment of a run; those under `expected` need an exact prediction.
// Every failure is collected, so one run reports all that went wrong.
std::vector<std::string> checkPromise(const Workload& w, const DirectoryState& before,
                                      const std::vector<std::string>& fresh,
                                      const std::optional<Expectation>& expected,
                                      Leftover leftover) {
  std::vector<std::string> failures;
  auto fault = [&failures](const std::string& text) { failures.push_back(text); };
  DirectoryState after = readDirectory(w.tree.lang);
  int highestBackup = 0;
  for (int n = 1; n <= kLanguageCount; ++n) {
    const std::string& original = hostFile(n);
    const std::string lname = languageFileName(n);
    const std::string bname = backupFileName(n);
    auto language = after.find(lname);
    auto backup = after.find(bname);
    bool isNew = false;
    if (language == after.end()) {
      fault(lname + " is gone");
    } else if (language->second == fresh[static_cast<size_t>(n)]) {
      isNew = true;
    } else if (language->second != original) {
      fault(lname + " is neither old nor new (" + std::to_string(language->second.size()) +
            " bytes)");
    }
    if (backup != after.end()) {
      if (backup->second != original) {
        fault(bname + " is not the pristine text");
      }
      // Backups must appear in order without gaps. With only LANGBACK.1 and LANGBACK.3 present,
      // highestBackup is still 1 at n = 3, not 2, and that is a failure.
      if (highestBackup != n - 1) {
        fault(bname + " exists but an earlier backup does not");
      }
      highestBackup = n;
    } else if (before.count(bname) != 0) {
      fault(bname + " has gone");
    }
    // The pristine text survives only in the backup once the language file is rewritten, so new
    // text without one means the original is lost.
    if (isNew && backup == after.end()) {
      fault(lname + " was rewritten without a backup");
    }
    if (expected) {
      // With newBelow 2, file 1 must be new and files 2 and 3 as before; lastIsNew adds file 2.
      // The default of 4 wants all three new. The predicted output is not compared here, which
      // leaves that to the caller.
      bool wantNew = n < expected->newBelow || (n == expected->newBelow && expected->lastIsNew);
      auto old = before.find(lname);
      if (wantNew && !isNew) {
        // Compared with `before`, not with the host file: after an earlier run the unchanged text
        // may already be the new one.
        fault(lname + " should hold the new text");
      } else if (!wantNew && old != before.end() && language != after.end() &&
                 language->second != old->second) {
        fault(lname + " should be as before the run");
      }
      if (n < expected->newBelow && backup == after.end()) {
        fault(bname + " should have been made");
      }
      // The backup of file newBelow itself is left open by these two checks, since a run may stop
      // on that file before or after making it.
      if (n > expected->newBelow && backup != after.end() && before.count(bname) == 0) {
        fault(bname + " should not have been made");
      }
    }
  }
  for (const auto& [name, bytes] : after) {
    // The lock file stays, and a run never writes in it.
    bool known = name == kLockFileName && bytes.empty();
    for (int n = 1; n <= kLanguageCount; ++n) {
      known = known || name == languageFileName(n) || name == backupFileName(n);
    }
    if (isTemporaryName(name)) {
      auto stale = before.find(name);
      // Untouched means the same name with the same bytes as before the run; a temporary under a
      // new name never qualifies.
      bool untouched = stale != before.end() && stale->second == bytes;
      if (leftover == Leftover::kNone || (leftover == Leftover::kUntouched && !untouched)) {
        fault(name + " left behind");
      }
    } else if (!known) {
      fault("stray file " + name);
    }
  }
  // A missing file reads as no value, which differs from any saved text, so a deletion is caught
  // here as well.
  if (test::readFile(w.tree.home + "/PELDRON.CFG") != w.homeConfig ||
      test::readFile(w.tree.home + "/PELDRON.DAT") != w.homeHints) {
    fault("PELDRON.CFG or PELDRON.DAT changed");
  }
  if (test::listDirectory(w.tree.home).size() != 2) {
    fault("stray file in the home directory");
  }
  return failures;
}

std::string joinFailures(const std::vector<std::string>& failures) {
  std::string text;
  for (const std::string& f : failures) {
    text += f + "; ";
  }
  return text;
}

std::string unableToLocate(int n) {
  return "UNABLE TO LOCATE " + languageFileName(n) + ".CHECK LINE TWO IN YOUR .CFG FILE.\r\n";
}

std::string outcomeLabel(const std::string& output) {
  if (output == kDone) {
    return "done";
  }
  if (output.empty()) {
    return "quiet";
  }
  if (output == kUndefined) {
    return "undefined";
  }
  // Matched by its beginning only, because the rest names the file and varies with its number. The
  // other texts must match whole, so output with anything extra falls through to "other".
  if (output.rfind("UNABLE TO LOCATE", 0) == 0) {
    return "unable";
  }
  if (output == kThreeLines) {
    return "three lines";
  }
  if (output == kNoHomeReport) {
    return "report";
  }
  if (output == std::string(kThreeLines) + kNoHomeReport) {
    return "three lines+report";
  }
  return "other";
}

}  // namespace peldron::reliability
