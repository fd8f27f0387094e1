// Retries behind a concurrency limiter: each attempt takes a permit first,
// a rejected attempt is never run and waits only the policy's backoff, a
// run whose last attempt is rejected ends as limited, the permit is
// reported from the attempt's outcome, and neither the breaker nor the
// retry budget hears of a rejection. Simulated time, except for threads
// that share one limiter on the real clock.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "idioms/retry.hpp"
#include "idioms/retry/concurrency_limiter.hpp"

namespace {

using idioms::AimdLimit;
using idioms::CircuitBreaker;
using idioms::CircuitBreakerPolicy;
using idioms::ConcurrencyLimiter;
using idioms::FixedLimit;
using idioms::LimiterPermit;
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
const std::error_code kTimedOut = std::make_error_code(std::errc::timed_out);

RetryPolicy policyOf(std::uint32_t maxAttempts) {
  RetryPolicy policy;
  policy.maxAttempts = maxAttempts;
  policy.backoff = idioms::fixedWait(milliseconds(100));
  return policy;
}

struct Seen {
  RetryEvent::Kind kind;
  RetryEvent::Failure failure;
  nanoseconds wait;
  bool operator==(const Seen& other) const {
    return kind == other.kind && failure == other.failure && wait == other.wait;
  }
};

RetryOptions optionsOn(ManualClock& clock, ConcurrencyLimiter& limiter,
                       std::vector<Seen>& seen) {
  RetryOptions options;
  options.clock = &clock;
  options.limiter = &limiter;
  options.retryOnError = idioms::retryOnErrors(
      {std::errc::connection_refused, std::errc::timed_out});
  options.retryOn = [](const std::exception_ptr& error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::runtime_error&) {
      return idioms::RetryDecision::retry();
    } catch (...) {
      return idioms::RetryDecision::stop();
    }
  };
  options.observer = [&seen](const RetryEvent& event) {
    seen.push_back({event.kind, event.failure, event.wait});
  };
  return options;
}

// Takes the only slot of a FixedLimit{1} limiter, so that it rejects.
LimiterPermit fill(ConcurrencyLimiter& limiter, nanoseconds now) {
  return std::move(limiter.tryAcquire(now).permit());
}

// What the limit learns of one attempt, told apart by two AIMD limiters:
// at a limit of 1, one success raises it to 2; at a limit of 4, a drop or
// a timeout halves it; an ignored report changes neither.
enum class Learned { success, drop, nothing };

struct OutcomeCase {
  const char* name;
  // The one attempt's outcome: a code, a thrown exception, or a cancel
  // that comes while it runs and ends with a transient failure.
  std::error_code code;
  bool throwsTransient;
  bool throwsPermanent;
  bool cancelled;
  Learned learned;
};

class RetryBehindALimiterReports : public testing::TestWithParam<OutcomeCase> {
};

TEST_P(RetryBehindALimiterReports, ThePermitFromTheAttemptsOutcome) {
  const OutcomeCase& c = GetParam();
  for (const std::uint32_t initial : {1U, 4U}) {
    SCOPED_TRACE(initial);
    ManualClock clock(seconds(1));
    ConcurrencyLimiter limiter(AimdLimit{initial, 1, 10, 0.5});
    std::vector<Seen> seen;
    idioms::CancelSource stop;
    RetryOptions options = optionsOn(clock, limiter, seen);
    options.cancel = stop.token();
    options.rethrowOnGiveUp = false;
    int calls = 0;
    const auto attempt = [&]() -> std::error_code {
      ++calls;
      EXPECT_EQ(limiter.snapshot().inFlight, 1U);  // held while it runs
      clock.advance(milliseconds(5));
      if (c.cancelled) {
        stop.cancel();
      }
      if (c.throwsTransient) {
        throw std::runtime_error("transient");
      }
      if (c.throwsPermanent) {
        throw std::logic_error("permanent");
      }
      return c.code;
    };
    if (c.throwsPermanent) {
      EXPECT_THROW(idioms::retry(attempt, policyOf(1), options),
                   std::logic_error);
    } else {
      idioms::retry(attempt, policyOf(1), options);
    }
    EXPECT_EQ(calls, 1);
    const idioms::LimiterSnapshot after = limiter.snapshot();
    EXPECT_EQ(after.inFlight, 0U);  // the slot came back in every case
    const bool moved = (c.learned == Learned::success && initial == 1) ||
                       (c.learned == Learned::drop && initial == 4);
    EXPECT_EQ(after.limit, moved ? 2U : initial);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RetryBehindALimiterReports,
    testing::Values(
        OutcomeCase{"success", {}, false, false, false, Learned::success},
        OutcomeCase{"transientCode", kTransient, false, false, false,
                    Learned::drop},
        OutcomeCase{"timedOut", kTimedOut, false, false, false, Learned::drop},
        OutcomeCase{
            "transientException", {}, true, false, false, Learned::drop},
        OutcomeCase{"permanentCode", kPermanent, false, false, false,
                    Learned::nothing},
        OutcomeCase{
            "permanentException", {}, false, true, false, Learned::nothing},
        OutcomeCase{"cancelledFailure", kTransient, false, false, true,
                    Learned::nothing},
        OutcomeCase{
            "cancelledSuccess", {}, false, false, true, Learned::nothing}),
    [](const testing::TestParamInfo<OutcomeCase>& paramInfo) {
      return paramInfo.param.name;
    });

// A limiter that stays full rejects every attempt: none runs, each waits
// only the policy's backoff (100 ms), and the run ends as limited when no
// attempt, or no time for the next wait, is left.
struct FullCase {
  const char* name;
  std::uint32_t maxAttempts;
  std::optional<nanoseconds> maxElapsed;
  std::uint32_t attempts;
  nanoseconds waited;
};

class RetryBehindAFullLimiter : public testing::TestWithParam<FullCase> {};

TEST_P(RetryBehindAFullLimiter, EndsAsLimited) {
  const FullCase& c = GetParam();
  ManualClock clock(seconds(1));
  ConcurrencyLimiter limiter(FixedLimit{1});
  const LimiterPermit held = fill(limiter, clock.now());
  std::vector<Seen> seen;
  RetryPolicy policy = policyOf(c.maxAttempts);
  policy.maxElapsed = c.maxElapsed;
  int calls = 0;
  const auto result = idioms::retry(
      [&] {
        ++calls;
        return std::error_code();
      },
      policy, optionsOn(clock, limiter, seen));
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(result.report.reason, StopReason::limited);
  EXPECT_EQ(result.report.attempts, c.attempts);
  EXPECT_EQ(result.report.limited, c.attempts);
  EXPECT_EQ(result.report.rejected, 0U);
  EXPECT_EQ(result.report.waited, c.waited);
  std::vector<Seen> expected;
  for (std::uint32_t n = 1; n <= c.attempts; ++n) {
    expected.push_back(
        {RetryEvent::Kind::attemptFailed, RetryEvent::Failure::limited, {}});
    if (n < c.attempts) {
      expected.push_back({RetryEvent::Kind::waiting, RetryEvent::Failure::none,
                          milliseconds(100)});
    }
  }
  expected.push_back({RetryEvent::Kind::gaveUp, RetryEvent::Failure::none, {}});
  EXPECT_EQ(seen, expected);
  EXPECT_EQ(limiter.snapshot().inFlight, 1U);  // only the one held here
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RetryBehindAFullLimiter,
    testing::Values(FullCase{"everyAttempt", 3, std::nullopt, 3,
                             milliseconds(200)},
                    FullCase{"oneAttempt", 1, std::nullopt, 1, {}},
                    FullCase{"noTimeForTheWait", 5, milliseconds(150), 2,
                             milliseconds(100)}),
    [](const testing::TestParamInfo<FullCase>& paramInfo) {
      return paramInfo.param.name;
    });

TEST(RetryBehindALimiter, ASlotFreedDuringTheWaitServesTheNextAttempt) {
  ManualClock clock(seconds(1));
  ConcurrencyLimiter limiter(FixedLimit{1});
  LimiterPermit held = fill(limiter, clock.now());
  std::vector<Seen> seen;
  RetryOptions options = optionsOn(clock, limiter, seen);
  options.observer = [&](const RetryEvent& event) {
    seen.push_back({event.kind, event.failure, event.wait});
    if (event.kind == RetryEvent::Kind::waiting) {
      held.release();  // the other call ends meanwhile
    }
  };
  const auto result =
      idioms::retry([] { return std::error_code(); }, policyOf(3), options);
  EXPECT_TRUE(result.succeeded());
  EXPECT_EQ(result.report.attempts, 2U);
  EXPECT_EQ(result.report.limited, 1U);
  EXPECT_EQ(result.report.waited, milliseconds(100));
  EXPECT_EQ(limiter.snapshot().inFlight, 0U);
}

// A failed attempt's dropped permit gives its slot back before the next
// attempt asks: one slot serves every attempt of a run.
TEST(RetryBehindALimiter, ADroppedAttemptGivesItsSlotBackToTheNext) {
  ManualClock clock(seconds(1));
  ConcurrencyLimiter limiter(FixedLimit{1});
  std::vector<Seen> seen;
  int calls = 0;
  const auto result = idioms::retry(
      [&] { return ++calls < 3 ? kTransient : std::error_code(); }, policyOf(3),
      optionsOn(clock, limiter, seen));
  EXPECT_TRUE(result.succeeded());
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(result.report.limited, 0U);
}

// Counts what a retry budget is told; it allows every retry.
class CountingBudget final : public idioms::RetryBudget {
 public:
  void recordRequest(nanoseconds /*now*/) noexcept override { ++requests; }
  void recordSuccess(nanoseconds /*now*/) noexcept override { ++successes; }
  void recordFailure(nanoseconds /*now*/) noexcept override { ++failures; }
  bool tryRetry(nanoseconds /*now*/) noexcept override {
    ++retriesAsked;
    return true;
  }
  int requests = 0;
  int successes = 0;
  int failures = 0;
  int retriesAsked = 0;
};

CircuitBreakerPolicy breakerPolicy(std::uint32_t failures) {
  CircuitBreakerPolicy policy;
  policy.failureThreshold = idioms::FailureThreshold::consecutive(failures);
  policy.breakDuration = idioms::fixedWait(seconds(10));
  policy.halfOpenTrials = 1;
  policy.closeAfter = 1;
  policy.seed = 1;
  return policy;
}

TEST(RetryBehindALimiter, NeitherTheBreakerNorTheBudgetHearsOfARejection) {
  ManualClock clock(seconds(1));
  ConcurrencyLimiter limiter(FixedLimit{1});
  const LimiterPermit held = fill(limiter, clock.now());
  CircuitBreaker breaker(breakerPolicy(1));
  CountingBudget budget;
  std::vector<Seen> seen;
  RetryOptions options = optionsOn(clock, limiter, seen);
  options.breaker = &breaker;
  options.budget = &budget;
  const auto result =
      idioms::retry([] { return kTransient; }, policyOf(3), options);
  EXPECT_EQ(result.report.reason, StopReason::limited);
  EXPECT_EQ(result.report.limited, 3U);
  EXPECT_EQ(budget.requests, 1);
  EXPECT_EQ(budget.failures, 0);
  EXPECT_EQ(budget.retriesAsked, 0);
  const auto snapshot = breaker.snapshot(clock.now());
  EXPECT_EQ(snapshot.state, idioms::CircuitState::closed);
  EXPECT_EQ(snapshot.consecutiveFailures, 0U);
  EXPECT_EQ(snapshot.callsInWindow, 0U);
}

// The breaker is asked first: behind an open breaker and a full limiter
// the attempt is the breaker's rejection. A half-open breaker's trial that
// the limiter then keeps from running goes back to the breaker.
TEST(RetryBehindALimiter, TheBreakerIsAskedFirstAndGetsItsTrialBack) {
  ManualClock clock(seconds(1));
  ConcurrencyLimiter limiter(FixedLimit{1});
  const LimiterPermit held = fill(limiter, clock.now());
  CircuitBreaker breaker(breakerPolicy(1));
  breaker.admit(clock.now()).permit().failed(clock.now());
  std::vector<Seen> seen;
  RetryOptions options = optionsOn(clock, limiter, seen);
  options.breaker = &breaker;
  options.giveUpWhenRejected = true;
  const auto open =
      idioms::retry([] { return std::error_code(); }, policyOf(1), options);
  EXPECT_EQ(open.report.reason, StopReason::circuitOpen);
  EXPECT_EQ(open.report.rejected, 1U);
  EXPECT_EQ(open.report.limited, 0U);

  clock.advance(seconds(10));  // half-open: one trial
  const auto limited =
      idioms::retry([] { return std::error_code(); }, policyOf(1), options);
  EXPECT_EQ(limited.report.reason, StopReason::limited);
  EXPECT_EQ(limited.report.rejected, 0U);
  idioms::CircuitAdmission trial = breaker.admit(clock.now());
  ASSERT_TRUE(trial);
  EXPECT_TRUE(trial.permit().trial());
}

// A classifier that throws leaves the attempt's permit to abandon(), which
// gives its slot back.
TEST(RetryBehindALimiter, AClassifierThatThrowsGivesTheSlotBack) {
  ManualClock clock(seconds(1));
  ConcurrencyLimiter limiter(FixedLimit{1});
  std::vector<Seen> seen;
  RetryOptions options = optionsOn(clock, limiter, seen);
  options.retryOnError = [](const std::error_code&) -> idioms::RetryDecision {
    throw std::domain_error("classifier");
  };
  EXPECT_THROW(idioms::retry([] { return kTransient; }, policyOf(3), options),
               std::domain_error);
  EXPECT_EQ(limiter.snapshot().inFlight, 0U);
}

// A driver that abandons the run (an exception passes out of it) gets the
// slot back at once, before the machine is destroyed.
TEST(RetryBehindALimiter, AbandonGivesTheSlotBackAtOnce) {
  ConcurrencyLimiter limiter(FixedLimit{1});
  RetryOptions options;
  options.limiter = &limiter;
  idioms::RetryMachine machine(policyOf(3), options);
  ASSERT_EQ(machine.step(seconds(1), idioms::RetryInput::start()).kind,
            idioms::RetryAction::Kind::startAttempt);
  EXPECT_EQ(limiter.snapshot().inFlight, 1U);
  machine.abandon();
  EXPECT_EQ(limiter.snapshot().inFlight, 0U);
  EXPECT_EQ(machine.report(seconds(1)).reason, StopReason::notRetryable);
}

// The blocking hedge() behind a limit of one: the first attempt holds the
// slot until the hedge has been rejected (or 10 s have passed, which fails
// the test), so that the hedge is never run, and wins.
TEST(HedgeBehindALimiter, TheBlockingHedgeSendsNoCopyTheLimiterRejects) {
  ConcurrencyLimiter limiter(FixedLimit{1});
  std::atomic<bool> hedgeRejected{false};
  std::atomic<int> calls{0};
  idioms::HedgePolicy policy;
  policy.maxAttempts = 2;
  policy.delay = idioms::HedgeDelay::fixed(milliseconds(1));
  RetryOptions options;
  options.limiter = &limiter;
  options.observer = [&](const RetryEvent& event) {
    if (event.failure == RetryEvent::Failure::limited) {
      hedgeRejected = true;
    }
  };
  const auto result = idioms::hedge(
      [&](const idioms::Attempt&) -> std::optional<int> {
        ++calls;
        const auto end = std::chrono::steady_clock::now() + seconds(10);
        while (!hedgeRejected && std::chrono::steady_clock::now() < end) {
          std::this_thread::sleep_for(milliseconds(1));
        }
        return 42;
      },
      policy, options);
  ASSERT_TRUE(result.succeeded());
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(hedgeRejected.load());
  EXPECT_EQ(result.report.winner, 1U);
  EXPECT_EQ(result.report.attempts, 2U);
  EXPECT_EQ(result.report.limited, 1U);
  EXPECT_EQ(limiter.snapshot().inFlight, 0U);
}

// Eight threads share a limit of three through retry() on the real clock:
// no more than three attempts ever run at once, every run ends as a
// success or as limited, and every slot comes back.
TEST(RetryBehindALimiter, ThreadsSharingOneLimiterNeverPassItsLimit) {
  constexpr std::uint32_t kLimit = 3;
  constexpr int kThreads = 8;
  constexpr int kRunsEach = 25;
  ConcurrencyLimiter limiter(FixedLimit{kLimit});
  std::atomic<int> running{0};
  std::atomic<int> peak{0};
  std::atomic<int> succeeded{0};
  std::atomic<int> calls{0};
  std::atomic<int> misfits{0};
  RetryOptions options;
  options.limiter = &limiter;
  RetryPolicy policy;
  policy.maxAttempts = 50;
  policy.backoff = idioms::fixedWait(std::chrono::microseconds(200));
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int run = 0; run < kRunsEach; ++run) {
        const auto result = idioms::retry(
            [&] {
              ++calls;
              const int now = ++running;
              int seen = peak.load();
              while (now > seen && !peak.compare_exchange_weak(seen, now)) {
              }
              std::this_thread::sleep_for(std::chrono::microseconds(100));
              --running;
              return std::error_code();
            },
            policy, options);
        if (result.succeeded()) {
          ++succeeded;
        } else if (result.report.reason != StopReason::limited) {
          ++misfits;
        }
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_LE(peak.load(), static_cast<int>(kLimit));
  EXPECT_GE(peak.load(), 1);
  EXPECT_EQ(misfits.load(), 0);
  EXPECT_EQ(calls.load(), succeeded.load());  // one call per success
  EXPECT_GE(succeeded.load(), 1);
  EXPECT_EQ(limiter.snapshot().inFlight, 0U);
}

}  // namespace
