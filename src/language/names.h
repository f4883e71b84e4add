// The two files of a language file number.
#pragma once

#include <string>

namespace peldron {

// "LANGBACK" and the number: LANGBACK7. Opening it names LANGBACK.7.
std::string backupName(int n);
// "LANGUAGE." and the number padded to three digits: LANGUAGE.007.
std::string languageName(int n);

// The language file being handled, for the trap routines.
struct LanguageNames {
  int number = 0;
  std::string backup;
  std::string language;
};
extern LanguageNames currentNames;

void setCurrentNames(int n);
// No language file being handled (start of a run, tests).
void resetCurrentNames();

}  // namespace peldron
