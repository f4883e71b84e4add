#include "runtime/journal.h"

#include <sys/stat.h>

#include <charconv>
#include <cstdlib>

#include "runtime/os.h"

namespace peldron {
namespace {

// A decimal number that is the whole of `text`: from_chars takes no sign,
// blank or base prefix for an unsigned type.
template <typename Number>
std::optional<Number> wholeNumber(std::string_view text) {
  Number number{};
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
  if (error != std::errc{} || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return number;
}

}  // namespace

std::optional<StreamId> parseJournalStream(std::string_view value) {
  size_t colon = value.find(':');
  if (colon == std::string_view::npos) {
    return std::nullopt;
  }
  auto device = wholeNumber<unsigned long long>(value.substr(0, colon));
  auto inode = wholeNumber<unsigned long long>(value.substr(colon + 1));
  if (!device || !inode) {
    return std::nullopt;
  }
  StreamId id{static_cast<dev_t>(*device), static_cast<ino_t>(*inode)};
  // A number beyond what the system's types hold names no stream.
  if (id.device != *device || id.inode != *inode) {
    return std::nullopt;
  }
  return id;
}

bool isJournalStream(int fd) {
  const char* value = std::getenv("JOURNAL_STREAM");
  if (value == nullptr) {
    return false;
  }
  std::optional<StreamId> id = parseJournalStream(value);
  struct stat st {};
  if (!id || os.fstat(fd, &st) != 0) {
    return false;
  }
  return st.st_dev == id->device && st.st_ino == id->inode;
}

std::string journalPrefix(int fd, JournalPriority priority) {
  if (!isJournalStream(fd)) {
    return {};
  }
  return "<" + std::to_string(static_cast<int>(priority)) + ">";
}

}  // namespace peldron
