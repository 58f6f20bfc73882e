#include "mcp/deadlines.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <map>
#include <vector>

namespace nv {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Runs `io` until `done` holds, or fails after a generous bound.
template <class Done>
void runUntil(boost::asio::io_context& io, Done done) {
  const Clock::time_point bound = Clock::now() + std::chrono::seconds(60);
  while (!done() && Clock::now() < bound) io.run_one_for(milliseconds(100));
  ASSERT_TRUE(done()) << "deadlines did not expire within a minute";
}

TEST(Deadlines, EachExpiresAtItsOwnTimeWhenExpiriesSetLaterOnes) {
  boost::asio::io_context io;
  // Each expiry of a first-round key sets a far later deadline, as a
  // request that times out is given one more limit: that must not push
  // back the keys due meanwhile.
  constexpr std::uint64_t kKeys = 8;
  constexpr std::uint64_t kLater = 100;
  const Clock::time_point start = Clock::now();
  std::map<std::uint64_t, Clock::time_point> expiredAt;
  Deadlines* self = nullptr;
  Deadlines deadlines(io.get_executor(), [&](std::uint64_t key) {
    expiredAt.emplace(key, Clock::now());
    if (key < kLater) self->set(key + kLater, Clock::now() + std::chrono::hours(1));
  });
  self = &deadlines;
  // Set one after another, some ms apart, as calls that arrive together.
  for (std::uint64_t key = 1; key <= kKeys; ++key) {
    deadlines.set(key, start + milliseconds(200 + 20 * key));
  }
  runUntil(io, [&] { return expiredAt.size() == kKeys; });
  for (std::uint64_t key = 1; key <= kKeys; ++key) {
    const auto at = expiredAt.at(key);
    EXPECT_GE(at, start + milliseconds(200 + 20 * key)) << key;
    // Far from the hour the later deadlines wait for.
    EXPECT_LT(at, start + std::chrono::seconds(30)) << key;
  }
}

TEST(Deadlines, AnEarlierDeadlineSetLaterExpiresFirstAndClearedOnesNever) {
  boost::asio::io_context io;
  const Clock::time_point start = Clock::now();
  std::vector<std::uint64_t> order;
  Deadlines deadlines(io.get_executor(), [&](std::uint64_t key) { order.push_back(key); });
  deadlines.set(1, start + milliseconds(600));
  deadlines.set(2, start + milliseconds(300));
  deadlines.set(3, start + milliseconds(100));
  deadlines.set(4, start + milliseconds(50));
  deadlines.clear(4);
  deadlines.set(1, start + milliseconds(400));  // replaced, still after 2
  runUntil(io, [&] { return order.size() == 3; });
  EXPECT_EQ(order, (std::vector<std::uint64_t>{3, 2, 1}));
}

}  // namespace
}  // namespace nv
