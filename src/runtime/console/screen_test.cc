/*
 * Plays short scripts of text and line ends through the screen model, renders the actions it
 * records, and feeds the resulting bytes to a simulated terminal whose rows, cursor and scroll
 * region are then checked. One model, one renderer state and one terminal live together for a
 * whole test, so the steps build on each other. Positions in the model count from 1, while those
 * in the simulated terminal count from 0. The last group leaves the terminal out and checks on its
 * own the decision to break a line before a text.
 */
#include "runtime/console/screen.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_support.h"
#include "test_terminal.h"

namespace peldron {
namespace {

// The numbers go out unchanged, and the terminal counts from 1, so callers pass 1-based positions:
// (4, 2) gives ESC [4;2H.
std::string ansiCursorTo(int row, int col) {
  return "\x1b[" + std::to_string(row) + ";" + std::to_string(col) + "H";
}

// The controls of an xterm-like terminal of `height` rows.
TerminalStrings ansiStrings(int height, bool scrollRegion = true) {
  TerminalStrings s;
  s.plain = false;
  s.clear = "\x1b[H\x1b[2J";
  s.normalText = "\x1b[m";
  if (scrollRegion) {
    // Leaves the last row out of the scroll region: for 5 rows this is ESC [1;4r, while
    // wholeWindow below is ESC [1;5r.
    s.setWindow = "\x1b[1;" + std::to_string(height - 1) + "r";
    s.wholeWindow = "\x1b[1;" + std::to_string(height) + "r";
  }
  // A line feed scrolls only with the cursor on the bottom row of the region; elsewhere it just
  // moves down, so the cursor has to be put there first.
  s.scrollUp = "\n";
  s.hideCursor = "\x1b[?25l";
  s.showCursor = "\x1b[?25h";
  s.cursorTo = ansiCursorTo;
  return s;
}

// One step of a script: a text ('T') or an end of line ('E').
struct Step {
  // run() takes everything but 'T' as an end of line and then ignores the text.
  char op;
  std::string text;
};

// A model, its renderer and a terminal fed with what the renderer sends.
struct Rig {
  ScreenModel screen;
  TerminalStrings strings;
  TerminalState state;
  test::TestTerminal terminal;
  // The model's calls append here, so run() empties the list after each render; otherwise the next
  // step would send the earlier actions again.
  std::vector<ScreenAction> actions;

  Rig(int width, int height, TerminalStrings s) : strings(std::move(s)), terminal(width, height) {
    // The model may settle on a larger size than asked for: a request for 1 x 1 gives it a height
    // of 2.
    screenReset(screen, width, height);
  }

  void clear() {
    std::string out;
    // Homing the model first means that the render, which is handed the same model, starts from
    // row 1, column 1.
    screenHome(screen);
    renderClear(strings, state, screen, out);
    terminal.feed(out);
  }

  // Renders after every single step, so state and terminal must stay in agreement across many
  // small pieces of output, not just over one long one.
  void run(const std::vector<Step>& steps) {
    for (const Step& step : steps) {
      if (step.op == 'T') {
        screenWrite(screen, step.text, actions);
      } else {
        screenEndOfLine(screen, actions);
      }
      std::string out;
      renderActions(strings, state, screen, actions, out);
      actions.clear();
      terminal.feed(out);
    }
  }

  void restore() {
    std::string out;
    renderRestore(strings, state, screen, out);
    // Comes after the render, which needs the state as the run left it. A later run() then has to
    // set the window up again.
    markRestored(state);
    terminal.feed(out);
  }
};

struct ScreenCase {
  const char* name;
  std::vector<Step> steps;
  std::vector<std::string> rows;  // rows 1..4 of a 10 x 5 screen
  int row;
  // The model's column, from 1 to 11: after a tenth character it is 11, one past the width, which
  // means the wrap is still pending.
  int col;
};

// GoogleTest finds this by argument type and shows the name when a case fails, instead of the
// bytes of the struct.
void PrintTo(const ScreenCase& c, std::ostream* out) {
  *out << c.name;
}

class ScreenWindow : public testing::TestWithParam<ScreenCase> {};

// A 10-column screen of 5 rows: the window is rows 1..4, and row 5 holds a
// line the window must never scroll away.
TEST_P(ScreenWindow, WritesWrapsAndScrollsTheWindowOnly) {
  const ScreenCase& c = GetParam();
  Rig rig(10, 5, ansiStrings(5));
  rig.clear();
  // Put straight into the terminal after clear(), which would have blanked it. lines() drops the
  // trailing blanks, hence the shorter text expected below.
  rig.terminal.rows[4] = "STATUS    ";
  rig.run(c.steps);
  std::vector<std::string> expected = c.rows;
  expected.push_back("STATUS");
  EXPECT_EQ(rig.terminal.lines(), expected);
  EXPECT_EQ(rig.screen.row, c.row);
  EXPECT_EQ(rig.screen.col, c.col);
  EXPECT_FALSE(rig.terminal.cursorVisible);
  EXPECT_EQ(rig.terminal.unknown, "");
}

// Ten characters leave the column at 11 and the next end of line uses up that pending wrap, so "K"
// lands on row 2, not row 3. In the last case three ends of line reach row 4; the 26 letters then
// need two wraps there, each scrolling by one row, so one blank row stays on top and the six
// letters "uvwxyz" leave the column at 7.
INSTANTIATE_TEST_SUITE_P(
    Scripts, ScreenWindow,
    testing::Values(
        ScreenCase{"a full row and an end of line give one break",
                   {{'T', "ABCDEFGHIJ"}, {'E', ""}, {'T', "K"}},
                   {"ABCDEFGHIJ", "K", "", ""},
                   2,
                   2},
        ScreenCase{"a full row leaves a pending wrap",
                   {{'T', "ABCDEFGHIJ"}},
                   {"ABCDEFGHIJ", "", "", ""},
                   1,
                   11},
        ScreenCase{"a long text continues on the next row",
                   {{'T', "ABCDEFGHIJKLM"}},
                   {"ABCDEFGHIJ", "KLM", "", ""},
                   2,
                   4},
        ScreenCase{"ends of line on the last window row scroll it",
                   {{'T', "1"},
                    {'E', ""},
                    {'T', "2"},
                    {'E', ""},
                    {'T', "3"},
                    {'E', ""},
                    {'T', "4"},
                    {'E', ""},
                    {'T', "5"},
                    {'E', ""}},
                   {"3", "4", "5", ""},
                   4,
                   1},
        ScreenCase{"a wrap on the last window row scrolls",
                   {{'T', "A"},
                    {'E', ""},
                    {'T', "B"},
                    {'E', ""},
                    {'T', "C"},
                    {'E', ""},
                    {'T', "0123456789XY"}},
                   {"B", "C", "0123456789", "XY"},
                   4,
                   3},
        ScreenCase{"a pending wrap then an end of line scroll once",
                   {{'T', "A"},
                    {'E', ""},
                    {'T', "B"},
                    {'E', ""},
                    {'T', "C"},
                    {'E', ""},
                    {'T', "0123456789"},
                    {'E', ""},
                    {'T', "Z"}},
                   {"B", "C", "0123456789", "Z"},
                   4,
                   2},
        ScreenCase{"empty lines", {{'E', ""}, {'E', ""}, {'T', "X"}}, {"", "", "X", ""}, 3, 2},
        ScreenCase{"a text three rows long at the bottom",
                   {{'E', ""}, {'E', ""}, {'E', ""}, {'T', "abcdefghijklmnopqrstuvwxyz"}},
                   {"", "abcdefghij", "klmnopqrst", "uvwxyz"},
                   4,
                   7}),
    [](const auto& info) { return test::caseName(info.param.name); });

TEST(ScreenModel, ClearBlanksEverythingAndHomesTheCursor) {
  Rig rig(10, 5, ansiStrings(5));
  rig.run({{'T', "OLD TEXT"}, {'E', ""}, {'T', "MORE"}});
  rig.terminal.rows[4] = "STATUS    ";
  rig.clear();
  // All five rows are blank, the status row included: the clear reaches beyond the window, which
  // only limits scrolling.
  EXPECT_EQ(rig.terminal.lines(), std::vector<std::string>(5, ""));
  EXPECT_EQ(rig.screen.row, 1);
  EXPECT_EQ(rig.screen.col, 1);
  EXPECT_EQ(rig.terminal.top, 0);
  // Bottom 3 is row 4 counted from 0, so the window is in force once the screen has been cleared.
  EXPECT_EQ(rig.terminal.bottom, 3);
  EXPECT_EQ(rig.terminal.row, 0);
  EXPECT_EQ(rig.terminal.col, 0);
}

// Where the run left the cursor, and where the restore must put it.
struct RestoreCase {
  const char* name;
  std::vector<Step> steps;
  int row;  // where the terminal's cursor must be, 0-based
  int col;
};

void PrintTo(const RestoreCase& c, std::ostream* out) {
  *out << c.name;
}

class ScreenRestore : public testing::TestWithParam<RestoreCase> {};

TEST_P(ScreenRestore, PutsBackTheWholeRegionTheCursorAndItsVisibility) {
  const RestoreCase& c = GetParam();
  Rig rig(10, 5, ansiStrings(5));
  rig.clear();
  rig.run(c.steps);
  rig.restore();
  EXPECT_TRUE(rig.terminal.cursorVisible);
  EXPECT_EQ(rig.terminal.top, 0);
  // The region reaches the last row again, so whatever prints after the run can scroll the whole
  // screen.
  EXPECT_EQ(rig.terminal.bottom, 4);
  EXPECT_EQ(rig.terminal.row, c.row);
  EXPECT_EQ(rig.terminal.col, c.col);
  EXPECT_EQ(rig.terminal.unknown, "");
}

// A pending wrap has the model at column 11, which no terminal column matches, so the cursor goes
// to the last one, 9 counted from 0. In the scrolling case three ends of line reach row 4 and the
// fourth scrolls, so "XY" ends at row 3, column 2. The names hold spaces and colons, which
// GoogleTest refuses, so caseName() has to convert them.
INSTANTIATE_TEST_SUITE_P(
    Ends, ScreenRestore,
    testing::Values(
        RestoreCase{"after an end of line", {{'T', "DONE"}, {'E', ""}}, 1, 0},
        RestoreCase{"in the middle of a row", {{'T', "ABC"}}, 0, 3},
        RestoreCase{"with a pending wrap: the last column", {{'T', "ABCDEFGHIJ"}}, 0, 9},
        RestoreCase{
            "after scrolling", {{'E', ""}, {'E', ""}, {'E', ""}, {'E', ""}, {'T', "XY"}}, 3, 2}),
    [](const auto& info) { return test::caseName(info.param.name); });

// A fresh state has nothing to undo, so a run that never touched the screen leaves no trace in the
// output.
TEST(ScreenModel, RestoreOfAnUntouchedTerminalSendsNothing) {
  ScreenModel screen;
  TerminalState state;
  std::string out;
  renderRestore(ansiStrings(25), state, screen, out);
  EXPECT_EQ(out, "");
}

TEST(ScreenModel, OutputAfterARestoreSetsTheWindowAgainBeforeScrolling) {
  // The scroll region homes the cursor: a scroll sent without a fresh
  // position after it would feed a line at row 1 instead.
  Rig rig(10, 5, ansiStrings(5));
  rig.clear();
  rig.terminal.rows[4] = "STATUS    ";
  // Four lines fill the window without scrolling it, so the first scroll is the one needed after
  // the restore, when "1" leaves and "5" takes row 4.
  rig.run({{'T', "1"}, {'E', ""}, {'T', "2"}, {'E', ""}, {'T', "3"}, {'E', ""}, {'T', "4"}});
  rig.restore();
  rig.run({{'E', ""}, {'T', "5"}});
  EXPECT_EQ(rig.terminal.lines(), (std::vector<std::string>{"2", "3", "4", "5", "STATUS"}));
  EXPECT_EQ(rig.terminal.bottom, 3);
  EXPECT_EQ(rig.terminal.unknown, "");
}

// A line feed on row 4 would not scroll here, so it has to be sent from row 5. The blank row 5
// then moves up to row 4, where "5" is written, and the cursor ends at row 3, column 1 counted
// from 0.
TEST(ScreenModel, WithoutAScrollRegionTheWholeScreenScrollsFromItsLastRow) {
  Rig rig(10, 5, ansiStrings(5, false));
  rig.clear();
  rig.run({{'T', "1"},
           {'E', ""},
           {'T', "2"},
           {'E', ""},
           {'T', "3"},
           {'E', ""},
           {'T', "4"},
           {'E', ""},
           {'T', "5"}});
  EXPECT_EQ(rig.terminal.lines(), (std::vector<std::string>{"2", "3", "4", "5", ""}));
  EXPECT_EQ(rig.terminal.row, 3);
  EXPECT_EQ(rig.terminal.col, 1);
}

// The model makes its own breaks. A terminal that wraps as soon as the last column is filled would
// scroll by itself after "0123456789" on the window's last row, and the model's break would then
// scroll a second time.
TEST(ScreenModel, AutoMarginsGoOffForTheRunWhenTheTerminalWouldWrapAtOnce) {
  TerminalStrings strings = ansiStrings(5);
  strings.marginsOff = "\x1b[?7l";
  strings.marginsOn = "\x1b[?7h";
  Rig rig(10, 5, strings);
  rig.clear();
  EXPECT_FALSE(rig.terminal.autoMargins);
  rig.run(
      {{'T', "A"}, {'E', ""}, {'T', "B"}, {'E', ""}, {'T', "C"}, {'E', ""}, {'T', "0123456789XY"}});
  EXPECT_EQ(rig.terminal.lines(), (std::vector<std::string>{"B", "C", "0123456789", "XY", ""}));
  rig.restore();
  EXPECT_TRUE(rig.terminal.autoMargins);
}

TEST(ScreenModel, PlainTerminalsGetTheTextAndCrLfOnly) {
  TerminalStrings plain;
  ScreenModel screen;
  screenReset(screen, 10, 3);
  TerminalState state;
  std::string out;
  renderClear(plain, state, screen, out);
  EXPECT_EQ(out, "");
  std::vector<ScreenAction> actions;
  // All four calls collect in one list and are rendered together. The wrap after "J" is sent as CR
  // LF just like a real end of line, and no scroll control appears although the text outgrows the
  // window of a 3-row screen.
  screenWrite(screen, "ABCDEFGHIJKL", actions);
  screenEndOfLine(screen, actions);
  screenEndOfLine(screen, actions);
  screenWrite(screen, "M", actions);
  renderActions(plain, state, screen, actions, out);
  EXPECT_EQ(out, "ABCDEFGHIJ\r\nKL\r\n\r\nM");
  out.clear();
  renderRestore(plain, state, screen, out);
  EXPECT_EQ(out, "");
}

TEST(ScreenModel, TinyGeometriesStillHaveAWindowRow) {
  // The terminal is smaller than the model here, so only the model's position is checked.
  Rig rig(1, 1, ansiStrings(2));
  EXPECT_EQ(rig.screen.width, 1);
  EXPECT_EQ(rig.screen.height, 2);
  rig.run({{'T', "AB"}, {'E', ""}, {'T', "C"}});
  EXPECT_EQ(rig.screen.row, 1);
  // Column 2 is one past the width of 1: "C" fills the row and leaves a wrap pending.
  EXPECT_EQ(rig.screen.col, 2);
}

// Where the text would start, the width, the text's length, and whether a
// line break comes before it.
struct FitCase {
  // Counted from 1, so column - 1 bytes are already on the line, and width + 1 stands for a full
  // row.
  int column;
  int width;
  size_t length;
  bool lineBreak;
};

void PrintTo(const FitCase& c, std::ostream* out) {
  *out << "column " << c.column << " width " << c.width << " length " << c.length;
}

class ScreenFitTest : public testing::TestWithParam<FitCase> {};

// The cases follow one rule: no break at column 1; elsewhere a break when the text is longer than
// 255 bytes or when column - 1 + length exceeds the width. Column 71 gives 70 + 10 = 80, which
// fits in 80; column 72 gives 81, which does not.
TEST_P(ScreenFitTest, BreaksOnlyWhenTheTextDoesNotFitAndTheLineIsStarted) {
  const FitCase& c = GetParam();
  EXPECT_EQ(breakBeforeText(c.column, c.width, c.length), c.lineBreak);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, ScreenFitTest,
    testing::Values(FitCase{1, 80, 63, false},    // fits on an empty line
                    FitCase{1, 80, 300, false},   // never fits, but the line is empty
                    FitCase{1, 80, 256, false},   // the longest text that can fit
                    FitCase{2, 300, 255, false},  // the longest text that can fit
                    FitCase{2, 300, 256, true},   // 256 bytes never fit, whatever the room
                    FitCase{71, 80, 10, false},   // exactly fills the rest of the line
                    FitCase{72, 80, 10, true},    // one byte too many
                    FitCase{30, 40, 34, true},  // the third piece of the restore line at 40 columns
                    FitCase{81, 80, 0, false},  // pending wrap, empty text: no room needed
                    FitCase{81, 80, 1, true},   // pending wrap: nothing fits
                    FitCase{82, 80, 0, true},   // offset beyond the width
                    FitCase{41, 40, 0, false}),
    [](const auto& info) {
      // The name is made of the three inputs, so two cases with the same inputs would clash, and
      // GoogleTest rejects duplicate names.
      const FitCase& c = info.param;
      return "Column" + std::to_string(c.column) + "Width" + std::to_string(c.width) + "Length" +
             std::to_string(c.length);
    });

}  // namespace
}  // namespace peldron
