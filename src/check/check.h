// peldron --check: what a run would meet, told before it runs.
//
// The inspection reads PELDRON.CFG and PELDRON.DAT with the same line
// files, number reader and string space a run uses, and looks at every
// language file and backup the configuration names. It changes nothing: no
// backup is made, nothing is written, no tone sounds, and the current
// directory is the start directory again when it returns. Entries are
// looked at without following symlinks first; FIFOs, devices, sockets and
// directories are never opened, and a symlink a run would refuse is not
// followed either.
//
// The parts: report.h (the findings), probe.h (entries as a run meets
// them), config_check.h, hints_check.h and language_check.h (one each for
// what a run reads), and language/string_space.h for the string space a
// language file needs.
#pragma once

#include "check/report.h"

namespace peldron {

// Inspects the current directory as the start directory of a run, in the
// order a run meets things; see check.cc for the parts.
Report inspectRun();

// The whole of --check: the report on standard output, one line per
// finding. Returns the exit status: 0 when a run would succeed, 1 when not.
int runCheck();

}  // namespace peldron
