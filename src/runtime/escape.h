// The one way out for lines that carry outside bytes.
//
// File names, process names, file content and the commands of a remedy
// reach the operator's terminal only through writeEscapedLines(): the
// reason line and the waiting line of a run, and every line of --check.
// What composes such a line keeps the bytes as they are; the writer
// escapes every line whole, so that no line can reach the terminal raw,
// whoever composed it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace peldron {

// `text` as one line of plain text: printable ASCII as it stands, a
// backslash as \\ and every other byte as \xNN (upper-case hex), so that
// a name holding the four characters \x0A and one holding a line end
// read differently. These are the escapes of bash's $'...' quoting, so
// that a shell word in that quoting reads back as the bytes it was made
// of once it has been escaped here.
std::string escapedText(std::string_view text);

// Writes each of `lines`, escaped, with a line end after each, on `fd`
// in one go. Returns whether all of it was taken.
bool writeEscapedLines(int fd, const std::vector<std::string>& lines);

// `path` as one word for the shell, as the report writer prints it: as it
// stands when it holds only characters that need no quoting; in single
// quotes when it is printable ASCII with no backslash; else in bash's
// $'...' quoting, with the bytes left as they are for the writer, whose
// escapes (\\ and \xNN, escapedText()) are those $'...' reads back. A
// quote in the word stands in double quotes between two quotings.
std::string shellWord(std::string_view path);

}  // namespace peldron
