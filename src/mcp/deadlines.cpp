/*
 * Keeps keyed deadlines in two views, one from key to time and one ordered by time, and runs a
 * single timer for them. set() and clear() change both views together. When the timer fires, due
 * keys leave both before their callbacks run.
 */
#include "mcp/deadlines.h"

#include <chrono>
#include <vector>

namespace nv {

Deadlines::Deadlines(const boost::asio::any_io_executor& executor,
                     std::function<void(std::uint64_t key)> expired)
    : timer_(executor), expired_(std::move(expired)) {}

void Deadlines::set(std::uint64_t key, SteadyTime at) {
  // emplace() would leave an existing key's old time in place, so that goes first.
  clear(key);
  byKey_.emplace(key, at);
  byTime_.emplace(at, key);
  if (!armedAt_ || at < *armedAt_) arm(at);
}

void Deadlines::clear(std::uint64_t key) {
  const auto found = byKey_.find(key);
  if (found == byKey_.end()) return;
  byTime_.erase({found->second, key});
  byKey_.erase(found);
}

void Deadlines::arm(SteadyTime at) {
  armedAt_ = at;
  timer_.expires_at(at);
  timer_.async_wait([this](boost::system::error_code ec) {
    // Cancelled only by a re-arm, which waits anew, or by this object's end.
    if (ec) return;
    armedAt_.reset();
    fire();
  });
}

void Deadlines::fire() {
  const SteadyTime now = std::chrono::steady_clock::now();
  // Due keys are gathered first, since a callback may change byTime_.
  std::vector<std::uint64_t> due;
  while (!byTime_.empty() && byTime_.begin()->first <= now) {
    due.push_back(byTime_.begin()->second);
    byKey_.erase(byTime_.begin()->second);
    byTime_.erase(byTime_.begin());
  }
  for (std::uint64_t key : due) expired_(key);
  if (!armedAt_ && !byTime_.empty()) arm(byTime_.begin()->first);
}

}  // namespace nv
