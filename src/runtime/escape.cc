/*
 * Renders bytes as printable ASCII and quotes paths as shell words. shellWord() leaves control
 * bytes, high bytes and backslashes raw inside $'...', so that form reads back correctly only once
 * escapedText() has escaped them.
 */
#include "runtime/escape.h"

#include <cstdio>

#include "runtime/os.h"

namespace peldron {

std::string escapedText(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (char byte : text) {
    // Where char is signed, 0xE9 would otherwise reach %02X as FFFFFFE9.
    auto c = static_cast<unsigned char>(byte);
    if (c == '\\') {
      s += "\\\\";
    } else if (c >= 0x20 && c < 0x7F) {
      s += byte;
    } else {
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02X", c);
      s += hex;
    }
  }
  return s;
}

bool writeEscapedLines(int fd, const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) {
    text += escapedText(line);
    // Added after escaping, so a newline inside `line` shows as \x0A and cannot start another
    // line.
    text += '\n';
  }
  return sysWriteAll(fd, text.data(), text.size()) == text.size();
}

std::string shellWord(std::string_view path) {
  // An empty path must come out as '', or the word would vanish.
  bool plain = !path.empty();
  bool printable = true;
  for (char c : path) {
    bool safe = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '/' || c == '.' || c == '_' || c == '-' || c == '+' || c == ',' || c == ':';
    plain = plain && safe;
    printable = printable && c >= 0x20 && c < 0x7F && c != '\\';
  }
  if (plain) {
    return std::string(path);
  }
  // A quote ends the quoting, stands in double quotes, and the quoting
  // starts again: no backslash, which the writer would double.
  std::string word = printable ? "'" : "$'";
  for (char c : path) {
    if (c == '\'') {
      // The name it's becomes 'it'"'"'s'.
      word += printable ? "'\"'\"'" : "'\"'\"$'";
    } else {
      word += c;
    }
  }
  word += "'";
  return word;
}

}  // namespace peldron
