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

// Fixes the route, reads the geometry (80 x 25 without a terminal) and, on
// the screen route, prepares the terminal and the signal handlers that put
// it back. Call once, before anything is printed.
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

// Whether standard input and standard output are both terminals.
bool consoleIsInteractive();

// Waits briefly, discards type-ahead and reads one key without echo.
void consoleWaitForKey();

// Restores the terminal: the whole scroll region, the cursor where the
// output left it, and the cursor shown. Idempotent; called at every ending.
void consoleFinish();

ConsoleRoute consoleRoute();
int consoleWidth();
int consoleHeight();

}  // namespace peldron
