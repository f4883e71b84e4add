/*
 * Rehearses a run's loading of the hint list and turns each way it can stop into a report line.
 * The configured count is checked first, then the raw bytes of the file, then the index is charged
 * and the lines are read into `hints` through the same string store whose limit a run meets. What
 * ends the reading picks the message, and `facts` carries the longest hint and whether loading
 * succeeded on to the language file check.
 */
#include "run/check/hints_check.h"

#include <algorithm>

#include "config/config.h"
#include "config/hint_list.h"
#include "run/check/probe.h"
#include "run/check/remedy.h"
#include "runtime/files/line_file.h"
#include "runtime/string_store.h"

namespace peldron {
namespace {

// The lines after the last hint a run reads, counted up to a bound and
// never kept.
size_t countRest(int fileNumber) {
  // Bounds the work on a huge file; past it the reported line total is a lower limit, not an exact
  // count.
  constexpr size_t kCountAtMost = 100'000;
  size_t extra = 0;
  for (; extra < kCountAtMost; ++extra) {
    std::string line;
    // Any error ends the count, not just the end of the file, so trouble after the last needed
    // hint is not reported as a mistake.
    if (attempt([&] { line = readLine(fileNumber); })) {
      break;
    }
    // Each line is let go before the next is read, so surplus lines do not pile up in the string
    // space.
    storeDrop(line);
  }
  return extra;
}

}  // namespace

void checkHints(Report& report, const ConfigFacts& cfg, HintFacts& facts,
                std::vector<std::string>& hints) {
  const std::string name = kHintFileName;
  if (cfg.hintCount < 1 || cfg.hintCount > kMaxHints) {
    mistake(report, "line 3: hint count " + std::to_string(cfg.hintCount) + " is outside 1.." +
                        std::to_string(kMaxHints) +
                        ", so a run stops (error 9) before it reads PELDRON.DAT: give the "
                        "number of hints to use");
    return;
  }
  std::optional<RawFacts> scanned = startFile(report, name, [&] {
    mistake(report, name + " is not in the start directory: put the hint list beside PELDRON.CFG");
  });
  if (!scanned) {
    return;
  }
  const RawFacts& raw = *scanned;
  if (raw.bom) {
    warning(report, name +
                        " starts with a UTF-8 byte-order mark, whose three bytes reach the "
                        "prompts with the first hint: save it without one");
  }
  // With LF-only ends the whole file is one line: a count of 1 can still be met, hence a warning,
  // while a count of 2 or more runs past the end.
  if (lfOnly(raw)) {
    std::string what = name + " has LF-only line ends, which a run reads as one single line";
    if (cfg.hintCount > 1) {
      mistake(report,
              what + ": convert it with unix2dos PELDRON.DAT, or sed -i 's/$/\r/' PELDRON.DAT");
    } else {
      warning(report, what + " and uses as one hint: convert it with unix2dos PELDRON.DAT");
    }
  }
  auto count = static_cast<size_t>(cfg.hintCount);
  if (!storeTryCharge(kHintIndexBytes * count)) {
    mistake(report, "line 3: the index of " + std::to_string(count) +
                        " hints does not fit in the string space (error 7): lower the hint "
                        "count");
    return;
  }
  int fileNumber = 0;
  if (std::optional<ErrorRaised> opened = openLines(name, fileNumber)) {
    mistake(report, name + " cannot be opened (" + reasonOf(*opened) + ")" +
                        refusedOpenRemedy(name, opened->osError, lookAt(name).st, Access::kRead));
    return;
  }
  hints.assign(count, std::string());
  size_t found = 0;
  std::optional<ErrorRaised> failed;
  for (; found < count; ++found) {
    // On failure `found` is not advanced, so it equals the hints already held and, counted from 1,
    // the failing one is `found + 1`.
    failed = attempt([&] { storeReplace(hints[found], readLine(fileNumber)); });
    if (failed) {
      break;
    }
    facts.longest = std::max(facts.longest, hints[found].size());
  }
  if (!failed) {
    facts.loaded = true;
    // With a count of 10 and a file of 12 lines, `found` goes from 10 to 12.
    found += countRest(fileNumber);
    say(report, "hints: " + name + " has " + number(found) + (found == 1 ? " line" : " lines") +
                    ", the hint count takes the first " + number(count) + "; the longest is " +
                    number(facts.longest) + (facts.longest == 1 ? " byte" : " bytes"));
  } else if (failed->number == kInputPastEnd) {
    // With a count of 5 and 3 lines, the fourth read fails with `found` at 3, which is also the
    // count the remedy suggests.
    say(report, "hints: " + name + " has " + number(found) +
                    " lines as a run reads them, the hint count asks for " + number(count));
    mistake(report, name + " has fewer lines than the hint count " + number(count) +
                        ", and a run ends without a message: lower the hint count to " +
                        number(found) + " or add hints" +
                        (lfOnly(raw) ? " (convert it first with unix2dos PELDRON.DAT)" : ""));
  } else if (failed->number == kOutOfStringSpace) {
    mistake(report, "the hint count " + number(count) +
                        " is above what the string space holds: hint " + number(found + 1) +
                        " no longer fits in " + number(kStringSpace) +
                        " bytes (error 14); each hint takes 4 bytes of index and 2 + its length "
                        "rounded up to even, and the largest language file must fit too: lower "
                        "the hint count well below " +
                        number(found));
  } else {
    mistake(report,
            name + " line " + number(found + 1) + " cannot be read (" + reasonOf(*failed) + ")");
  }
  // Reached after success and after every read failure alike; the earlier returns leave before a
  // file is open.
  closeFile(fileNumber);
}

}  // namespace peldron
