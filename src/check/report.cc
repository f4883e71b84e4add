/*
 * Builds the lines of a report: mistake() and warning() put their mark before the text and append
 * through say(), while shown() uses number() for the length of a text it cut.
 */
#include "check/report.h"

#include <algorithm>

namespace peldron {

void say(Report& report, std::string line) {
  report.lines.push_back(std::move(line));
}

void mistake(Report& report, const std::string& line) {
  report.runWouldSucceed = false;
  say(report, "MISTAKE: " + line);
}

void warning(Report& report, const std::string& line) {
  say(report, "warning: " + line);
}

std::string number(size_t n) {
  std::string digits = std::to_string(n);
  std::string grouped;
  for (size_t i = 0; i < digits.size(); ++i) {
    // Counts the digits still to come: 57450 gets its comma at i = 2, where 5 - 2 = 3 remain.
    if (i > 0 && (digits.size() - i) % 3 == 0) {
      grouped += ',';
    }
    grouped += digits[i];
  }
  return grouped;
}

std::string shown(std::string_view text) {
  // The bytes as they are: the report is escaped as it is written.
  size_t shownBytes = std::min<size_t>(text.size(), 60);
  std::string s = "\"" + std::string(text.substr(0, shownBytes)) + "\"";
  if (shownBytes < text.size()) {
    s += "... (" + number(text.size()) + " bytes)";
  }
  return s;
}

}  // namespace peldron
