/*
 * Records the file calls a run makes through the os table and works out what a crash at a chosen
 * point could leave on the disk. FsRecorder swaps wrappers into the table; they forward calls to
 * the previous table and append events to one global recording, where a number stands for a file
 * so that its data follows it through renames. replay() splits the events before the point into
 * durable state and pending changes, with fsync moving changes from the second to the first.
 * forEachCrashState() then combines kept and lost names, bytes and attributes and hands each
 * result to a visitor. Only one recorder may live at a time, since the recording is shared.
 */
#include "crash_recorder.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <utility>

#include "runtime/os.h"

namespace peldron::test {
namespace {

// ---------------------------------------------------------------------------
// Recording.

struct Descriptor {
  std::string path;  // absolute
  bool directory = false;
  // Index into the trace's initialBytes and initialAttributes; it stays -1 for a directory, which
  // has neither.
  int inode = -1;
  // Where the next recorded write is placed. It starts at 0 with each open and moves only by the
  // bytes recordedWrite() sees written.
  uint64_t offset = 0;
};

// Everything one FsRecorder gathers. The trace is the result that outlasts the run, while live and
// descriptors exist only to turn names and descriptor numbers into file numbers as calls come in.
struct Recording {
  bool refuseLinks = false;
  // The table as it was before the wrappers went in. The wrappers must call through this copy,
  // because calling through os would lead back to themselves.
  OsCalls previous{};
  FsTrace trace;
  // Which file each name under the root names now, as the run sees it.
  std::map<std::string, std::map<std::string, int>> live;
  // Open descriptors below the root, by number. One that is missing here was opened elsewhere or
  // not through the table, and its calls are forwarded without a file event.
  std::map<int, Descriptor> descriptors;
};

// The wrappers take only the system call's own arguments, so they have to find their state in a
// global.
Recording recording;

// Works on the text alone and follows no symbolic links. Empty parts and "." are dropped, and ".."
// removes the part before it or does nothing at the top: "/a/./b/../c/" becomes "/a/c". An empty
// path becomes "/", so absolute() reports an unknown directory with its own empty string instead
// of passing it through here.
std::string normalised(const std::string& path) {
  std::vector<std::string> parts;
  size_t at = 0;
  while (at <= path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string::npos) {
      end = path.size();
    }
    std::string part = path.substr(at, end - at);
    if (part == "..") {
      if (!parts.empty()) {
        parts.pop_back();
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    at = end + 1;
  }
  std::string out;
  for (const std::string& part : parts) {
    out += "/" + part;
  }
  return out.empty() ? "/" : out;
}

// The absolute name of `path` as the call would resolve it from `dirFd`;
// empty when that directory is not one the recording knows.
std::string absolute(int dirFd, const char* path) {
  std::string name(path);
  if (!name.empty() && name[0] == '/') {
    return normalised(name);
  }
  if (dirFd == AT_FDCWD) {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) {
      return "";
    }
    return normalised(std::string(cwd) + "/" + name);
  }
  // Only directories below the root that were opened through the table are found here, so a name
  // relative to another directory ends up outside the model.
  auto it = recording.descriptors.find(dirFd);
  if (it == recording.descriptors.end() || !it->second.directory) {
    return "";
  }
  return normalised(it->second.path + "/" + name);
}

bool underRoot(const std::string& path) {
  const std::string& root = recording.trace.root;
  // The slash is part of the prefix so that a sibling does not match: with root "/t/run",
  // "/t/run/A" is below it and "/t/run2" is not. The empty string, which absolute() gives for an
  // unknown directory, is never below the root.
  return !path.empty() && (path == root || path.rfind(root + "/", 0) == 0);
}

// Directory and last name: "/a/b" gives "/a" and "b", and "/a" gives "/" and "a". An empty path
// gives two empty strings, since npos + 1 wraps to 0, so callers may split before they check
// underRoot().
std::pair<std::string, std::string> split(const std::string& path) {
  size_t slash = path.rfind('/');
  return {slash == 0 ? "/" : path.substr(0, slash), path.substr(slash + 1)};
}

std::string baseName(const std::string& path) {
  return split(path).second;
}

void record(FsEvent event) {
  recording.trace.events.push_back(std::move(event));
}

FileAttributes attributesOf(const struct stat& st) {
  return {st.st_mode & 07777, st.st_uid, st.st_gid};
}

// Returns the new file's number. The two vectors must grow together, as the number indexes both.
int addFile(std::string bytes, const FileAttributes& attributes) {
  recording.trace.initialBytes.push_back(std::move(bytes));
  recording.trace.initialAttributes.push_back(attributes);
  return static_cast<int>(recording.trace.initialBytes.size()) - 1;
}

// Reads with the plain system calls, not through the table, so the recorder's own reading leaves
// no trace. A file that cannot be opened counts as empty.
std::string contentsOf(const std::string& path) {
  std::string bytes;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return bytes;
  }
  char block[65536];
  ssize_t n;
  while ((n = ::read(fd, block, sizeof block)) > 0) {
    bytes.append(block, static_cast<size_t>(n));
  }
  ::close(fd);
  return bytes;
}

// Every regular file under `dir`, as it is before the run. Names that
// share one file (hard links) share its number.
void snapshot(const std::string& dir, std::map<std::pair<dev_t, ino_t>, int>& seen) {
  DIR* stream = ::opendir(dir.c_str());
  if (stream == nullptr) {
    return;
  }
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(stream)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") {
      names.push_back(name);
    }
  }
  ::closedir(stream);
  // File numbers are handed out in the order of this list. Sorting makes them the same for the
  // same tree, whatever order readdir() gives.
  std::sort(names.begin(), names.end());
  // The bare lookup creates the entry, so a directory without files still appears in the trace and
  // in the states built from it.
  recording.trace.initialEntries[dir];
  for (const std::string& name : names) {
    std::string path = dir;
    path += '/';
    path += name;
    struct stat st {};
    // lstat() does not follow a symbolic link, so a link is neither a directory nor a regular file
    // here and stays out of the model.
    if (::lstat(path.c_str(), &st) != 0) {
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      snapshot(path, seen);
    } else if (S_ISREG(st.st_mode)) {
      auto key = std::make_pair(st.st_dev, st.st_ino);
      auto it = seen.find(key);
      // A second hard link finds the device and inode pair in `seen` and reuses the number, so
      // that a later write through one name shows under the other as well.
      int inode = it != seen.end() ? it->second : addFile(contentsOf(path), attributesOf(st));
      seen[key] = inode;
      recording.trace.initialEntries[dir][name] = inode;
    }
  }
}

// Runs `call` with errno as it left it afterwards, whatever the recording
// does meanwhile.
template <typename Call, typename After>
auto passThrough(Call call, After after) {
  auto rc = call();
  int err = errno;
  after(rc);
  errno = err;
  return rc;
}

// Serves both open and openat; `at` picks the previous call of the same kind and decides whether
// dirFd counts. A successful open below the root gets a descriptor entry, which is what lets the
// later write, fsync and close wrappers name the file. Opens that fail, lie outside the root or
// reach something other than a directory or regular file are forwarded and leave no entry.
int openWith(int dirFd, const char* path, int flags, mode_t mode, bool at) {
  std::string whole = absolute(at ? dirFd : AT_FDCWD, path);
  bool modelled = underRoot(whole);
  const std::pair<std::string, std::string> where = split(whole);
  const std::string& dir = where.first;
  const std::string& name = where.second;
  // Taken from the model rather than the disk: it decides below whether the open made a new file
  // or reached one that already has a number.
  bool existed = modelled && recording.live[dir].count(name) != 0;
  return passThrough(
      [&] {
        return at ? recording.previous.openat(dirFd, path, flags, mode)
                  : recording.previous.open(path, flags, mode);
      },
      [&](int fd) {
        if (fd < 0 || !modelled) {
          return;
        }
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
          return;
        }
        if (S_ISDIR(st.st_mode)) {
          // Needed for two later uses: absolute() resolves names given relative to this
          // descriptor, and recordedFsync() turns an fsync on it into a directory sync.
          recording.descriptors[fd] = Descriptor{whole, true};
          return;
        }
        if (!S_ISREG(st.st_mode)) {
          return;
        }
        int inode = -1;
        if (!existed) {
          if ((flags & O_CREAT) == 0) {
            return;  // reached through a link the model does not follow
          }
          // Nothing of it is on the disk yet but what it is made with.
          FileAttributes made = attributesOf(st);
          // The file gets a slot in initialBytes although it did not exist at the start. replay()
          // therefore builds an empty file for it at every point, which stays out of sight until a
          // directory entry names it.
          inode = addFile("", made);
          recording.live[dir][name] = inode;
          record({FsEventKind::kCreate, dir, name, "", inode, 0, "", "create " + name, made.mode,
                  made.uid, made.gid});
        } else {
          inode = recording.live[dir][name];
          // An existing file is emptied only by a descriptor open for writing. A new file needs no
          // such event because it starts empty.
          if ((flags & O_TRUNC) != 0 && (flags & O_ACCMODE) != O_RDONLY) {
            record({FsEventKind::kTruncate, dir, name, "", inode, 0, "", "truncate " + name});
          }
        }
        recording.descriptors[fd] = Descriptor{whole, false, inode};
      });
}

int recordedOpen(const char* path, int flags, mode_t mode) {
  return openWith(AT_FDCWD, path, flags, mode, false);
}

int recordedOpenAt(int dirFd, const char* path, int flags, mode_t mode) {
  return openWith(dirFd, path, flags, mode, true);
}

// The pointer stays valid until the entry is erased, since a std::map does not move its elements.
// Null means the descriptor is not modelled.
Descriptor* knownDescriptor(int fd) {
  auto it = recording.descriptors.find(fd);
  return it == recording.descriptors.end() ? nullptr : &it->second;
}

ssize_t recordedWrite(int fd, const void* buf, size_t count) {
  return passThrough(
      [&] { return recording.previous.write(fd, buf, count); },
      [&](ssize_t n) {
        // Output is recorded among the file events so that its place in the order is known: a test
        // can tell what had been synced when a text appeared.
        if (fd == STDOUT_FILENO && n > 0) {
          std::string bytes(static_cast<const char*>(buf), static_cast<size_t>(n));
          record({FsEventKind::kOutput, "", "", "", -1, 0, bytes,
                  "standard output \"" + bytes + "\""});
          return;
        }
        Descriptor* d = knownDescriptor(fd);
        if (n <= 0 || d == nullptr || d->directory) {
          return;
        }
        // This is the name the file was opened under, even if it has been renamed since. The
        // replay finds the data by file number, so here the name only serves the description.
        std::string name = baseName(d->path);
        record(
            {FsEventKind::kWrite, split(d->path).first, name, "", d->inode, d->offset,
             std::string(static_cast<const char*>(buf), static_cast<size_t>(n)),
             "write " + name + " " + std::to_string(n) + " bytes at " + std::to_string(d->offset)});
        // Moves by the count actually written. After a short write of 3 bytes out of 10 at offset
        // 0, the next write is recorded at 3.
        d->offset += static_cast<uint64_t>(n);
      });
}

int recordedFsync(int fd) {
  return passThrough([&] { return recording.previous.fsync(fd); },
                     [&](int rc) {
                       Descriptor* d = knownDescriptor(fd);
                       if (rc != 0 || d == nullptr) {
                         return;
                       }
                       // The two kinds must stay apart: syncing a directory makes its entries
                       // durable but not the files' bytes, and syncing a file does the reverse.
                       if (d->directory) {
                         record({FsEventKind::kDirectorySync, d->path, "", "", -1, 0, "",
                                 "fsync of the directory " + d->path});
                       } else {
                         std::string name = baseName(d->path);
                         record({FsEventKind::kFileSync, split(d->path).first, name, "", d->inode,
                                 0, "", "fsync " + name});
                       }
                     });
}

int recordedClose(int fd) {
  return passThrough([&] { return recording.previous.close(fd); },
                     [&](int) {
                       Descriptor* d = knownDescriptor(fd);
                       if (d == nullptr) {
                         return;
                       }
                       if (!d->directory) {
                         std::string name = baseName(d->path);
                         record({FsEventKind::kClose, split(d->path).first, name, "", d->inode, 0,
                                 "", "close " + name});
                       }
                       // The entry goes whatever close returned, because Linux frees the number
                       // even when it reports an error such as EINTR. A stale entry would credit
                       // this file with the writes of the next one to get that number.
                       recording.descriptors.erase(fd);
                     });
}

// A rename or a link between two absolute names, once it has succeeded.
void recordMove(FsEventKind kind, const std::string& from, const std::string& to,
                const char* verb) {
  if (!underRoot(from) || !underRoot(to)) {
    return;
  }
  auto [fromDir, fromName] = split(from);
  auto [toDir, toName] = split(to);
  if (fromDir != toDir) {
    // Every name a run gives is a bare name in one directory; a move
    // between two would need two entry changes the model does not make.
    std::fprintf(stderr, "crash recorder: %s between directories: %s -> %s\n", verb, from.c_str(),
                 to.c_str());
    std::abort();
  }
  auto& entries = recording.live[fromDir];
  auto it = entries.find(fromName);
  if (it == entries.end()) {
    return;
  }
  // Copied out before the erase, which invalidates `it`. A link skips the erase and so leaves both
  // names on the same file.
  int inode = it->second;
  if (kind == FsEventKind::kRename) {
    entries.erase(it);
  }
  // Takes over a name that was already there, as a rename does; the file it named keeps its number
  // and may still have other names.
  entries[toName] = inode;
  record({kind, fromDir, fromName, toName, inode, 0, "",
          std::string(verb) + " " + fromName + " -> " + toName});
}

int recordedRename(const char* from, const char* to) {
  std::string whole = absolute(AT_FDCWD, from);
  std::string target = absolute(AT_FDCWD, to);
  return passThrough([&] { return recording.previous.rename(from, to); },
                     [&](int rc) {
                       if (rc == 0) {
                         recordMove(FsEventKind::kRename, whole, target, "rename");
                       }
                     });
}

// The flags reach only the real call. The event is that of a plain rename, so the replay removes
// the old name and sets the new one.
int recordedRenameat2(int fromDir, const char* from, int toDir, const char* to, unsigned flags) {
  std::string whole = absolute(fromDir, from);
  std::string target = absolute(toDir, to);
  return passThrough([&] { return recording.previous.renameat2(fromDir, from, toDir, to, flags); },
                     [&](int rc) {
                       if (rc == 0) {
                         recordMove(FsEventKind::kRename, whole, target, "renameat2");
                       }
                     });
}

int recordedLink(const char* from, const char* to) {
  if (recording.refuseLinks) {
    // EPERM is what Linux gives on a file system without hard links, so the run meets such a
    // system on any disk. Nothing is called or recorded.
    errno = EPERM;
    return -1;
  }
  std::string whole = absolute(AT_FDCWD, from);
  std::string target = absolute(AT_FDCWD, to);
  return passThrough([&] { return recording.previous.link(from, to); },
                     [&](int rc) {
                       if (rc == 0) {
                         recordMove(FsEventKind::kLink, whole, target, "link");
                       }
                     });
}

int recordedUnlink(const char* path) {
  std::string whole = absolute(AT_FDCWD, path);
  return passThrough(
      [&] { return recording.previous.unlink(path); },
      [&](int rc) {
        if (rc != 0 || !underRoot(whole)) {
          return;
        }
        auto [dir, name] = split(whole);
        auto& entries = recording.live[dir];
        auto it = entries.find(name);
        if (it == entries.end()) {
          return;
        }
        int inode = it->second;
        entries.erase(it);
        record({FsEventKind::kUnlink, dir, name, "", inode, 0, "", "unlink " + name});
      });
}

void recordAttributes(int fd, const char* verb) {
  Descriptor* d = knownDescriptor(fd);
  if (d == nullptr || d->directory) {
    return;
  }
  struct stat st {};
  // The result is read back instead of taken from the arguments: fchown accepts -1 for an id that
  // stays as it is, and a change of owner can clear set-id bits.
  if (::fstat(fd, &st) != 0) {
    return;
  }
  std::string name = baseName(d->path);
  FileAttributes now = attributesOf(st);
  record({FsEventKind::kAttributes, split(d->path).first, name, "", d->inode, 0, "",
          std::string(verb) + " " + name, now.mode, now.uid, now.gid});
}

int recordedFchmod(int fd, mode_t mode) {
  return passThrough([&] { return recording.previous.fchmod(fd, mode); },
                     [&](int rc) {
                       if (rc == 0) {
                         recordAttributes(fd, "fchmod");
                       }
                     });
}

int recordedFchown(int fd, uid_t uid, gid_t gid) {
  return passThrough([&] { return recording.previous.fchown(fd, uid, gid); },
                     [&](int rc) {
                       if (rc == 0) {
                         recordAttributes(fd, "fchown");
                       }
                     });
}

// ---------------------------------------------------------------------------
// Replaying a record up to a point.

struct DataChange {
  bool truncate = false;
  uint64_t offset = 0;
  std::string bytes;
};

// One file during a replay. What an fsync has covered is in the durable fields; the rest waits in
// pending, in the order it was made, and may or may not survive the crash.
struct FileOnDisk {
  std::string durable;
  std::vector<DataChange> pending;
  FileAttributes durableAttributes;
  bool attributesPending = false;
  FileAttributes pendingAttributes;
};

struct EntryChange {
  // Points into the trace's events, so the trace must outlive the Replay and must not grow while
  // one is in use.
  const FsEvent* event = nullptr;
  size_t index = 0;  // in the record
};

struct DirectoryOnDisk {
  std::map<std::string, int> durable;
  std::vector<EntryChange> pending;
};

struct Replay {
  std::vector<FileOnDisk> files;
  std::map<std::string, DirectoryOnDisk> directories;
};

// `change` applied to `bytes`, keeping only its first `keep` bytes; with
// `zeros` only the size reaches the disk: what the change adds at the end
// reads as zeros, and what it writes over stays as it was.
void applyData(std::string& bytes, const DataChange& change, size_t keep, bool zeros) {
  if (change.truncate) {
    bytes.clear();
    return;
  }
  size_t at = static_cast<size_t>(change.offset);
  size_t end = at + keep;
  // Only ever grows the file; a gap between the old end and the offset is filled with zeros.
  // Writing 2 bytes at offset 5 of a 3-byte file makes it 7 bytes long, with zeros at 3 and 4.
  if (bytes.size() < end) {
    bytes.resize(end, '\0');
  }
  if (!zeros) {
    std::copy(change.bytes.begin(), change.bytes.begin() + static_cast<std::ptrdiff_t>(keep),
              bytes.begin() + static_cast<std::ptrdiff_t>(at));
  }
}

void applyEntry(std::map<std::string, int>& entries, const FsEvent& event) {
  switch (event.kind) {
    case FsEventKind::kCreate:
      entries[event.name] = event.inode;
      break;
    case FsEventKind::kLink:
      entries[event.to] = event.inode;
      break;
    case FsEventKind::kRename:
      entries.erase(event.name);
      // Sets the new name from the event's own file number, not from the old entry. A rename can
      // therefore survive although the creation of its old name was lost.
      entries[event.to] = event.inode;
      break;
    case FsEventKind::kUnlink:
      entries.erase(event.name);
      break;
    default:
      break;
  }
}

// Applies the events numbered below `point`, so 0 gives the tree before the run. Each change is
// first queued on its file or directory, and only a sync of that same file or directory folds it
// into the durable part. What is still queued at the end is what a crash may lose.
Replay replay(const FsTrace& trace, size_t point) {
  Replay r;
  for (size_t inode = 0; inode < trace.initialBytes.size(); ++inode) {
    FileOnDisk file;
    file.durable = trace.initialBytes[inode];
    if (inode < trace.initialAttributes.size()) {
      file.durableAttributes = trace.initialAttributes[inode];
    }
    r.files.push_back(file);
  }
  for (const auto& [dir, entries] : trace.initialEntries) {
    r.directories[dir].durable = entries;
  }
  for (size_t i = 0; i < point && i < trace.events.size(); ++i) {
    const FsEvent& event = trace.events[i];
    switch (event.kind) {
      case FsEventKind::kCreate:
      case FsEventKind::kLink:
      case FsEventKind::kRename:
      case FsEventKind::kUnlink:
        r.directories[event.directory].pending.push_back(EntryChange{&event, i});
        break;
      case FsEventKind::kTruncate:
        r.files[static_cast<size_t>(event.inode)].pending.push_back(DataChange{true, 0, ""});
        break;
      case FsEventKind::kWrite:
        r.files[static_cast<size_t>(event.inode)].pending.push_back(
            DataChange{false, event.offset, event.bytes});
        break;
      case FsEventKind::kFileSync: {
        FileOnDisk& file = r.files[static_cast<size_t>(event.inode)];
        for (const DataChange& change : file.pending) {
          applyData(file.durable, change, change.bytes.size(), false);
        }
        file.pending.clear();
        // An fsync of a file covers its mode and owner along with its bytes, but not its name,
        // which waits for the directory's own sync.
        if (file.attributesPending) {
          file.durableAttributes = file.pendingAttributes;
          file.attributesPending = false;
        }
        break;
      }
      case FsEventKind::kDirectorySync: {
        DirectoryOnDisk& dir = r.directories[event.directory];
        for (const EntryChange& change : dir.pending) {
          applyEntry(dir.durable, *change.event);
        }
        dir.pending.clear();
        break;
      }
      case FsEventKind::kAttributes: {
        FileOnDisk& file = r.files[static_cast<size_t>(event.inode)];
        file.attributesPending = true;
        // Only the latest attributes are held, so an unsynced fchmod followed by an fchown
        // survives or is lost as one change.
        file.pendingAttributes = {event.mode, event.uid, event.gid};
        break;
      }
      // Closing a file syncs nothing, so its pending changes stay pending.
      case FsEventKind::kClose:
      case FsEventKind::kOutput:
        break;
    }
  }
  return r;
}

// What a file with unsynced bytes may hold after the cut.
struct Form {
  enum Kind { kLost, kWhole, kCut, kZeros } kind = kLost;
  size_t kept = 0;  // kCut: bytes of the unsynced ones that reached the disk
};

std::string bytesIn(const FileOnDisk& file, const Form& form) {
  std::string bytes = file.durable;
  if (form.kind == Form::kLost) {
    return bytes;
  }
  // The budget spans all pending writes in order. With writes of 6 and 4 bytes, a cut at 9 keeps
  // the first whole and 3 bytes of the second, while a cut at 5 stops within the first.
  size_t budget = form.kind == Form::kCut ? form.kept : SIZE_MAX;
  for (const DataChange& change : file.pending) {
    size_t keep = std::min(budget, change.bytes.size());
    applyData(bytes, change, keep, form.kind == Form::kZeros);
    if (form.kind == Form::kCut) {
      budget -= keep;
      // A truncation uses no budget, so one that comes before the cut is applied in full.
      if (budget == 0 && !change.truncate) {
        break;
      }
    }
  }
  return bytes;
}

std::string describeForm(const FileOnDisk& file, const Form& form) {
  size_t total = 0;
  for (const DataChange& change : file.pending) {
    total += change.bytes.size();
  }
  std::string of = " of " + std::to_string(total) + " unsynced bytes";
  switch (form.kind) {
    case Form::kLost:
      return "none" + of + " kept";
    case Form::kWhole:
      return "all" + of + " kept";
    case Form::kCut:
      return std::to_string(form.kept) + of + " kept";
    case Form::kZeros:
      return "the size" + of + " kept, the bytes zeros";
  }
  return "";
}

// Every form a file's unsynced bytes may take: lost, whole, cut after the
// first byte, in the middle and before the last, and sized but unwritten.
std::vector<Form> formsOf(const FileOnDisk& file) {
  size_t total = 0;
  for (const DataChange& change : file.pending) {
    total += change.bytes.size();
  }
  std::vector<Form> forms = {{Form::kLost, 0}, {Form::kWhole, 0}};
  std::set<size_t> cuts;
  // For 10 unsynced bytes the cuts are 1, 5 and 9; for 2 bytes all three are 1, and the set keeps
  // one. With no bytes total - 1 wraps around, which the test for total > 1 discards. A lone
  // truncation thus has only the lost and whole forms.
  for (size_t cut : {size_t{1}, total / 2, total - 1}) {
    if (total > 1 && cut > 0 && cut < total) {
      cuts.insert(cut);
    }
  }
  for (size_t cut : cuts) {
    forms.push_back({Form::kCut, cut});
  }
  if (total > 0) {
    forms.push_back({Form::kZeros, 0});
  }
  return forms;
}

// The subsets of `count` entry changes to keep: all of them while that
// stays small, else every prefix and every single one lost.
std::vector<std::vector<bool>> keptSubsets(size_t count) {
  constexpr size_t kMaxEvery = 12;
  std::vector<std::vector<bool>> subsets;
  if (count <= kMaxEvery) {
    // Bit i of the mask keeps change i, so 2 changes give 4 subsets and 12 give 4096. Above that
    // the count grows in step with the changes: 13 give 14 prefixes and 13 single losses, 27 in
    // all.
    for (size_t mask = 0; mask < (size_t{1} << count); ++mask) {
      std::vector<bool> kept(count);
      for (size_t i = 0; i < count; ++i) {
        kept[i] = ((mask >> i) & 1U) != 0;
      }
      subsets.push_back(kept);
    }
    return subsets;
  }
  for (size_t prefix = 0; prefix <= count; ++prefix) {
    std::vector<bool> kept(count, false);
    std::fill(kept.begin(), kept.begin() + static_cast<std::ptrdiff_t>(prefix), true);
    subsets.push_back(kept);
  }
  for (size_t lost = 0; lost < count; ++lost) {
    std::vector<bool> kept(count, true);
    kept[lost] = false;
    subsets.push_back(kept);
  }
  return subsets;
}

}  // namespace

// The order matters: the recording is cleared, the tree is read, and the old table is saved before
// any entry is replaced. A recorder made while another lives would save the wrappers as the
// previous calls, and they would then call themselves without end. Table entries not set here keep
// working as before, unrecorded.
FsRecorder::FsRecorder(const std::string& root, bool refuseLinks) {
  char resolved[PATH_MAX];
  recording = Recording{};
  recording.trace.root =
      normalised(::realpath(root.c_str(), resolved) != nullptr ? resolved : root);
  recording.refuseLinks = refuseLinks;
  std::map<std::pair<dev_t, ino_t>, int> seen;
  snapshot(recording.trace.root, seen);
  recording.live = recording.trace.initialEntries;
  recording.previous = os;
  os.open = recordedOpen;
  os.openat = recordedOpenAt;
  os.write = recordedWrite;
  os.fsync = recordedFsync;
  os.close = recordedClose;
  os.rename = recordedRename;
  os.renameat2 = recordedRenameat2;
  os.link = recordedLink;
  os.unlink = recordedUnlink;
  os.fchmod = recordedFchmod;
  os.fchown = recordedFchown;
}

FsRecorder::~FsRecorder() {
  os = recording.previous;
}

const FsTrace& FsRecorder::trace() const {
  // The trace lives in the global recording, so it can still be read after this recorder is gone,
  // until the next one is made.
  return recording.trace;
}

// The state with every pending change lost: synced names, each with the synced bytes of its file.
// A file renamed without a directory sync still shows under its old name.
FsState durableState(const FsTrace& trace, size_t point) {
  Replay r = replay(trace, point);
  FsState state;
  for (const auto& [dir, onDisk] : r.directories) {
    auto& names = state[dir];
    for (const auto& [name, inode] : onDisk.durable) {
      names[name] = r.files[static_cast<size_t>(inode)].durable;
    }
  }
  return state;
}

// The state with nothing lost, as the run itself would see it after its last event.
FsState recordedState(const FsTrace& trace) {
  Replay r = replay(trace, trace.events.size());
  FsState state;
  for (const auto& [dir, onDisk] : r.directories) {
    std::map<std::string, int> entries = onDisk.durable;
    for (const EntryChange& change : onDisk.pending) {
      applyEntry(entries, *change.event);
    }
    auto& names = state[dir];
    for (const auto& [name, inode] : entries) {
      names[name] = bytesIn(r.files[static_cast<size_t>(inode)], Form{Form::kWhole, 0});
    }
  }
  return state;
}

bool forEachCrashState(const FsTrace& trace, size_t point,
                       const std::function<bool(const FsState&, const std::string&)>& visit) {
  // The lambda takes three arguments, which picks the other overload. Attribute losses are still
  // tried there, so this visitor can see the same files more than once with a different
  // description.
  return forEachCrashState(trace, point,
                           [&visit](const FsState& state, const FsAttributeState&,
                                    const std::string& how) { return visit(state, how); });
}

bool forEachCrashState(
    const FsTrace& trace, size_t point,
    const std::function<bool(const FsState&, const FsAttributeState&, const std::string&)>& visit) {
  Replay r = replay(trace, point);
  // Changes from all directories go into one list, so that the loss of a change in one directory
  // is combined with losses in the others. Within a directory they keep the order of the record,
  // which applyEntry() relies on.
  std::vector<std::pair<std::string, EntryChange>> changes;
  for (const auto& [dir, onDisk] : r.directories) {
    for (const EntryChange& change : onDisk.pending) {
      changes.emplace_back(dir, change);
    }
  }
  for (const std::vector<bool>& kept : keptSubsets(changes.size())) {
    std::map<std::string, std::map<std::string, int>> entries;
    for (const auto& [dir, onDisk] : r.directories) {
      entries[dir] = onDisk.durable;
    }
    std::string lost;
    for (size_t i = 0; i < changes.size(); ++i) {
      const auto& [dir, change] = changes[i];
      if (kept[i]) {
        applyEntry(entries[dir], *change.event);
      } else {
        // The numbers match those describeEvents() prints, so a failing state can be looked up in
        // the listing.
        lost += (lost.empty() ? "" : ", ") + std::string("#") + std::to_string(change.index) + " " +
                change.event->call;
      }
    }
    std::string how = lost.empty() ? "every entry change kept" : "lost " + lost;
    // The reachable files whose bytes are not all synced, with a name each.
    std::map<int, std::string> unsynced;
    for (const auto& [dir, names] : entries) {
      for (const auto& [name, inode] : names) {
        // Only files that some surviving entry names matter here. Names and bytes are lost
        // independently: a rename may be kept while the renamed file's bytes are gone.
        if (!r.files[static_cast<size_t>(inode)].pending.empty() && unsynced.count(inode) == 0) {
          unsynced[inode] = name;
        }
      }
    }
    // The forms to try together: one map of file -> form each.
    std::vector<std::map<int, Form>> combinations;
    if (unsynced.size() <= 1) {
      // One empty combination stands for "all bytes synced". Without it the loop below would visit
      // nothing for such a subset.
      combinations.emplace_back();
      if (!unsynced.empty()) {
        int inode = unsynced.begin()->first;
        combinations.clear();
        for (const Form& form : formsOf(r.files[static_cast<size_t>(inode)])) {
          combinations.push_back({{inode, form}});
        }
      }
    } else {
      std::vector<int> inodes;
      inodes.reserve(unsynced.size());
      for (const auto& [inode, name] : unsynced) {
        inodes.push_back(inode);
      }
      // With several files, every mix of whole and lost is tried, then each cut or zeroed form of
      // one file beside the others whole. Two files of 10 unsynced bytes each give 4 mixes and 4
      // partial forms apiece, 12 combinations instead of the 36 of a full product.
      for (size_t mask = 0; mask < (size_t{1} << inodes.size()); ++mask) {
        std::map<int, Form> combination;
        for (size_t i = 0; i < inodes.size(); ++i) {
          combination[inodes[i]] = {((mask >> i) & 1U) != 0 ? Form::kWhole : Form::kLost, 0};
        }
        combinations.push_back(combination);
      }
      for (int inode : inodes) {
        for (const Form& form : formsOf(r.files[static_cast<size_t>(inode)])) {
          if (form.kind == Form::kCut || form.kind == Form::kZeros) {
            std::map<int, Form> combination;
            for (int other : inodes) {
              combination[other] = {Form::kWhole, 0};
            }
            combination[inode] = form;
            combinations.push_back(combination);
          }
        }
      }
    }
    // The reachable files whose attributes are not synced: each one's lost
    // in turn, then all of them, beside all of them kept.
    std::map<int, std::string> unsyncedAttributes;
    for (const auto& [dir, names] : entries) {
      for (const auto& [name, inode] : names) {
        if (r.files[static_cast<size_t>(inode)].attributesPending) {
          unsyncedAttributes.emplace(inode, name);
        }
      }
    }
    std::vector<std::set<int>> attributeLosses = {{}};
    for (const auto& [inode, name] : unsyncedAttributes) {
      attributeLosses.push_back({inode});
    }
    // With a single file the set of all would repeat the one already added.
    if (unsyncedAttributes.size() > 1) {
      std::set<int> all;
      for (const auto& [inode, name] : unsyncedAttributes) {
        all.insert(inode);
      }
      attributeLosses.push_back(all);
    }
    for (const std::map<int, Form>& combination : combinations) {
      FsState state;
      std::string detail = how;
      for (const auto& [inode, form] : combination) {
        detail +=
            "; " + unsynced[inode] + ": " + describeForm(r.files[static_cast<size_t>(inode)], form);
      }
      for (const auto& [dir, names] : entries) {
        auto& files = state[dir];
        for (const auto& [name, inode] : names) {
          const FileOnDisk& file = r.files[static_cast<size_t>(inode)];
          auto form = combination.find(inode);
          // A file missing from the combination has no pending bytes, so its durable ones are
          // complete.
          files[name] = form == combination.end() ? file.durable : bytesIn(file, form->second);
        }
      }
      for (const std::set<int>& lost : attributeLosses) {
        FsAttributeState attributes;
        std::string withAttributes = detail;
        for (int inode : lost) {
          withAttributes += "; " + unsyncedAttributes[inode] + ": its unsynced mode and owner lost";
        }
        for (const auto& [dir, names] : entries) {
          auto& files = attributes[dir];
          for (const auto& [name, inode] : names) {
            const FileOnDisk& file = r.files[static_cast<size_t>(inode)];
            files[name] = file.attributesPending && lost.count(inode) == 0 ? file.pendingAttributes
                                                                           : file.durableAttributes;
          }
        }
        // A false from the visitor ends the whole search at once and is passed on; true means
        // every state was accepted.
        if (!visit(state, attributes, withAttributes)) {
          return false;
        }
      }
    }
  }
  return true;
}

// Lists the events from `from` up to but not including `to`, one to a line; a `to` past the end
// stops at the last event.
std::string describeEvents(const FsTrace& trace, size_t from, size_t to) {
  std::string text;
  for (size_t i = from; i < to && i < trace.events.size(); ++i) {
    text += "#" + std::to_string(i) + " " + trace.events[i].call + "\n";
  }
  return text;
}

}  // namespace peldron::test
