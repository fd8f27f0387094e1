// Hedged calls behind a concurrency limiter, on the hedge core alone with
// times in milliseconds: each copy takes a permit before it is sent, a copy
// the limiter rejects is not sent and holds nothing back but the delay, a
// call whose copies can no longer go out fails as limited, each permit is
// reported from its copy's outcome (a timeout at the timeout, a loser and
// every copy after a cancel as ignored, each as it ends), and neither the
// breaker nor the budget hears of a rejection.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "hedge_event_text.hpp"
#include "idioms/retry/budget.hpp"
#include "idioms/retry/circuit_breaker.hpp"
#include "idioms/retry/concurrency_limiter.hpp"
#include "idioms/retry/hedge_machine.hpp"

namespace {

using idioms::AimdLimit;
using idioms::ConcurrencyLimiter;
using idioms::FixedLimit;
using idioms::HedgeAction;
using idioms::HedgeDelay;
using idioms::HedgeInput;
using idioms::HedgeMachine;
using idioms::HedgePolicy;
using idioms::LimiterPermit;
using idioms::RetryEvent;
using idioms::RetryOptions;
using idioms::StopReason;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

const std::error_code kTransient =
    std::make_error_code(std::errc::connection_refused);
const std::error_code kPermanent =
    std::make_error_code(std::errc::permission_denied);
const std::error_code kAborted =
    std::make_error_code(std::errc::operation_canceled);

// One input at `at` ms, the action it must give, and the slots of the
// limiter in use after it; `elsewhereEnds` gives back the slot another
// caller held, and steps nothing.
struct Step {
  enum class What {
    start,
    ok,
    transient,
    permanent,
    aborted,
    timer,
    cancel,
    elsewhereEnds
  };
  int at;
  What what;
  std::uint32_t attempt;  // for the ends
  std::uint16_t start;    // expected masks
  std::uint16_t cancel;
  int timerAt;  // ms; -1 for none
  bool done;
  std::uint32_t inFlight;  // the limiter's slots in use after the step
};
using W = Step::What;

HedgeInput inputOf(const Step& step) {
  switch (step.what) {
    case W::ok:
      return HedgeInput::succeeded(step.attempt);
    case W::transient:
      return HedgeInput::failedWith(step.attempt, kTransient);
    case W::permanent:
      return HedgeInput::failedWith(step.attempt, kPermanent);
    case W::aborted:
      return HedgeInput::failedWith(step.attempt, kAborted);
    case W::timer:
      return HedgeInput::timer();
    case W::cancel:
      return HedgeInput::cancel();
    default:
      return HedgeInput::start();
  }
}

struct Case {
  const char* name;
  std::uint32_t maxAttempts;
  HedgeDelay delay;
  std::optional<nanoseconds> attemptTimeout;
  idioms::LimitRule rule;
  bool heldElsewhere;  // another caller holds one slot from the start
  std::vector<Step> steps;
  // The report: attempts, limited, winner, reason; the events; the limit
  // after the call, which tells what the permits taught it.
  std::uint32_t attempts;
  std::uint32_t limited;
  std::uint32_t winner;
  StopReason reason;
  std::string events;
  std::uint32_t limitAfter;
};

std::vector<Case> cases() {
  const HedgeDelay fixed3 = HedgeDelay::fixed(milliseconds(3));
  const HedgeDelay fixed10 = HedgeDelay::fixed(milliseconds(10));
  // At a limit of 4, a drop or a timeout halves the limit; a success
  // counts one of the four that raise it.
  const AimdLimit aimd4{4, 1, 10, 0.5};
  return {
      {"a rejected hedge is not sent, and the first attempt wins",
       3,
       fixed3,
       {},
       FixedLimit{1},
       false,
       {{0, W::start, 0, 1, 0, 3, false, 1},
        {3, W::timer, 0, 0, 0, 6, false, 1},
        {4, W::ok, 1, 0, 0, -1, true, 0}},
       2,
       1,
       1,
       StopReason::succeeded,
       "limited 2, succeeded 1",
       1},
      {"a failure gives its slot back, and the next copy goes at once",
       3,
       fixed3,
       {},
       FixedLimit{1},
       false,
       {{0, W::start, 0, 1, 0, 3, false, 1},
        {3, W::timer, 0, 0, 0, 6, false, 1},
        {4, W::transient, 1, 4, 0, -1, false, 1},
        {5, W::ok, 3, 0, 0, -1, true, 0}},
       3,
       1,
       3,
       StopReason::succeeded,
       "limited 2, failed 1, hedge 3 at 4, succeeded 3",
       1},
      {"a slot freed elsewhere serves the copy after the delay",
       3,
       fixed3,
       {},
       FixedLimit{1},
       true,
       {{0, W::start, 0, 0, 0, 3, false, 1},
        {1, W::elsewhereEnds, 0, 0, 0, 0, false, 0},
        {3, W::timer, 0, 2, 0, 6, false, 1},
        {4, W::ok, 2, 0, 0, -1, true, 0}},
       2,
       1,
       2,
       StopReason::succeeded,
       "limited 1, hedge 2 at 3, succeeded 2",
       1},
      {"every copy rejected fails as limited",
       2,
       fixed3,
       {},
       FixedLimit{1},
       true,
       {{0, W::start, 0, 0, 0, 3, false, 1},
        {3, W::timer, 0, 0, 0, -1, true, 1}},
       2,
       2,
       0,
       StopReason::limited,
       "limited 1, limited 2, gave up 2 limited",
       1},
      // With no delay to wait, the rejected third copy is the last: the
      // call fails as limited once the two in flight have failed.
      {"all at once: the copies past the limit are not sent",
       3,
       HedgeDelay::allAtOnce(),
       {},
       FixedLimit{2},
       false,
       {{0, W::start, 0, 3, 0, -1, false, 2},
        {1, W::transient, 1, 0, 0, -1, false, 1},
        {2, W::transient, 2, 0, 0, -1, true, 0}},
       3,
       1,
       0,
       StopReason::limited,
       "hedge 2 at 0, limited 3, failed 1, failed 2, gave up 3 limited",
       2},
      // With no delay to wait, a rejection is the last copy, though the
      // policy would allow a third.
      {"all at once: a rejection with no delay to wait is the last",
       3,
       HedgeDelay::allAtOnce(),
       {},
       FixedLimit{1},
       false,
       {{0, W::start, 0, 1, 0, -1, false, 1},
        {1, W::transient, 1, 0, 0, -1, true, 0}},
       2,
       1,
       0,
       StopReason::limited,
       "limited 2, failed 1, gave up 2 limited",
       1},
      // The copy cancelled at its timeout holds its slot until it ends,
      // when it is reported as a timeout (4 halved to 2), and the hedge
      // goes out at once.
      {"a timeout holds its slot until its end, and cuts the limit",
       2,
       fixed10,
       milliseconds(5),
       aimd4,
       false,
       {{0, W::start, 0, 1, 0, 5, false, 1},
        {5, W::timer, 0, 0, 1, 10, false, 1},
        {6, W::aborted, 1, 2, 0, 11, false, 1},
        {7, W::ok, 2, 0, 0, -1, true, 0}},
       2,
       0,
       2,
       StopReason::succeeded,
       "failed 1 timed out, hedge 2 at 6, succeeded 2",
       2},
      {"a transient failure is a drop, a loser is ignored",
       2,
       fixed3,
       {},
       aimd4,
       false,
       {{0, W::start, 0, 1, 0, 3, false, 1},
        {3, W::timer, 0, 2, 0, -1, false, 2},
        {4, W::ok, 2, 0, 1, -1, false, 1},
        {5, W::transient, 1, 0, 0, -1, true, 0}},
       2,
       0,
       2,
       StopReason::succeeded,
       "hedge 2 at 3, succeeded 2",
       4},
      {"a permanent failure is ignored",
       2,
       fixed3,
       {},
       aimd4,
       false,
       {{0, W::start, 0, 1, 0, 3, false, 1},
        {1, W::permanent, 1, 0, 0, -1, true, 0}},
       1,
       0,
       0,
       StopReason::notRetryable,
       "failed 1, gave up 1 notRetryable",
       4},
      {"a failure that may be retried is a drop",
       1,
       fixed3,
       {},
       aimd4,
       false,
       {{0, W::start, 0, 1, 0, -1, false, 1},
        {1, W::transient, 1, 0, 0, -1, true, 0}},
       1,
       0,
       0,
       StopReason::attemptsExhausted,
       "failed 1, gave up 1 attemptsExhausted",
       2},
      {"a cancel gives every slot back unjudged",
       2,
       fixed3,
       {},
       aimd4,
       false,
       {{0, W::start, 0, 1, 0, 3, false, 1},
        {3, W::timer, 0, 2, 0, -1, false, 2},
        {4, W::cancel, 0, 0, 3, -1, false, 2},
        {5, W::transient, 1, 0, 0, -1, false, 1},
        {5, W::transient, 2, 0, 0, -1, true, 0}},
       2,
       0,
       0,
       StopReason::cancelled,
       "hedge 2 at 3, failed 1, failed 2, gave up 2 cancelled",
       4},
  };
}

TEST(HedgeBehindALimiter, FollowsEachTable) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    ConcurrencyLimiter limiter(c.rule);
    LimiterPermit elsewhere;
    if (c.heldElsewhere) {
      elsewhere = std::move(limiter.tryAcquire(milliseconds(0)).permit());
    }
    HedgePolicy policy;
    policy.maxAttempts = c.maxAttempts;
    policy.delay = c.delay;
    policy.attemptTimeout = c.attemptTimeout;
    std::string events;
    RetryOptions options;
    options.limiter = &limiter;
    options.retryOnError =
        idioms::retryOnErrors({std::errc::connection_refused});
    options.observer = [&events](const RetryEvent& event) {
      events += (events.empty() ? "" : ", ") +
                idioms_testing::describeHedgeEvent(event);
    };
    HedgeMachine machine(policy, options);
    for (const Step& step : c.steps) {
      SCOPED_TRACE("at " + std::to_string(step.at) + " ms");
      if (step.what == W::elsewhereEnds) {
        elsewhere.release();
      } else {
        const HedgeAction action =
            machine.step(milliseconds(step.at), inputOf(step));
        EXPECT_EQ(action.start, step.start);
        EXPECT_EQ(action.cancel, step.cancel);
        EXPECT_EQ(action.timerAt,
                  step.timerAt < 0
                      ? std::nullopt
                      : std::optional<nanoseconds>(milliseconds(step.timerAt)));
        EXPECT_EQ(action.done, step.done);
      }
      EXPECT_EQ(limiter.snapshot().inFlight, step.inFlight);
    }
    const idioms::HedgeReport report = machine.report();
    EXPECT_EQ(report.attempts, c.attempts);
    EXPECT_EQ(report.limited, c.limited);
    EXPECT_EQ(report.rejected, 0U);
    EXPECT_EQ(report.winner, c.winner);
    EXPECT_EQ(idioms::toString(report.reason), idioms::toString(c.reason));
    EXPECT_EQ(events, c.events);
    EXPECT_EQ(limiter.snapshot().limit, c.limitAfter);
  }
}

// Counts what a retry budget is told; it allows every retry.
class CountingBudget final : public idioms::RetryBudget {
 public:
  void recordRequest(nanoseconds /*now*/) noexcept override { ++requests; }
  void recordSuccess(nanoseconds /*now*/) noexcept override {}
  void recordFailure(nanoseconds /*now*/) noexcept override { ++failures; }
  bool tryRetry(nanoseconds /*now*/) noexcept override {
    ++retriesAsked;
    return true;
  }
  int requests = 0;
  int failures = 0;
  int retriesAsked = 0;
};

// Neither a breaker nor a budget hears of the copies the limiter rejects:
// the budget is asked for no hedge, and the breaker counts no call.
TEST(HedgeBehindALimiter, NeitherTheBreakerNorTheBudgetHearsOfARejection) {
  ConcurrencyLimiter limiter(FixedLimit{1});
  const LimiterPermit held =
      std::move(limiter.tryAcquire(milliseconds(0)).permit());
  idioms::CircuitBreakerPolicy breakerPolicy;
  breakerPolicy.failureThreshold = idioms::FailureThreshold::consecutive(1);
  idioms::CircuitBreaker breaker(breakerPolicy);
  CountingBudget budget;
  HedgePolicy policy;
  policy.maxAttempts = 3;
  policy.delay = HedgeDelay::fixed(milliseconds(3));
  RetryOptions options;
  options.limiter = &limiter;
  options.breaker = &breaker;
  options.budget = &budget;
  HedgeMachine machine(policy, options);
  EXPECT_EQ(machine.step(milliseconds(0), HedgeInput::start()).start, 0U);
  EXPECT_EQ(machine.step(milliseconds(3), HedgeInput::timer()).start, 0U);
  EXPECT_TRUE(machine.step(milliseconds(6), HedgeInput::timer()).done);
  EXPECT_EQ(machine.report().reason, StopReason::limited);
  EXPECT_EQ(machine.report().limited, 3U);
  EXPECT_EQ(budget.requests, 1);
  EXPECT_EQ(budget.failures, 0);
  EXPECT_EQ(budget.retriesAsked, 0);
  const auto snapshot = breaker.snapshot(milliseconds(6));
  EXPECT_EQ(snapshot.state, idioms::CircuitState::closed);
  EXPECT_EQ(snapshot.callsInWindow, 0U);
}

// An exception passing out of the driver leaves no slot out: abandon()
// gives back the permits of the copies in flight.
TEST(HedgeBehindALimiter, AbandonGivesBackEverySlot) {
  ConcurrencyLimiter limiter(FixedLimit{2});
  HedgePolicy policy;
  policy.maxAttempts = 2;
  policy.delay = HedgeDelay::allAtOnce();
  RetryOptions options;
  options.limiter = &limiter;
  HedgeMachine machine(policy, options);
  ASSERT_EQ(machine.step(milliseconds(0), HedgeInput::start()).start, 3U);
  EXPECT_EQ(limiter.snapshot().inFlight, 2U);
  machine.abandon();
  EXPECT_EQ(limiter.snapshot().inFlight, 0U);
}

}  // namespace
