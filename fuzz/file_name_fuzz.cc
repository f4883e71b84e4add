// Feeds arbitrary bytes to normaliseName, the name a bare file name has on
// disk, and compares the result with the naming rules read another way:
// find the dot, cut the parts, then check. The name must come out upper
// case, with at most 8 characters, a dot and 3 characters, none of them
// forbidden, and normalising it again must change nothing. The only errors
// are 52 for an empty name and 64 for a name that breaks the rules.
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/error.h"
#include "runtime/files/file_name.h"

namespace {

using peldron::ErrorRaised;

bool forbidden(unsigned char c) {
  static constexpr std::string_view kForbidden = "\"*+,/:;<=>?[]|";
  return c < 0x20 || kForbidden.find(static_cast<char>(c)) != std::string_view::npos;
}

std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The name on disk, or nothing when the rules refuse the name (64).
std::optional<std::string> reference(std::string_view name) {
  for (unsigned char c : name) {
    if (forbidden(c)) return std::nullopt;
  }
  std::string text = upper(name);
  size_t dot = text.find('.');
  if (dot == std::string::npos) {
    if (text.size() <= 8) return text;
    return text.substr(0, 8) + "." + text.substr(8, 3);
  }
  // A dot first, a dot after a base part that already had a dot put in
  // after its eighth character, or a second dot: all refused.
  if (dot == 0 || dot > 8 || text.find('.', dot + 1) != std::string::npos) return std::nullopt;
  return text.substr(0, dot + 1) + text.substr(dot + 1, 3);
}

void checkShape(const std::string& result) {
  size_t dot = result.find('.');
  size_t base = dot == std::string::npos ? result.size() : dot;
  if (result.empty() || base > 8) std::abort();
  if (dot != std::string::npos &&
      (result.size() - dot - 1 > 3 || result.find('.', dot + 1) != std::string::npos)) {
    std::abort();
  }
  for (unsigned char c : result) {
    if (forbidden(c) || (c >= 'a' && c <= 'z')) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view name(reinterpret_cast<const char*>(data), size);
  std::string result;
  try {
    result = peldron::normaliseName(name);
  } catch (const ErrorRaised& raised) {
    if (name.empty()) {
      if (raised.number != peldron::kBadFileNameOrNumber) std::abort();
    } else if (raised.number != peldron::kBadFileName || reference(name).has_value()) {
      std::abort();
    }
    return 0;
  }
  if (name.empty()) std::abort();
  // A name of one or two dots alone never reaches an open; it may pass.
  if (name == "." || name == "..") return 0;
  std::optional<std::string> expected = reference(name);
  if (!expected || result != *expected) std::abort();
  checkShape(result);
  try {
    if (peldron::normaliseName(result) != result) std::abort();
  } catch (const ErrorRaised&) {
    std::abort();
  }
  return 0;
}
