// Retries behind a circuit breaker, on simulated time: a rejected attempt
// is never run and waits what the rejection names, a rejection the run
// cannot wait for ends it as circuitOpen, the breaker is told what each
// attempt did (and nothing of a cancelled one), and the breaker and a retry
// budget never count each other's refusals.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <system_error>
#include <vector>

#include "idioms/retry.hpp"

namespace {

using idioms::CircuitBreaker;
using idioms::CircuitBreakerPolicy;
using idioms::CircuitState;
using idioms::FailureThreshold;
using idioms::ManualClock;
using idioms::RetryEvent;
using idioms::RetryOptions;
using idioms::RetryPolicy;
using idioms::StopReason;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

const std::error_code kTransient =
    std::make_error_code(std::errc::connection_refused);
const std::error_code kPermanent =
    std::make_error_code(std::errc::permission_denied);

// Opens after `failures` failures in a row, for breaks of exactly `pause`,
// and closes after one good trial.
CircuitBreakerPolicy breakerPolicy(std::uint32_t failures, nanoseconds pause) {
  CircuitBreakerPolicy policy;
  policy.failureThreshold = FailureThreshold::consecutive(failures);
  policy.breakDuration = idioms::fixedWait(pause);
  policy.halfOpenTrials = 1;
  policy.closeAfter = 1;
  policy.seed = 1;
  return policy;
}

// Opens `breaker` at `now` with `failures` failed calls.
void openIt(CircuitBreaker& breaker, std::uint32_t failures, nanoseconds now) {
  for (std::uint32_t i = 0; i < failures; ++i) {
    breaker.admit(now).permit().failed(now);
  }
  ASSERT_EQ(breaker.snapshot(now).state, CircuitState::open);
}

// What the observer saw, one entry per event.
struct Seen {
  RetryEvent::Kind kind;
  RetryEvent::Failure failure;
  nanoseconds wait;
  bool operator==(const Seen& other) const {
    return kind == other.kind && failure == other.failure && wait == other.wait;
  }
};

RetryOptions optionsOn(ManualClock& clock, CircuitBreaker& breaker,
                       std::vector<Seen>& seen) {
  RetryOptions options;
  options.clock = &clock;
  options.breaker = &breaker;
  options.retryOnError = idioms::retryOnErrors({std::errc::connection_refused});
  options.observer = [&seen](const RetryEvent& event) {
    seen.push_back({event.kind, event.failure, event.wait});
  };
  return options;
}

RetryPolicy policyOf(std::uint32_t maxAttempts) {
  RetryPolicy policy;
  policy.maxAttempts = maxAttempts;
  policy.backoff = idioms::fixedWait(milliseconds(100));
  return policy;
}

TEST(RetryBehindABreaker, WaitsOutTheBreakThenItsTrialCloses) {
  ManualClock clock(seconds(100));
  CircuitBreaker breaker(breakerPolicy(2, seconds(10)));
  openIt(breaker, 2, seconds(99));
  std::vector<Seen> seen;
  int calls = 0;
  const auto result = idioms::retry(
      [&] {
        ++calls;
        return std::error_code();
      },
      policyOf(3), optionsOn(clock, breaker, seen));

  EXPECT_TRUE(result.succeeded());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(result.report.attempts, 2U);
  EXPECT_EQ(result.report.rejected, 1U);
  EXPECT_EQ(result.report.waited, seconds(9));  // what was left of the break
  EXPECT_EQ(breaker.snapshot(clock.now()).state, CircuitState::closed);
  const std::vector<Seen> expected{
      {RetryEvent::Kind::attemptFailed, RetryEvent::Failure::rejected, {}},
      {RetryEvent::Kind::waiting, RetryEvent::Failure::none, seconds(9)},
      {RetryEvent::Kind::succeeded, RetryEvent::Failure::none, {}}};
  EXPECT_EQ(seen, expected);
}

// The run ends as circuitOpen, without calling the operation, when the
// breaker rejects and the run cannot or will not wait: no time left in its
// budget, no attempt left, a breaker held open that rejects every attempt,
// or options that give up at the first rejection.
struct CannotWaitCase {
  const char* name;
  bool isolated;
  bool giveUpWhenRejected;
  std::optional<nanoseconds> maxElapsed;
  std::uint32_t maxAttempts;
  std::uint32_t rejected;
  nanoseconds waited;
};

class RetryBehindABreakerThatCannotBeWaited
    : public testing::TestWithParam<CannotWaitCase> {};

TEST_P(RetryBehindABreakerThatCannotBeWaited, EndsAsCircuitOpen) {
  const CannotWaitCase& c = GetParam();
  ManualClock clock(seconds(100));
  CircuitBreaker breaker(breakerPolicy(1, seconds(10)));
  if (c.isolated) {
    breaker.isolate(clock.now());
  } else {
    openIt(breaker, 1, clock.now());
  }
  std::vector<Seen> seen;
  RetryPolicy policy = policyOf(c.maxAttempts);
  policy.maxElapsed = c.maxElapsed;
  policy.maxRetryAfter = seconds(2);
  RetryOptions options = optionsOn(clock, breaker, seen);
  options.giveUpWhenRejected = c.giveUpWhenRejected;
  int calls = 0;
  const auto result = idioms::retry(
      [&] {
        ++calls;
        return std::error_code();
      },
      policy, options);

  EXPECT_EQ(calls, 0);
  EXPECT_EQ(result.report.reason, StopReason::circuitOpen);
  EXPECT_EQ(result.report.attempts, c.rejected);
  EXPECT_EQ(result.report.rejected, c.rejected);
  EXPECT_EQ(result.report.waited, c.waited);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().kind, RetryEvent::Kind::gaveUp);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RetryBehindABreakerThatCannotBeWaited,
    testing::Values(
        // The break's 10 s, cut to maxRetryAfter's 2 s, overrun a 1 s budget.
        CannotWaitCase{"noTimeLeft", false, false, seconds(1), 5, 1, {}},
        // One attempt only: nothing to wait for.
        CannotWaitCase{"noAttemptLeft", false, false, std::nullopt, 1, 1, {}},
        // Held open: every attempt rejected, 2 s waited between them.
        CannotWaitCase{"heldOpen", true, false, std::nullopt, 3, 3, seconds(4)},
        // Time and attempts to spare, but no wait for the break.
        CannotWaitCase{"givesUp", false, true, std::nullopt, 5, 1, {}}),
    [](const testing::TestParamInfo<CannotWaitCase>& paramInfo) {
      return paramInfo.param.name;
    });

// Every failure counts in the breaker, transient or permanent; the failure
// of an attempt that ends after a cancel counts for nothing.
TEST(RetryBehindABreaker, TellsTheBreakerEachAttemptButNotACancelledOne) {
  ManualClock clock;
  CircuitBreaker breaker(breakerPolicy(10, seconds(10)));
  std::vector<Seen> seen;
  const std::vector<std::error_code> codes{kTransient, kTransient, kPermanent};
  std::size_t next = 0;
  const auto result =
      idioms::retry([&] { return codes.at(next++); }, policyOf(5),
                    optionsOn(clock, breaker, seen));
  EXPECT_EQ(result.report.reason, StopReason::notRetryable);
  EXPECT_EQ(breaker.snapshot(clock.now()).consecutiveFailures, 3U);

  CircuitBreaker cancelledOnly(breakerPolicy(10, seconds(10)));
  idioms::CancelSource stop;
  RetryOptions options = optionsOn(clock, cancelledOnly, seen);
  options.cancel = stop.token();
  const auto cancelled = idioms::retry(
      [&] {
        stop.cancel();  // the caller gives up while the attempt runs
        return kTransient;
      },
      policyOf(5), options);
  EXPECT_EQ(cancelled.report.reason, StopReason::cancelled);
  const auto snapshot = cancelledOnly.snapshot(clock.now());
  EXPECT_EQ(snapshot.consecutiveFailures, 0U);
  EXPECT_EQ(snapshot.callsInWindow, 0U);
}

// Counts what a retry budget is told; it refuses every retry.
class RefusingBudget final : public idioms::RetryBudget {
 public:
  void recordRequest(nanoseconds /*now*/) noexcept override { ++requests; }
  void recordSuccess(nanoseconds /*now*/) noexcept override { ++successes; }
  void recordFailure(nanoseconds /*now*/) noexcept override { ++failures; }
  bool tryRetry(nanoseconds /*now*/) noexcept override {
    ++retriesAsked;
    return false;
  }
  int requests = 0;
  int successes = 0;
  int failures = 0;
  int retriesAsked = 0;
};

TEST(RetryBehindABreaker, TheBudgetAndTheBreakerNeverCountEachOthersRefusals) {
  ManualClock clock(seconds(100));
  std::vector<Seen> seen;

  // The budget refuses the retry after one transient failure: the breaker
  // hears of that one failure, and of no refused retry.
  CircuitBreaker breaker(breakerPolicy(10, seconds(10)));
  RefusingBudget budget;
  RetryOptions options = optionsOn(clock, breaker, seen);
  options.budget = &budget;
  const auto refused =
      idioms::retry([] { return kTransient; }, policyOf(5), options);
  EXPECT_EQ(refused.report.reason, StopReason::budgetExhausted);
  EXPECT_EQ(breaker.snapshot(clock.now()).consecutiveFailures, 1U);
  EXPECT_EQ(budget.failures, 1);

  // An open breaker rejects the only attempt: the budget hears of the
  // request, and of no failure and no retry.
  CircuitBreaker open(breakerPolicy(1, seconds(10)));
  openIt(open, 1, clock.now());
  RefusingBudget untouched;
  RetryOptions behindOpen = optionsOn(clock, open, seen);
  behindOpen.budget = &untouched;
  const auto rejected =
      idioms::retry([] { return kTransient; }, policyOf(1), behindOpen);
  EXPECT_EQ(rejected.report.reason, StopReason::circuitOpen);
  EXPECT_EQ(untouched.requests, 1);
  EXPECT_EQ(untouched.failures, 0);
  EXPECT_EQ(untouched.retriesAsked, 0);
}

// A half-open breaker whose one trial is out rejects with no retryAfter:
// the run waits as its own backoff says, then gets the trial's place once
// the trial has reported.
TEST(RetryBehindABreaker, ARejectionWithNoEndWaitsThePolicysBackoff) {
  ManualClock clock(seconds(100));
  CircuitBreaker breaker(breakerPolicy(1, seconds(10)));
  openIt(breaker, 1, clock.now());
  clock.advance(seconds(10));
  idioms::CircuitAdmission trial = breaker.admit(clock.now());
  ASSERT_TRUE(trial);
  ASSERT_TRUE(trial.permit().trial());

  std::vector<Seen> seen;
  RetryOptions options = optionsOn(clock, breaker, seen);
  int calls = 0;
  const auto result = idioms::retry(
      [&] {
        ++calls;
        return std::error_code();
      },
      policyOf(1), options);
  EXPECT_EQ(result.report.reason, StopReason::circuitOpen);
  EXPECT_EQ(calls, 0);

  seen.clear();
  RetryOptions observed = optionsOn(clock, breaker, seen);
  observed.observer = [&](const RetryEvent& event) {
    seen.push_back({event.kind, event.failure, event.wait});
    if (event.kind == RetryEvent::Kind::waiting) {
      trial.permit().succeeded(clock.now());  // the trial ends meanwhile
    }
  };
  const auto second = idioms::retry(
      [&] {
        ++calls;
        return std::error_code();
      },
      policyOf(3), observed);
  EXPECT_TRUE(second.succeeded());
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(second.report.rejected, 1U);
  ASSERT_GE(seen.size(), 2U);
  EXPECT_EQ(seen[1].wait, milliseconds(100));
}

}  // namespace
