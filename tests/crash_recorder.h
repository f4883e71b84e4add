// What a power loss can leave of a run, in the manner of ALICE and
// CrashMonkey: the file-system calls of a run inside the test process are
// recorded through the `os` table, and from that record every state a power
// cut after any one call could leave is built, under a model that keeps
// only what was synced:
//   - a file's bytes written since its last fsync may be lost, all of them
//     or the end of them (a cut anywhere), and the size may have reached
//     the disk without the bytes (the new part reads as zeros);
//   - a directory's entry changes (create, link, rename, unlink) since its
//     last fsync may be lost, any subset of them; an fsync of a file keeps
//     its bytes but never its name, and an fsync of a directory keeps every
//     earlier change of its entries.
//   - a file's permission bits and owner set since its last fsync may be
//     lost: it may keep those it was made with.
// A rename keeps or loses both of its halves together, as every journalled
// file system promises.
#pragma once

#include <sys/types.h>
#include <cstdint>

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace peldron::test {

enum class FsEventKind {
  kCreate,         // a new entry `name` in `directory` for a new file `inode`
  kTruncate,       // `inode` cut to nothing
  kWrite,          // `bytes` at `offset` of `inode`
  kFileSync,       // `inode`'s bytes are on the disk
  kDirectorySync,  // every entry change of `directory` so far is on the disk
  kLink,           // a second entry `to` for the file `inode`, named `name`
  kRename,         // `name` becomes `to` (replacing it), for the file `inode`
  kUnlink,         // the entry `name` goes
  kAttributes,     // fchmod or fchown of `inode`: its attributes are now those below
  kClose,          // no change on the disk; there for the record
  kOutput,         // `bytes` written to standard output: when the run said what
};

struct FsEvent {
  FsEventKind kind = FsEventKind::kClose;
  std::string directory;  // absolute
  std::string name;
  std::string to;
  int inode = -1;
  uint64_t offset = 0;
  std::string bytes;
  std::string call;  // the call as made, for messages
  // kCreate and kAttributes: the file's permission bits and owner after
  // the call.
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
};

// A file's permission bits (07777) and owner.
struct FileAttributes {
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  bool operator==(const FileAttributes&) const = default;
};

// The files of each directory under the recorded root: directory -> name ->
// bytes.
using FsState = std::map<std::string, std::map<std::string, std::string>>;
// The attributes of the same files: directory -> name -> attributes.
using FsAttributeState = std::map<std::string, std::map<std::string, FileAttributes>>;

struct FsTrace {
  std::string root;                       // absolute, with no link in it
  std::vector<std::string> initialBytes;  // by inode: what was on the disk before the run
  // By inode: what each file was made with, or had before the run; an
  // inode beyond its end has the default attributes.
  std::vector<FileAttributes> initialAttributes;
  std::map<std::string, std::map<std::string, int>> initialEntries;  // directory -> name -> inode
  std::vector<FsEvent> events;
};

// While it lives, the file-system entries of `os` (on top of whatever is
// there, a QuietProcess's fakes included) record every call on a path under
// `root` and pass it through. All files under `root` count as synced when
// it is made. With `refuseLinks` every link fails with EPERM, as on a file
// system without hard links. One recorder at a time.
struct FsRecorder {
  explicit FsRecorder(const std::string& root, bool refuseLinks = false);
  ~FsRecorder();
  FsRecorder(const FsRecorder&) = delete;
  FsRecorder& operator=(const FsRecorder&) = delete;
  // What was recorded so far.
  const FsTrace& trace() const;
};

// The state a power cut after the first `point` events leaves when
// everything that was not synced is lost.
FsState durableState(const FsTrace& trace, size_t point);

// The files as the run left them, synced or not: what the directories hold
// after the run when the record missed no call.
FsState recordedState(const FsTrace& trace);

// Calls `visit` with every state a power cut after the first `point` events
// could leave, and a description of what that state kept and lost; stops
// when `visit` returns false. Returns false when it was stopped. A state can
// come more than once. A file with unsynced bytes shows in every one of its
// forms only while at most one such file is reachable; with more, each is
// cut in turn while the others are whole or lost together, which keeps the
// count bounded.
bool forEachCrashState(const FsTrace& trace, size_t point,
                       const std::function<bool(const FsState&, const std::string&)>& visit);
// The same, with the attributes each state leaves beside its bytes. A file
// whose attributes were set since its last fsync shows them kept, and lost
// (one such file at a time, and all of them together).
bool forEachCrashState(
    const FsTrace& trace, size_t point,
    const std::function<bool(const FsState&, const FsAttributeState&, const std::string&)>& visit);

// One line per event, for a failure message: "#12 rename(...)".
std::string describeEvents(const FsTrace& trace, size_t from, size_t to);

}  // namespace peldron::test
