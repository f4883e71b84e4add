/*
 * Builds the file names for a language file number and keeps the current number and both names in
 * one global, replaced or reset together.
 */
#include "language/names.h"

namespace peldron {

LanguageNames currentNames;

std::string backupName(int n) {
  return "LANGBACK" + std::to_string(n);
}

std::string languageName(int n) {
  std::string digits = std::to_string(n);
  // 42 has two digits, so one zero is added: LANGUAGE.042.
  const char* prefix = digits.size() == 3   ? "LANGUAGE."
                       : digits.size() == 2 ? "LANGUAGE.0"
                                            : "LANGUAGE.00";
  return prefix + digits;
}

void resetCurrentNames() {
  currentNames = LanguageNames{};
}

void setCurrentNames(int n) {
  currentNames.number = n;
  currentNames.backup = backupName(n);
  currentNames.language = languageName(n);
}

}  // namespace peldron
