/*
 * Counts held bytes atomically, in a share first, then in its whole.
 */
#include "base/memory_budget.h"

#include <limits>

namespace nv {

bool MemoryBudget::tryTake(std::uint64_t bytes) {
  if (!tryTakeHere(bytes)) return false;
  if (whole_ != nullptr && !whole_->tryTake(bytes)) {
    // The whole took nothing, so only this budget's count is undone.
    held_.fetch_sub(bytes, std::memory_order_relaxed);
    return false;
  }
  return true;
}

bool MemoryBudget::tryTakeHere(std::uint64_t bytes) {
  const std::uint64_t limit = this->limit();
  std::uint64_t held = held_.load(std::memory_order_relaxed);
  do {
    // held + bytes could wrap, so subtract: limit 100, bytes 30, held 80 fails as 80 > 70.
    if (bytes > limit || held > limit - bytes) return false;
  } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
  return true;
}

MemoryBudget& clientMemory() {
  static MemoryBudget budget(std::numeric_limits<std::uint64_t>::max());
  return budget;
}

}  // namespace nv
