// The service's one log: standard error, one line per event.
//
// Each line is "YYYY/MM/DD HH:MM:SS " in local time, the message, and a line
// break unless the message already ends with one. A line is written with a
// single write under a lock, so lines from concurrent tasks and threads never
// interleave. There are no levels.
#pragma once

#include <exception>
#include <string_view>

namespace nv {

void logLine(std::string_view message);

// Writes the line, then ends the process with exit status 1.
[[noreturn]] void logFatal(std::string_view message);

// Writes "<where>: <text of fault>" for an exception caught where the
// service contains faults; the text is what() of a std::exception, else
// "unknown exception". `fault` must not be null.
void logFault(std::string_view where, std::exception_ptr fault);

// A completion handler for a detached task (co_spawn): an exception that
// ends the task goes to logFault and no further. `where` must outlive the
// task (a string literal).
struct LogFault {
  std::string_view where;
  void operator()(std::exception_ptr fault) const {
    if (fault) logFault(where, fault);
  }
};

}  // namespace nv
