// The service's one log: standard error, one line per event.
//
// Each line is "YYYY/MM/DD HH:MM:SS " in local time, the message, and a line
// break unless the message already ends with one. A line is written with a
// single write under a lock, so lines from concurrent tasks and threads never
// interleave. There are no levels.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <exception>
#include <string_view>

namespace nv {

// Writes the line now, after any lines the calling thread still has queued.
void logLine(std::string_view message);

// Queues the line, to be written once the calling thread's event loop `loop`
// has run the work that is ready now: every line queued in that turn goes
// out in one write. For the lines that come once per request, whose writes
// would otherwise be a system call per request. Lines of one thread keep
// their order, also against logLine. A line stays queued while `loop` does
// not run; flushQueuedLogLines writes it.
void logLineAfterTurn(std::string_view message, const boost::asio::any_io_executor& loop);

// Writes the lines that any thread has queued and not yet written: for the
// moment before the process ends without running its loops again.
void flushQueuedLogLines();

// Writes the queued lines and this one, then ends the process with exit
// status 1.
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
