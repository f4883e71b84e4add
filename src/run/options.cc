/*
 * Sorts the command line into a command, a status flag and a list of unrecognised options, and
 * supplies the version and help texts with the function that prints them. The three argument scans
 * are independent passes over the same argv and keep no state between them. Two of them look
 * arguments up in one option table, so what counts as known is the same for choosing and for
 * warning.
 */
#include "run/options.h"

#include <cerrno>
#include <cstring>
#include <string>

#include "config/config.h"
#include "run/diagnostic.h"
#include "runtime/os.h"

#ifndef PELDRON_VERSION
#error "PELDRON_VERSION comes from the project version in CMakeLists.txt"
#endif

namespace peldron {

namespace {

constexpr const char* kStatusOption = "--status";

struct Option {
  const char* name;
  Command command;
  // An option that only changes how a run ends, and so chooses no command.
  bool modifier = false;
};
// --status has a row so that unknownOptions doesn't report it. Its kRun is never returned from
// here, since chooseCommand passes over modifiers.
constexpr Option kOptions[] = {
    {"--check", Command::kCheck}, {"--help", Command::kHelp},
    {"-h", Command::kHelp},       {"--version", Command::kVersion},
    {"-V", Command::kVersion},    {kStatusOption, Command::kRun, true},
};

// Compares whole strings, case included, so "--chec" and "-hV" both give nullptr. The result
// points into the constant table and stays valid.
const Option* optionNamed(const char* arg) {
  for (const Option& option : kOptions) {
    if (std::strcmp(arg, option.name) == 0) {
      return &option;
    }
  }
  return nullptr;
}

}  // namespace

Command chooseCommand(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    const Option* option = optionNamed(argv[i]);
    // With "--status --check" the modifier is passed over and kCheck is returned; with "-V --check
    // -h" the scan stops at kVersion.
    if (option != nullptr && !option->modifier) {
      return option->command;
    }
  }
  return Command::kRun;
}

bool statusRequested(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], kStatusOption) == 0) {
      return true;
    }
  }
  return false;
}

// The views point into the argv strings without copying them, so those must outlive the result. An
// option given twice is listed twice.
std::vector<std::string_view> unknownOptions(int argc, const char* const* argv) {
  std::vector<std::string_view> unknown;
  for (int i = 1; i < argc; ++i) {
    // An empty argument has its terminating NUL at index 0 and is passed over, while "-" alone is
    // listed.
    if (argv[i][0] == '-' && optionNamed(argv[i]) == nullptr) {
      unknown.emplace_back(argv[i]);
    }
  }
  return unknown;
}

std::string_view versionText() {
  // The literals are joined at compile time, which needs PELDRON_VERSION to be a quoted string.
  return "peldron " PELDRON_VERSION "\n";
}

// The option lines are the ones the man page's OPTIONS section gives; a
// test holds the two together.
std::string_view helpText() {
  // Static because the caller gets only a view: a local string would be gone on return. It is
  // built on the first call.
  static const std::string text =
      "Usage: peldron [--status] [--check | -h | --help | -V | --version]\n"
      "\n"
      "Started with no option in the directory that holds PELDRON.CFG and\n"
      "PELDRON.DAT, peldron rebuilds each language file LANGUAGE.001 ...\n"
      "LANGUAGE.999 of a host program from its pristine backup LANGBACK.n,\n"
      "putting a random hint from PELDRON.DAT and \"@CR@\" in front of 19 fixed\n"
      "prompt lines. The first run makes each backup from the language file.\n"
      "Then it returns to the home directory.\n"
      "\n"
      "Files:\n"
      "  PELDRON.CFG   read from the current directory; four lines (CR LF):\n"
      "                home directory, language directory, hint count,\n"
      "                language file count (at most " +
      std::to_string(kMaxLanguageFiles) +
      ")\n"
      "  PELDRON.DAT   read from the current directory; one hint per line\n"
      "  LANGBACK.n    read in the language directory; made once from\n"
      "                LANGUAGE.nnn when it is missing, never changed after\n"
      "  LANGUAGE.nnn  written in the language directory, 512 lines, CR LF\n"
      "\n"
      "Options:\n"
      "  --check        inspect the configuration, the hints and the language\n"
      "                 files as a run would read them, change nothing, and\n"
      "                 name each mistake; exit status 0 when a run would\n"
      "                 succeed, 1 if not\n"
      "  --status       with a run: exit 1 when it failed, 0 when it succeeded;\n"
      "                 nothing else changes (for cron and systemd)\n"
      "  -h, --help     print this text and exit\n"
      "  -V, --version  print the version and exit\n"
      "Any other argument is ignored; one that begins with \"-\" draws a\n"
      "warning on standard error, and the run then goes on as without it.\n"
      "\n"
      "Success: a run succeeded exactly when no line of its standard error\n"
      "ends in \"(error N, TEXT)\"; a run that failed writes one such line,\n"
      "which says why. \"DONE! Returning to system\" on the console is not the\n"
      "sign. Without --status a run always exits 0, whatever happened.\n"
      "peldron --check tells what is wrong before the next run.\n"
      "\n"
      "See peldron(1).\n";
  return text;
}

int writeOut(std::string_view text) {
  // A short count means failure, though part of the text may already be written.
  if (sysWriteAll(1, text.data(), text.size()) == text.size()) {
    return 0;
  }
  // As the GNU tools word it, so that a script's log reads the same.
  std::string line = "peldron: write error";
  // With errno at 0 there is no reason to add, and the line stays "peldron: write error".
  if (errno != 0) {
    line += ": ";
    line += std::strerror(errno);
  }
  sayWarning(line, false);
  return 1;
}

}  // namespace peldron
