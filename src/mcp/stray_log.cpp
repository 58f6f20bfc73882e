#include "mcp/stray_log.h"

#include <string>

#include "base/log.h"
#include "json/json_out.h"

namespace nv {

void StrayLog::note(std::string_view what) {
  if (!roomForLine()) {
    ++unlogged_;
    return;
  }
  ++linesInWindow_;
  logLine("vellix mcp: " + std::string(what));
}

void StrayLog::settle() { (void)roomForLine(); }

bool StrayLog::roomForLine() {
  const auto now = std::chrono::steady_clock::now();
  if (now - windowStart_ >= kWindow) {
    windowStart_ = now;
    linesInWindow_ = 0;
    if (unlogged_ > 0) {
      logLine("vellix mcp: " + std::to_string(unlogged_) +
              " more dropped lines went unlogged");
      unlogged_ = 0;
      ++linesInWindow_;
    }
  }
  return linesInWindow_ < kLinesPerWindow;
}

std::string loggedMethod(std::string_view method) {
  constexpr std::size_t kShown = 64;
  std::string quoted;
  appendJsonString(quoted, method.substr(0, kShown));
  if (method.size() > kShown) quoted += "...";
  return quoted;
}

}  // namespace nv
