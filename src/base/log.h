// The service's one log: standard error, one line per event.
//
// Each line is "YYYY/MM/DD HH:MM:SS " in local time, the message, and a line
// break unless the message already ends with one. A line is written with a
// single write under a lock, so lines from concurrent tasks and threads never
// interleave. There are no levels.
#pragma once

#include <string_view>

namespace nv {

void logLine(std::string_view message);

// Writes the line, then ends the process with exit status 1.
[[noreturn]] void logFatal(std::string_view message);

}  // namespace nv
