// The log of what the MCP child writes that reaches no client: a line for
// each such message, in short, but never so many that a child which writes
// without end could flood the log. Past kLinesPerWindow lines in a window of
// kWindow, lines are only counted, and the count is logged once a later
// window has begun.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace nv {

class StrayLog {
 public:
  static constexpr int kLinesPerWindow = 20;
  static constexpr std::chrono::seconds kWindow{60};

  // Logs "vellix mcp: `what`", or counts it when the window's lines are
  // used up. Method names in `what` are the caller's to shorten and quote.
  void note(std::string_view what);

  // Logs the count of unlogged lines if there are any and a new window has
  // begun, so that the end of a flood is told without waiting for the next
  // stray line.
  void settle();

 private:
  // Starts a new window if the current one is over, logging the count the
  // last one left. True when a line may be logged.
  bool roomForLine();

  std::chrono::steady_clock::time_point windowStart_{};
  int linesInWindow_ = 0;
  std::uint64_t unlogged_ = 0;
};

// `method` as a log line shows it: JSON-quoted (so control characters are
// escaped), its first 64 bytes only.
std::string loggedMethod(std::string_view method);

}  // namespace nv
