#include "mcp/start_hold.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace nv {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// The starts a child that crashes at once gets in `span` when every start
// is tried as soon as the hold allows, each child living `life`.
std::vector<SteadyTime> startsOfACrashingChild(SteadyTime from, std::chrono::nanoseconds span,
                                               milliseconds life) {
  StartHold hold;
  std::vector<SteadyTime> starts;
  for (SteadyTime now = from; now < from + span;) {
    if (const auto until = hold.heldUntil(now)) {
      now = *until;
      continue;
    }
    starts.push_back(now);
    now += life;
    hold.childEnded(starts.back(), now);
  }
  return starts;
}

TEST(StartHold, ACrashingChildStartsAtMostTenTimesInTheFirstMinuteThenThree) {
  const SteadyTime t0{};
  const auto starts = startsOfACrashingChild(t0, std::chrono::minutes(10), milliseconds(5));
  std::size_t inFirstMinute = 0;
  for (SteadyTime s : starts) inFirstMinute += s < t0 + seconds(60);
  EXPECT_LE(inFirstMinute, 10u);
  EXPECT_GE(inFirstMinute, 5u);  // the first delays are short
  for (SteadyTime s : starts) {
    if (s < t0 + seconds(60)) continue;
    std::size_t inMinute = 0;
    for (SteadyTime other : starts) inMinute += other >= s && other < s + seconds(60);
    EXPECT_LE(inMinute, 3u);
  }
}

TEST(StartHold, DelaysDoubleUpToTheLongestAndAreGoneAfterASteadyRun) {
  StartHold hold;
  SteadyTime now{};
  EXPECT_FALSE(hold.heldUntil(now));
  // The first quick end is replaced at once.
  hold.childEnded(now, now + milliseconds(10));
  now += milliseconds(10);
  EXPECT_FALSE(hold.heldUntil(now));
  std::vector<milliseconds> delays;
  for (int i = 0; i < 10; ++i) {
    hold.childEnded(now, now + milliseconds(10));
    now += milliseconds(10);
    const auto until = hold.heldUntil(now);
    ASSERT_TRUE(until);
    delays.push_back(std::chrono::duration_cast<milliseconds>(*until - now));
    now = *until;
  }
  EXPECT_EQ(delays.front(), StartHold::kFirstDelay);
  for (std::size_t i = 1; i < delays.size(); ++i) {
    EXPECT_EQ(delays[i], std::min<milliseconds>(delays[i - 1] * 2, StartHold::kLongestDelay));
  }
  EXPECT_EQ(delays.back(), StartHold::kLongestDelay);
  EXPECT_FALSE(hold.heldUntil(now));

  // A child that ran a minute ends without holding the next start back,
  // and the quick ends after it start the delays afresh.
  hold.childEnded(now, now + StartHold::kSteadyRun);
  now += StartHold::kSteadyRun;
  EXPECT_FALSE(hold.heldUntil(now));
  for (int i = 0; i < 2; ++i) {
    hold.childEnded(now, now + milliseconds(1));
    now += milliseconds(1);
  }
  ASSERT_TRUE(hold.heldUntil(now));
  EXPECT_EQ(*hold.heldUntil(now) - now, StartHold::kFirstDelay);
  EXPECT_EQ(hold.heldMessage(now), "vellix mcp keeps failing: the next start is in 0.2 s");
}

}  // namespace
}  // namespace nv
