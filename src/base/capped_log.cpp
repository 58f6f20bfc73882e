/*
 * Caps log lines per time window under one mutex; note() and settle() both go through
 * roomForLine(), which starts the new window and reports what the last one dropped.
 */
#include "base/capped_log.h"

#include <utility>

#include "base/log.h"

namespace nv {

CappedLog::CappedLog(std::string prefix, std::string counted)
    : prefix_(std::move(prefix)), counted_(std::move(counted)) {}

void CappedLog::note(std::string_view what) {
  std::lock_guard lock(mutex_);
  if (!roomForLine()) {
    ++unlogged_;
    return;
  }
  ++linesInWindow_;
  logLine(prefix_ + std::string(what));
}

void CappedLog::settle() {
  std::lock_guard lock(mutex_);
  (void)roomForLine();
}

bool CappedLog::roomForLine() {
  const auto now = std::chrono::steady_clock::now();
  if (now - windowStart_ >= kWindow) {
    windowStart_ = now;
    linesInWindow_ = 0;
    if (unlogged_ > 0) {
      logLine(prefix_ + std::to_string(unlogged_) + " more " + counted_ + " went unlogged");
      unlogged_ = 0;
      // The summary counts against the new window, leaving 19 of its 20 lines.
      ++linesInWindow_;
    }
  }
  return linesInWindow_ < kLinesPerWindow;
}

}  // namespace nv
