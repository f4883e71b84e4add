#include "check/config_check.h"

#include <sys/stat.h>

#include <array>
#include <cctype>

#include "check/probe.h"
#include "config/config.h"
#include "run/remedy.h"
#include "run/verdicts.h"
#include "runtime/files/line_file.h"
#include "runtime/string_store.h"

namespace peldron {
namespace {

// A DOS path is a mistake when the directory cannot be entered; one that
// happens to exist (a name with a backslash in it) is only worth a word.
void isDosPath(Report& report, const std::string& text, const std::string& what, int line,
               bool enterable) {
  auto finding = enterable ? warning : mistake;
  if (text.find('\\') != std::string::npos) {
    finding(report, "line " + std::to_string(line) + ": the " + what + " " + shown(text) +
                        " holds backslashes; Linux separates directories with /: write its "
                        "Linux path, such as /srv/bbs/lang");
  }
  if (text.size() >= 2 && std::isalpha(static_cast<unsigned char>(text[0])) != 0 &&
      text[1] == ':') {
    finding(report, "line " + std::to_string(line) + ": the " + what + " " + shown(text) +
                        " starts with the drive letter " + text.substr(0, 2) +
                        ", which Linux does not have: write the directory's Linux path");
  }
}

// Whether the run's end gets into the home directory `home`, by the run's
// own verdict, as seen where that end stands: in the language directory
// when the run gets in there, else in the start directory. A change of
// directory by a longer name meets what the change from there meets.
bool homeEnterable(const std::string& home, const std::string& languageDir) {
  std::string resolved;
  struct stat st {};
  const bool fromLanguage =
      !home.empty() && home[0] != '/' && !languageDirectoryVerdict(languageDir, &resolved, &st);
  return !homeDirectoryVerdict(fromLanguage ? resolved + "/" + home : home);
}

// Lines 3 and 4, which a run reads as numbers; returns whether both are.
bool readNumbers(Report& report, ConfigFacts& cfg, std::array<std::string, 4>& lines) {
  bool numbersRead = true;
  auto value = [&](int line, const char* what, const std::string& text, int& into) {
    int16_t result = 0;
    std::optional<ErrorRaised> failed = attempt([&] { result = configNumber(line, text); });
    std::string head = "line " + std::to_string(line) + ": " + what + " " + shown(text);
    if (failed) {
      say(report, head + " -> " + errorReason(*failed) + " (" + errorNumberWords(*failed) + ")");
      mistake(report, head + " is no number a run accepts: " + describeError(*failed) +
                          ", and the run ends without a message on its screen");
      numbersRead = false;
      return;
    }
    say(report, head + " -> " + std::to_string(result));
    into = result;
  };
  value(3, "hint count", lines[2], cfg.hintCount);
  value(4, "language file count", lines[3], cfg.languageFileCount);
  storeDrop(lines[2]);
  storeDrop(lines[3]);
  return numbersRead;
}

}  // namespace

void checkConfiguration(Report& report, ConfigFacts& cfg) {
  const std::string name = kConfigFileName;
  std::optional<RawFacts> scanned = startFile(report, name, [&] {
    if (report.runWouldSucceed) {
      mistake(report, name +
                          " is not in the start directory: start peldron in the directory that "
                          "holds PELDRON.CFG and PELDRON.DAT (a run prints MAKE CERTAIN THAT YOU "
                          "ARE RUNNING... and Path not found)");
    }
  });
  if (!scanned) {
    return;
  }
  const RawFacts& raw = *scanned;
  // The sed commands hold the mark's bytes and a CR as they are: the report
  // shows them as \xEF\xBB\xBF and \x0D, which GNU sed reads as those bytes.
  if (raw.bom) {
    mistake(report, name +
                        " starts with a UTF-8 byte-order mark, which a run takes as part of the "
                        "home directory on line 1: save it without one, or remove it with "
                        "sed -i '1s/^\xEF\xBB\xBF//' PELDRON.CFG");
  }
  if (lfOnly(raw)) {
    mistake(report, name +
                        " has LF-only line ends, which a run reads as one single line: convert "
                        "it with unix2dos PELDRON.CFG, or sed -i 's/$/\r/' PELDRON.CFG");
  }
  int fileNumber = 0;
  if (std::optional<ErrorRaised> opened = openLines(name, fileNumber)) {
    mistake(report, name + " cannot be opened: " + describeError(withRemedy(*opened)));
    return;
  }
  std::array<std::string, 4> lines;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::optional<ErrorRaised> failed =
        attempt([&] { lines[i] = readConfigLine(fileNumber, static_cast<int>(i) + 1); });
    if (failed) {
      closeFile(fileNumber);
      // What the run did read, so that the operator sees where the lines
      // went (an LF-only file shows its LF bytes inside line 1).
      static constexpr const char* kWhat[] = {"home directory", "language directory", "hint count",
                                              "language file count"};
      for (size_t k = 0; k < i; ++k) {
        say(report, "line " + std::to_string(k + 1) + ": " + kWhat[k] + " " + shown(lines[k]));
      }
      if (failed->number == kInputPastEnd) {
        mistake(report, failed->subject + ": " + describeError(*failed) + "; " + name + " has " +
                            std::to_string(i) + (i == 1 ? " line" : " lines") +
                            " as a run reads them" +
                            (lfOnly(raw) ? " (convert it with unix2dos PELDRON.CFG)" : ""));
      } else {
        mistake(report, failed->subject + " cannot be read: " + describeError(*failed));
      }
      return;
    }
  }
  closeFile(fileNumber);
  cfg.read = true;
  std::string home = lines[0].substr(0, lengthWithoutTrailingSpaces(lines[0]));
  std::string lang = lines[1].substr(0, lengthWithoutTrailingSpaces(lines[1]));
  say(report, "line 1: home directory " + shown(lines[0]) + " -> " + shown(home));
  say(report, "line 2: language directory " + shown(lines[1]) + " -> " + shown(lang));
  // The run keeps these two for the rest of the run; so does the check, to
  // charge the string space as the run does.
  storeTrimTrailingSpaces(lines[0]);
  storeTrimTrailingSpaces(lines[1]);
  cfg.homeDir = std::move(lines[0]);
  cfg.languageDir = std::move(lines[1]);
  std::string resolvedLang;
  struct stat langSt {};
  isDosPath(report, home, "home directory", 1, homeEnterable(home, lang));
  isDosPath(report, lang, "language directory", 2,
            !languageDirectoryVerdict(lang, &resolvedLang, &langSt));

  if (!readNumbers(report, cfg, lines)) {
    return;
  }
  if (Verdict above = languageFileCountVerdict(cfg.languageFileCount)) {
    mistake(report, above->subject + ": " + describeError(*above) +
                        "; a run prints ERROR IN CONFIG...CHECK YOU DOCS! and stops");
    return;
  }
  if (cfg.languageFileCount < 1) {
    warning(report, "line 4: language file count " + std::to_string(cfg.languageFileCount) +
                        ", so no language file would be processed: a run changes nothing and "
                        "still ends with DONE! Returning to system; give the number of the "
                        "host's language files");
  }
  cfg.runGoesOn = true;
}

void checkHomeDirectory(Report& report, const ConfigFacts& cfg, const Verdict& home,
                        bool fromLanguage) {
  const std::string& name = cfg.homeDir;
  const bool relative = !name.empty() && name[0] != '/';
  if (!home) {
    say(report, "home directory " + shown(name) + ": can be entered" +
                    (fromLanguage && relative ? " (from the language directory)" : ""));
    return;
  }
  mistake(report, "line 1: the home directory " + shown(name) + " cannot be entered" +
                      (fromLanguage ? " from the language directory" : "") +
                      ", so a run ends with " + std::string(errorText(home->number)) +
                      " in line 0 of module PELDRON: " + describeError(*home));
}

}  // namespace peldron
