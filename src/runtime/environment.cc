/*
 * Judges from the process ids whether the run is privileged and, if so, strips variables that lead
 * libraries to files, testing TZ by its text alone without opening anything.
 */
#include "runtime/environment.h"

#include <cstdlib>

#include "runtime/os.h"

namespace peldron {

bool privilegedRun() {
  return os.geteuid() == 0 || os.getuid() != os.geteuid() || os.getgid() != os.getegid();
}

bool systemTimeZone(std::string_view tz) {
  if (tz.starts_with(':')) {
    tz.remove_prefix(1);
  }
  // Compares whole components, so "a..b" passes but "Europe/.." fails: "Europe" ends at 6 and the
  // rest, from 7, is "..".
  for (size_t at = 0; at <= tz.size();) {
    size_t slash = tz.find('/', at);
    if (slash == std::string_view::npos) {
      slash = tz.size();
    }
    if (tz.substr(at, slash - at) == "..") {
      return false;
    }
    at = slash + 1;
  }
  if (!tz.starts_with('/')) {
    return true;  // looked up under kZoneInfoDir, or a rule with no file
  }
  // The length test turns away the bare directory.
  return tz == kDefaultZoneFile ||
         (tz.starts_with(kZoneInfoDir) && tz.size() > kZoneInfoDir.size());
}

void keepToSystemFiles() {
  if (!privilegedRun()) {
    return;
  }
  for (const char* name : {"TERMINFO", "TERMINFO_DIRS", "TERMCAP", "HOME", "TZDIR"}) {
    ::unsetenv(name);
  }
  const char* tz = std::getenv("TZ");
  if (tz != nullptr && !systemTimeZone(tz)) {
    ::unsetenv("TZ");
  }
}

}  // namespace peldron
