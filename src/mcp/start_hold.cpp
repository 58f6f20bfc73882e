/*
 * Turns how long each ended child ran into a delay before the next start, kept as a deadline that
 * the other two methods read.
 */
#include "mcp/start_hold.h"

#include <algorithm>
#include <cstdio>

namespace nv {

void StartHold::childEnded(SteadyTime started, SteadyTime now) {
  if (now - started >= kSteadyRun) {
    endedQuickly_ = false;
    delay_ = std::chrono::milliseconds(0);
    return;
  }
  if (!endedQuickly_) {
    endedQuickly_ = true;
    return;
  }
  // Doubles from 250 ms up to 16 s; the eighth delay would be 32 s and is cut to 30 s.
  delay_ = delay_.count() == 0 ? kFirstDelay
                               : std::min<std::chrono::milliseconds>(delay_ * 2, kLongestDelay);
  until_ = now + delay_;
}

std::optional<SteadyTime> StartHold::heldUntil(SteadyTime now) const {
  if (delay_.count() == 0 || until_ <= now) return std::nullopt;
  return until_;
}

std::string StartHold::heldMessage(SteadyTime now) const {
  const double seconds = std::chrono::duration<double>(until_ - now).count();
  char text[96];
  // The floor of 0.1 keeps the message from showing 0.0 or a negative wait.
  std::snprintf(text, sizeof text, "vellix mcp keeps failing: the next start is in %.1f s",
                std::max(seconds, 0.1));
  return text;
}

}  // namespace nv
