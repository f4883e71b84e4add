// The yardstick for the cost of a language file: a bare copy-and-patch in
// plain C style that works byte by byte, as a careful C programmer would
// write it without any cleverness. For each file n it reads LANGBACK.n in
// 64 KiB blocks (one read for a usual file), splits 512 lines (CR LF or CR
// ends a line, NUL is dropped, Ctrl-Z ends the data) a byte at a time,
// trims their trailing spaces, puts a hint and "@CR@" in front of the 19
// target lines, writes LANGUAGE.nnn through a 64 KiB buffer into a
// temporary, syncs it and renames it into place. The directory is synced
// once, at the end, as PELDRON does: the system calls are the floor's
// (bench/floor.cc), and only the byte-at-a-time work sets it apart.
//
//   peldron_yardstick DIRECTORY COUNT HINTFILE
//
// Its instructions per file are (Ir(COUNT) - Ir(0)) / COUNT under
// valgrind --tool=callgrind; bench/file_costs.sh takes the same figure of
// the program and divides the two.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

constexpr int kLines = 512;
constexpr int kMaxLine = 32767;
constexpr int kMaxHints = 1000;
const int kTargets[19] = {57,  58,  62,  140, 137, 138, 145, 147, 148, 150,
                          151, 189, 293, 313, 312, 319, 320, 329, 339};

constexpr int kBlock = 64 << 10;

struct Reader {
  int fd;
  unsigned char block[kBlock];
  int filled;
  int position;
  int ended;
};

// The next byte, or -1 at the end of the data.
int take(Reader* r) {
  if (r->ended) {
    return -1;
  }
  if (r->position == r->filled) {
    ssize_t n = read(r->fd, r->block, sizeof r->block);
    if (n <= 0) {
      r->ended = 1;
      return -1;
    }
    r->filled = static_cast<int>(n);
    r->position = 0;
  }
  int c = r->block[r->position++];
  if (c == 0x1A) {
    r->ended = 1;
    return -1;
  }
  return c;
}

// One line into `out` (NUL-free); returns its length, or -1 at the end.
int readLine(Reader* r, char* out) {
  int c = take(r);
  if (c < 0) {
    return -1;
  }
  int n = 0;
  for (;;) {
    if (c == '\r') {
      int next = take(r);
      if (next >= 0 && next != '\n') {
        --r->position;
      }
      break;
    }
    if (c != 0 && n < kMaxLine) {
      out[n++] = static_cast<char>(c);
    }
    c = take(r);
    if (c < 0) {
      break;
    }
  }
  while (n > 0 && out[n - 1] == ' ') {
    --n;
  }
  return n;
}

struct Writer {
  int fd;
  char block[kBlock];
  int position;
};

void put(Writer* w, char c) {
  if (w->position == static_cast<int>(sizeof w->block)) {
    if (write(w->fd, w->block, sizeof w->block) != static_cast<ssize_t>(sizeof w->block)) {
      std::exit(1);
    }
    w->position = 0;
  }
  w->block[w->position++] = c;
}

char* lines[kLines];
int lengths[kLines];
char* hints[kMaxHints];
int hintLengths[kMaxHints];
int hintCount;
unsigned seed;

void loadHints(const char* path) {
  static Reader r;
  r = {open(path, O_RDONLY | O_CLOEXEC), {}, 0, 0, 0};
  if (r.fd < 0) {
    std::exit(1);
  }
  static char line[kMaxLine + 1];
  int n;
  while (hintCount < kMaxHints && (n = readLine(&r, line)) >= 0) {
    hints[hintCount] = static_cast<char*>(std::malloc(static_cast<size_t>(n) + 1));
    std::memcpy(hints[hintCount], line, static_cast<size_t>(n));
    hintLengths[hintCount++] = n;
  }
  close(r.fd);
}

void patchFile(int number) {
  char name[32];
  std::snprintf(name, sizeof name, "LANGBACK.%d", number);
  static Reader r;
  r = {open(name, O_RDONLY | O_CLOEXEC), {}, 0, 0, 0};
  if (r.fd < 0) {
    std::exit(1);
  }
  static char line[kMaxLine + 1];
  for (int i = 0; i < kLines; ++i) {
    int n = readLine(&r, line);
    if (n < 0) {
      std::exit(1);
    }
    lines[i] = static_cast<char*>(std::malloc(static_cast<size_t>(n) + 1));
    std::memcpy(lines[i], line, static_cast<size_t>(n));
    lengths[i] = n;
  }
  close(r.fd);
  seed = static_cast<unsigned>(time(nullptr));
  for (int target : kTargets) {
    seed = seed * 1103515245U + 12345U;
    int k = static_cast<int>((seed >> 8) % static_cast<unsigned>(hintCount));
    int i = target - 1;
    int n = hintLengths[k] + 4 + lengths[i];
    char* joined = static_cast<char*>(std::malloc(static_cast<size_t>(n) + 1));
    std::memcpy(joined, hints[k], static_cast<size_t>(hintLengths[k]));
    const char joiner[4] = {'@', 'C', 'R', '@'};
    std::memcpy(joined + hintLengths[k], joiner, sizeof joiner);
    std::memcpy(joined + hintLengths[k] + 4, lines[i], static_cast<size_t>(lengths[i]));
    std::free(lines[i]);
    lines[i] = joined;
    lengths[i] = n;
  }
  static Writer w;
  w = {open("YARD.TMP", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644), {}, 0};
  if (w.fd < 0) {
    std::exit(1);
  }
  for (int i = 0; i < kLines; ++i) {
    for (int j = 0; j < lengths[i]; ++j) {
      put(&w, lines[i][j]);
    }
    put(&w, '\r');
    put(&w, '\n');
    std::free(lines[i]);
  }
  if (w.position > 0 && write(w.fd, w.block, static_cast<size_t>(w.position)) != w.position) {
    std::exit(1);
  }
  if (fsync(w.fd) != 0 || close(w.fd) != 0) {
    std::exit(1);
  }
  std::snprintf(name, sizeof name, "LANGUAGE.%03d", number);
  if (rename("YARD.TMP", name) != 0) {
    std::exit(1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 || chdir(argv[1]) != 0) {
    return 2;
  }
  int count = std::atoi(argv[2]);
  loadHints(argv[3]);
  for (int n = 1; n <= count; ++n) {
    patchFile(n);
  }
  if (count > 0) {
    int dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0 || fsync(dir) != 0 || close(dir) != 0) {
      return 1;
    }
  }
  return 0;
}
