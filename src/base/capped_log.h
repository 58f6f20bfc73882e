// Log lines that may come in floods, such as one for each message a child
// or a client sends: a line for each, in short, but never so many that a
// sender which never stops could flood the log. Past kLinesPerWindow lines in
// a window of kWindow, lines are only counted, and the count is logged once
// a later window has begun.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

namespace nv {

class CappedLog {
 public:
  static constexpr int kLinesPerWindow = 20;
  static constexpr std::chrono::seconds kWindow{60};

  // Lines read "`prefix``what`"; the count of unlogged ones reads
  // "`prefix`N more `counted` went unlogged".
  CappedLog(std::string prefix, std::string counted);

  // Logs "`prefix``what`", or counts it when the window's lines are used
  // up. Safe from any thread.
  void note(std::string_view what);

  // Logs the count of unlogged lines if there are any and a new window has
  // begun, so that the end of a flood is told without waiting for the next
  // line. Safe from any thread.
  void settle();

 private:
  // Starts a new window if the current one is over, logging the count the
  // last one left. True when a line may be logged. Needs mutex_.
  bool roomForLine();

  const std::string prefix_;
  const std::string counted_;
  std::mutex mutex_;
  std::chrono::steady_clock::time_point windowStart_{};
  int linesInWindow_ = 0;
  std::uint64_t unlogged_ = 0;
};

}  // namespace nv
