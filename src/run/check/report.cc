/*
 * Collects the findings of an inspection as lines and formats the numbers, texts and errors they
 * contain; warning() and mistake() mark a line and pass it to say(), and mistake() also clears
 * runWouldSucceed, which nothing here sets again.
 */
#include "run/check/report.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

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
    // A comma goes where a multiple of three digits remains: 57450 gets it at i = 2, giving
    // 57,450. Without i > 0, 100000 would begin with one.
    if (i > 0 && (digits.size() - i) % 3 == 0) {
      grouped += ',';
    }
    grouped += digits[i];
  }
  return grouped;
}

std::string shown(std::string_view text) {
  std::string s = "\"";
  size_t shownBytes = std::min<size_t>(text.size(), 60);
  for (size_t i = 0; i < shownBytes; ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c < 0x7F) {
      s += static_cast<char>(c);
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      s += hex;
    }
  }
  s += "\"";
  // Exactly 60 bytes stand whole with nothing after them.
  if (shownBytes < text.size()) {
    s += "... (" + number(text.size()) + " bytes)";
  }
  return s;
}

std::string reasonOf(const ErrorRaised& error) {
  std::string s =
      "error " + std::to_string(error.number) + ", " + std::string(errorText(error.number));
  if (error.osError != 0) {
    s += ": ";
    s += std::strerror(error.osError);
  }
  return s;
}

}  // namespace peldron
