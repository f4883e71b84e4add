// The text screen of the screen route, as a model that decides every cursor
// move, wrap and scroll, and the translation of its decisions into the
// bytes of one terminal.
//
// The model knows nothing of terminals: it turns text and ends of line into
// ScreenActions. The renderer turns actions into bytes with the control
// strings of a TerminalStrings record, so both can be tested without a
// terminal.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace peldron {

// Rows and columns count from 1. The text window is rows 1..height-1; the
// last row lies outside it and never scrolls. A column of width + 1 is a
// pending wrap: the last column has been written and the next byte goes to
// the next row.
struct ScreenModel {
  int width = 80;
  int height = 25;
  int row = 1;
  int col = 1;
};

enum class ScreenOp {
  kText,     // `bytes` written from (row, col) on, all on that row
  kNewLine,  // the cursor went to column 1 of the next row
  kScroll,   // the window scrolled up one row; the cursor is at column 1 of its last row
};

struct ScreenAction {
  ScreenOp op;
  int row = 0;
  int col = 0;
  std::string_view bytes;  // a part of the caller's text; valid as long as it is
};

// Sets the geometry (at least 1 column and 2 rows, so that the window has a
// row) and puts the cursor at row 1, column 1.
void screenReset(ScreenModel& screen, int width, int height);

// Puts the cursor at row 1, column 1, as blanking the screen does.
void screenHome(ScreenModel& screen);

// Writes `text` at the cursor, one cell a byte, taking a new line first
// whenever a byte meets a pending wrap. Appends what happened to `actions`.
void screenWrite(ScreenModel& screen, std::string_view text, std::vector<ScreenAction>& actions);

// Ends the line: column 1 of the next row, or a scroll of the window when
// the cursor is on its last row or below it. A pending wrap is consumed,
// so a text that filled its row exactly gives one line break, not two.
void screenEndOfLine(ScreenModel& screen, std::vector<ScreenAction>& actions);

// The fit test of a text item of `length` bytes printed at `column` on a
// line of `width` columns: true when an end of line must come first, that
// is, when the text does not fit and the column is not the first one. A
// text of 256 bytes or more never fits; one that exactly fills the rest of
// the line does.
bool breakBeforeText(int column, int width, size_t length);

// The control strings of one terminal, ready to send (parameters already
// applied, padding already handled). An empty string means the terminal
// lacks that control.
struct TerminalStrings {
  // No cursor addressing: text goes out as it is and every new line or
  // scroll is CR LF. Nothing else is ever sent.
  bool plain = true;
  std::string clear;        // blanks the screen; the cursor may be anywhere after it
  std::string normalText;   // default attributes, so the blanking is in the text colours
  std::string setWindow;    // scroll region = rows 1..height-1
  std::string wholeWindow;  // scroll region = the whole screen
  std::string scrollUp;     // scrolls the region when the cursor is on its bottom row
  std::string hideCursor;
  std::string showCursor;
  // Auto-margins off and on, for a terminal that would wrap (and so scroll)
  // the moment its last column is written; empty otherwise.
  std::string marginsOff;
  std::string marginsOn;
  // Moves the cursor to (row, col), 1-based. Required unless `plain`.
  std::string (*cursorTo)(int row, int col) = nullptr;
};

// What the renderer knows about the real terminal.
struct TerminalState {
  bool cursorKnown = false;  // the terminal's cursor is at (row, col)
  int row = 0;
  int col = 0;
  bool windowSet = false;  // the scroll region is the text window
  bool cursorHidden = false;
  bool marginsOff = false;
};

// Blanks the terminal and homes its cursor for a model that has just been
// homed; sets the scroll region and hides the cursor. Appends to `out`.
void renderClear(const TerminalStrings& strings, TerminalState& terminal, const ScreenModel& screen,
                 std::string& out);

// Appends the bytes that carry out `actions` on the terminal. Every text
// that does not continue right where the terminal's cursor is known to be
// starts with an explicit cursor position; so does everything after a
// change of scroll region, which leaves the cursor undefined.
void renderActions(const TerminalStrings& strings, TerminalState& terminal,
                   const ScreenModel& screen, const std::vector<ScreenAction>& actions,
                   std::string& out);

// Appends the bytes that put the terminal back: the whole scroll region,
// the cursor where the model's output left it (the last column for a
// pending wrap), auto-margins on and the cursor shown. Leaves `terminal`
// as it is, so the same bytes can be prepared for a signal handler.
void renderRestore(const TerminalStrings& strings, const TerminalState& terminal,
                   const ScreenModel& screen, std::string& out);

// Appends the bytes that put the run's own state back on a terminal that
// renderRestore() has put back in the meantime (the run was stopped and is
// continued): the scroll region, auto-margins off, the cursor where
// `terminal` knows it to be, and the cursor hidden, as far as `terminal`
// had them. Leaves `terminal` as it is.
void renderReapply(const TerminalStrings& strings, const TerminalState& terminal,
                   const ScreenModel& screen, std::string& out);

// Records that the restore bytes have been sent.
void markRestored(TerminalState& terminal);

}  // namespace peldron
