// Tests of the simulated clock that the loop's tests run on.

#include "idioms/retry/clock.hpp"

#include <gtest/gtest.h>

#include <chrono>

#include "idioms/retry/cancel.hpp"
#include "idioms/retry/retry_loop.hpp"

namespace {

using idioms::Jitter;
using idioms::ManualClock;
using std::chrono::hours;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(ManualClock, RunsHoursOfWaitsAtOnce) {
  ManualClock clock(seconds(3));
  idioms::RetryPolicy policy;
  // A thousand failed attempts leave 999 waits between them: 12 that double from 1 s to 2048 s,
  // then 987 held at the cap, since 4096 s would exceed 3600 s.
  policy.maxAttempts = 1000;
  policy.backoff = {seconds(1), 2.0, hours(1), Jitter::none};
  idioms::RetryOptions options;
  options.clock = &clock;
  const auto result = idioms::retry([] { return false; }, policy, options);
  EXPECT_EQ(result.report.attempts, 1000U);
  // 1+2+...+2048 s before the cap, then 987 waits of an hour.
  const nanoseconds expected = seconds(4095) + 987 * hours(1);
  EXPECT_EQ(result.report.waited, expected);
  // The start at 3 s tells the two figures apart: the report counts only the waits, while the
  // clock adds them to its starting time.
  EXPECT_EQ(clock.now(), seconds(3) + expected);
}

TEST(ManualClock, SaturatesAndNeverGoesBack) {
  ManualClock clock(seconds(3));
  clock.advance(seconds(-1));
  EXPECT_EQ(clock.now(), seconds(3));
  // Adding this to the 3 s already there would overflow the signed count, so the clock must stop
  // at the maximum.
  clock.advance(nanoseconds::max());
  EXPECT_EQ(clock.now(), nanoseconds::max());
  // A wait still counts as completed when the clock has no room left to move.
  EXPECT_TRUE(clock.sleepFor(seconds(1), idioms::CancelToken()));
  EXPECT_EQ(clock.now(), nanoseconds::max());
}

TEST(ManualClock, ACancelledWaitLeavesTheTimeAsItWas) {
  ManualClock clock;
  idioms::CancelSource source;
  source.cancel();
  // The cancel comes first, so the wait reports false and adds none of its 5 s.
  EXPECT_FALSE(clock.sleepFor(seconds(5), source.token()));
  EXPECT_EQ(clock.now(), nanoseconds{});
}

}  // namespace
