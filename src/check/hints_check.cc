#include "check/hints_check.h"

#include <algorithm>
#include <optional>

#include "check/hint_limit.h"
#include "check/probe.h"
#include "config/hint_list.h"
#include "run/verdicts.h"
#include "runtime/files/line_file.h"
#include "runtime/string_store.h"

namespace peldron {
namespace {

// The lines after the last hint a run reads, counted up to a bound and
// never kept.
size_t countRest(int fileNumber) {
  constexpr size_t kCountAtMost = 100'000;
  size_t extra = 0;
  for (; extra < kCountAtMost; ++extra) {
    std::string line;
    if (attempt([&] { line = readLine(fileNumber); })) {
      break;
    }
    storeDrop(line);
  }
  return extra;
}

// The lengths of the hints past the first `facts.lengths.size()`, read and
// let go one by one, for as long as a smaller hint count could still hold
// them: where the configured count runs out of room, a smaller one has a
// smaller index and may take more hints than were read.
void readMoreLengths(HintFacts& facts, const std::string& name) {
  const size_t before = storeUsed();
  int fileNumber = 0;
  if (openLines(name, fileNumber)) {
    return;
  }
  facts.fileBlock = storeUsed() - before;
  size_t costOfHints = 0;
  for (size_t i = 0; i < facts.lengths.size(); ++i) {
    costOfHints += stringCost(facts.lengths[i]);
  }
  const auto count = static_cast<size_t>(facts.count);
  for (size_t n = 0; facts.lengths.size() < count; ++n) {
    std::string line;
    if (attempt([&] { line = readLine(fileNumber); })) {
      break;
    }
    size_t length = line.size();
    storeDrop(line);
    if (n < facts.lengths.size()) {
      continue;  // read before
    }
    if (!hintsLoad(facts, n + 1, costOfHints + stringCost(length))) {
      break;
    }
    costOfHints += stringCost(length);
    facts.lengths.push_back(length);
  }
  closeFile(fileNumber);
}

}  // namespace

// The run's load is made of the steps called here, in its order, with the
// same refusals. loadHintList() itself is not called: it sounds the beep
// of an open (whose player thread would stand in the way of the fork of
// root's inspection as the run's user) and keeps the hints as the run's
// state. One step is taken out of order: the entry and the bytes of
// PELDRON.DAT are looked at before the index is charged, so that a file the
// operator must fix anyway is named even where the index would stop a run
// first. Either way a run fails there, as --check says.
void checkHints(Report& report, const ConfigFacts& cfg, HintFacts& facts,
                std::vector<std::string>& hints) {
  const std::string name = kHintFileName;
  if (Verdict refused = hintCountVerdict(cfg.hintCount)) {
    mistake(report, refused->subject + ": " + describeError(*refused) + "; line 3 gives " +
                        std::to_string(cfg.hintCount) + ", and a run stops before it reads " +
                        name);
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
  facts.count = cfg.hintCount;
  facts.base = storeUsed();
  if (Verdict refused = chargeHintIndex(cfg.hintCount)) {
    facts.overflow = HintOverflow::kIndex;
    facts.refusal = refused;
    readMoreLengths(facts, name);
    return;
  }
  int fileNumber = 0;
  if (std::optional<ErrorRaised> opened = openLines(name, fileNumber)) {
    storeRelease(kHintIndexBytes * count);
    if (opened->number == kOutOfMemory) {
      facts.overflow = HintOverflow::kOpen;
      facts.refusal = opened;
      readMoreLengths(facts, name);
      return;
    }
    mistake(report, name + " cannot be opened: " + describeError(withRemedy(*opened)));
    return;
  }
  facts.fileBlock = storeUsed() - facts.base - kHintIndexBytes * count;
  hints.assign(count, std::string());
  size_t found = 0;
  std::optional<ErrorRaised> failed;
  for (; found < count; ++found) {
    failed = attempt([&] { readHint(fileNumber, static_cast<int>(found + 1), hints[found]); });
    if (failed) {
      break;
    }
    facts.longest = std::max(facts.longest, hints[found].size());
  }
  for (size_t i = 0; i < found; ++i) {
    facts.lengths.push_back(hints[i].size());
  }
  if (!failed) {
    facts.loaded = true;
    found += countRest(fileNumber);
    say(report, "hints: " + name + " has " + number(found) + (found == 1 ? " line" : " lines") +
                    ", the hint count takes the first " + number(count) + "; the longest is " +
                    number(facts.longest) + (facts.longest == 1 ? " byte" : " bytes"));
  } else if (failed->number == kInputPastEnd) {
    say(report, "hints: " + name + " has " + number(found) +
                    " lines as a run reads them, the hint count asks for " + number(count));
    mistake(report, failed->subject + ": " + describeError(*failed) + "; " + name +
                        " has fewer lines than the hint count " + number(count) +
                        ", and a run ends there without a message on its screen" +
                        (lfOnly(raw) ? " (convert it first with unix2dos PELDRON.DAT)" : ""));
  } else if (failed->number == kOutOfStringSpace) {
    facts.overflow = HintOverflow::kHint;
    facts.overflowAt = static_cast<int>(found + 1);
    facts.refusal = failed;
  } else {
    mistake(report, failed->subject + " cannot be read: " + describeError(*failed));
  }
  closeFile(fileNumber);
  // The language files are measured without the hints, which are added
  // back by count: so a hint count that does not fit can still be
  // compared with smaller ones.
  for (std::string& hint : hints) {
    storeDrop(hint);
  }
  hints.clear();
  storeRelease(kHintIndexBytes * count);
  if (facts.overflow == HintOverflow::kHint) {
    readMoreLengths(facts, name);
  }
}

}  // namespace peldron
