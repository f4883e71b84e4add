// Line files: every file PELDRON reads or writes.
//
// A file is opened under a file number 1..255, read or written one line at
// a time through its own 512-byte buffer, and closed. Reading takes CR LF
// or a lone CR as the end of a line, keeps a lone LF as data, drops NUL
// bytes and stops at Ctrl-Z. Writing ends every line with CR LF.
//
// Writing never touches the file being replaced: the lines go to a
// temporary file of the run's own beside it (see dir_files.h), which
// closeFile() syncs and renames over the name. A failure or a crash leaves
// the old file whole.
//
// Only regular files are read or replaced. A FIFO, device, socket or
// directory under a name is a file that cannot be opened (75), and so is a
// symlink that the run's own user does not own: a privileged run over a
// directory that others can write follows no link they planted. A link the
// run's user owns is followed; when it names a language file, the rename
// that publishes the new text replaces the link by a regular file and the
// file it pointed to is left as it was.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "runtime/string_store.h"

namespace peldron {

inline constexpr size_t kFileBufferSize = 512;
// What an open file named `path` (as opened) holds of the string store.
constexpr size_t fileBlockCost(std::string_view path) {
  return kFileBufferSize + stringCost(path.size()) + kFileBlockHeader;
}
inline constexpr int kMaxFileNumber = 255;
enum class FileMode : uint8_t { kRead = 1, kWrite = 2 };

struct LineFile {
  uint8_t fileNumber = 0;
  FileMode mode = FileMode::kRead;
  int handle = -1;
  std::string path;       // normalised name, as opened
  std::string temporary;  // write mode: where the lines go until closeFile()
  std::array<char, kFileBufferSize> buffer{};
  uint16_t filled = 0;           // read mode: valid bytes in buffer
  uint16_t position = 0;         // next byte to take or put
  bool dataRemains = false;      // read mode
  bool truncatePending = false;  // write mode: nothing handed over yet
  size_t blockCost = 0;          // what this file holds of the string store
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

// The next line, as a string charged to the string store. Raises 52 for a
// number that is not open, 62 past the end of the data or on a file open
// for writing, 5 for a line of 32,767 bytes or more, 14 when the line does
// not fit in the store, and 70/75/57 for a failed read.
std::string readLine(int number);

// Writes `text` and CR LF. Raises 52, 54 for a file open for reading, 61
// when the disk takes fewer bytes than given (the file is then dropped and
// its number freed), and 70/75/57 for a refused write.
void writeLine(int number, std::string_view text);

// Writes out what is buffered and closes. For a file being written this is
// the moment it replaces the old one: synced, renamed into place, and the
// directory synced. A number with no open file is ignored. Raises the write
// errors; on a failure the old file stays as it was and the number is free.
void closeFile(int number);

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

// Closes everything without finishing it and forgets the last number
// obtained (start of a run, tests).
void lineFilesReset();

// Test access to the table.
const FileTable& fileTable();

}  // namespace peldron
