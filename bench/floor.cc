// The floor for the cost of a language file: the least program that does
// the same durable job on the benchmark's files. For each file n it opens
// LANGBACK.n, takes it in with one read, finds its 512 lines (CR LF or a
// lone CR ends one) with memchr, trims their trailing spaces, puts a hint
// and "@CR@" in front of the 19 target lines while it builds the new text
// in one buffer, writes that in one write to a temporary, syncs it and
// renames it over LANGUAGE.nnn. The directory is synced once, at the end.
// It knows nothing of NUL bytes, Ctrl-Z, links, owners or modes: the
// benchmark's files hold none of them, and what it leaves out is what
// PELDRON's figures above it pay for.
//
//   peldron_floor DIRECTORY COUNT HINTFILE [paced]
//
// With "paced" it keeps PELDRON's tone schedule: before it reads a file
// and before it writes one it sleeps the 33 steps of one tone (2048 /
// 1,193,180 s each), as PELDRON waits for the tone queue, so that both meet
// their files with the caches as cold as a run finds them.
//
// Its instructions per file are (Ir(COUNT) - Ir(0)) / COUNT under
// valgrind --tool=callgrind; bench/file_costs.sh and peldron_bench divide
// PELDRON's figures by its own.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace {

constexpr int kLines = 512;
constexpr size_t kBlock = size_t{64} << 10;
constexpr int kMaxHints = 1000;
const int kTargets[19] = {57,  58,  62,  140, 137, 138, 145, 147, 148, 150,
                          151, 189, 293, 313, 312, 319, 320, 329, 339};

char in[kBlock];
char out[kBlock * 2];
const char* lineStart[kLines];
size_t lineLength[kLines];
char hintText[kBlock];
const char* hints[kMaxHints];
size_t hintLengths[kMaxHints];
int hintCount;
bool isTarget[kLines];
bool paced;

// One tone of the schedule: 33 steps of 2048 / 1,193,180 s.
void toneWait() {
  if (!paced) {
    return;
  }
  constexpr long kToneNs = 33L * 2048 * 1'000'000'000 / 1'193'180;
  struct timespec wait = {0, kToneNs};
  while (nanosleep(&wait, &wait) != 0) {
  }
}

[[noreturn]] void fail(const char* what) {
  std::perror(what);
  std::exit(1);
}

// Splits `n` bytes at `text` into at most `max` lines with their trailing
// spaces trimmed; returns how many it found.
int splitLines(const char* text, size_t n, const char** starts, size_t* lengths, int max) {
  const char* p = text;
  const char* end = text + n;
  int count = 0;
  while (count < max && p < end) {
    const char* cr = static_cast<const char*>(std::memchr(p, '\r', static_cast<size_t>(end - p)));
    const char* stop = cr != nullptr ? cr : end;
    const char* last = stop;
    while (last > p && last[-1] == ' ') {
      --last;
    }
    starts[count] = p;
    lengths[count] = static_cast<size_t>(last - p);
    ++count;
    p = stop + 1;
    if (cr != nullptr && p < end && *p == '\n') {
      ++p;
    }
  }
  return count;
}

void loadHints(const char* path) {
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    fail(path);
  }
  ssize_t n = read(fd, hintText, sizeof hintText);
  if (n < 0 || close(fd) != 0) {
    fail(path);
  }
  hintCount = splitLines(hintText, static_cast<size_t>(n), hints, hintLengths, kMaxHints);
  if (hintCount == 0) {
    fail("no hints");
  }
}

void patchFile(int number) {
  char name[32];
  std::snprintf(name, sizeof name, "LANGBACK.%d", number);
  int fd = open(name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    fail(name);
  }
  toneWait();
  ssize_t n = read(fd, in, sizeof in);
  if (n < 0 || close(fd) != 0) {
    fail(name);
  }
  if (splitLines(in, static_cast<size_t>(n), lineStart, lineLength, kLines) != kLines) {
    fail("short backup");
  }
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  auto seed = static_cast<unsigned>(now.tv_nsec);
  const char* chosen[kLines] = {};
  size_t chosenLength[kLines] = {};
  for (int target : kTargets) {
    seed = seed * 1103515245U + 12345U;
    int k = static_cast<int>((seed >> 8) % static_cast<unsigned>(hintCount));
    chosen[target - 1] = hints[k];
    chosenLength[target - 1] = hintLengths[k];
  }
  char* at = out;
  for (int i = 0; i < kLines; ++i) {
    if (isTarget[i]) {
      std::memcpy(at, chosen[i], chosenLength[i]);
      at += chosenLength[i];
      std::memcpy(at, "@CR@", 4);
      at += 4;
    }
    std::memcpy(at, lineStart[i], lineLength[i]);
    at += lineLength[i];
    at[0] = '\r';
    at[1] = '\n';
    at += 2;
  }
  int tmp = open("FLOOR.TMP", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (tmp < 0) {
    fail("FLOOR.TMP");
  }
  toneWait();
  auto size = static_cast<size_t>(at - out);
  if (write(tmp, out, size) != static_cast<ssize_t>(size) || fsync(tmp) != 0 || close(tmp) != 0) {
    fail("FLOOR.TMP");
  }
  std::snprintf(name, sizeof name, "LANGUAGE.%03d", number);
  if (rename("FLOOR.TMP", name) != 0) {
    fail(name);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && !(argc == 5 && std::strcmp(argv[4], "paced") == 0)) {
    std::fprintf(stderr, "usage: peldron_floor DIRECTORY COUNT HINTFILE [paced]\n");
    return 2;
  }
  paced = argc == 5;
  loadHints(argv[3]);
  if (chdir(argv[1]) != 0) {
    fail(argv[1]);
  }
  for (int target : kTargets) {
    isTarget[target - 1] = true;
  }
  int count = std::atoi(argv[2]);
  for (int n = 1; n <= count; ++n) {
    patchFile(n);
  }
  if (count > 0) {
    int dir = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0 || fsync(dir) != 0 || close(dir) != 0) {
      fail(".");
    }
  }
  return 0;
}
