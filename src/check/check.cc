#include "check/check.h"

#include <optional>
#include <string>
#include <vector>

#include "check/as_user.h"
#include "check/config_check.h"
#include "check/hints_check.h"
#include "check/language_check.h"
#include "check/probe.h"
#include "run/diagnostic.h"
#include "run/owner_rights.h"
#include "run/run.h"
#include "run/run_user.h"
#include "runtime/escape.h"
#include "runtime/os.h"
#include "runtime/string_store.h"

namespace peldron {

namespace {

// From the start directory on, as the run's user: the configuration, the
// hints, the language files, and the home directory the run ends in. A
// part is looked at only when a run would get that far; the string space
// stays charged from part to part as the run's is.
void inspectFromStart(Report& report) {
  ConfigFacts cfg;
  checkConfiguration(report, cfg);
  if (cfg.runGoesOn) {
    HintFacts hintFacts;
    std::vector<std::string> hints;
    checkHints(report, cfg, hintFacts, hints);
    checkLanguageFiles(report, cfg, hintFacts, [&](const Verdict& home, bool fromLanguage) {
      checkHomeDirectory(report, cfg, home, fromLanguage);
    });
  }
}

}  // namespace

Report inspectRun() {
  Report report;
  resetRun();
  // Where a run started here starts, for a remedy that offers a run as
  // root from it.
  noteStartDirectory();
  say(report, "peldron --check: what a run started here would meet (nothing is changed)");
  checkStartDirectory(report);
  // Whatever root would make of it, nothing of the start directory is read
  // with more rights than its owner has.
  std::optional<uid_t> owner = startDirectoryOwner();
  if (owner) {
    say(report, "start directory: belongs to " + userNamed(*owner) +
                    ", so a run as root becomes that user before it reads PELDRON.CFG; what "
                    "follows is looked at as that user");
    inspectInChild(report, [&] {
      guardStartDirectory();
      inspectFromStart(report);
    });
  } else {
    // The run's guard, as the run meets it: where it lets a run as root go
    // on, every read until the language directory demands a file that root
    // alone can write. A refusal is checkStartDirectory()'s finding.
    attempt([] { guardStartDirectory(); });
    inspectFromStart(report);
  }
  resetRun();
  say(report, report.runWouldSucceed ? "result: a run would succeed"
                                     : "result: a run would not succeed; see the MISTAKE lines");
  return report;
}

int runCheck() {
  Report report = inspectRun();
  writeEscapedLines(1, report.lines);
  return report.runWouldSucceed ? 0 : 1;
}

}  // namespace peldron
