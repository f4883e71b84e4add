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
  std::vector<std::string> lines;  // one finding each, no line end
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
// A configuration text as the operator can read it, in double quotes:
// printable ASCII as it stands, every other byte as \xNN, cut after 60
// bytes with the whole length named.
std::string shown(std::string_view text);
// "error N, <text>", and the system's reason when the error carries one.
std::string reasonOf(const ErrorRaised& error);

}  // namespace peldron
