#include "mcp/deadlines.h"

#include <chrono>
#include <vector>

namespace nv {

Deadlines::Deadlines(const boost::asio::any_io_executor& executor,
                     std::function<void(std::uint64_t key)> expired)
    : timer_(executor), expired_(std::move(expired)) {}

void Deadlines::set(std::uint64_t key, SteadyTime at) {
  clear(key);
  byKey_.emplace(key, at);
  byTime_.emplace(at, key);
  armForEarliest();
}

void Deadlines::clear(std::uint64_t key) {
  const auto found = byKey_.find(key);
  if (found == byKey_.end()) return;
  byTime_.erase({found->second, key});
  byKey_.erase(found);
}

void Deadlines::armForEarliest() {
  if (firing_ || byTime_.empty()) return;
  const SteadyTime earliest = byTime_.begin()->first;
  if (armedAt_ && *armedAt_ <= earliest) return;
  armedAt_ = earliest;
  const std::uint64_t arming = ++armings_;
  timer_.expires_at(earliest);
  timer_.async_wait([this, arming](boost::system::error_code ec) {
    // Cancelled by a re-arm, which waits anew, or by this object's end.
    if (ec || arming != armings_) return;
    armedAt_.reset();
    fire();
  });
}

void Deadlines::fire() {
  const SteadyTime now = std::chrono::steady_clock::now();
  std::vector<std::uint64_t> due;
  while (!byTime_.empty() && byTime_.begin()->first <= now) {
    due.push_back(byTime_.begin()->second);
    byKey_.erase(byTime_.begin()->second);
    byTime_.erase(byTime_.begin());
  }
  // An expiry may set deadlines of its own; the timer is set once, after
  // all of them, for the earliest of what is left.
  firing_ = true;
  for (std::uint64_t key : due) expired_(key);
  firing_ = false;
  armForEarliest();
}

}  // namespace nv
