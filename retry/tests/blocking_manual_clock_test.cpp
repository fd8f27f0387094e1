// Tests of BlockingManualClock: retry loops and bare waits in other threads,
// moved on by the test thread (run under ThreadSanitizer by the tsan
// preset). The test thread learns that a wait is pending from the clock
// itself, never from a sleep.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <thread>
#include <utility>

#include "idioms/retry.hpp"

namespace {

using idioms::BlockingManualClock;
using idioms::CancelSource;
using idioms::CancelToken;
using idioms::RetryOptions;
using idioms::RetryPolicy;
using idioms::RetryResult;
using idioms::StopReason;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

RetryPolicy fixedPolicy(std::uint32_t maxAttempts, nanoseconds wait) {
  RetryPolicy policy;
  policy.maxAttempts = maxAttempts;
  policy.backoff = idioms::fixedWait(wait);
  policy.maxElapsed = std::nullopt;
  return policy;
}

// Starts a wait of `wait` on another thread; the future holds what sleepFor
// returned.
std::future<bool> waitOnAnotherThread(BlockingManualClock& clock,
                                      nanoseconds wait,
                                      const CancelToken& cancel = {}) {
  return std::async(std::launch::async, [&clock, wait, cancel] {
    return clock.sleepFor(wait, cancel);
  });
}

TEST(BlockingManualClock, TheTestThreadStepsAWorkersRetryLoop) {
  BlockingManualClock clock;
  RetryOptions options;
  options.clock = &clock;
  // Read by the test thread only while the worker is waiting or done: the
  // clock's lock orders the two.
  int calls = 0;
  std::future<RetryResult<void>> result = std::async(std::launch::async, [&] {
    return idioms::retry([&calls] { return ++calls == 4; },
                         fixedPolicy(5, seconds(30)), options);
  });

  for (int attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    clock.waitForPendingWaits(1);
    EXPECT_EQ(calls, attempt);
    EXPECT_EQ(clock.now(), (attempt - 1) * seconds(30));
    clock.advance(seconds(29));
    // One second short: still waiting, and no attempt started.
    EXPECT_EQ(clock.pendingWaits(), 1U);
    EXPECT_EQ(calls, attempt);
    clock.advance(seconds(1));
  }
  const RetryResult<void> done = result.get();
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(done.report.reason, StopReason::succeeded);
  EXPECT_EQ(done.report.attempts, 4U);
  EXPECT_EQ(done.report.waited, seconds(90));
  EXPECT_EQ(clock.now(), seconds(90));
  EXPECT_EQ(clock.pendingWaits(), 0U);
}

TEST(BlockingManualClock, ACancelEndsAWaitInProgress) {
  BlockingManualClock clock(seconds(5));
  CancelSource shutdown;
  RetryOptions options;
  options.clock = &clock;
  options.cancel = shutdown.token();
  int calls = 0;
  std::future<RetryResult<void>> result = std::async(std::launch::async, [&] {
    return idioms::retry(
        [&calls] {
          ++calls;
          return false;
        },
        fixedPolicy(3, minutes(10)), options);
  });

  clock.waitForPendingWaits(1);
  shutdown.cancel();
  // Ended by the cancel, before the worker even wakes.
  EXPECT_EQ(clock.pendingWaits(), 0U);
  const RetryResult<void> done = result.get();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(done.report.reason, StopReason::cancelled);
  EXPECT_EQ(done.report.waited, nanoseconds(0));
  EXPECT_EQ(clock.now(), seconds(5));
}

TEST(BlockingManualClock, OneAdvanceWakesTheWaitsItCompletesOnly) {
  BlockingManualClock clock;
  std::future<bool> ten = waitOnAnotherThread(clock, seconds(10));
  std::future<bool> twenty = waitOnAnotherThread(clock, seconds(20));
  std::future<bool> forty = waitOnAnotherThread(clock, seconds(40));
  clock.waitForPendingWaits(3);

  clock.advance(seconds(15));
  EXPECT_TRUE(ten.get());
  EXPECT_EQ(clock.pendingWaits(), 2U);
  clock.advance(seconds(25));
  EXPECT_EQ(clock.pendingWaits(), 0U);
  EXPECT_TRUE(twenty.get());
  EXPECT_TRUE(forty.get());
  EXPECT_EQ(clock.now(), seconds(40));
}

TEST(BlockingManualClock, AdvancesToTheNextWaitEnd) {
  BlockingManualClock clock(seconds(1));
  EXPECT_EQ(clock.advanceToNextWaitEnd(), nanoseconds(0));
  EXPECT_EQ(clock.now(), seconds(1));

  std::future<bool> late = waitOnAnotherThread(clock, seconds(20));
  std::future<bool> early = waitOnAnotherThread(clock, seconds(5));
  std::future<bool> alsoEarly = waitOnAnotherThread(clock, seconds(5));
  clock.waitForPendingWaits(3);
  EXPECT_EQ(clock.advanceToNextWaitEnd(), seconds(5));
  EXPECT_EQ(clock.now(), seconds(6));
  EXPECT_EQ(clock.pendingWaits(), 1U);
  EXPECT_TRUE(early.get());
  EXPECT_TRUE(alsoEarly.get());
  EXPECT_EQ(clock.advanceToNextWaitEnd(), seconds(15));
  EXPECT_EQ(clock.now(), seconds(21));
  EXPECT_TRUE(late.get());
  EXPECT_EQ(clock.advanceToNextWaitEnd(), nanoseconds(0));
}

// With ManualClock, each loop's waits would move the other's time; here only
// the test moves it, and each loop waits exactly its own schedule.
TEST(BlockingManualClock, TwoLoopsSharingOneClockKeepTheirOwnWaits) {
  BlockingManualClock clock;
  RetryOptions options;
  options.clock = &clock;
  const auto failOnce = [] {
    return [calls = 0]() mutable { return ++calls == 2; };
  };
  std::future<RetryResult<void>> short_ = std::async(std::launch::async, [&] {
    return idioms::retry(failOnce(), fixedPolicy(2, seconds(30)), options);
  });
  std::future<RetryResult<void>> long_ = std::async(std::launch::async, [&] {
    return idioms::retry(failOnce(), fixedPolicy(2, seconds(50)), options);
  });

  clock.waitForPendingWaits(2);
  EXPECT_EQ(clock.now(), nanoseconds(0));
  clock.advance(seconds(30));
  const RetryResult<void> shortDone = short_.get();
  EXPECT_EQ(shortDone.report.reason, StopReason::succeeded);
  EXPECT_EQ(shortDone.report.waited, seconds(30));
  EXPECT_EQ(clock.pendingWaits(), 1U);
  clock.advance(seconds(20));
  const RetryResult<void> longDone = long_.get();
  EXPECT_EQ(longDone.report.reason, StopReason::succeeded);
  EXPECT_EQ(longDone.report.waited, seconds(50));
  EXPECT_EQ(clock.now(), seconds(50));
}

// When both an advance and a cancel would end a wait, the first decides,
// even if the waiting thread wakes only after both.
TEST(BlockingManualClock, TheFirstOfAdvanceAndCancelDecides) {
  struct Case {
    const char* name;
    bool advanceFirst;
    bool expected;
  };
  const Case cases[] = {
      {"advance", /*advanceFirst=*/true, /*expected=*/true},
      {"cancel", /*advanceFirst=*/false, /*expected=*/false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BlockingManualClock clock;
    CancelSource source;
    std::future<bool> slept =
        waitOnAnotherThread(clock, seconds(10), source.token());
    clock.waitForPendingWaits(1);
    if (c.advanceFirst) {
      clock.advance(seconds(10));
      source.cancel();
    } else {
      source.cancel();
      clock.advance(seconds(10));
    }
    EXPECT_EQ(slept.get(), c.expected);
    EXPECT_EQ(clock.now(), seconds(10));
  }
}

// What returns at once, on the calling thread, without counting as pending.
TEST(BlockingManualClock, WaitsThatNeedNoAdvance) {
  CancelSource cancelled;
  cancelled.cancel();
  struct Case {
    const char* name;
    nanoseconds start;
    nanoseconds wait;
    CancelToken cancel;
    bool expected;
  };
  const Case cases[] = {
      {"zero", /*start=*/{}, /*wait=*/{}, /*cancel=*/{}, /*expected=*/true},
      {"negative", /*start=*/{}, /*wait=*/seconds(-1), /*cancel=*/{},
       /*expected=*/true},
      {"already cancelled", /*start=*/{}, /*wait=*/seconds(1),
       /*cancel=*/cancelled.token(), /*expected=*/false},
      {"cancelled, zero", /*start=*/{}, /*wait=*/{},
       /*cancel=*/cancelled.token(), /*expected=*/false},
      {"time at its end", /*start=*/nanoseconds::max(), /*wait=*/seconds(1),
       /*cancel=*/{}, /*expected=*/true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BlockingManualClock clock(c.start);
    EXPECT_EQ(clock.sleepFor(c.wait, c.cancel), c.expected);
    EXPECT_EQ(clock.now(), c.start);
    EXPECT_EQ(clock.pendingWaits(), 0U);
    clock.waitForPendingWaits(0);
  }
}

TEST(BlockingManualClock, AdvanceSaturatesAndIgnoresNegativeSteps) {
  BlockingManualClock clock(seconds(1));
  clock.advance(seconds(-5));
  clock.advance(nanoseconds(0));
  EXPECT_EQ(clock.now(), seconds(1));

  // The longest wait ends at the end of time, where advance() stops.
  std::future<bool> forever = waitOnAnotherThread(clock, nanoseconds::max());
  clock.waitForPendingWaits(1);
  clock.advance(nanoseconds::max() - seconds(2));
  EXPECT_EQ(clock.pendingWaits(), 1U);
  clock.advance(nanoseconds::max());
  EXPECT_EQ(clock.now(), nanoseconds::max());
  EXPECT_TRUE(forever.get());
}

}  // namespace
