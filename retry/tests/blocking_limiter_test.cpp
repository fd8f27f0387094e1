// Tests of waitForPermit(), the limiter's blocking driver, with threads that
// wait on a BlockingManualClock, which the test moves on: the order in which
// queued callers are served (high first, then in order of arrival), the
// timeout, a full queue, the caller's cancel, a raised limit that serves
// more than one caller, and a clock that throws.

#include "idioms/retry/blocking_limiter.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "idioms/retry/blocking_manual_clock.hpp"
#include "idioms/retry/cancel.hpp"
#include "idioms/retry/clock.hpp"
#include "idioms/retry/concurrency_limiter.hpp"

namespace {

using idioms::AimdLimit;
using idioms::BlockingManualClock;
using idioms::CancelSource;
using idioms::ConcurrencyLimiter;
using idioms::ConcurrencyLimiterPolicy;
using idioms::FixedLimit;
using idioms::LimiterAdmission;
using idioms::LimiterPermit;
using idioms::LimiterPriority;
using idioms::LimiterRefusal;
using idioms::LimiterWait;
using std::chrono::hours;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Long enough that a wait on the manual clock ends only by a grant, as the
// tests that use it never move the clock.
constexpr nanoseconds kForever = hours(1000);
// How long a test waits for a thread that should finish, on real time.
constexpr std::chrono::seconds kThreadDeadline{30};

LimiterWait waitOf(LimiterPriority priority, nanoseconds timeout = kForever) {
  LimiterWait wait;
  wait.priority = priority;
  wait.timeout = timeout;
  return wait;
}

// waitForPermit() on a thread of its own.
std::future<LimiterAdmission> waitAsync(ConcurrencyLimiter& limiter,
                                        idioms::Clock& clock,
                                        const LimiterWait& wait) {
  return std::async(std::launch::async, [&limiter, &clock, wait] {
    return idioms::waitForPermit(limiter, clock, wait);
  });
}

// The result of `pending`, or a failure if it takes longer than
// kThreadDeadline.
LimiterAdmission resultOf(std::future<LimiterAdmission>& pending) {
  if (pending.wait_for(kThreadDeadline) != std::future_status::ready) {
    ADD_FAILURE() << "a waiter did not finish";
    std::terminate();  // its thread cannot be joined: stop here
  }
  return pending.get();
}

TEST(BlockingLimiter, ServesHighBeforeLowAndEachInOrderOfArrival) {
  ConcurrencyLimiter limiter(FixedLimit{1});
  BlockingManualClock clock(seconds(5));
  LimiterPermit held = std::move(limiter.tryAcquire(clock.now()).permit());

  // Each waiter, once served, writes its name and gives its slot to the
  // next.
  std::mutex mutex;
  std::vector<std::string> served;
  const auto waiter = [&](const std::string& name, LimiterPriority priority) {
    return std::async(std::launch::async, [&, name, priority] {
      LimiterAdmission admission =
          idioms::waitForPermit(limiter, clock, waitOf(priority));
      const std::lock_guard<std::mutex> lock(mutex);
      served.push_back(admission ? name : name + " rejected");
    });
  };
  std::vector<std::future<void>> waiters;
  const std::pair<const char*, LimiterPriority> arrivals[] = {
      {"low 1", LimiterPriority::low},
      {"high 1", LimiterPriority::high},
      {"low 2", LimiterPriority::low},
      {"high 2", LimiterPriority::high}};
  std::size_t count = 0;
  for (const auto& [name, priority] : arrivals) {
    waiters.push_back(waiter(name, priority));
    clock.waitForPendingWaits(++count);  // queued before the next comes
  }
  EXPECT_EQ(limiter.snapshot().queued, 4U);
  EXPECT_FALSE(limiter.tryAcquire(clock.now()));  // the queue goes first
  held.release();
  for (std::future<void>& done : waiters) {
    ASSERT_EQ(done.wait_for(kThreadDeadline), std::future_status::ready);
  }
  EXPECT_EQ(served,
            (std::vector<std::string>{"high 1", "high 2", "low 1", "low 2"}));
  EXPECT_EQ(limiter.snapshot().inFlight, 0U);
  EXPECT_EQ(limiter.snapshot().queued, 0U);
}

TEST(BlockingLimiter, TimesOutOnTheClockAndLeavesTheQueue) {
  ConcurrencyLimiter limiter(FixedLimit{1});
  BlockingManualClock clock;
  LimiterPermit held = std::move(limiter.tryAcquire(clock.now()).permit());
  auto pending =
      waitAsync(limiter, clock, waitOf(LimiterPriority::high, seconds(5)));
  clock.waitForPendingWaits(1);
  clock.advance(seconds(4));
  EXPECT_EQ(pending.wait_for(std::chrono::milliseconds(20)),
            std::future_status::timeout);
  clock.advance(seconds(1));
  LimiterAdmission result = resultOf(pending);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.rejection().reason, LimiterRefusal::timedOut);
  EXPECT_EQ(limiter.snapshot().queued, 0U);
  // The slot freed after the timeout is free for anyone.
  held.release();
  EXPECT_TRUE(limiter.tryAcquire(clock.now()));
  EXPECT_EQ(limiter.snapshot().inFlight, 0U);
}

TEST(BlockingLimiter, AFullQueueRejectsAtOnceAndACancelEndsAWait) {
  ConcurrencyLimiterPolicy policy{FixedLimit{1}, 1};
  ConcurrencyLimiter limiter(policy);
  BlockingManualClock clock;
  LimiterPermit held = std::move(limiter.tryAcquire(clock.now()).permit());
  CancelSource cancel;
  LimiterWait cancellable = waitOf(LimiterPriority::low);
  cancellable.cancel = cancel.token();
  auto pending = waitAsync(limiter, clock, cancellable);
  clock.waitForPendingWaits(1);

  // With a timeout of 0, so that a queue that took it anyway would answer
  // timedOut at once rather than wait forever.
  LimiterAdmission full = idioms::waitForPermit(
      limiter, clock, waitOf(LimiterPriority::high, nanoseconds(0)));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.rejection().reason, LimiterRefusal::queueFull);

  cancel.cancel();
  LimiterAdmission cancelled = resultOf(pending);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.rejection().reason, LimiterRefusal::cancelled);
  EXPECT_EQ(limiter.snapshot().queued, 0U);
  // A token cancelled already is refused without queueing.
  LimiterAdmission again = idioms::waitForPermit(limiter, clock, cancellable);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.rejection().reason, LimiterRefusal::cancelled);
  held.release();
  // Even with a slot free.
  EXPECT_FALSE(idioms::waitForPermit(limiter, clock, cancellable));
  EXPECT_EQ(limiter.snapshot().inFlight, 0U);
}

TEST(BlockingLimiter, AWaitThatNeedNotWaitTakesTheSlotAtOnce) {
  ConcurrencyLimiter limiter(FixedLimit{1});
  BlockingManualClock clock(seconds(3));
  LimiterAdmission admission =
      idioms::waitForPermit(limiter, clock, waitOf(LimiterPriority::low));
  ASSERT_TRUE(admission);
  EXPECT_EQ(admission.permit().acquiredAt(), seconds(3));
  EXPECT_EQ(clock.pendingWaits(), 0U);
  // A timeout of zero waits not at all.
  LimiterAdmission none = idioms::waitForPermit(
      limiter, clock, waitOf(LimiterPriority::high, nanoseconds(0)));
  ASSERT_FALSE(none);
  EXPECT_EQ(none.rejection().reason, LimiterRefusal::timedOut);
}

TEST(BlockingLimiter, ARaisedLimitServesMoreThanTheSlotThatFreed) {
  // AIMD from 2: one success counted already, so the next one raises the
  // limit to 3 as it frees its slot.
  ConcurrencyLimiter limiter(AimdLimit{2, 1, 10, 0.5});
  BlockingManualClock clock;
  limiter.tryAcquire(clock.now()).permit().succeeded(clock.now());
  LimiterPermit first = std::move(limiter.tryAcquire(clock.now()).permit());
  LimiterPermit second = std::move(limiter.tryAcquire(clock.now()).permit());
  auto one = waitAsync(limiter, clock, waitOf(LimiterPriority::low));
  clock.waitForPendingWaits(1);
  auto two = waitAsync(limiter, clock, waitOf(LimiterPriority::low));
  clock.waitForPendingWaits(2);

  first.succeeded(clock.now());
  EXPECT_EQ(limiter.snapshot().limit, 3U);
  LimiterAdmission servedFirst = resultOf(one);
  ASSERT_TRUE(servedFirst);
  // Served by the raise too, while the first still holds its slot.
  EXPECT_EQ(two.wait_for(kThreadDeadline), std::future_status::ready);
  EXPECT_EQ(limiter.snapshot().inFlight, 3U);
  servedFirst.permit().release();
  EXPECT_TRUE(resultOf(two));
  EXPECT_EQ(limiter.snapshot().inFlight, 1U);  // `second`; the others ended
}

// A clock whose waits throw, as a user's clock might.
class ThrowingClock final : public idioms::Clock {
 public:
  nanoseconds now() override { return seconds(1); }
  bool sleepFor(nanoseconds /*wait*/,
                const idioms::CancelToken& /*cancel*/) override {
    throw std::runtime_error("the clock broke");
  }
};

TEST(BlockingLimiter, WhatTheClockThrowsPassesOutAndLeavesTheQueue) {
  ConcurrencyLimiter limiter(FixedLimit{1});
  ThrowingClock clock;
  LimiterPermit held = std::move(limiter.tryAcquire(clock.now()).permit());
  EXPECT_THROW(static_cast<void>(idioms::waitForPermit(
                   limiter, clock, waitOf(LimiterPriority::low))),
               std::runtime_error);
  EXPECT_EQ(limiter.snapshot().queued, 0U);
  held.release();
  EXPECT_TRUE(limiter.tryAcquire(clock.now()));  // nobody left in the queue
}

}  // namespace
