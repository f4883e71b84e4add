// The inspection of the language directory and of each language file and
// backup a run would read, patch and replace there.
#pragma once

#include <functional>
#include <optional>

#include "check/facts.h"
#include "check/report.h"
#include "runtime/error.h"

namespace peldron {

// Enters the language directory of `cfg`, reports on it and on language
// files 1..cfg.languageFileCount and their backups, and on the most of the
// string space a run needs with the hints of `hints`; then calls
// `thenHome` with the start directory current. As root, over a directory
// of another user's, all of it is looked at in a child process that
// becomes that user as the run does (as_user.h). `thenHome` is given the
// verdict on the home directory, judged where and as whom the run's end
// meets it, and whether that is from the language directory.
using HomeJudged = std::function<void(const Verdict& home, bool fromLanguage)>;
void checkLanguageFiles(Report& report, const ConfigFacts& cfg, const HintFacts& hints,
                        const HomeJudged& thenHome);

}  // namespace peldron
