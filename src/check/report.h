// The --check report: what the inspection found, one line a finding.
//
// Every part of the inspection is handed the one Report of the inspection
// and adds its findings to it in the order they are made; the report also
// keeps whether a run started here would succeed.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.h"

namespace peldron {

struct Report {
  // One finding each, no line end; outside bytes (names, file content,
  // process names) as they are, escaped only as the report is written.
  std::vector<std::string> lines;
  bool runWouldSucceed = true;
};

// A line that only tells what was found.
void say(Report& report, std::string line);
// A finding that makes a run fail or end early; `line` names the remedy.
// The report then says that a run would not succeed. Written as
// "MISTAKE: " + line.
void mistake(Report& report, const std::string& line);
// A finding a run survives, but that the operator should know of. Written
// as "warning: " + line.
void warning(Report& report, const std::string& line);

// `n` with a comma between each group of three digits: 57450 as 57,450.
std::string number(size_t n);
// A configuration text in double quotes, cut after 60 bytes with the
// whole length named. Its bytes stay as they are: the report is escaped
// as it is written (writeEscapedLines()).
std::string shown(std::string_view text);

}  // namespace peldron
