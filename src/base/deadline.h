// Deadlines on the steady clock, computed without overflow.
#pragma once

#include <chrono>
#include <limits>

namespace nv {

using SteadyTime = std::chrono::steady_clock::time_point;

// The moment `limit` after `start`. A sum beyond what the clock can hold
// gives its latest (or earliest) moment instead of wrapping around, so a
// limit clamped to the longest duration means "never" on every path.
inline SteadyTime deadlineAfter(SteadyTime start, std::chrono::nanoseconds limit) {
  using Rep = SteadyTime::duration::rep;
  const Rep since = start.time_since_epoch().count();
  const Rep added = std::chrono::duration_cast<SteadyTime::duration>(limit).count();
  Rep sum = 0;
  if (__builtin_add_overflow(since, added, &sum)) {
    return added > 0 ? SteadyTime::max() : SteadyTime::min();
  }
  return SteadyTime(SteadyTime::duration(sum));
}

}  // namespace nv
