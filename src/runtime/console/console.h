// The console of a run: the screen when standard output is a terminal,
// plain standard output otherwise.
//
// The route is fixed by consoleStart() and never changes. On the screen
// route PELDRON keeps its own model of a text screen (cursor row and
// column with a pending wrap, a text window of rows 1..height-1 that
// scrolls, a last row that never does) and drives the terminal through
// terminfo. On the standard-output route bytes go out unchanged with CR LF
// line ends and failed writes are ignored.
#pragma once

#include <string_view>

namespace peldron {

enum class ConsoleRoute { kScreen, kStandardOutput };

// Fixes the route, reads the geometry (80 x 25 without a terminal),
// prepares the terminal (terminfo of $TERM, plain text when that is unset,
// unknown or dumb), chooses the speaker, and installs the signal handlers:
// each ending signal (signals.h) silences the speaker, puts the terminal
// back and removes the run's temporary file before it takes its default
// course; SIGTSTP puts the terminal back before the run stops, and SIGCONT
// puts the run's own state back on when the run has the terminal. Call
// before anything is printed; calling it again starts afresh.
void consoleStart();

// Blanks the screen and homes the cursor, whatever the route: with
// standard output redirected it clears the controlling terminal when there
// is one and writes nothing to standard output. Hides the cursor until
// consoleFinish().
void clearConsole();

// Print a text item: the fit test, then the bytes; printLine adds an end
// of line.
void printLine(std::string_view text);
void printText(std::string_view text);

// The fatal report's output: bytes and ends of line on the route, with no
// fit test.
void consoleWrite(std::string_view text);
void consoleEndOfLine();

// Whether standard input and standard output are both terminals and the
// run is in the terminal's foreground process group.
bool consoleIsInteractive();

// Waits briefly, discards type-ahead and reads one key without echo; does
// nothing outside the terminal's foreground, where any of that would stop
// the run.
void consoleWaitForKey();

// Restores the terminal: the whole scroll region (of the size the terminal
// has now), the cursor where the output left it, and the cursor shown. Also
// stops the tones and closes the speaker. Idempotent; called at every
// ending.
void consoleFinish();

// Whether a write to `fd` goes through without stopping the run: always,
// unless `fd` is a terminal whose foreground the run does not have and
// which stops background output (stty tostop). Async-signal-safe.
bool terminalWriteWillNotStop(int fd);

ConsoleRoute consoleRoute();
int consoleWidth();
int consoleHeight();

}  // namespace peldron
