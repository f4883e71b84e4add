#include "runtime/files/line_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "runtime/error.h"
#include "runtime/files/attributes.h"
#include "runtime/files/dir_files.h"
#include "runtime/files/dir_sync.h"
#include "runtime/files/entries.h"
#include "runtime/files/file_name.h"
#include "runtime/files/run_facts.h"
#include "runtime/os.h"
#include "runtime/string_store.h"

namespace peldron {
namespace {

FileTable table;
// How many entries of the table hold a file: a look for an open path ends
// once it has seen them all, mostly at once.
int openCount = 0;
int lastNumber = 0;
// The file closeFile() last put in place, named if the directory sync that
// makes it durable fails.
std::string lastPublished;
// Whether lines are taken the quick way where they can be (useQuickLines()).
bool quickLines = true;

constexpr char kCR = 0x0D;
constexpr char kLF = 0x0A;
constexpr char kCtrlZ = 0x1A;
constexpr char kNUL = 0x00;

LineFile* lookup(int number) {
  if (number < 1 || number > kMaxFileNumber) {
    return nullptr;
  }
  return table[static_cast<size_t>(number)].get();
}

LineFile& openedFile(int number, Site site) {
  LineFile* file = lookup(number);
  if (file == nullptr) {
    raiseError(kBadFileNameOrNumber, site);
  }
  return *file;
}

void release(int number) {
  LineFile* file = lookup(number);
  if (file != nullptr) {
    storeRelease(file->blockCost);
    table[static_cast<size_t>(number)].reset();
    --openCount;
  }
}

// Drops an unfinished write: the temporary goes, the old file stays.
void discardWrite(LineFile& file) {
  if (file.handle >= 0) {
    sysClose(file.handle);
    file.handle = -1;
  }
  if (!file.temporary.empty()) {
    dropTemporary(file.temporary);
    file.temporary.clear();
  }
}

// What the name a new file replaces is, by the rule of entries.h. `st`
// receives the attributes of the file it reaches: the name itself, or the
// target of the one link the rule follows. Returns false when nothing is
// there (a link to nothing included); raises 75 with the rule's reason for
// a refusal, the open errors of a write for the rest.
bool lookUp(const std::string& path, struct stat* st, bool* followed, uid_t* linkOwner,
            std::string* reached) {
  EntryVerdict verdict = lookUpEntry(path, EntryUse::kReplace);
  if (verdict.err == ENOENT) {
    return false;
  }
  if (verdict.err != 0) {
    raiseOsError(OsOp::kOpenWrite, verdict.err, kSiteOpenFile, path);
  }
  if (!verdict.usable()) {
    raiseRefusedEntry(kSiteOpenFile, path, verdict);
  }
  *st = verdict.st;
  *followed = verdict.viaLink;
  *linkOwner = verdict.link.st_uid;
  *reached = verdict.viaLink ? linkTargetPath(path, verdict.target) : path;
  return true;
}

}  // namespace

bool checkExistingForWrite(const std::string& path, struct stat* st, bool* followedLink,
                           std::string* reached) {
  bool& followed = *followedLink;
  uid_t linkOwner = 0;
  if (!lookUp(path, st, &followed, &linkOwner, reached)) {
    return false;
  }
  // Root's own link in the directory of the user a root run became: root
  // chose its target, which the publishing rename never writes (it
  // replaces the link), so the user's lack of access to it refuses
  // nothing.
  if (followed && linkOwner == 0 && runFacts().user != 0) {
    return true;
  }
  if (followed) {
    // What a link names may change under it; asking for access without
    // opening anything means no swap can make this open a device.
    if (os.faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0) {
      if (errno == ENOENT) {
        return false;
      }
      raiseOsError(OsOp::kOpenWrite, errno, kSiteOpenFile, path);
    }
    return true;
  }
  // The lstat just made answers for root, whom permission bits refuse
  // nothing, and for the file's owner, whose bits are the owner's alone
  // (an ACL never changes them). Anyone else is asked of the system once,
  // without opening anything: groups and ACLs are its to weigh. The
  // answer is the refusal an open for writing would give.
  const RunFacts& facts = runFacts();
  if (facts.user == 0) {
    return true;
  }
  if (st->st_uid == facts.user) {
    if ((st->st_mode & S_IWUSR) == 0) {
      raiseOsError(OsOp::kOpenWrite, EACCES, kSiteOpenFile, path);
    }
    return true;
  }
  if (os.faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) {
      return false;
    }
    raiseOsError(OsOp::kOpenWrite, errno, kSiteOpenFile, path);
  }
  return true;
}

namespace {

int openForWrite(const std::string& path, std::string* temporary) {
  struct stat existing {};
  bool followed = false;
  std::string reached;
  bool exists = checkExistingForWrite(path, &existing, &followed, &reached);
  // The old file's rights are read before the new one is made, so that it
  // is never made with more than they give (attributes.h).
  CarriedRights rights;
  if (exists) {
    if (int err = readCarriedRightsAt(reached, &rights); err != 0) {
      raiseOsError(OsOp::kOpenRead, err, kSiteOpenFile, path);
    }
  }
  mode_t mode = exists ? plainModeBits(existing, rights) : 0666;
  int fd = makeTemporaryFor(path, mode, temporary);
  if (fd == kRefusedEntry) {
    raiseRefusal(kPathFileAccessError, kSiteOpenFile, *temporary, takenTemporaryReason());
  }
  if (fd < 0) {
    raiseOsError(OsOp::kCreate, errno, kSiteOpenFile, path);
  }
  if (exists) {
    int err = takeOwnerAndMode(fd, existing, rights, static_cast<int>(mode), !followed);
    if (err != 0) {
      sysClose(fd);
      dropTemporary(*temporary);
      raiseOsError(OsOp::kCreate, err, kSiteOpenFile, path);
    }
  }
  return fd;
}

int openForRead(const std::string& path, struct stat* st) {
  EntryVerdict verdict;
  int fd = openForReading(path.c_str(), &verdict);
  if (fd == kRefusedEntry) {
    raiseRefusedEntry(kSiteOpenFile, path, verdict);
  }
  *st = verdict.st;
  if (fd < 0) {
    raiseOsError(OsOp::kOpenRead, errno, kSiteOpenFile, path);
  }
  return fd;
}

// Hands the buffered bytes to the file. On any failure the file is
// dropped, its number freed, and the error raised.
void flushBuffer(LineFile& file, Site site) {
  file.truncatePending = false;
  if (file.position == 0) {
    return;
  }
  size_t given = file.position;
  size_t taken = sysWriteAll(file.handle, file.buffer.get(), given);
  file.position = 0;
  if (taken == given) {
    return;
  }
  int err = errno;
  int number = file.fileNumber;
  std::string path = file.path;
  discardWrite(file);
  release(number);
  if (err == 0) {
    raiseError(kDiskFull, site, path);
  }
  raiseOsError(OsOp::kWrite, err, site, path);
}

enum class Take { kByte, kEnd };

// NULs after the data in the block: the quick way's scan
// (nextControlByte()) looks at 32 bytes at a time without asking where the
// data ends, and stops at these at the latest.
void markDataEnd(LineFile& file) {
  std::memset(file.buffer.get() + file.filled, 0, kKeptLineSlack);
}

// A file with holes, before a read at `file.offset`: a hole there is
// skipped and stands in the buffer as one NUL byte (the line rules treat a
// run of NULs exactly as one), and the read that follows stops where the
// data does. Returns true when it put that NUL there; false when the read
// is to go ahead, with `want` cut to the data, or with `file.sparse` off
// where the file system cannot tell data from holes.
bool skipHole(LineFile& file, size_t* want) {
  if (file.offset < file.dataEnd) {
    *want = std::min(*want, static_cast<size_t>(file.dataEnd - file.offset));
    return false;
  }
  off_t data = os.lseek(file.handle, file.offset, SEEK_DATA);
  if (data < 0 && errno == ENXIO) {
    data = file.size;  // a hole up to the end
  } else if (data < 0) {
    file.sparse = false;
    return false;
  }
  if (data > file.offset) {
    file.offset = data;
    file.buffer[0] = kNUL;
    file.filled = 1;
    file.position = 0;
    markDataEnd(file);
    return true;
  }
  off_t hole = os.lseek(file.handle, data, SEEK_HOLE);
  file.sparse = hole > data;
  // Both seeks moved the file's position; the read starts at the data.
  if (os.lseek(file.handle, data, SEEK_SET) != data) {
    raiseOsError(OsOp::kRead, errno, kSiteReadLine, file.path);
  }
  if (file.sparse) {
    file.dataEnd = hole;
    *want = std::min(*want, static_cast<size_t>(hole - data));
  }
  return false;
}

[[noreturn]] void refuseOverBudget(const LineFile& file) {
  raiseRefusal(kPathFileAccessError, kSiteReadLine, file.path, kOverBudgetReason);
}

// Fills the buffer with the next block of the file. Returns false at the
// end of the file's data: the end it had when it was opened, whatever was
// added since. Raises the refusal of a file whose lines would need more
// than kFileByteBudget bytes.
bool refill(LineFile& file) {
  size_t want = kTransferSize;
  if (file.offset >= file.size) {
    return false;
  }
  want = std::min(want, static_cast<size_t>(file.size - file.offset));
  if (file.taken >= kFileByteBudget) {
    refuseOverBudget(file);
  }
  want = std::min(want, kFileByteBudget - file.taken);
  if (file.sparse && skipHole(file, &want)) {
    ++file.taken;
    return true;
  }
  if (want == 0) {
    return false;
  }
  ssize_t n = sysRead(file.handle, file.buffer.get(), want);
  if (n < 0) {
    raiseOsError(OsOp::kRead, errno, kSiteReadLine, file.path);
  }
  if (n == 0) {
    return false;
  }
  file.filled = static_cast<size_t>(n);
  file.position = 0;
  markDataEnd(file);
  file.offset += n;
  file.taken += static_cast<size_t>(n);
  return true;
}

Take takeByte(LineFile& file, char* out) {
  if (!file.dataRemains) {
    return Take::kEnd;
  }
  if (file.position == file.filled && !refill(file)) {
    file.dataRemains = false;
    return Take::kEnd;
  }
  char c = file.buffer[file.position++];
  if (c == kCtrlZ) {
    --file.position;
    file.dataRemains = false;
    return Take::kEnd;
  }
  *out = c;
  return Take::kByte;
}

void putBack(LineFile& file) {
  --file.position;
}

// The longest line that still fits in the store as it stands.
size_t longestFitting() {
  size_t room = kStringSpace - storeUsed();
  if (room < 4) {
    return 0;
  }
  // cost(n) = n + 2 rounded up to even <= room  <=>  n <= room - 2 (even room)
  return (room & ~static_cast<size_t>(1)) - 2;
}

// Appends `n` bytes to the line being read, raising exactly where
// appending them one at a time would: 5 once the line reaches 32,767 bytes,
// 14 once it no longer fits in the store, whichever comes first.
void append(std::string& line, const char* p, size_t n, size_t fitting) {
  size_t grown = line.size() + n;
  if (grown >= kMaxStringLength || grown > fitting) {
    raiseError(kMaxStringLength <= fitting + 1 ? kIllegalFunctionCall : kOutOfStringSpace,
               kSiteReadLine);
  }
  line.append(p, n);
}

void append(std::string& line, char c, size_t fitting) {
  append(line, &c, 1, fitting);
}

// The bytes a line rule looks at: CR, LF, NUL and Ctrl-Z.
constexpr uint32_t kRuleBytes = (1U << kCR) | (1U << kLF) | (1U << kNUL) | (1U << kCtrlZ);

// Every rule byte is below this one, and so are a few bytes of text (TAB
// and ESC among them): both scans of a line look for bytes below it with
// one comparison, and the few that are text go to the rules.
constexpr unsigned kFirstTextByte = 0x1B;
static_assert((kRuleBytes >> kFirstTextByte) == 0, "a rule byte the scans would pass over");

bool ordinary(char c) {
  auto u = static_cast<unsigned char>(c);
  return u >= 32 || ((kRuleBytes >> u) & 1U) == 0;
}

// Whether some byte of the eight in `word` is below kFirstTextByte: a
// borrow reaches the high bit of such a byte, and of no other one that
// lacks it (exact as a yes or no, not as to which byte).
inline bool hasByteBelowText(uint64_t word) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHighBits = 0x8080808080808080ULL;
  return ((word - kOnes * kFirstTextByte) & ~word & kHighBits) != 0;
}

#if defined(__SSE2__)
// One bit for each of the sixteen bytes at `p` that is below
// kFirstTextByte (an unsigned byte b is below it when max(b, 0x1A) is 0x1A).
inline unsigned bytesBelowText(const char* p) {
  const __m128i top = _mm_set1_epi8(static_cast<char>(kFirstTextByte - 1));
  __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(v, top), top)));
}
#endif

// The first byte of [p, end) that is not ordinary, or end. Sixteen bytes
// at a time where the machine compares that many at once, then eight: a
// word with no byte below kFirstTextByte holds no rule byte, and a word of
// text seldom has one.
const char* nextRuleByte(const char* p, const char* end) {
#if defined(__SSE2__)
  while (end - p >= 16) {
    unsigned low = bytesBelowText(p);
    while (low != 0) {
      int i = __builtin_ctz(low);
      if (!ordinary(p[i])) {
        return p + i;
      }
      low &= low - 1;
    }
    p += 16;
  }
#endif
  while (end - p >= 8) {
    uint64_t word;
    std::memcpy(&word, p, sizeof word);
    if (hasByteBelowText(word)) {
      for (int i = 0; i < 8; ++i) {
        if (!ordinary(p[i])) {
          return p + i;
        }
      }
    }
    p += 8;
  }
  while (p < end && ordinary(*p)) {
    ++p;
  }
  return p;
}

// The ordinary byte just taken and those that follow it in the buffer,
// appended in one go.
void appendOrdinaryRun(LineFile& file, std::string& line, size_t fitting) {
  const char* start = file.buffer.get() + file.position - 1;
  const char* end = nextRuleByte(start + 1, file.buffer.get() + file.filled);
  append(line, start, static_cast<size_t>(end - start), fitting);
  file.position = static_cast<size_t>(end - file.buffer.get());
}

// The LF rule: an LF is data, and so is the run of LFs it starts and the
// one byte after that run, whatever it is (a CR too, so LF CR never ends a
// line), except a NUL, which is dropped as everywhere. Takes the LF that
// starts the run as already taken; returns kEnd when the data ended inside
// the run.
Take appendLineFeedRun(LineFile& file, std::string& line, size_t fitting) {
  char c = kLF;
  do {
    append(line, c, fitting);
    if (takeByte(file, &c) == Take::kEnd) {
      return Take::kEnd;
    }
  } while (c == kLF);
  if (c != kNUL) {
    append(line, c, fitting);
  }
  return Take::kByte;
}

}  // namespace

int availableFileNumber() {
  int number = 1;
  while (number < kMaxFileNumber && table[static_cast<size_t>(number)]) {
    ++number;
  }
  lastNumber = number;
  return number;
}

int lastFileNumber() {
  return lastNumber;
}

void openFile(std::string_view name, int number, FileMode mode) {
  std::string path = normaliseName(name);
  if (number < 1 || number > kMaxFileNumber) {
    raiseError(kBadFileNameOrNumber, kSiteOpenFile);
  }
  if (table[static_cast<size_t>(number)]) {
    raiseError(kFileAlreadyOpen, kSiteOpenFile);
  }
  if (mode == FileMode::kWrite && isOpenPath(path)) {
    raiseError(kFileAlreadyOpen, kSiteOpenFile, path);
  }
  std::string temporary;
  struct stat st {};
  int fd = mode == FileMode::kRead ? openForRead(path, &st) : openForWrite(path, &temporary);
  size_t cost = fileBlockCost(path);
  if (!storeTryCharge(cost)) {
    sysClose(fd);
    if (mode == FileMode::kWrite) {
      dropTemporary(temporary);
    }
    raiseError(kOutOfMemory, kSiteOpenFile, path);
  }
  auto file = std::make_unique<LineFile>();
  file->fileNumber = static_cast<uint8_t>(number);
  file->mode = mode;
  file->handle = fd;
  file->path = std::move(path);
  file->temporary = std::move(temporary);
  file->dataRemains = mode == FileMode::kRead;
  file->truncatePending = mode == FileMode::kWrite;
  file->blockCost = cost;
  // The slack lets a short line be moved as kKeptLineSlack bytes wherever
  // in the block it starts (readKeptLines()), and holds the NULs after the
  // data where the quick way's scan stops (markDataEnd()).
  file->buffer = std::make_unique_for_overwrite<char[]>(kTransferSize + kKeptLineSlack);
  // Fewer blocks than bytes: holes, which reading skips.
  file->sparse = mode == FileMode::kRead && st.st_blocks * 512 < st.st_size;
  file->size = st.st_size;
  file->owner = st.st_uid;
  table[static_cast<size_t>(number)] = std::move(file);
  ++openCount;
}

std::string readLine(int number) {
  std::string line;
  readLineInto(number, &line);
  return line;
}

namespace {

// Where lines that cannot be views of the buffer are put together: a line
// that runs past the bytes in the buffer, or holds an LF or a NUL. Kept
// from line to line, so it seldom allocates.
std::string assembled;

// The line rules one byte at a time, for every line the fast way in
// readLineView() does not take. The first byte is taken already.
void assembleLine(LineFile& file, char c, size_t fitting) {
  std::string& line = assembled;
  line.clear();
  for (;;) {
    if (c == kCR) {
      char next;
      if (takeByte(file, &next) == Take::kByte && next != kLF) {
        putBack(file);
      }
      return;
    }
    if (c == kLF) {
      if (appendLineFeedRun(file, line, fitting) == Take::kEnd) {
        return;
      }
    } else if (c != kNUL) {
      appendOrdinaryRun(file, line, fitting);
      // The usual end of a line, both bytes already in the buffer.
      const char* at = file.buffer.get() + file.position;
      if (file.filled - file.position >= 2 && at[0] == kCR && at[1] == kLF) {
        file.position += 2;
        return;
      }
    }
    if (takeByte(file, &c) == Take::kEnd) {
      return;
    }
  }
}

[[noreturn]] void raiseTooLong(size_t fitting) {
  raiseError(kMaxStringLength <= fitting + 1 ? kIllegalFunctionCall : kOutOfStringSpace,
             kSiteReadLine);
}

// The first byte below kFirstTextByte from `p` on, in the block of a file
// being read, at most its data's end: the NULs markDataEnd() put there end
// the scan, which therefore needs no bound. The bytes of a line of text are
// seldom below kFirstTextByte but for its CR.
inline const char* nextControlByte(const char* p) {
#if defined(__SSE2__)
  // Thirty-two bytes at a time, which the slack after the data always
  // holds: a usual line and its CR in one test.
  for (;;) {
    unsigned low = bytesBelowText(p) | (bytesBelowText(p + 16) << 16);
    if (low != 0) {
      return p + __builtin_ctz(low);
    }
    p += 32;
  }
#else
  while (static_cast<unsigned char>(*p) >= kFirstTextByte) {
    ++p;
  }
  return p;
#endif
}
static_assert(kKeptLineSlack >= 32, "the scan reads 32 bytes from the data's end");

// The quick way's one rule: the line that starts at `start` is bytes of
// text up to a CR, all in [start, end), with a byte after the CR that is
// there too and is not a Ctrl-Z. Such a line is exactly what the byte
// rules make of it: no byte on the way is one they act on, and the end
// (CR LF, or a lone CR whose next byte begins the next line) is decided by
// a byte at hand. Returns its CR, or nullptr for any other line, which the
// rules then read a byte at a time. `end` is the end of the block's data.
inline const char* quickLineEnd(const char* start, const char* end) {
  const char* stop = nextControlByte(start);
  if (end - stop >= 2 && stop[0] == kCR && stop[1] != kCtrlZ) {
    return stop;
  }
  return nullptr;
}

// Where the next line starts after the quick line that ends at `cr`.
inline const char* afterQuickLine(const char* cr) {
  return cr + (cr[1] == kLF ? 2 : 1);
}

// Every line the quick way of readLineView() leaves: the rules a byte at a
// time, into `assembled`.
[[gnu::noinline]] std::string_view readAssembledLine(LineFile& file) {
  char c;
  if (takeByte(file, &c) == Take::kEnd) {
    raiseError(kInputPastEnd, kSiteReadLine, file.path);
  }
  assembleLine(file, c, longestFitting());
  storeCharge(stringCost(assembled.size()));
  return assembled;
}

}  // namespace

namespace {

// One line of `file`, open for reading, as readLineView() gives it;
// *inBlock tells whether it is a view of the read block.
inline std::string_view takeLineView(LineFile& file, bool* inBlock) {
  // Most lines are bytes of text and a CR, all in the buffer, followed by
  // a byte that is there too: the line is a view of the buffer as it is.
  // Anything else below 0x1B on the way (an LF, a NUL, a Ctrl-Z, a TAB)
  // leaves the line to the rules a byte at a time.
  if (quickLines && file.dataRemains && file.position < file.filled) {
    const char* base = file.buffer.get();
    const char* start = base + file.position;
    const char* stop = quickLineEnd(start, base + file.filled);
    if (stop != nullptr) {
      auto length = static_cast<size_t>(stop - start);
      if (length >= kMaxStringLength || !storeTryCharge(stringCost(length))) {
        raiseTooLong(longestFitting());
      }
      file.position = static_cast<size_t>(afterQuickLine(stop) - base);
      *inBlock = true;
      return {start, length};
    }
  }
  *inBlock = false;
  return readAssembledLine(file);
}

LineFile& openedForReading(int number) {
  LineFile& file = openedFile(number, kSiteReadLine);
  if (file.mode != FileMode::kRead) {
    raiseError(kInputPastEnd, kSiteReadLine);
  }
  return file;
}

}  // namespace

std::string_view readLineView(int number) {
  bool inBlock = false;
  return takeLineView(openedForReading(number), &inBlock);
}

namespace {

// Keeps `line` (trimmed to `kept` bytes) as line i of `lines`, at `at`, with
// CR LF after it; returns where the next line goes.
size_t keepLine(const KeptLines& lines, size_t i, size_t at, const char* line, size_t kept) {
  // Cannot happen while the store counts right (see KeptLines); a wrong
  // count must not write past the text all the same.
  if (kept + 2 > lines.capacity - at) {
    raiseError(kOutOfStringSpace, kSiteStringStore);
  }
  char* to = lines.text + at;
  std::memcpy(to, line, kept);
  to[kept] = kCR;
  to[kept + 1] = kLF;
  at += kept + 2;
  lines.starts[i + 1] = static_cast<uint32_t>(at);
  return at;
}

// Where keepShortLines() stopped: the next byte of the block, where the
// next line goes in the text, and its index.
struct KeptRun {
  const char* from;
  size_t at;
  size_t index;
};

// The usual lines of a language file, in a loop of their own with little
// else live: from run.from on, as long as lines are taken the quick way, are
// kept in kKeptLineSlack bytes and fit in the store, lines run.index up to
// lines.count are kept as readKeptLines() keeps them. Stops at the first
// line that is not such a one, for the caller's longer way to take.
[[gnu::noinline]] KeptRun keepShortLines(KeptRun run, const char* end, const KeptLines& lines) {
  // In locals whose address nothing takes: the text is written through a
  // char pointer, after which anything in memory must be read again.
  char* const text = lines.text;
  uint32_t* const starts = lines.starts;
  uint32_t* const held = lines.held;
  const size_t count = lines.count;
  const size_t textLimit = lines.capacity - kKeptLineSlack;
  const char* p = run.from;
  size_t at = run.at;
  size_t i = run.index;
  for (; i < count; ++i) {
    const char* stop = quickLineEnd(p, end);
    if (stop == nullptr) {
      break;
    }
    auto length = static_cast<size_t>(stop - p);
    // Most lines end in a byte of text, and are kept whole.
    size_t kept = length;
    if (length != 0 && stop[-1] == ' ') {
      kept = lengthWithoutTrailingSpaces({p, length});
    }
    if (kept + 2 > kKeptLineSlack || at > textLimit) {
      break;
    }
    size_t cost = stringCost(length);
    size_t keptCost = stringCost(kept);
    // No line this short is too long: what stops it is the store.
    if (!storeTryChargeThenRelease(cost, cost - keptCost + held[i])) {
      break;
    }
    held[i] = static_cast<uint32_t>(keptCost);
    // What lies past the line is written over by its CR LF and the next
    // line, or never out.
    char* to = text + at;
    std::memcpy(to, p, kKeptLineSlack);
    to[kept] = kCR;
    to[kept + 1] = kLF;
    at += kept + 2;
    starts[i + 1] = static_cast<uint32_t>(at);
    p = afterQuickLine(stop);
  }
  return {p, at, i};
}

}  // namespace

void readKeptLines(int number, KeptLines lines, size_t* reached) {
  *reached = 0;
  LineFile& file = openedForReading(number);
  const char* const base = file.buffer.get();
  size_t position = file.position;
  size_t filled = file.filled;
  size_t at = lines.starts[0];
  // The quick way needs data in the block; it ends where the data does.
  size_t quickEnd = quickLines && file.dataRemains ? filled : 0;
  for (size_t i = 0; i < lines.count; ++i) {
    if (position < quickEnd) {
      KeptRun run = keepShortLines({base + position, at, i}, base + filled, lines);
      position = static_cast<size_t>(run.from - base);
      at = run.at;
      i = run.index;
      if (i == lines.count) {
        break;
      }
    }
    // The line that ended the run: a long one, one too long or without
    // room in the store, or one for the byte rules.
    if (position < quickEnd) {
      const char* start = base + position;
      const char* stop = quickLineEnd(start, base + filled);
      if (stop != nullptr) {
        auto length = static_cast<size_t>(stop - start);
        size_t cost = stringCost(length);
        size_t kept = lengthWithoutTrailingSpaces({start, length});
        size_t keptCost = stringCost(kept);
        *reached = i;
        if (length >= kMaxStringLength ||
            !storeTryChargeThenRelease(cost, cost - keptCost + lines.held[i])) {
          file.position = position;
          raiseTooLong(longestFitting());
        }
        position = static_cast<size_t>(afterQuickLine(stop) - base);
        lines.held[i] = static_cast<uint32_t>(keptCost);
        at = keepLine(lines, i, at, start, kept);
        continue;
      }
    }
    *reached = i;
    file.position = position;
    std::string_view line = readAssembledLine(file);
    position = file.position;
    filled = file.filled;
    quickEnd = quickLines && file.dataRemains ? filled : 0;
    size_t kept = lengthWithoutTrailingSpaces(line);
    size_t keptCost = stringCost(kept);
    storeRelease(stringCost(line.size()) - keptCost + lines.held[i]);
    lines.held[i] = static_cast<uint32_t>(keptCost);
    at = keepLine(lines, i, at, line.data(), kept);
  }
  file.position = position;
  *reached = lines.count;
}

void readLineInto(int number, std::string* out) {
  std::string_view line = readLineView(number);
  out->assign(line.data(), line.size());
}

namespace {

// Puts `n` bytes into the block of `file`, handing the block over only
// when it is full and more is to come, so that where the disk sees a write
// never depends on how the bytes were given.
void putBytes(LineFile& file, const char* p, size_t n) {
  while (n > 0) {
    if (file.position == kTransferSize) {
      flushBuffer(file, kSiteWriteLine);
    }
    size_t chunk = std::min(n, kTransferSize - file.position);
    std::memcpy(file.buffer.get() + file.position, p, chunk);
    file.position += chunk;
    p += chunk;
    n -= chunk;
  }
}

}  // namespace

void writeLine(int number, std::string_view text) {
  LineFile& file = openedFile(number, kSiteWriteLine);
  if (file.mode != FileMode::kWrite) {
    raiseError(kBadFileMode, kSiteWriteLine);
  }
  static constexpr char kLineEnd[2] = {kCR, kLF};
  if (text.size() + 2 <= kTransferSize - file.position) {
    char* at = file.buffer.get() + file.position;
    std::memcpy(at, text.data(), text.size());
    std::memcpy(at + text.size(), kLineEnd, 2);
    file.position += text.size() + 2;
    return;
  }
  putBytes(file, text.data(), text.size());
  putBytes(file, kLineEnd, 2);
}

void writeLines(int number, const std::string* lines, size_t count) {
  LineFile& file = openedFile(number, kSiteWriteLine);
  if (file.mode != FileMode::kWrite) {
    raiseError(kBadFileMode, kSiteWriteLine);
  }
  // One look-up for all: each line that fits in the block goes in as
  // writeLine() would put it; one that does not takes writeLine().
  char* block = file.buffer.get();
  for (size_t i = 0; i < count; ++i) {
    std::string_view text = lines[i];
    if (text.size() + 2 > kTransferSize - file.position) {
      writeLine(number, text);
      continue;
    }
    static constexpr char kLineEnd[2] = {kCR, kLF};
    char* at = block + file.position;
    std::memcpy(at, text.data(), text.size());
    std::memcpy(at + text.size(), kLineEnd, 2);
    file.position += text.size() + 2;
  }
}

void writeText(int number, std::string_view text) {
  LineFile& file = openedFile(number, kSiteWriteLine);
  if (file.mode != FileMode::kWrite) {
    raiseError(kBadFileMode, kSiteWriteLine);
  }
  // The bytes reach the block and the disk exactly where the same lines
  // given to writeLine() one by one would put them.
  putBytes(file, text.data(), text.size());
}

void closeFile(int number) {
  LineFile* file = lookup(number);
  if (file == nullptr) {
    return;
  }
  if (file->mode == FileMode::kRead) {
    sysClose(file->handle);
    release(number);
    return;
  }
  flushBuffer(*file, kSiteCloseFile);
  // Publish only what has reached the disk.
  int err = 0;
  if (sysFsync(file->handle) != 0) {
    err = errno;
  }
  if (sysClose(file->handle) != 0 && err == 0) {
    err = errno;
  }
  file->handle = -1;
  // The new name is durable at syncClosedFiles(), once for every file.
  if (err == 0 && publishTemporary(file->temporary, file->path) != 0) {
    err = errno;
  }
  if (err == 0) {
    file->temporary.clear();
  }
  if (err != 0) {
    std::string path = file->path;
    discardWrite(*file);
    release(number);
    raiseOsError(OsOp::kWrite, err, kSiteCloseFile, path);
  }
  std::string path = file->path;
  release(number);
  // Until the run's one directory sync, a power loss keeps the old file
  // whole, which is all a language file needs.
  err = noteDirectoryChange();
  if (err != 0) {
    raiseOsError(OsOp::kWrite, err, kSiteCloseFile, path);
  }
  lastPublished = std::move(path);
}

void syncClosedFiles() {
  int err = syncNotedChanges();
  if (err != 0) {
    raiseOsError(OsOp::kWrite, err, kSiteCloseFile, lastPublished);
  }
}

void abandonFile(int number) {
  LineFile* file = lookup(number);
  if (file == nullptr) {
    return;
  }
  if (file->mode == FileMode::kWrite) {
    discardWrite(*file);
  } else {
    sysClose(file->handle);
  }
  release(number);
}

void closeAllFiles() {
  for (int number = 1; number <= kMaxFileNumber; ++number) {
    abandonFile(number);
  }
  unlockCurrentDirectory();
}

bool isOpenPath(std::string_view path) {
  int seen = 0;
  for (const auto& file : table) {
    if (seen == openCount) {
      return false;
    }
    if (file) {
      if (file->path == path) {
        return true;
      }
      ++seen;
    }
  }
  return false;
}

void useQuickLines(bool on) {
  quickLines = on;
}

void lineFilesReset() {
  closeAllFiles();
  quickLines = true;
  syncNotedChanges();
  lastNumber = 0;
  lastPublished.clear();
  forgetRunFacts();
  forgetRandomBytes();
}

int fileDescriptor(int number) {
  const LineFile* file = lookup(number);
  return file == nullptr ? -1 : file->handle;
}

const FileTable& fileTable() {
  return table;
}

}  // namespace peldron
