/*
 * Turns console text into cursor decisions on a ScreenModel and then into terminal bytes. Writes
 * and line ends move the model at once and append ScreenActions, which renderActions later replays
 * in order against a TerminalState, its record of what the terminal was last sent. That record
 * lets it leave out cursor moves, and tells renderRestore and renderReapply which modes to undo or
 * put back. Bytes are appended to a string for the caller to send, so the record is right only if
 * they go out in the order they were made.
 */
#include "runtime/console/screen.h"

#include <algorithm>

namespace peldron {
namespace {

constexpr size_t kLongestFittingText = 255;

void takeNewLine(ScreenModel& screen, std::vector<ScreenAction>& actions) {
  int lastWindowRow = screen.height - 1;
  screen.col = 1;
  // With height 25 the window ends at row 24: from row 23 the cursor steps to 24, from 24 the row
  // stays and the window scrolls.
  if (screen.row >= lastWindowRow) {
    screen.row = lastWindowRow;
    actions.push_back({ScreenOp::kScroll, screen.row, 1, {}});
    return;
  }
  ++screen.row;
  actions.push_back({ScreenOp::kNewLine, screen.row, 1, {}});
}

}  // namespace

void screenReset(ScreenModel& screen, int width, int height) {
  screen.width = std::max(width, 1);
  screen.height = std::max(height, 2);
  screenHome(screen);
}

void screenHome(ScreenModel& screen) {
  screen.row = 1;
  screen.col = 1;
}

void screenWrite(ScreenModel& screen, std::string_view text, std::vector<ScreenAction>& actions) {
  while (!text.empty()) {
    // The wrap waits for a further byte, and taking it here leaves room for at least one, so each
    // pass consumes text. With width 80 and column 79, "abcde" gives "ab" at 79, a new line, then
    // "cde" at column 1.
    if (screen.col > screen.width) {
      takeNewLine(screen, actions);
    }
    int room = screen.width - screen.col + 1;
    size_t count = std::min(static_cast<size_t>(room), text.size());
    actions.push_back({ScreenOp::kText, screen.row, screen.col, text.substr(0, count)});
    screen.col += static_cast<int>(count);
    text.remove_prefix(count);
  }
}

void screenEndOfLine(ScreenModel& screen, std::vector<ScreenAction>& actions) {
  takeNewLine(screen, actions);
}

bool breakBeforeText(int column, int width, size_t length) {
  long offset = static_cast<long>(column) - 1;
  // The length limit is tested first, so the cast to long sees at most 255. At column 76 of 80 the
  // offset is 75 and five cells remain: length 5 fits, 6 does not. At a pending wrap only an empty
  // text fits.
  bool fits = length <= kLongestFittingText && offset <= width &&
              static_cast<long>(width) - offset >= static_cast<long>(length);
  // At column 1 a break would gain no room; screenWrite splits a text that is too long.
  return !fits && offset != 0;
}

void renderClear(const TerminalStrings& strings, TerminalState& terminal, const ScreenModel& screen,
                 std::string& out) {
  if (strings.plain) {
    return;
  }
  out += strings.normalText;
  out += strings.clear;
  if (!strings.setWindow.empty()) {
    out += strings.setWindow;
    terminal.windowSet = true;
  }
  if (!strings.marginsOff.empty() && !terminal.marginsOff) {
    out += strings.marginsOff;
    terminal.marginsOff = true;
  }
  // Comes after the clear and the scroll region, since either may move the cursor.
  out += strings.cursorTo(screen.row, screen.col);
  terminal.cursorKnown = true;
  terminal.row = screen.row;
  terminal.col = screen.col;
  if (!terminal.cursorHidden) {
    out += strings.hideCursor;
    terminal.cursorHidden = true;
  }
}

void renderActions(const TerminalStrings& strings, TerminalState& terminal,
                   const ScreenModel& screen, const std::vector<ScreenAction>& actions,
                   std::string& out) {
  for (const ScreenAction& action : actions) {
    if (strings.plain) {
      if (action.op == ScreenOp::kText) {
        out += action.bytes;
      } else {
        out += "\r\n";
      }
      continue;
    }
    switch (action.op) {
      case ScreenOp::kText:
        if (!terminal.cursorKnown || terminal.row != action.row || terminal.col != action.col) {
          out += strings.cursorTo(action.row, action.col);
        }
        out += action.bytes;
        terminal.row = action.row;
        terminal.col = action.col + static_cast<int>(action.bytes.size());
        // Past the last column each terminal does its own thing (wrap now,
        // wrap later, stay); only an explicit position is safe after it.
        terminal.cursorKnown = terminal.col <= screen.width;
        break;
      case ScreenOp::kNewLine:
        // Nothing to send: the next text brings its own position.
        break;
      case ScreenOp::kScroll: {
        if (!terminal.windowSet && !strings.setWindow.empty()) {
          out += strings.setWindow;
          terminal.windowSet = true;
        }
        // Without a scroll region the whole screen scrolls from its last
        // row; the last row is never written, so the window looks the same.
        int bottom = terminal.windowSet ? screen.height - 1 : screen.height;
        out += strings.cursorTo(bottom, 1);
        out += strings.scrollUp;
        // The recorded row and column still describe the place before this move, so they must not
        // be matched against the next text.
        terminal.cursorKnown = false;
        break;
      }
    }
  }
}

void renderRestore(const TerminalStrings& strings, const TerminalState& terminal,
                   const ScreenModel& screen, std::string& out) {
  if (strings.plain || (!terminal.windowSet && !terminal.cursorHidden && !terminal.marginsOff)) {
    return;
  }
  // The region goes first because changing it would spoil the cursor position sent below.
  if (terminal.windowSet) {
    out += strings.wholeWindow;
  }
  if (terminal.marginsOff) {
    out += strings.marginsOn;
  }
  out += strings.cursorTo(screen.row, std::min(screen.col, screen.width));
  if (terminal.cursorHidden) {
    out += strings.showCursor;
  }
}

void renderReapply(const TerminalStrings& strings, const TerminalState& terminal,
                   const ScreenModel& screen, std::string& out) {
  if (strings.plain || (!terminal.windowSet && !terminal.cursorHidden && !terminal.marginsOff)) {
    return;
  }
  if (terminal.windowSet) {
    out += strings.setWindow;
  }
  if (terminal.marginsOff) {
    out += strings.marginsOff;
  }
  // A change of scroll region leaves the cursor undefined, so it always
  // gets a position: the one the renderer counts on when it knows one.
  if (terminal.cursorKnown) {
    out += strings.cursorTo(terminal.row, terminal.col);
  } else {
    out += strings.cursorTo(screen.row, std::min(screen.col, screen.width));
  }
  if (terminal.cursorHidden) {
    out += strings.hideCursor;
  }
}

// After this renderReapply appends nothing, so a run that is to be continued must keep its flags
// until then. The next scroll sets the window again by itself; the hidden cursor and margins
// return with renderClear.
void markRestored(TerminalState& terminal) {
  terminal.windowSet = false;
  terminal.cursorHidden = false;
  terminal.marginsOff = false;
  terminal.cursorKnown = false;
}

}  // namespace peldron
