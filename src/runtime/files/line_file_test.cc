#include "runtime/files/line_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <random>
#include <string_view>

#include "runtime/error.h"
#include "runtime/files/dir_files.h"
#include "runtime/os.h"
#include "runtime/string_store.h"
#include "test_support.h"

namespace peldron {
namespace {

using test::readFile;
using test::writeFile;

// Every test runs in a fresh directory with an empty file table and store.
class LineFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    lineFilesReset();
    storeReset();
  }
  void TearDown() override {
    restoreOsCalls();
    lineFilesReset();
    storeReset();
  }
  std::string path(const std::string& name) const { return dir_ / name; }
  // Whether any temporary file, of this run or another, is left.
  bool temporaryLeft() const {
    for (const std::string& name : test::listDirectory(dir_.path)) {
      if (isTemporaryName(name)) {
        return true;
      }
    }
    return false;
  }

  test::CurrentTempDir dir_;
};

// Reads lines until end of data; the count is bounded so a reader that
// never reaches the end fails the test instead of hanging.
std::vector<std::string> readAll(const std::string& name) {
  int n = availableFileNumber();
  openFile(name, n, FileMode::kRead);
  std::vector<std::string> lines;
  for (int i = 0; i < 100000; ++i) {
    try {
      lines.push_back(readLine(n));
    } catch (const ErrorRaised& error) {
      EXPECT_EQ(error.number, kInputPastEnd);
      break;
    }
  }
  closeFile(n);
  return lines;
}

// `bytes` with every byte outside 0x20..0x7E as \xHH, for a message.
std::string printable(std::string_view bytes) {
  std::string out;
  for (char c : bytes) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x20 && u < 0x7F) {
      out += c;
    } else {
      static const char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[u >> 4];
      out += kHex[u & 15U];
    }
  }
  return out;
}

// The byte rules one byte at a time, as plainly as they can be written,
// without the limits of length and store: what every way of reading a
// file must give.
std::vector<std::string> referenceLines(std::string_view bytes) {
  const size_t end = std::min(bytes.size(), bytes.find('\x1a'));
  size_t at = 0;
  auto take = [&](char* c) {
    if (at >= end) {
      return false;
    }
    *c = bytes[at++];
    return true;
  };
  std::vector<std::string> lines;
  char c = 0;
  while (take(&c)) {
    std::string line;
    for (;;) {
      if (c == '\r') {
        char next = 0;
        if (take(&next) && next != '\n') {
          --at;
        }
        break;
      }
      if (c == '\n') {
        line += c;
        bool more = take(&c);
        while (more && c == '\n') {
          line += c;
          more = take(&c);
        }
        if (!more) {
          break;
        }
        if (c != '\0') {
          line += c;
        }
      } else if (c != '\0') {
        line += c;
      }
      if (!take(&c)) {
        break;
      }
    }
    lines.push_back(std::move(line));
  }
  return lines;
}

// What one reading of a file gave: the lines, the error that ended it (0
// for none), where it stopped (readKeptLines()'s index), and the store.
struct Reading {
  std::vector<std::string> lines;
  uint16_t error = 0;
  size_t reached = 0;
  size_t used = 0;
  size_t highWater = 0;
  // readKept(): where the file stands once every line is kept, then the
  // lines readLine() gives after them and the error that ends those.
  size_t position = 0;
  bool dataRemains = false;
  std::vector<std::string> rest;
  uint16_t restError = 0;
  bool operator==(const Reading&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Reading& r) {
  out << r.lines.size() << " lines, error " << r.error << ", reached " << r.reached << ", used "
      << r.used << ", high water " << r.highWater;
  return out;
}

// Reads `name` with readLine() until an error, keeping every line in the
// store, as the hint list does.
Reading readEveryLine(const std::string& name) {
  Reading r;
  int n = availableFileNumber();
  openFile(name, n, FileMode::kRead);
  for (;;) {
    ErrorRaised raised = test::outcome([&] { r.lines.push_back(readLine(n)); });
    if (raised.number != 0) {
      r.error = raised.number;
      break;
    }
  }
  r.reached = r.lines.size();
  r.used = storeUsed();
  r.highWater = storeHighWater();
  closeFile(n);
  return r;
}

// Reads `count` lines of `name` with readKeptLines(), each in place of a
// stored string of `heldBefore` bytes; the lines as kept, trailing spaces
// gone.
Reading readKept(const std::string& name, size_t count, uint32_t heldBefore = 0) {
  Reading r;
  std::vector<char> text(kStringSpace + (2 * count) + kKeptLineSlack);
  std::vector<uint32_t> starts(count + 1, 0);
  std::vector<uint32_t> held(count, heldBefore);
  storeCharge(heldBefore * count);
  int n = availableFileNumber();
  openFile(name, n, FileMode::kRead);
  ErrorRaised raised = test::outcome([&] {
    readKeptLines(n, {count, text.data(), text.size(), starts.data(), held.data()}, &r.reached);
  });
  r.error = raised.number;
  for (size_t i = 0; i < r.reached; ++i) {
    r.lines.emplace_back(text.data() + starts[i], starts[i + 1] - starts[i] - 2);
    EXPECT_EQ(std::string_view(text.data() + starts[i + 1] - 2, 2), "\r\n");
    EXPECT_EQ(held[i], stringCost(r.lines.back().size()));
  }
  r.used = storeUsed();
  r.highWater = storeHighWater();
  // Where a line that failed left off is no one's to know.
  if (r.error == 0) {
    r.position = fileTable()[static_cast<size_t>(n)]->position;
    r.dataRemains = fileTable()[static_cast<size_t>(n)]->dataRemains;
  }
  while (r.error == 0) {
    ErrorRaised rest = test::outcome([&] { r.rest.push_back(readLine(n)); });
    if (rest.number != 0) {
      r.restError = rest.number;
      break;
    }
  }
  closeFile(n);
  return r;
}

std::vector<std::string> withoutTrailingSpaces(std::vector<std::string> lines) {
  for (std::string& line : lines) {
    line.resize(lengthWithoutTrailingSpaces(line));
  }
  return lines;
}

TEST_F(LineFileTest, ReadsLinesByTheByteRules) {
  const std::string cr = "\r", lf = "\n", nul(1, '\0'), ctrlZ = "\x1A";
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"empty file", "", {}},
      {"no final line end", "ab\r\ncd", {"ab", "cd"}},
      {"final CR LF adds no line", "ab\r\n", {"ab"}},
      {"two empty lines", "\r\n\r\n", {"", ""}},
      {"lone CR ends a line", "ab" + cr + "cd\r\n", {"ab", "cd"}},
      {"CR CR LF", "ab\r\r\ncd", {"ab", "", "cd"}},
      {"lone LF is data", "ab" + lf + "cd\r\n", {"ab\ncd"}},
      {"LF CR is data", "ab\n\rcd\r\n", {"ab\n\rcd"}},
      {"LF NUL CR", "ab\n" + nul + "\r", {"ab\n"}},
      {"LF-only file is one line", "a\nb\nc\n", {"a\nb\nc\n"}},
      {"run of LFs then CR kept", "a\n\n\rb\r\n", {"a\n\n\rb"}},
      {"Ctrl-Z ends the data", "ab\r\ncd" + ctrlZ + "ef\r\n", {"ab", "cd"}},
      {"Ctrl-Z after last line", "ab\r\n" + ctrlZ, {"ab"}},
      {"Ctrl-Z first", ctrlZ + "ab\r\n", {}},
      {"NUL vanishes", "ab" + nul + "cd\r\n", {"abcd"}},
      {"blanks and tabs kept", "  a\t \r\n\t\r\n", {"  a\t ", "\t"}},
      {"high bytes kept", "\xff\x80\"'\r\n", {"\xff\x80\"'"}},
      {"Ctrl-Z in a last line after a TAB",
       "ab\r\n\tABC\x1a"
       "DEFGHIJ",
       {"ab", "\tABC"}},
      {"ESC and TAB are text", "\x1b[1m\tx\r\n", {"\x1b[1m\tx"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(path("IN.TXT"), c.bytes);
    EXPECT_EQ(readAll("IN.TXT"), c.lines);
  }
}

TEST_F(LineFileTest, LineEndsAndLongLinesCrossBlocks) {
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::string> lines;
  };
  const std::string first(511, 'x');
  const Case cases[] = {
      {"CR at byte 512, LF at 513", first + "\r\nnext\r\n", {first, "next"}},
      {"CR at byte 512, other byte at 513", first + "\rnext", {first, "next"}},
      {"LF at 512, CR at 513", first + "\n\rmore\r\n", {first + "\n\rmore"}},
      {"600-byte line", std::string(600, 'q') + "\r\n", {std::string(600, 'q')}},
      {"32,766-byte line", std::string(32766, 'w') + "\r\n", {std::string(32766, 'w')}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(path("IN.TXT"), c.bytes);
    EXPECT_EQ(readAll("IN.TXT"), c.lines);
  }
}

// A line that starts in one 64 KiB block and ends in the next: the quick
// way, which looks past the data of a block, must stop where the data
// ends, and the rules take the line across; so for the line after it.
TEST_F(LineFileTest, ALineAcrossTheEndOfABlock) {
  const std::string a(32000, 'a'), b(32000, 'b'), c(3000, 'c');
  writeFile(path("IN.TXT"), a + "\r\n" + b + "\r\n" + c + "\r\nd\r\n");
  int n = availableFileNumber();
  openFile("IN.TXT", n, FileMode::kRead);
  std::vector<std::string> lines;
  ErrorRaised end = test::outcome([&] {
    for (;;) {
      std::string line = readLine(n);
      lines.push_back(std::string(1, line.empty() ? '-' : line[0]) + std::to_string(line.size()));
      storeDrop(line);
    }
  });
  EXPECT_EQ(end.number, kInputPastEnd);
  EXPECT_EQ(lines, (std::vector<std::string>{"a32000", "b32000", "c3000", "d1"}));
}

// The rules are about bytes: wherever the system's reads end, even one
// byte at a time or just around the old 512-byte block, the lines are the
// same.
size_t readLimit = 0;
size_t readCalls = 0;
size_t bytesRead = 0;
ssize_t limitedRead(int fd, void* buf, size_t count) {
  ++readCalls;
  ssize_t n = ::read(fd, buf, std::min(count, readLimit));
  bytesRead += n > 0 ? static_cast<size_t>(n) : 0;
  return n;
}

TEST_F(LineFileTest, LinesDoNotDependOnWhereReadsEnd) {
  const std::string nul(1, '\0');
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"CR LF", "ab\r\ncd", {"ab", "cd"}},
      {"CR CR LF", "ab\r\r\ncd", {"ab", "", "cd"}},
      {"run of LFs then CR", "a\n\n\rb\r\n", {"a\n\n\rb"}},
      {"LF NUL CR", "ab\n" + nul + "\r", {"ab\n"}},
      {"CR NUL LF", "\r" + nul + "\ncd", {"", "\ncd"}},
      {"NULs", "ab" + nul + nul + "cd\r\n", {"abcd"}},
      {"Ctrl-Z",
       "ab\r\ncd\x1A"
       "ef\r\n",
       {"ab", "cd"}},
      {"CR at byte 512, LF at 513",
       std::string(511, 'x') + "\r\ny\r\n",
       {std::string(511, 'x'), "y"}},
      {"long line", std::string(3000, 'q') + "\r\nz", {std::string(3000, 'q'), "z"}},
  };
  for (size_t limit : {size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{511}, size_t{512},
                       size_t{513}, kTransferSize}) {
    readLimit = limit;
    os.read = limitedRead;
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.what) + ", reads of " + std::to_string(limit));
      writeFile(path("IN.TXT"), c.bytes);
      EXPECT_EQ(readAll("IN.TXT"), c.lines);
    }
  }
}

// Each scan of a line looks at 32, 16 or 8 bytes at once, then at one: a
// rule byte acts wherever in those pieces it falls, after text that the
// quick way takes and after a TAB or an ESC, which leave the line to the
// rules; in the first line, read before the block holds anything, and in
// a later one; in the middle of a file and at its end.
TEST_F(LineFileTest, ARuleByteActsWhereverItFallsInARun) {
  const std::string rules[] = {"\r", "\n", std::string(1, '\0'), "\x1a", "\r\n", "\r\x1a"};
  const std::string longTail = std::string(40, 'y') + "\r\nz";
  int failures = 0;
  for (const std::string before : {"", "ab\r\n"}) {
    for (const std::string opener : {"", "\t", "\x1b"}) {
      for (const std::string& rule : rules) {
        for (size_t k = 0; k <= 40; ++k) {
          for (const std::string& tail : {std::string(), std::string("y"), longTail}) {
            std::string bytes = before + opener;
            bytes.append(k, 'x').append(rule).append(tail);
            writeFile(path("IN.TXT"), bytes);
            const std::vector<std::string> want = referenceLines(bytes);
            Reading read = readEveryLine("IN.TXT");
            storeReset();
            Reading kept = readKept("IN.TXT", want.size());
            storeReset();
            // Kept, the lines leave the file just where the rules do.
            useQuickLines(false);
            Reading keptByRules = readKept("IN.TXT", want.size());
            useQuickLines(true);
            storeReset();
            if (read.lines != want || read.error != kInputPastEnd || kept.lines != want ||
                kept.error != 0 || kept != keptByRules) {
              ADD_FAILURE() << "before " << before.size() << " bytes, opener " << printable(opener)
                            << ", " << k << " x, rule " << printable(rule) << ", tail of "
                            << tail.size() << ": read " << read << "; kept " << kept;
              if (++failures == 5) {
                return;
              }
            }
          }
        }
      }
    }
  }
}

// The longest line, 32,766 bytes, is taken whole and one more byte raises
// 5, whether the line comes first (when the block is still empty) or after
// another, and whether it is read alone or kept with the lines around it.
TEST_F(LineFileTest, TheLongestLineHoldsWhereverItStands) {
  for (const std::string before : {"", "a\r\n"}) {
    for (size_t length : {kMaxStringLength - 1, kMaxStringLength, kMaxStringLength + 1}) {
      SCOPED_TRACE(std::to_string(length) + " bytes after " + std::to_string(before.size()));
      // Its trailing blanks count until it is kept.
      const std::string longest = std::string(length - 3, 'w') + "   ";
      writeFile(path("IN.TXT"), before + longest + "\r\nz\r\n");
      const bool fits = length < kMaxStringLength;
      const size_t first = before.empty() ? 0 : 1;

      Reading read = readEveryLine("IN.TXT");
      EXPECT_EQ(read.error, fits ? kInputPastEnd : kIllegalFunctionCall);
      ASSERT_EQ(read.lines.size(), first + (fits ? 2 : 0));
      if (fits) {
        EXPECT_EQ(read.lines[first], longest);
      }
      storeReset();

      Reading kept = readKept("IN.TXT", first + 2);
      EXPECT_EQ(kept.error, fits ? 0 : kIllegalFunctionCall);
      EXPECT_EQ(kept.reached, fits ? first + 2 : first);
      if (fits) {
        EXPECT_EQ(kept.lines[first], longest.substr(0, length - 3));
      }
      storeReset();
    }
  }
}

// A file for the comparison of the quick way with the byte rules: pieces
// that the rules tell apart, in random order and number; text runs of
// lengths about the scans' 8, 16 and 32 bytes and beyond the slack a kept
// line moves in, holding now and then a byte below 0x20 that is text (TAB,
// ESC, ...) or a byte above 0x7E.
std::string randomLineFile(std::mt19937& random) {
  auto pick = [&random](uint32_t n) { return static_cast<size_t>(random() % n); };
  static const char kOddBytes[] = {'\t', '\x1b', '\x01', '\x19', '\x1f', '\x7f', '\x80', '\xff'};
  std::string bytes;
  const size_t pieces = pick(80);
  for (size_t p = 0; p < pieces; ++p) {
    switch (pick(12)) {
      case 0:
      case 1:
      case 2:
      case 3:
      case 4: {
        static const size_t kAround[] = {0, 6, 14, 30, 62, 126};
        size_t length = pick(4) == 0 ? pick(70) : kAround[pick(6)] + pick(5);
        if (pick(40) == 0) {
          length = 600 + pick(100);
        }
        for (size_t i = 0; i < length; ++i) {
          bytes +=
              pick(16) == 0 ? kOddBytes[pick(sizeof kOddBytes)] : static_cast<char>('a' + pick(26));
        }
        break;
      }
      case 5:
        bytes.append(1 + pick(9), ' ');
        break;
      case 6:
      case 7:
        bytes += "\r\n";
        break;
      case 8:
        bytes += '\r';
        break;
      case 9:
        bytes += '\n';
        break;
      case 10:
        bytes += '\0';
        break;
      default:
        bytes += pick(6) == 0 ? "\x1a" : "\r\n";
        break;
    }
  }
  return bytes;
}

// The quick way and the byte rules read the same bytes alike: the same
// lines, charges, high water, error and index, and the same lines after
// the kept ones; and what both read is what the rules say. Random files,
// read in random sizes, some with a store near full or a line too long.
// Seeded, so a failure names a case that shows it again.
TEST_F(LineFileTest, TheQuickWayReadsAsTheByteRulesDo) {
  // The comparison means something only if the switch switches: the quick
  // way refuses a line too long before it takes a byte of it, the rules
  // take its bytes up to the limit; so where the file stands after the
  // refusal tells which way read it, for readLine() and readKeptLines().
  writeFile(path("IN.TXT"), "a\r\n" + std::string(kMaxStringLength, 'w') + "\r\n");
  for (bool quick : {true, false}) {
    SCOPED_TRACE(quick ? "quick" : "by the rules");
    useQuickLines(quick);
    int n = availableFileNumber();
    openFile("IN.TXT", n, FileMode::kRead);
    readLine(n);
    EXPECT_EQ(test::raisedNumber([n] { readLine(n); }), kIllegalFunctionCall);
    EXPECT_EQ(fileTable()[static_cast<size_t>(n)]->position == 3, quick);
    closeFile(n);
    storeReset();

    // Kept from the start, or after the first line is read alone.
    for (size_t before : {0U, 1U}) {
      openFile("IN.TXT", n, FileMode::kRead);
      if (before == 1) {
        readLine(n);
      }
      std::vector<char> text(kStringSpace + 4 + kKeptLineSlack);
      uint32_t starts[3] = {};
      uint32_t held[2] = {};
      size_t reached = 0;
      EXPECT_EQ(test::raisedNumber([&] {
                  readKeptLines(n, {2 - before, text.data(), text.size(), starts, held}, &reached);
                }),
                kIllegalFunctionCall);
      EXPECT_EQ(reached, 1 - before);
      EXPECT_EQ(fileTable()[static_cast<size_t>(n)]->position == 3, quick);
      closeFile(n);
      storeReset();
    }
  }
  useQuickLines(true);

  std::mt19937 random(20270104);
  auto pick = [&random](uint32_t n) { return static_cast<size_t>(random() % n); };
  int failures = 0;
  for (int round = 0; round < 1500 && failures < 5; ++round) {
    std::string bytes = randomLineFile(random);
    if (pick(40) == 0) {
      // One byte either side of the longest line, after a line end.
      size_t at = bytes.find("\r\n", pick(static_cast<uint32_t>(bytes.size()) + 1));
      at = at == std::string::npos ? bytes.size() : at + 2;
      bytes.insert(at, std::string(kMaxStringLength - 2 + pick(3), 'L') + "\r\n");
    }
    writeFile(path("IN.TXT"), bytes);
    static const size_t kLimits[] = {1, 2, 7, 16, 33, 100, 512};
    readLimit = pick(3) == 0 ? kLimits[pick(7)] : kTransferSize;
    os.read = limitedRead;
    // The room left once the file is open: little in some rounds.
    const size_t room = pick(5) == 0 ? fileBlockCost("IN.TXT") + pick(600) : kStringSpace;
    const uint32_t heldBefore = pick(3) == 0 ? 2 * static_cast<uint32_t>(pick(20)) : 0;
    const std::vector<std::string> want = referenceLines(bytes);
    const size_t count = want.size() + 1 - std::min(want.size() + 1, pick(3));

    Reading ways[2][2];
    for (int quick = 0; quick < 2; ++quick) {
      useQuickLines(quick == 1);
      storeReset();
      storeCharge(kStringSpace - room);
      ways[quick][0] = readEveryLine("IN.TXT");
      storeReset();
      storeCharge(kStringSpace - room);
      ways[quick][1] = readKept("IN.TXT", count, room == kStringSpace ? heldBefore : 0);
    }
    useQuickLines(true);
    restoreOsCalls();
    const Reading& read = ways[1][0];
    const Reading& kept = ways[1][1];
    const bool same = ways[0][0] == read && ways[0][1] == kept;
    // What either reads is what the rules say: every line when the data
    // ends, the lines before the one too long or without room otherwise.
    auto rightUpTo = [&want, count](const Reading& r, size_t index, bool trimmed) {
      if (index > want.size() || r.lines.size() != index) {
        return false;
      }
      std::vector<std::string> head(want.begin(), want.begin() + static_cast<ptrdiff_t>(index));
      if (trimmed) {
        head = withoutTrailingSpaces(std::move(head));
      }
      if (r.lines != head) {
        return false;
      }
      return r.error == kInputPastEnd ? index == want.size()
                                      : r.error != 0 || index == std::min(count, want.size());
    };
    const bool right = rightUpTo(read, read.lines.size(), false) &&
                       rightUpTo(kept, kept.reached, true) &&
                       (read.error == kInputPastEnd || read.error == kIllegalFunctionCall ||
                        read.error == kOutOfStringSpace);
    if (!same || !right) {
      ADD_FAILURE() << "round " << round << " (" << bytes.size() << " bytes, reads of " << readLimit
                    << ", room " << room << ", " << count << " kept): quick " << read << "; kept "
                    << kept << "; by the rules " << ways[0][0] << "; kept " << ways[0][1]
                    << "; rules say " << want.size() << " lines";
      ++failures;
    }
  }
}

// A hole reads as the NUL bytes it stands for, without being read: the
// lines of a file with holes are those of the same file with the NULs
// written out, in every place where a NUL changes a line.
TEST_F(LineFileTest, HolesReadAsNulBytesWithoutBeingRead) {
  constexpr off_t kHole = off_t{1} << 20;
  struct Case {
    const char* what;
    std::vector<std::string> pieces;  // data, a hole between each two
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"inside a line", {"ab", "cd\r\n"}, {"abcd"}},
      {"after an LF", {"ab\n", "\rcd\r\n"}, {"ab\n", "cd"}},
      {"after a CR", {"ab\r", "\ncd\r\n"}, {"ab", "\ncd"}},
      {"at the start and the end", {"", "ab\r\n", ""}, {"ab", ""}},
      {"several", {"a", "b", "c\r\n", "d\r\n"}, {"abc", "d"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string dense;
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      dense.resize(static_cast<size_t>(i) * kHole);
      dense += c.pieces[i];
    }
    writeFile(path("DENSE.TXT"), dense);
    int fd = ::open(path("HOLES.TXT").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      const std::string& piece = c.pieces[i];
      ASSERT_EQ(::pwrite(fd, piece.data(), piece.size(), static_cast<off_t>(i) * kHole),
                static_cast<ssize_t>(piece.size()));
    }
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(dense.size())), 0);
    ASSERT_EQ(::fsync(fd), 0);
    struct stat st;
    ASSERT_EQ(::fstat(fd, &st), 0);
    ::close(fd);
    if (st.st_blocks * 512 >= st.st_size) {
      GTEST_SKIP() << "this file system stores no holes";
    }
    EXPECT_EQ(readAll("DENSE.TXT"), c.lines);
    readLimit = kTransferSize;
    bytesRead = 0;
    os.read = limitedRead;
    EXPECT_EQ(readAll("HOLES.TXT"), c.lines);
    restoreOsCalls();
    EXPECT_LT(bytesRead, size_t{64} << 10) << "the holes were read";
  }
}

// What a file holds past the size it had when it was opened is never
// read: a file that grows while the run reads it, by lines or by a hole of
// 64 GiB, gives the lines it had and then its end.
TEST_F(LineFileTest, ReadingEndsWhereTheFileEndedAtItsOpen) {
  struct Case {
    const char* what;
    std::function<void(int fd)> grow;
  };
  const Case cases[] = {
      {"lines appended", [](int fd) { ASSERT_EQ(::write(fd, "c\r\nd\r\n", 6), 6); }},
      {"a hole to 64 GiB", [](int fd) { ASSERT_EQ(::ftruncate(fd, off_t{64} << 30), 0); }},
      {"NULs written past the end",
       [](int fd) {
         std::string nuls(size_t{1} << 20, '\0');
         ASSERT_EQ(::write(fd, nuls.data(), nuls.size()), static_cast<ssize_t>(nuls.size()));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(path("GROWS.TXT"), "a\r\nb");
    int n = availableFileNumber();
    openFile("GROWS.TXT", n, FileMode::kRead);
    int fd = ::open(path("GROWS.TXT").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    c.grow(fd);
    ::close(fd);
    EXPECT_EQ(readLine(n), "a");
    EXPECT_EQ(readLine(n), "b") << "the last line ends where the file did";
    EXPECT_EQ(test::raisedNumber([n] { readLine(n); }), kInputPastEnd);
    closeFile(n);
  }
}

// Reading hands the line rules at most kFileByteBudget bytes of a file:
// one line of "x" and allocated NULs up to the budget is read, one byte
// more is refused with the reason, at any size of read.
TEST_F(LineFileTest, AFileIsReadNoFurtherThanItsByteBudget) {
  struct Case {
    size_t nuls;
    size_t readSize;
    bool refused;
  };
  const Case cases[] = {
      {kFileByteBudget - 3, kTransferSize, false}, {kFileByteBudget - 2, kTransferSize, true},
      {kFileByteBudget - 3, 4093, false},          {kFileByteBudget - 2, 4093, true},
      {size_t{64} << 20, kTransferSize, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.nuls) + " NULs, reads of " + std::to_string(c.readSize));
    std::string bytes = "x" + std::string(c.nuls, '\0') + "\r\n" + "after\r\n";
    writeFile(path("NULS.TXT"), bytes);
    readLimit = c.readSize;
    os.read = limitedRead;
    int n = availableFileNumber();
    openFile("NULS.TXT", n, FileMode::kRead);
    ErrorRaised first = test::outcome([n] { EXPECT_EQ(readLine(n), "x"); });
    if (c.refused) {
      EXPECT_EQ(first.number, kPathFileAccessError);
      EXPECT_EQ(first.reason, kOverBudgetReason);
      EXPECT_EQ(first.subject, "NULS.TXT");
    } else {
      EXPECT_EQ(first.number, 0);
      EXPECT_EQ(test::raisedNumber([n] { readLine(n); }), kPathFileAccessError)
          << "the line after it is past the budget";
    }
    closeFile(n);
    restoreOsCalls();
  }
}

TEST_F(LineFileTest, OverlongLineAndFullStoreRaise) {
  writeFile(path("IN.TXT"), std::string(32767, 'w') + "\r\n");
  int n = availableFileNumber();
  openFile("IN.TXT", n, FileMode::kRead);
  EXPECT_EQ(test::raisedNumber([&] { readLine(n); }), kIllegalFunctionCall);
  closeFile(n);

  writeFile(path("IN.TXT"), std::string(100, 'a') + "\r\n");
  openFile("IN.TXT", n, FileMode::kRead);
  // Leave room for 98 bytes: a string of 96, not one of 100.
  storeCharge(kStringSpace - storeUsed() - 98);
  EXPECT_EQ(test::raisedNumber([&] { readLine(n); }), kOutOfStringSpace);
}

TEST_F(LineFileTest, ReadLineChargesTheStore) {
  writeFile(path("IN.TXT"), "abc\r\n\r\n");
  int n = availableFileNumber();
  openFile("IN.TXT", n, FileMode::kRead);
  size_t withFile = storeUsed();
  EXPECT_EQ(withFile, kFileBufferSize + stringCost(6) + kFileBlockHeader);
  std::string line = readLine(n);
  EXPECT_EQ(storeUsed(), withFile + 6);
  std::string empty = readLine(n);
  EXPECT_EQ(storeUsed(), withFile + 6);
  closeFile(n);
  EXPECT_EQ(storeUsed(), 6u);
}

TEST_F(LineFileTest, WritesLinesWithCrLf) {
  int n = availableFileNumber();
  openFile("OUT.TXT", n, FileMode::kWrite);
  writeLine(n, "");
  writeLine(n, std::string(600, 'z'));
  writeLine(n, std::string("a\nb\0c", 5));
  closeFile(n);
  EXPECT_EQ(readFile(path("OUT.TXT")),
            "\r\n" + std::string(600, 'z') + "\r\n" + std::string("a\nb\0c\r\n", 7));
}

// A usual file is one read and one write, and one sync before its rename;
// the directory sync waits for syncClosedFiles(), which makes every file
// closed since the last one durable at once.
int fsyncCalls = 0;
size_t writeCalls = 0;
int countedFsync(int fd) {
  ++fsyncCalls;
  return ::fsync(fd);
}
ssize_t countedWrite(int fd, const void* buf, size_t count) {
  ++writeCalls;
  return ::write(fd, buf, count);
}

// Lines handed over together are the same bytes as lines handed over one
// by one, where a line fills the block exactly, crosses it, or is longer.
TEST_F(LineFileTest, WriteLinesIsWriteLineForEach) {
  const std::vector<std::string> lines = {
      "",
      std::string(kTransferSize - 4, 'a'),
      "bc",
      std::string(kTransferSize - 1, 'd'),
      std::string(3 * kTransferSize, 'e'),
      "f",
  };
  int n = availableFileNumber();
  openFile("ONEBYONE.TXT", n, FileMode::kWrite);
  for (const std::string& line : lines) {
    writeLine(n, line);
  }
  closeFile(n);
  openFile("TOGETHER.TXT", n, FileMode::kWrite);
  writeLines(n, lines.data(), lines.size());
  closeFile(n);
  EXPECT_EQ(readFile(path("TOGETHER.TXT")), readFile(path("ONEBYONE.TXT")));
  EXPECT_EQ(readFile(path("TOGETHER.TXT"))->size(), 5 * kTransferSize - 2 + size_t{6} * 2);
  openFile("ONEBYONE.TXT", n, FileMode::kRead);
  EXPECT_EQ(test::raisedNumber([&] { writeLines(n, lines.data(), lines.size()); }), kBadFileMode);
  closeFile(n);
}

TEST_F(LineFileTest, AFileIsOneReadOneWriteAndTheDirectoryIsSyncedOnce) {
  std::string prompts;
  for (int r = 1; r <= 512; ++r) {
    prompts += "Prompt " + std::to_string(r) + ": choose an option\r\n";
  }
  writeFile(path("IN.TXT"), prompts);
  readLimit = kTransferSize;
  readCalls = 0;
  writeCalls = 0;
  fsyncCalls = 0;
  os.read = limitedRead;
  os.write = countedWrite;
  os.fsync = countedFsync;
  std::vector<std::string> lines;
  lines.reserve(512);
  int n = availableFileNumber();
  openFile("IN.TXT", n, FileMode::kRead);
  for (int r = 0; r < 512; ++r) {
    lines.push_back(readLine(n));
  }
  closeFile(n);
  EXPECT_EQ(readCalls, 1u);
  for (const char* name : {"OUT1.TXT", "OUT2.TXT"}) {
    openFile(name, n, FileMode::kWrite);
    for (const std::string& line : lines) {
      writeLine(n, line);
    }
    closeFile(n);
  }
  EXPECT_EQ(writeCalls, 2u);
  EXPECT_EQ(fsyncCalls, 2) << "one for each file, none yet for the directory";
  syncClosedFiles();
  EXPECT_EQ(fsyncCalls, 3);
  syncClosedFiles();
  EXPECT_EQ(fsyncCalls, 3) << "nothing is owed twice";
  restoreOsCalls();
  EXPECT_EQ(readFile(path("OUT2.TXT")), prompts);
}

TEST_F(LineFileTest, RewritingReplacesTheWholeFile) {
  writeFile(path("OUT.TXT"), std::string(10000, 'o'));
  int n = availableFileNumber();
  openFile("OUT.TXT", n, FileMode::kWrite);
  writeLine(n, "abc");
  closeFile(n);
  EXPECT_EQ(readFile(path("OUT.TXT")), "abc\r\n");

  openFile("out.txt", n, FileMode::kWrite);
  closeFile(n);
  EXPECT_EQ(readFile(path("OUT.TXT")), "");
  EXPECT_FALSE(temporaryLeft());
}

TEST_F(LineFileTest, OldFileStaysUntilClose) {
  writeFile(path("OUT.TXT"), "old\r\n");
  int n = availableFileNumber();
  openFile("OUT.TXT", n, FileMode::kWrite);
  for (int i = 0; i < 2000; ++i) {
    writeLine(n, "new line of text");
  }
  EXPECT_EQ(readFile(path("OUT.TXT")), "old\r\n");
  closeFile(n);
  EXPECT_EQ(readFile(path("OUT.TXT"))->size(), 2000u * 18u);
}

// The new file takes the permission bits of the one it replaces, whatever
// the umask, and never a set-id or sticky bit.
int writeOpens = 0;
int accessChecks = 0;
int modeChanges = 0;
int ownerChanges = 0;
uid_t fakeUser = 0;
int countedOpen(const char* path, int flags, mode_t mode) {
  if ((flags & O_ACCMODE) != O_RDONLY && (flags & O_CREAT) == 0) {
    ++writeOpens;
  }
  return ::open(path, flags, mode);
}
int countedFaccessat(int dirFd, const char* path, int mode, int flags) {
  ++accessChecks;
  return ::faccessat(dirFd, path, mode, flags);
}
int countedFchmod(int fd, mode_t mode) {
  ++modeChanges;
  return ::fchmod(fd, mode);
}
int countedFchown(int fd, uid_t uid, gid_t gid) {
  ++ownerChanges;
  return ::fchown(fd, uid, gid);
}

// Whether the run may replace a file is answered by the lstat already made
// for root and for the file's owner, by one faccessat for anyone else, and
// never by opening the file; the new file's owner and mode are set only
// where the create did not give them already.
TEST_F(LineFileTest, AReplacedFileCostsNoProbeAndNoCallThatChangesNothing) {
  if (geteuid() != 0) {
    GTEST_SKIP() << "needs root to give the old file to the users of the cases";
  }
  struct Case {
    const char* what;
    uid_t user;   // the run's, as geteuid() tells it
    uid_t owner;  // the old file's
    mode_t mode;  // its permission bits
    mode_t umask;
    uint16_t error;
    int accessChecks;
    int modeChanges;
    int ownerChanges;
  };
  const Case cases[] = {
      {"root, a file of another user's", 0, 65534, 0444, 022, 0, 0, 0, 1},
      {"root, its own file", 0, 0, 0644, 022, 0, 0, 0, 0},
      {"root, bits the umask takes", 0, 0, 0666, 022, 0, 0, 1, 0},
      {"the owner", 65534, 65534, 0644, 022, 0, 0, 0, 0},
      {"the owner, no write bit", 65534, 65534, 0444, 022, kPathFileAccessError, 0, 0, 0},
      {"not the owner", 65534, 65533, 0666, 0, 0, 1, 0, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    lineFilesReset();
    writeFile(path("OUT.TXT"), "old\r\n");
    ASSERT_EQ(chown(path("OUT.TXT").c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(chmod(path("OUT.TXT").c_str(), c.mode), 0);
    writeOpens = accessChecks = modeChanges = ownerChanges = 0;
    fakeUser = c.user;
    os.geteuid = [] { return fakeUser; };
    os.getegid = [] { return static_cast<gid_t>(fakeUser); };
    os.open = countedOpen;
    os.faccessat = countedFaccessat;
    os.fchmod = countedFchmod;
    os.fchown = countedFchown;
    mode_t saved = umask(c.umask);
    int n = availableFileNumber();
    uint16_t error = test::raisedNumber([n] {
      openFile("OUT.TXT", n, FileMode::kWrite);
      writeLine(n, "new");
      closeFile(n);
    });
    umask(saved);
    restoreOsCalls();
    EXPECT_EQ(error, c.error);
    EXPECT_EQ(writeOpens, 0) << "no open of the old file";
    EXPECT_EQ(accessChecks, c.accessChecks);
    EXPECT_EQ(modeChanges, c.modeChanges);
    EXPECT_EQ(ownerChanges, c.ownerChanges);
    struct stat st {};
    ASSERT_EQ(stat(path("OUT.TXT").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.mode);
    if (c.user == 0) {
      // Only a real user's files come out as that user's; the others are
      // root's, who only says it is someone else.
      EXPECT_EQ(st.st_uid, c.owner);
    }
    EXPECT_EQ(readFile(path("OUT.TXT")), c.error == 0 ? "new\r\n" : "old\r\n");
    EXPECT_FALSE(temporaryLeft());
  }
}

TEST_F(LineFileTest, RewriteTakesOnlyThePermissionBitsOfTheOldFile) {
  struct Case {
    mode_t old;
    mode_t umask;
    mode_t expected;
  };
  const Case cases[] = {
      {0640, 022, 0640},
      {0664, 077, 0664},  // the umask would take group write away
      {04755, 022, 0755},
      {01777, 022, 0777},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.old);
    writeFile(path("OUT.TXT"), "old\r\n");
    ASSERT_EQ(chmod(path("OUT.TXT").c_str(), c.old), 0);
    mode_t saved = umask(c.umask);
    int n = availableFileNumber();
    openFile("OUT.TXT", n, FileMode::kWrite);
    writeLine(n, "new");
    closeFile(n);
    umask(saved);
    struct stat st;
    ASSERT_EQ(stat(path("OUT.TXT").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.expected);
  }
}

// Whatever holds a temporary name, planted or left by a killed run, never
// blocks a write and is never written through; under the directory lock
// the regular files and links among them go, and nothing else does.
TEST_F(LineFileTest, PlantedAndLeftTemporariesNeitherBlockNorAreWrittenThrough) {
  writeFile(path("SECRET"), "secret");
  writeFile(path("PELDRON.TMP"), "left by an older run");
  writeFile(path("PELDK1LL.TMP"), "left by a killed run");
  ASSERT_EQ(symlink("SECRET", path("PELD0000.TMP").c_str()), 0);
  ASSERT_EQ(mkdir(path("PELD0001.TMP").c_str(), 0755), 0);
  ASSERT_EQ(mkfifo(path("PELD0002.TMP").c_str(), 0644), 0);
  int n = availableFileNumber();
  openFile("OUT.TXT", n, FileMode::kWrite);
  writeLine(n, "x");
  closeFile(n);
  EXPECT_EQ(readFile(path("OUT.TXT")), "x\r\n");
  EXPECT_EQ(readFile(path("SECRET")), "secret");
  EXPECT_EQ(readFile(path("PELDK1LL.TMP")), "left by a killed run")
      << "only removed under the lock";

  lockCurrentDirectory();
  EXPECT_TRUE(directoryLocked());
  closeAllFiles();
  EXPECT_FALSE(directoryLocked());
  EXPECT_EQ(test::listDirectory(dir_.path),
            (std::vector<std::string>{"OUT.TXT", "PELD0001.TMP", "PELD0002.TMP", "PELDRON.LCK",
                                      "SECRET"}));
  EXPECT_EQ(readFile(path("SECRET")), "secret");
}

// Only regular files are read or replaced, and a link only when the run's
// own user owns it: anything else is a file that cannot be opened (75),
// opened without blocking and without opening a device for writing.
TEST_F(LineFileTest, OnlyRegularFilesAndOwnLinksAreReadOrReplaced) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> plant;
    bool ownLinks;
    uint16_t read;
    uint16_t write;
  };
  const Case cases[] = {
      {"regular file", [](const std::string& p) { writeFile(p, "text\r\n"); }, true, 0, 0},
      {"own link to a regular file",
       [](const std::string& p) { ASSERT_EQ(symlink("TARGET", p.c_str()), 0); }, true, 0, 0},
      {"another user's link to a regular file",
       [](const std::string& p) {
         ASSERT_EQ(symlink("TARGET", p.c_str()), 0);
         // Root's links are trusted like the run's own: the link must be
         // a third user's.
         if (geteuid() == 0) {
           ASSERT_EQ(lchown(p.c_str(), 65533, 65533), 0);
         }
       },
       false, kPathFileAccessError, kPathFileAccessError},
      {"FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0666), 0); }, true,
       kPathFileAccessError, kPathFileAccessError},
      {"directory", [](const std::string& p) { ASSERT_EQ(mkdir(p.c_str(), 0755), 0); }, true,
       kPathFileAccessError, kPathFileAccessError},
      {"own link to /dev/null",
       [](const std::string& p) { ASSERT_EQ(symlink("/dev/null", p.c_str()), 0); }, true,
       kPathFileAccessError, kPathFileAccessError},
      {"own link to a FIFO",
       [](const std::string& p) {
         ASSERT_EQ(mkfifo((p + "F").c_str(), 0666), 0);
         ASSERT_EQ(symlink("NAMEF", p.c_str()), 0);
       },
       true, kPathFileAccessError, kPathFileAccessError},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir scratch;
    ASSERT_EQ(chdir(scratch.path.c_str()), 0);
    writeFile(scratch / "TARGET", "target\r\n");
    c.plant(scratch / "NAME");
    if (!c.ownLinks) {
      // Any user but the one who made the link.
      os.geteuid = [] { return static_cast<uid_t>(::getuid() == 65534 ? 65532 : 65534); };
    }
    EXPECT_EQ(test::raisedNumber([] {
                int n = availableFileNumber();
                openFile("NAME", n, FileMode::kRead);
                readLine(n);
                closeFile(n);
              }),
              c.read);
    EXPECT_EQ(test::raisedNumber([] {
                int n = availableFileNumber();
                openFile("NAME", n, FileMode::kWrite);
                writeLine(n, "new");
                closeFile(n);
              }),
              c.write);
    restoreOsCalls();
    closeAllFiles();
    EXPECT_EQ(readFile(scratch / "TARGET"), "target\r\n") << "a link's target is never written";
    if (c.write == 0) {
      struct stat st;
      ASSERT_EQ(lstat((scratch / "NAME").c_str(), &st), 0);
      EXPECT_TRUE(S_ISREG(st.st_mode)) << "a followed link is replaced by a regular file";
      EXPECT_EQ(readFile(scratch / "NAME"), "new\r\n");
    }
    ASSERT_EQ(chdir(dir_.path.c_str()), 0);
  }
}
TEST_F(LineFileTest, FileNumbersAndModes) {
  writeFile(path("A"), "a\r\n");
  writeFile(path("LANGBACK.12"), "twelve\r\n");
  EXPECT_EQ(availableFileNumber(), 1);
  openFile("A", 1, FileMode::kRead);
  openFile("LANGBACK12", 3, FileMode::kRead);
  EXPECT_EQ(availableFileNumber(), 2);
  EXPECT_EQ(readLine(3), "twelve");

  EXPECT_EQ(test::raisedNumber([] { openFile("A", 1, FileMode::kRead); }), kFileAlreadyOpen);
  EXPECT_EQ(test::raisedNumber([] { openFile("A", 2, FileMode::kWrite); }), kFileAlreadyOpen);
  EXPECT_EQ(test::raisedNumber([] { openFile("A", 0, FileMode::kRead); }), kBadFileNameOrNumber);
  EXPECT_EQ(test::raisedNumber([] { openFile("A", 256, FileMode::kRead); }), kBadFileNameOrNumber);
  EXPECT_EQ(test::raisedNumber([] { openFile("", 2, FileMode::kRead); }), kBadFileNameOrNumber);
  EXPECT_EQ(test::raisedNumber([] { openFile("A*", 2, FileMode::kRead); }), kBadFileName);
  EXPECT_EQ(test::raisedNumber([] { readLine(2); }), kBadFileNameOrNumber);
  EXPECT_EQ(test::raisedNumber([] { readLine(0); }), kBadFileNameOrNumber);
  EXPECT_EQ(test::raisedNumber([] { writeLine(1, "x"); }), kBadFileMode);
  EXPECT_EQ(test::raisedNumber([] { writeLine(9, "x"); }), kBadFileNameOrNumber);

  openFile("B", 2, FileMode::kWrite);
  EXPECT_EQ(test::raisedNumber([] { readLine(2); }), kInputPastEnd);
  closeFile(7);  // not open: nothing happens
  closeAllFiles();
  EXPECT_EQ(availableFileNumber(), 1);
  // An unfinished write is thrown away, not published.
  EXPECT_FALSE(test::exists(path("B")));
}

// The highest number is as good as any other: it opens, reads, writes,
// publishes on close, is seen as open, and the closing of everything at the
// end of a run reaches it (an unfinished write there is thrown away and its
// descriptor given back).
TEST_F(LineFileTest, TheLastFileNumberWorksLikeAnyOther) {
  writeFile(path("IN"), "first\r\nsecond\r\n");
  openFile("IN", kMaxFileNumber, FileMode::kRead);
  ASSERT_NE(fileTable()[kMaxFileNumber], nullptr);
  EXPECT_EQ(fileTable()[kMaxFileNumber]->fileNumber, kMaxFileNumber);
  EXPECT_TRUE(isOpenPath("IN"));
  std::string line = readLine(kMaxFileNumber);
  EXPECT_EQ(line, "first");
  storeDrop(line);
  EXPECT_EQ(test::raisedNumber([] { openFile("IN", kMaxFileNumber, FileMode::kRead); }),
            kFileAlreadyOpen);
  closeFile(kMaxFileNumber);
  EXPECT_EQ(fileTable()[kMaxFileNumber], nullptr);
  EXPECT_FALSE(isOpenPath("IN"));

  openFile("OUT", kMaxFileNumber, FileMode::kWrite);
  writeLine(kMaxFileNumber, "written");
  closeFile(kMaxFileNumber);
  EXPECT_EQ(readFile(path("OUT")), "written\r\n");

  openFile("OUT", kMaxFileNumber, FileMode::kWrite);
  writeLine(kMaxFileNumber, "never published");
  const int handle = fileTable()[kMaxFileNumber]->handle;
  closeAllFiles();
  EXPECT_EQ(fileTable()[kMaxFileNumber], nullptr);
  EXPECT_EQ(::fcntl(handle, F_GETFD), -1) << "the descriptor is still open";
  EXPECT_EQ(readFile(path("OUT")), "written\r\n");
  EXPECT_FALSE(temporaryLeft());
  EXPECT_EQ(storeUsed(), 0u) << "the file's block is still charged";
}

TEST_F(LineFileTest, EndOfDataIsFinal) {
  writeFile(path("IN"), "only\r\n");
  int n = availableFileNumber();
  openFile("IN", n, FileMode::kRead);
  EXPECT_EQ(readLine(n), "only");
  EXPECT_EQ(test::raisedNumber([n] { readLine(n); }), kInputPastEnd);
  EXPECT_EQ(test::raisedNumber([n] { readLine(n); }), kInputPastEnd);
  // The file stays open after end of data.
  EXPECT_NE(fileTable()[static_cast<size_t>(n)], nullptr);
}

// Injected open failures, one row per way an open can go wrong.
int injectedErrno = 0;
int failingOpen(const char*, int, mode_t) {
  errno = injectedErrno;
  return -1;
}

TEST_F(LineFileTest, OpenFailuresGiveTheirNumbers) {
  writeFile(path("EXISTS"), "x\r\n");
  struct Case {
    const char* what;
    FileMode mode;
    int err;
    uint16_t expected;
  };
  const Case cases[] = {
      {"read: missing file", FileMode::kRead, ENOENT, kFileNotFound},
      {"read: refused", FileMode::kRead, EACCES, kPathFileAccessError},
      {"read: not permitted", FileMode::kRead, EPERM, kPathFileAccessError},
      {"read: file in use", FileMode::kRead, ETXTBSY, kPermissionDenied},
      {"read: no handle", FileMode::kRead, EMFILE, kFileNotFound},
      {"read: system table full", FileMode::kRead, ENFILE, kFileNotFound},
      {"read: path part not a directory", FileMode::kRead, ENOTDIR, kPathNotFound},
      {"read: other failure", FileMode::kRead, ENAMETOOLONG, kFileNotFound},
      {"read: device error", FileMode::kRead, EIO, kDeviceIoError},
      {"write: refused", FileMode::kWrite, EACCES, kPathFileAccessError},
      {"write: read-only medium", FileMode::kWrite, EROFS, kPermissionDenied},
      {"write: in use", FileMode::kWrite, ETXTBSY, kPermissionDenied},
      {"write: no handle", FileMode::kWrite, EMFILE, kTooManyFiles},
      {"write: directory full", FileMode::kWrite, ENOSPC, kTooManyFiles},
      {"write: other failure", FileMode::kWrite, ENAMETOOLONG, kTooManyFiles},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    injectedErrno = c.err;
    os.open = failingOpen;
    EXPECT_EQ(test::raisedNumber([&] { openFile("EXISTS", 1, c.mode); }), c.expected);
    restoreOsCalls();
    EXPECT_EQ(availableFileNumber(), 1) << "a failed open adds nothing";
    EXPECT_EQ(readFile(path("EXISTS")), "x\r\n");
  }
}

TEST_F(LineFileTest, OpenOfADirectoryIsRefused) {
  test::makeDirectory(path("SUBDIR"));
  EXPECT_EQ(test::raisedNumber([] { openFile("SUBDIR", 1, FileMode::kRead); }),
            kPathFileAccessError);
  EXPECT_EQ(test::raisedNumber([] { openFile("SUBDIR", 1, FileMode::kWrite); }),
            kPathFileAccessError);
}

TEST_F(LineFileTest, OpenInAVanishedDirectoryIsPathNotFound) {
  test::TempDir gone;
  ASSERT_EQ(chdir(gone.path.c_str()), 0);
  ASSERT_EQ(rmdir(gone.path.c_str()), 0);
  EXPECT_EQ(test::raisedNumber([] { openFile("ANY", 1, FileMode::kRead); }), kPathNotFound);
  EXPECT_EQ(test::raisedNumber([] { openFile("ANY", 1, FileMode::kWrite); }), kPathNotFound);
  ASSERT_EQ(chdir(dir_.path.c_str()), 0);
  test::makeDirectory(gone.path);  // so that its cleanup finds it
}

// Write failures: the file being replaced must survive every one of them.
ssize_t (*realWrite)(int, const void*, size_t) = nullptr;
int writesBeforeFault = 0;
// >= 0: the disk takes this many bytes, then no more (a write that makes
// no progress); < 0: -errno.
ssize_t writeFault = 0;
ssize_t faultyWrite(int fd, const void* buf, size_t count) {
  if (writesBeforeFault-- > 0) {
    return realWrite(fd, buf, count);
  }
  if (writeFault >= 0) {
    size_t taken = std::min(count, static_cast<size_t>(writeFault));
    writeFault = 0;
    return taken == 0 ? 0 : realWrite(fd, buf, taken);
  }
  errno = static_cast<int>(-writeFault);
  return -1;
}
int fsyncErrno = 0;
int faultyFsync(int) {
  errno = fsyncErrno;
  return -1;
}
int renameErrno = 0;
int faultyRename(const char*, const char*) {
  errno = renameErrno;
  return -1;
}

TEST_F(LineFileTest, WriteFailuresLeaveTheOldFile) {
  struct Case {
    const char* what;
    std::function<void()> inject;
    uint16_t expected;
  };
  realWrite = os.write;
  auto writeAt = [](int before, ssize_t fault) {
    return [before, fault] {
      writesBeforeFault = before;
      writeFault = fault;
      os.write = faultyWrite;
    };
  };
  const Case cases[] = {
      {"short write on first block", writeAt(0, 100), kDiskFull},
      {"zero-byte write", writeAt(0, 0), kDiskFull},
      {"short write later", writeAt(3, 7), kDiskFull},
      {"ENOSPC", writeAt(1, -ENOSPC), kDiskFull},
      {"EDQUOT", writeAt(1, -EDQUOT), kDiskFull},
      {"EFBIG", writeAt(1, -EFBIG), kDiskFull},
      {"EIO", writeAt(2, -EIO), kDeviceIoError},
      {"EACCES", writeAt(0, -EACCES), kPathFileAccessError},
      {"fsync EIO",
       [] {
         fsyncErrno = EIO;
         os.fsync = faultyFsync;
       },
       kDeviceIoError},
      {"fsync ENOSPC",
       [] {
         fsyncErrno = ENOSPC;
         os.fsync = faultyFsync;
       },
       kDiskFull},
      {"rename EIO",
       [] {
         renameErrno = EIO;
         os.rename = faultyRename;
       },
       kDeviceIoError},
  };
  const std::string old = test::crlf(test::promptLines("OLD"));
  // Several blocks of new text, so that a fault can also strike a later one.
  std::string line = "a new line that is much longer than the old ones were";
  line.resize(600, '.');
  ASSERT_GT(512 * line.size(), 4 * kTransferSize);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    writeFile(path("LANGUAGE.001"), old);
    c.inject();
    uint16_t got = test::raisedNumber([&line] {
      int n = availableFileNumber();
      openFile("LANGUAGE.001", n, FileMode::kWrite);
      for (int i = 0; i < 512; ++i) {
        writeLine(n, line);
      }
      closeFile(n);
    });
    restoreOsCalls();
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(readFile(path("LANGUAGE.001")), old);
    EXPECT_FALSE(temporaryLeft());
    EXPECT_EQ(availableFileNumber(), 1) << "the failed file's number is free";
    closeAllFiles();
  }
}

}  // namespace
}  // namespace peldron
