// The time limits of the MCP messages in the gateway: one deadline per
// message, kept by one timer.
//
// The timer always waits for the earliest deadline held, so each deadline
// expires at its own time however many are set together, and an expiry
// that sets later deadlines never pushes back those already due sooner. A
// deadline that is cleared leaves the timer be; an expiry that finds
// nothing due moves it on to the earliest deadline left. Deadlines are
// mostly arrival plus one fixed limit, so the timer is set about once per
// time limit, not once per message.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "base/deadline.h"

namespace nv {

// Not thread-safe: every call on the timer's executor, an event loop run by
// one thread. The owner must outlive the executor's pending work or destroy
// this object on that loop; its end cancels the timer without a call.
class Deadlines {
 public:
  // `expired(key)` runs on the executor once a key's deadline has passed;
  // the key is cleared before it runs. It may set and clear deadlines.
  Deadlines(const boost::asio::any_io_executor& executor,
            std::function<void(std::uint64_t key)> expired);

  // Sets `key`'s deadline, replacing any earlier one.
  void set(std::uint64_t key, SteadyTime at);
  void clear(std::uint64_t key);

 private:
  // Makes the timer wait for the earliest deadline, unless it waits for
  // that one or an earlier moment already, or expiries are being run.
  void armForEarliest();
  void fire();

  boost::asio::steady_timer timer_;
  std::function<void(std::uint64_t)> expired_;
  std::map<std::uint64_t, SteadyTime> byKey_;
  std::set<std::pair<SteadyTime, std::uint64_t>> byTime_;
  std::optional<SteadyTime> armedAt_;  // set while the timer waits
  // Counts the waits, so that a wait replaced after its expiry was queued
  // does nothing when it runs.
  std::uint64_t armings_ = 0;
  bool firing_ = false;  // expiries are running; the timer is set after them
};

}  // namespace nv
