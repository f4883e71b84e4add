// Lines written into the systemd journal.
//
// Under a unit whose standard error is the journal, systemd passes the
// device and inode of that stream in JOURNAL_STREAM (systemd.exec(5)), and
// the journal reads a "<N>" at the start of a line as the line's syslog
// priority (sd-daemon(3)). Anywhere else such a prefix would be noise in a
// log or on a terminal, so it is added only where the stream is the very
// one the journal was given: a JOURNAL_STREAM inherited by a program whose
// standard error has since gone elsewhere is not believed.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace peldron {

// The two priorities a run's lines carry: a failure, and a note that the
// run went on (a warning, a wait).
enum class JournalPriority { kError = 3, kNotice = 5 };

struct StreamId {
  dev_t device = 0;
  ino_t inode = 0;
};

// The device and inode of a JOURNAL_STREAM value, "DEVICE:INODE" in
// decimal; nothing for any other text.
std::optional<StreamId> parseJournalStream(std::string_view value);

// Whether `fd` is the stream JOURNAL_STREAM names.
bool isJournalStream(int fd);

// "<N>" for `priority` when `fd` is the journal's stream, else empty.
std::string journalPrefix(int fd, JournalPriority priority);

}  // namespace peldron
