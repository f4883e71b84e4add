/*
 * Checks and builds the on-disk name in one pass, raising at the first byte that breaks a rule.
 * Each byte is checked before it is placed or dropped, so even the characters cut from a long
 * extension must be allowed ones.
 */
#include "runtime/files/file_name.h"

#include "runtime/error.h"

namespace peldron {
namespace {

// Unsigned, so that bytes from 0x80 up are not negative and do not count as control bytes.
bool forbidden(unsigned char c) {
  if (c < 0x20) {
    return true;
  }
  switch (c) {
    case '"':
    case '*':
    case '+':
    case ',':
    case ':':
    case ';':
    case '<':
    case '=':
    case '>':
    case '?':
    case '[':
    case ']':
    case '|':
    // A slash would make the name a path into another directory; names
    // here are always bare.
    case '/':
      return true;
    default:
      return false;
  }
}

}  // namespace

std::string normaliseName(std::string_view name) {
  if (name.empty()) {
    raiseError(kBadFileNameOrNumber, kSiteOpenFile);
  }
  // Passed through before the leading-dot test, which would refuse them.
  if (name == "." || name == "..") {
    return std::string(name);
  }
  if (name.front() == '.') {
    raiseError(kBadFileName, kSiteOpenFile);
  }
  std::string out;
  out.reserve(12);
  bool dotSeen = false;
  size_t baseLength = 0;
  size_t extensionLength = 0;
  for (unsigned char c : name) {
    if (forbidden(c)) {
      raiseError(kBadFileName, kSiteOpenFile);
    }
    if (c >= 'a' && c <= 'z') {
      c = static_cast<unsigned char>(c - 'a' + 'A');
    }
    if (c == '.') {
      if (dotSeen) {
        raiseError(kBadFileName, kSiteOpenFile);
      }
      dotSeen = true;
      out.push_back('.');
      continue;
    }
    if (!dotSeen) {
      // The ninth character falls through to start the extension; the dot put in counts as seen,
      // so LANGBACK12.3 raises at its own dot.
      if (baseLength == 8) {
        dotSeen = true;
        out.push_back('.');
      } else {
        ++baseLength;
        out.push_back(static_cast<char>(c));
        continue;
      }
    }
    if (extensionLength < 3) {
      out.push_back(static_cast<char>(c));
    }
    ++extensionLength;
  }
  return out;
}

}  // namespace peldron
