/*
 * Counts bytes against a limit with one atomic counter, and ties each amount taken to an object
 * that gives it back.
 */
#include "base/byte_budget.h"

namespace nv {

bool ByteBudget::take(std::size_t n) {
  std::size_t held = held_.load(std::memory_order_relaxed);
  do {
    // Subtracts because held + n could wrap around. With limit 100 and 90 held, 20 is refused as
    // 90 > 80.
    if (n > limit_ || held > limit_ - n) return false;
  } while (!held_.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
  return true;
}

std::optional<HeldBytes> HeldBytes::take(ByteBudget& budget, std::size_t n) {
  if (!budget.take(n)) return std::nullopt;
  return HeldBytes(&budget, n);
}

HeldBytes HeldBytes::takeAnyway(ByteBudget& budget, std::size_t n) {
  budget.takeAnyway(n);
  return HeldBytes(&budget, n);
}

HeldBytes HeldBytes::split(std::size_t n) {
  // Capped, so bytes_ cannot go below zero.
  const std::size_t moved = n < bytes_ ? n : bytes_;
  bytes_ -= moved;
  return HeldBytes(budget_, moved);
}

void HeldBytes::release() {
  if (budget_ != nullptr) budget_->giveBack(bytes_);
  budget_ = nullptr;
  bytes_ = 0;
}

}  // namespace nv
