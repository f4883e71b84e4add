// For the console tests: a small terminal that understands the controls
// an xterm-like terminal is driven with (cursor address, clear, scroll
// region, scroll, cursor visibility, auto-margins), so a test can check
// the screen that bytes produce rather than the bytes themselves. Anything
// it does not understand is recorded in `unknown`, so a test notices.
#pragma once

#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

namespace peldron::test {

// Holds the whole screen state in public fields that last from one feed() to the next. feed()
// keeps no half-read sequence, so an escape sequence must arrive whole within one call.
struct TestTerminal {
  int width;
  int height;
  std::vector<std::string> rows;
  int row = 0;  // 0-based
  int col = 0;
  // Set once the last column is written: the cursor stays there and the wrap waits for the next
  // printable character, so filling the bottom-right cell does not scroll by itself.
  bool pendingWrap = false;
  int top = 0;
  // Last row of the scroll region, 0-based and inclusive.
  int bottom;
  bool cursorVisible = true;
  bool autoMargins = true;
  std::string unknown;

  TestTerminal(int w, int h) : width(w), height(h), rows(h, std::string(w, ' ')), bottom(h - 1) {}

  // The rows with trailing blanks removed.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    for (const std::string& r : rows) {
      // For a blank row the search gives npos, and adding 1 wraps it to 0, so the result is an
      // empty string.
      out.push_back(r.substr(0, r.find_last_not_of(' ') + 1));
    }
    return out;
  }

  void lineFeed() {
    pendingWrap = false;
    if (row == bottom) {
      // Only rows top to bottom move. Once the top row is erased, index bottom is where the blank
      // row must go to push the rows below the region back into place.
      rows.erase(rows.begin() + top);
      rows.insert(rows.begin() + bottom, std::string(width, ' '));
    } else if (row < height - 1) {
      ++row;
    }
  }

  void put(char c) {
    if (pendingWrap && autoMargins) {
      col = 0;
      lineFeed();
    }
    rows[row][col] = c;
    if (col == width - 1) {
      pendingWrap = true;
    } else {
      ++col;
    }
  }

  void control(std::string_view params, char final) {
    std::vector<int> n;
    bool privateMode = !params.empty() && params[0] == '?';
    std::string_view digits = privateMode ? params.substr(1) : params;
    // -1 marks an omitted parameter, so ";5" parses to {-1, 5} and arg(0, 1) yields its fallback
    // 1.
    int value = -1;
    for (char c : digits) {
      if (c == ';') {
        n.push_back(value);
        value = -1;
      } else {
        value = (value < 0 ? 0 : value * 10) + (c - '0');
      }
    }
    n.push_back(value);
    auto arg = [&](size_t i, int fallback) { return i < n.size() && n[i] >= 0 ? n[i] : fallback; };
    pendingWrap = false;
    if (privateMode && (final == 'h' || final == 'l')) {
      bool on = final == 'h';
      for (int mode : n) {
        if (mode == 25) {
          cursorVisible = on;
        } else if (mode == 7) {
          autoMargins = on;
        } else if (mode != 12) {
          unknown += "?" + std::to_string(mode) + final;
        }
      }
      return;
    }
    switch (final) {
      case 'H':
        // Parameters count from 1 and are capped at the far edge: "99;5" on a 24-row screen gives
        // row 23, col 4.
        row = std::min(arg(0, 1), height) - 1;
        col = std::min(arg(1, 1), width) - 1;
        break;
      case 'J':
        if (arg(0, 0) == 2) {
          rows.assign(height, std::string(width, ' '));
        } else {
          unknown += "J" + std::to_string(arg(0, 0));
        }
        break;
      case 'r':
        // "2;5" gives top 1 and bottom 4; with no parameters the region is the full screen again.
        // Either way the cursor goes home.
        top = arg(0, 1) - 1;
        bottom = arg(1, height) - 1;
        row = 0;
        col = 0;
        break;
      case 'm':
        break;
      default:
        unknown += std::string("CSI ") + std::string(params) + final;
    }
  }

  void feed(std::string_view bytes) {
    for (size_t i = 0; i < bytes.size(); ++i) {
      char c = bytes[i];
      if (c == '\x1b') {
        if (i + 1 < bytes.size() && bytes[i + 1] == '[') {
          size_t j = i + 2;
          while (j < bytes.size() && (std::isdigit(static_cast<unsigned char>(bytes[j])) ||
                                      bytes[j] == ';' || bytes[j] == '?')) {
            ++j;
          }
          if (j < bytes.size()) {
            control(bytes.substr(i + 2, j - i - 2), bytes[j]);
          }
          // j is at the final byte, which the loop's ++i then steps past.
          i = j;
        } else if (i + 2 < bytes.size() && bytes[i + 1] == '(') {
          i += 2;  // character set selection
        } else {
          unknown += "ESC";
        }
      } else if (c == '\r') {
        col = 0;
        pendingWrap = false;
      } else if (c == '\n') {
        lineFeed();
      } else if (static_cast<unsigned char>(c) < 0x20) {
        unknown += "^" + std::to_string(c);
      } else {
        put(c);
      }
    }
  }
};

}  // namespace peldron::test
