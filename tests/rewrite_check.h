// Whether a language file is a complete rewrite of its own backup: what the
// end-to-end tests of overlapping runs, hostile directories and other file
// systems all ask of every file a run leaves.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

#include "language/prompts.h"

namespace peldron::test {

// The lines of a CR LF text; a text not ending in CR LF gives a last line
// with what follows the last CR LF.
inline std::vector<std::string> crlfLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find("\r\n", at);
    if (end == std::string::npos) {
      lines.push_back(text.substr(at));
      break;
    }
    lines.push_back(text.substr(at, end - at));
    at = end + 2;
  }
  return lines;
}

inline std::string trimmed(std::string line) {
  while (!line.empty() && line.back() == ' ') {
    line.pop_back();
  }
  return line;
}

// Empty when `file` is a rewrite of `backup` (a plain CR LF text of 512
// lines or more, no lone CR, LF or NUL) with one of `hints` in front of
// each target line; else what is wrong with it.
inline std::string rewriteFault(const std::string& file, const std::string& backup,
                                const std::vector<std::string>& hints) {
  constexpr size_t kLines = kPromptLineCount;
  std::vector<std::string> out = crlfLines(file);
  std::vector<std::string> in = crlfLines(backup);
  if (file.size() < 2 || file.substr(file.size() - 2) != "\r\n") {
    return "does not end with CR LF (" + std::to_string(file.size()) + " bytes)";
  }
  if (out.size() != kLines) {
    return std::to_string(out.size()) + " lines";
  }
  if (in.size() < kLines) {
    return "backup of " + std::to_string(in.size()) + " lines";
  }
  for (size_t r = 1; r <= kLines; ++r) {
    const std::string& line = out[r - 1];
    std::string prompt = trimmed(in[r - 1]);
    bool target = std::find(kTargetLines.begin(), kTargetLines.end(), static_cast<int>(r)) !=
                  kTargetLines.end();
    if (!target) {
      if (line != prompt) {
        return "line " + std::to_string(r) + " is not the backup's";
      }
      continue;
    }
    std::string tail = std::string(kJoiner) + prompt;
    if (line.size() < tail.size() || line.substr(line.size() - tail.size()) != tail) {
      return "target line " + std::to_string(r) + " does not end with its prompt";
    }
    std::string hint = line.substr(0, line.size() - tail.size());
    if (std::find(hints.begin(), hints.end(), hint) == hints.end()) {
      return "target line " + std::to_string(r) + " has no single hint";
    }
  }
  return "";
}

}  // namespace peldron::test
