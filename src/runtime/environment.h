// What a privileged run takes from its environment.
//
// A run reads one variable of its own, TERM, but the libraries under it
// read more: ncurses finds a terminal description through TERMINFO,
// TERMINFO_DIRS, TERMCAP and $HOME/.terminfo, and the C library finds a
// zone file through TZ and TZDIR. Where root's environment keeps a user's
// variables (su without -, sudo -E), those would let that user send root's
// terminal escape sequences of its choosing, or hang the run on a FIFO
// named as a zone file. A privileged run therefore takes terminal
// descriptions and zone files from the system alone.
#pragma once

#include <string_view>

namespace peldron {

// The directory of the system's zone files, where the C library looks for
// a TZ that is not an absolute name.
inline constexpr std::string_view kZoneInfoDir = "/usr/share/zoneinfo/";
// The system's default zone, what the C library takes when TZ is unset.
inline constexpr std::string_view kDefaultZoneFile = "/etc/localtime";

// Whether the run may do what its real user may not: its effective user
// is root, or its real and effective user or group differ (a set-id
// program).
bool privilegedRun();

// Whether the TZ value `tz` takes its rules from the system's zone files
// or from no file at all: empty (UTC), a name inside kZoneInfoDir (as
// "Europe/Berlin", a POSIX rule such as "CET-1CEST,M3.5.0,M10.5.0/3", or an
// absolute name under that directory), or kDefaultZoneFile; a leading ':'
// is dropped first. Any ".." component takes a name out of there.
bool systemTimeZone(std::string_view tz);

// For a privileged run: removes TERMINFO, TERMINFO_DIRS, TERMCAP and HOME,
// so that ncurses reads only the system's terminal database; TZDIR; and a
// TZ that systemTimeZone() does not accept, so that the run keeps to the
// system's default zone (UTC where there is none). Does nothing for any
// other run. Call first thing, before anything reads them.
void keepToSystemFiles();

}  // namespace peldron
