// When the next `vellix mcp` child may start: a child that keeps ending
// soon after its start is started again only after a delay, so that a tool
// which crashes at once costs a start now and then, not one per message.
//
// A child that ran less than kSteadyRun is a quick end. The first quick end
// after a steady run is replaced at once, as a single fault may be the
// machine's; the next holds the start after it back by kFirstDelay, and
// each one after that by twice the delay before, up to kLongestDelay. Once
// a child has run kSteadyRun, there is no delay again. So a child that
// crashes at once starts at most 9 times in its first minute and at most 3
// times in any later one. Pure bookkeeping: the caller passes the clock's
// readings.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "base/deadline.h"

namespace nv {

class StartHold {
 public:
  static constexpr std::chrono::milliseconds kFirstDelay{250};
  static constexpr std::chrono::seconds kLongestDelay{30};
  static constexpr std::chrono::seconds kSteadyRun{60};

  // A child that started at `started` has ended at `now`.
  void childEnded(SteadyTime started, SteadyTime now);

  // The moment before which no child may start, when that is after `now`.
  std::optional<SteadyTime> heldUntil(SteadyTime now) const;

  // The failure a message gets while starts are held: "vellix mcp keeps
  // failing: the next start is in N.N s".
  std::string heldMessage(SteadyTime now) const;

 private:
  bool endedQuickly_ = false;            // the last child was a quick end
  std::chrono::milliseconds delay_{0};  // the last delay given; 0: none
  SteadyTime until_{};
};

}  // namespace nv
