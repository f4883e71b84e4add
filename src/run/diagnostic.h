// The one line on standard error that tells why a run failed.
//
// The console shows what the host's operator has always seen; it names no
// file and no reason. So every ending other than the normal one leaves a
// line such as
//   peldron: LANGUAGE.004: No space left on device (error 61, Disk full)
// on standard error, written after the terminal has been put back so that
// it follows the run's own output and disturbs nothing the run drew.
// Standard output is never touched. A run that succeeded writes no such
// line, though its notes and warnings may stand there; DONE on the
// console is no proof, since a home directory that cannot be entered
// fails after it. Every line is written escaped
// (writeEscapedLines()), so that the lines below are composed of the bytes
// as they are.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.h"
#include "runtime/files/lock_holders.h"

namespace peldron {

// The line for `error`: "peldron: SUBJECT: " and describeError(), with the
// holders of a lock and a byte-order mark in the subject named after
// REASON and before the remedy; "SUBJECT: " is left out when the error
// names nothing. A SUBJECT that is a relative name is given inside
// `directory` (an absolute name, empty where it is not known), so that the
// line says where it lies. No line end.
std::string diagnosticLine(const ErrorRaised& error, std::string_view directory = {});

// `subject` as the line names it: a relative name inside `directory`, the
// directory itself for ".", anything else as it is.
std::string locatedSubject(std::string_view subject, std::string_view directory);

// The absolute name of the current directory, empty where the system does
// not tell it.
std::string currentDirectoryName();

// Remembers where the run started: the directory the names of the start
// directory's files, of the language directory and of its lock file are
// relative to.
void noteStartDirectory();
// The absolute name noteStartDirectory() took; empty before it, or where
// the system did not tell it.
const std::string& startDirectoryName();

// Remembers the error that sent the run into its trap routine: the one the
// line will name if the run now ends, and where its subject lies (the
// current directory, for a name the failed operation looked up there).
void noteFailure(const ErrorRaised& error);
// Remembers the reason of an ending that no error caused (the language
// file count check); `subject` and `reason` as in diagnosticLine().
void noteEnding(std::string_view subject, std::string_view reason);

// At an ending, after consoleFinish(): writes the line for what was noted
// when `failed` (the run did not end with DONE) or an ending was noted,
// then forgets it. Write failures are ignored: there is nowhere left to
// report them.
void reportDiagnostic(bool failed);

// Whether the last reportDiagnostic() had a failure line to write: the run
// failed by the rule its operator reads, whether or not standard error
// took the line. False once resetDiagnostic() has run.
bool runFailed();

// Forgets whatever was noted (start of a run, tests). A deferred warning
// stays until it is written.
void resetDiagnostic();

// The line naming a UTF-8 byte-order mark that `subject` starts with, for
// the reason; empty when it starts with none.
std::string byteOrderMarkNote(std::string_view subject);

// Writes "peldron: DIR: locked by HOLDER; waiting at most N s for it" on
// standard error at once: a run that waits for the language directory says
// so while it waits. A LockWaitNotice.
void sayLockWait(std::string_view directory, const LockHolders& holders);

// The warning for an argument that is no option: "peldron: unknown option
// ARG ignored (see peldron --help)".
std::string unknownOptionLine(std::string_view argument);
// Writes `line` and a line end on standard error now, unless `deferred`:
// then it waits for reportDiagnostic() at the end of the run, so that a
// run clearing the screen it shares with standard error does not wipe it.
void sayWarning(std::string_view line, bool deferred);

}  // namespace peldron
