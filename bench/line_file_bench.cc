// Reading and writing a 512-line language file through the line files,
// beside plain read() and write() of the same bytes in blocks of the same
// size as theirs.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/files/line_file.h"
#include "runtime/string_store.h"

namespace {

std::string makeDirectory() {
  char pattern[] = "/tmp/peldron-bench-XXXXXX";
  if (mkdtemp(pattern) == nullptr) {
    std::abort();
  }
  return pattern;
}

std::string sampleFile() {
  std::string bytes;
  for (int r = 1; r <= 512; ++r) {
    bytes += "Prompt number " + std::to_string(r) + ": please choose an option   \r\n";
  }
  return bytes;
}

struct Directory {
  Directory() : path(makeDirectory()) {
    if (chdir(path.c_str()) != 0) {
      std::abort();
    }
    int fd = open("LANGBACK.1", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string bytes = sampleFile();
    if (write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      std::abort();
    }
    close(fd);
  }
  ~Directory() {
    unlink("LANGBACK.1");
    unlink("LANGUAGE.001");
    unlink("PLAIN.OUT");
    rmdir(path.c_str());
  }
  std::string path;
};

void BM_LineFiles(benchmark::State& state) {
  Directory dir;
  for (auto _ : state) {
    peldron::storeReset();
    std::string lines[512];
    int n = peldron::availableFileNumber();
    peldron::openFile("LANGBACK1", n, peldron::FileMode::kRead);
    for (std::string& line : lines) {
      line = peldron::readLine(n);
    }
    peldron::closeFile(n);
    peldron::openFile("LANGUAGE.001", n, peldron::FileMode::kWrite);
    for (const std::string& line : lines) {
      peldron::writeLine(n, line);
    }
    peldron::closeFile(n);
    peldron::syncClosedFiles();
  }
}
BENCHMARK(BM_LineFiles)->Unit(benchmark::kMicrosecond);

// The same bytes moved with plain system calls, and the same durability
// (fsync of the file and the directory, rename into place), so the ratio
// shows the cost of the line rules alone.
void BM_PlainBlocks(benchmark::State& state) {
  Directory dir;
  std::vector<char> block(peldron::kTransferSize);
  for (auto _ : state) {
    std::string copy;
    int in = open("LANGBACK.1", O_RDONLY | O_CLOEXEC);
    ssize_t got;
    while ((got = read(in, block.data(), block.size())) > 0) {
      copy.append(block.data(), static_cast<size_t>(got));
    }
    close(in);
    int out = open("PLAIN.TMP", O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    for (size_t i = 0; i < copy.size(); i += block.size()) {
      size_t n = std::min(block.size(), copy.size() - i);
      if (write(out, copy.data() + i, n) != static_cast<ssize_t>(n)) {
        std::abort();
      }
    }
    fsync(out);
    close(out);
    rename("PLAIN.TMP", "PLAIN.OUT");
    int d = open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    fsync(d);
    close(d);
    benchmark::DoNotOptimize(copy);
  }
}
BENCHMARK(BM_PlainBlocks)->Unit(benchmark::kMicrosecond);

}  // namespace
