// Line files: every file PELDRON reads or writes.
//
// A file is opened under a file number 1..255, read or written one line at
// a time, and closed. Each open file is charged to the string store as a
// 512-byte block, but moves its bytes in blocks of 64 KiB: a usual file is
// one read or one write, and the rules below are rules about bytes, never
// about where one read ends and the next begins. Reading takes CR LF
// or a lone CR as the end of a line, keeps a lone LF as data, drops NUL
// bytes and stops at Ctrl-Z. Writing ends every line with CR LF.
//
// Writing never touches the file being replaced: the lines go to a
// temporary file of the run's own beside it (see dir_files.h), which
// closeFile() syncs and renames over the name. A failure or a crash leaves
// the old file whole. The directory is synced once for all the files put in
// place (syncClosedFiles()), not after each one.
//
// Only regular files are read or replaced. A FIFO, device, socket or
// directory under a name is a file that cannot be opened (75), and so is a
// symlink that neither the run's own user nor root owns, and a file larger
// than 4 GiB less one byte (entries.h): a privileged run over a directory
// that others can write follows no link they planted. A link the run's
// user or root owns is followed; when it names a language file, the rename
// that publishes the new text replaces the link by a regular file and the
// file it pointed to is left as it was.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/string_store.h"

namespace peldron {

// The block an open file is charged for in the string store.
inline constexpr size_t kFileBufferSize = 512;
// What an open file named `path` (as opened) holds of the string store.
constexpr size_t fileBlockCost(std::string_view path) {
  return kFileBufferSize + stringCost(path.size()) + kFileBlockHeader;
}
// The block it really reads and writes through.
inline constexpr size_t kTransferSize = size_t{64} << 10;
// The most bytes of one file that reading hands to the line rules: a file
// whose lines need more is refused (75, with kOverBudgetReason). What the
// rules can ever make of a file is bounded by what they keep:
//  - every line a run keeps is in the string store, so the bytes of all
//    the lines read from one file are fewer than kStringSpace (57,450);
//  - each line ends in at most two bytes (CR LF), and no file gives more
//    lines than the hint list's 16,384, hence at most 32,768 more;
// so 90,218 bytes of a file can matter. Everything else the rules may meet
// before the lines a run takes have ended is bytes that are dropped: NUL
// bytes, and the blanks at the end of a prompt line, which is stored whole
// for a moment and then trimmed. Those alone are unbounded: a hole costs
// nothing to skip (it stands as one NUL), but allocated NULs and blanks
// must be read. The budget leaves room for them up to 4 MiB in all, 512
// blocks of 8 KiB: a backup written a line
// per file-system block, as one whose lines are apart by holes reads
// (each line's block padded with NULs to its end), passes whole. Reading
// 4 MiB costs about a millisecond from the page cache and some tens from
// a disk, whatever anyone writes into a file.
inline constexpr size_t kFileByteBudget = size_t{4} << 20;
inline constexpr std::string_view kOverBudgetReason =
    "more than 4194304 bytes (4 MiB) before its lines end, most of them NUL bytes or trailing "
    "blanks that the line rules drop: a run reads no more of a file than that";
inline constexpr int kMaxFileNumber = 255;
enum class FileMode : uint8_t { kRead = 1, kWrite = 2 };

struct LineFile {
  uint8_t fileNumber = 0;
  FileMode mode = FileMode::kRead;
  int handle = -1;
  std::string path;                // normalised name, as opened
  std::string temporary;           // write mode: where the lines go until closeFile()
  std::unique_ptr<char[]> buffer;  // kTransferSize bytes, and kKeptLineSlack to spare
  size_t filled = 0;               // read mode: valid bytes in buffer
  size_t position = 0;             // next byte to take or put
  bool dataRemains = false;        // read mode
  bool truncatePending = false;    // write mode: nothing handed over yet
  size_t blockCost = 0;            // what this file holds of the string store
  // Read mode, for a file with holes: where the next read starts, and
  // where the data found there ends (a hole or the end of the file).
  bool sparse = false;
  off_t offset = 0;
  off_t dataEnd = 0;
  // Read mode: the size the file had when it was opened, which bounds the
  // reading whatever is added later, and the bytes handed to the line
  // rules so far (a skipped hole counts as the one NUL it stands for).
  off_t size = 0;
  size_t taken = 0;
  uid_t owner = 0;  // read mode: the owner of the file opened
};

// Open files by number; entry 0 is never used.
using FileTable = std::array<std::unique_ptr<LineFile>, kMaxFileNumber + 1>;

// The lowest file number no open file holds. Reserves nothing. Remembers
// the number as the most recently obtained one.
int availableFileNumber();
// The number availableFileNumber() last gave; 0 before the first call.
int lastFileNumber();

// Opens `name` (normalised first) under `number`. Read mode needs an
// existing file; write mode replaces or creates it when it is closed.
// Raises 52, 55, 64 or the open errors (53, 67, 70, 75, 76, ...); on any
// failure the table is unchanged.
void openFile(std::string_view name, int number, FileMode mode);

// The rule a write-mode open of the current directory's `path` checks the
// file it will replace by, before anything is made, which --check asks
// too so that the two never disagree. Returns false when nothing is there
// (a link to nothing included); raises 75 for an entry the run refuses
// (entries.h) and the open errors of a write where the run's user may not
// write the file. Root's own link in the directory of the user a root run
// became is replaced without asking the user's access to its target: the
// publishing rename never writes the target. `st` receives what the name
// reaches, `followedLink` whether that is a link's target, `reached` the
// name of the file itself.
bool checkExistingForWrite(const std::string& path, struct stat* st, bool* followedLink,
                           std::string* reached);

// The next line, as a string charged to the string store. Raises 52 for a
// number that is not open, 62 past the end of the data or on a file open
// for writing, 5 for a line of 32,767 bytes or more, 14 when the line does
// not fit in the store, 70/75/57 for a failed read, and 75 with
// kOverBudgetReason past kFileByteBudget. The data ends where the file
// ended when it was opened, at its first Ctrl-Z if that comes sooner.
std::string readLine(int number);
// The same line into `line`, whose old contents (not charged) it replaces
// and whose capacity it reuses; the store is charged for the new line,
// which the caller then holds. On an error nothing is charged.
void readLineInto(int number, std::string* line);
// The same line as a view, valid until the next call to any line-file
// operation: a view of the file's buffer where the line lies there whole,
// else of a line put together aside. The store is charged for it as for
// readLine(); the caller holds that charge and stores the bytes. Also
// raises the refusal of a file past kFileByteBudget (75 with its reason).
std::string_view readLineView(int number);

// Where readKeptLines() keeps what it reads: `count` lines, line i at
// text[starts[i]] up to starts[i + 1] less its CR LF, and held[i] what the
// store holds for line i (stringCost() of its length), before and after.
// capacity is the size of text; starts[0] is where the first line goes.
// The store bounds what is kept: every kept line but an empty one is
// charged at least its bytes and its CR LF, so kStringSpace, a CR LF for
// each line and kKeptLineSlack are always room enough.
struct KeptLines {
  size_t count;
  char* text;
  size_t capacity;
  uint32_t* starts;
  uint32_t* held;
};
inline constexpr size_t kKeptLineSlack = 64;
// Reads `lines.count` lines as readLineView() does and keeps each, its
// trailing spaces removed and CR LF put after it, in place of a stored
// string that holds held[i] of the store: the store is charged for the
// line as read, then gives back its trailing spaces and the old string at
// once, and held[i] becomes what the kept line holds. Raises what
// readLineView() raises, where it would; *reached is then the index of the
// line that failed (count once every line is kept).
void readKeptLines(int number, KeptLines lines, size_t* reached);

// Writes `text` and CR LF. Raises 52, 54 for a file open for reading, 61
// when the disk takes fewer bytes than given (the file is then dropped and
// its number freed), and 70/75/57 for a refused write.
void writeLine(int number, std::string_view text);
// Writes each of the `count` lines at `lines` as writeLine() does, with
// the same errors.
void writeLines(int number, const std::string* lines, size_t count);

// Writes `text` as it is: lines already ended with CR LF, as writeLine()
// would have ended them, go to the file byte for byte as writeLine() would
// have put them, with the same errors.
void writeText(int number, std::string_view text);

// Writes out what is buffered and closes. For a file being written this is
// the moment it replaces the old one: synced and renamed into place; the
// new name is durable once syncClosedFiles() has run. A number with no open
// file is ignored. Raises the write errors; on a failure the old file stays
// as it was and the number is free.
void closeFile(int number);

// Makes the names closeFile() gave since the last call durable: one sync
// of their directory. Raises the write error of a failed sync, naming the
// last file put in place; nothing is owed afterwards either way.
void syncClosedFiles();

// Closes a file without finishing it: a file being written is thrown away
// and the old one stays as it was. Used on the way out after an error.
void abandonFile(int number);

// Closes every open file, as closeFile() does for files being read and as
// abandonFile() does for files being written, and gives back the lock of
// the language directory: every ending passes here before it waits for
// anything. Never raises.
void closeAllFiles();

// Whether `path` (normalised) is the path of an open file.
bool isOpenPath(std::string_view path);

// Test access: with `on` false, readLineView() and readKeptLines() take
// every line by the byte rules, one byte at a time, as they take the lines
// their quick way leaves; the same bytes must give the same lines, charges,
// errors and index either way. On by default, and again after
// lineFilesReset().
void useQuickLines(bool on);

// Closes everything without finishing it, forgets the last number
// obtained and takes lines the quick way again (start of a run, tests).
void lineFilesReset();

// The descriptor of the file open under `number`, or -1: for a look at
// what was opened (its owner), never for reading or writing past the line
// rules.
int fileDescriptor(int number);

// Test access to the table.
const FileTable& fileTable();

}  // namespace peldron
