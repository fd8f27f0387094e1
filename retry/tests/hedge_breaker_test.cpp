// Hedged calls behind a circuit breaker, on the hedge core alone with times
// in milliseconds: a rejected copy never starts and holds every copy after
// it back until the break ends, a call that cannot wait fails as
// circuitOpen, the breaker hears what each copy that ran did (a timeout at
// the timeout) and nothing of the copies the call cancelled, and the budget
// and the breaker never count each other's refusals.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "hedge_event_text.hpp"
#include "idioms/retry/budget.hpp"
#include "idioms/retry/circuit_breaker.hpp"
#include "idioms/retry/hedge_machine.hpp"

namespace {

using idioms::CircuitBreaker;
using idioms::CircuitState;
using idioms::HedgeAction;
using idioms::HedgeDelay;
using idioms::HedgeInput;
using idioms::HedgeMachine;
using idioms::HedgePolicy;
using idioms::RetryEvent;
using idioms::RetryOptions;
using idioms::StopReason;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

const std::error_code kTransient =
    std::make_error_code(std::errc::connection_refused);
const std::error_code kAborted =
    std::make_error_code(std::errc::operation_canceled);

// Opens at its first failure, for breaks of exactly 20 ms, and closes after
// `trials` good trials.
idioms::CircuitBreakerPolicy breakerPolicy(std::uint32_t trials = 1) {
  idioms::CircuitBreakerPolicy policy;
  policy.failureThreshold = idioms::FailureThreshold::consecutive(1);
  policy.breakDuration = idioms::fixedWait(milliseconds(20));
  policy.halfOpenTrials = trials;
  policy.closeAfter = trials;
  policy.seed = 1;
  return policy;
}

// One input at `at` ms and the action it must give; `elsewhereFails` is a
// failed call of another caller on the same breaker, and steps nothing.
struct Step {
  enum class What {
    start,
    ok,
    transient,
    aborted,
    timer,
    cancel,
    elsewhereFails
  };
  int at;
  What what;
  std::uint32_t attempt;  // for the ends
  std::uint16_t start;    // expected masks
  std::uint16_t cancel;
  int timerAt;  // ms; -1 for none
  bool done;
};
using W = Step::What;

HedgeInput inputOf(const Step& step) {
  switch (step.what) {
    case W::ok:
      return HedgeInput::succeeded(step.attempt);
    case W::transient:
      return HedgeInput::failedWith(step.attempt, kTransient);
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
  std::optional<nanoseconds> maxElapsed;
  bool openAtZero;      // one failure at 0 ms: open until 20 ms
  bool refusingBudget;  // refuses every hedge it is asked for
  bool giveUpWhenRejected;
  std::vector<Step> steps;
  // The report: attempts, rejected, winner, elapsed (ms), reason.
  std::uint32_t attempts;
  std::uint32_t rejected;
  std::uint32_t winner;
  int elapsed;
  StopReason reason;
  std::string events;
  CircuitState breakerAfter;
};

std::vector<Case> cases() {
  const HedgeDelay fixed3 = HedgeDelay::fixed(milliseconds(3));
  const HedgeDelay fixed10 = HedgeDelay::fixed(milliseconds(10));
  return {
      // The copy after a rejected first one is the call's request: the
      // refusing budget is not asked for it.
      {"a rejected first attempt waits out the break, then runs",
       3,
       fixed10,
       {},
       {},
       true,
       true,
       false,
       {{1, W::start, 0, 0, 0, 20, false},
        {20, W::timer, 0, 2, 0, 30, false},
        {22, W::ok, 2, 0, 0, -1, true}},
       2,
       1,
       2,
       21,
       StopReason::succeeded,
       "rejected 1, hedge 2 at 19, succeeded 2",
       CircuitState::closed},
      {"a rejected hedge holds back the copy a failure would send at once",
       3,
       fixed3,
       {},
       {},
       false,
       false,
       false,
       {{0, W::start, 0, 1, 0, 3, false},
        {1, W::elsewhereFails, 0, 0, 0, 0, false},
        {3, W::timer, 0, 0, 0, 21, false},
        {5, W::transient, 1, 0, 0, 21, false},
        {21, W::timer, 0, 4, 0, -1, false},
        {22, W::ok, 3, 0, 0, -1, true}},
       3,
       1,
       3,
       22,
       StopReason::succeeded,
       "rejected 2, failed 1, hedge 3 at 21, succeeded 3",
       CircuitState::closed},
      {"giving up when rejected ends the call at once",
       3,
       fixed10,
       {},
       {},
       true,
       false,
       true,
       {{1, W::start, 0, 0, 0, -1, true}},
       1,
       1,
       0,
       0,
       StopReason::circuitOpen,
       "rejected 1, gave up 1 circuitOpen",
       CircuitState::open},
      {"a break that outlasts the time budget ends the call at once",
       3,
       fixed10,
       {},
       milliseconds(10),
       true,
       false,
       false,
       {{1, W::start, 0, 0, 0, -1, true}},
       1,
       1,
       0,
       0,
       StopReason::circuitOpen,
       "rejected 1, gave up 1 circuitOpen",
       CircuitState::open},
      // At 20 ms the breaker is half-open with one trial: attempt 2 takes
      // it, and attempt 3, rejected with no time named and no delay to
      // wait, is the last, though the policy would allow a fourth.
      {"all at once: a rejection holds every copy, and a trial out stops them",
       4,
       HedgeDelay::allAtOnce(),
       {},
       {},
       true,
       false,
       false,
       {{1, W::start, 0, 0, 0, 20, false},
        {20, W::timer, 0, 2, 0, -1, false},
        {21, W::ok, 2, 0, 0, -1, true}},
       3,
       2,
       2,
       20,
       StopReason::succeeded,
       "rejected 1, hedge 2 at 19, rejected 3, succeeded 2",
       CircuitState::closed},
      // The timeout opens the breaker at 5 ms, so that the hedge due at
      // 10 ms is rejected; the attempt's own end comes only at 11 ms.
      {"a timeout is a failure, told at the timeout",
       2,
       fixed10,
       milliseconds(5),
       {},
       false,
       false,
       false,
       {{0, W::start, 0, 1, 0, 5, false},
        {5, W::timer, 0, 0, 1, 10, false},
        {10, W::timer, 0, 0, 0, -1, false},
        {11, W::aborted, 1, 0, 0, -1, true}},
       2,
       1,
       0,
       11,
       StopReason::circuitOpen,
       "rejected 2, failed 1 timed out, gave up 2 circuitOpen",
       CircuitState::open},
      // Either failure would open the breaker, were it told.
      {"a loser's failure is not told",
       2,
       fixed3,
       {},
       {},
       false,
       false,
       false,
       {{0, W::start, 0, 1, 0, 3, false},
        {3, W::timer, 0, 2, 0, -1, false},
        {4, W::ok, 2, 0, 1, -1, false},
        {5, W::transient, 1, 0, 0, -1, true}},
       2,
       0,
       2,
       4,
       StopReason::succeeded,
       "hedge 2 at 3, succeeded 2",
       CircuitState::closed},
      {"the failure of a cancelled call is not told",
       2,
       fixed3,
       {},
       {},
       false,
       false,
       false,
       {{0, W::start, 0, 1, 0, 3, false},
        {1, W::cancel, 0, 0, 1, -1, false},
        {2, W::transient, 1, 0, 0, -1, true}},
       1,
       0,
       0,
       2,
       StopReason::cancelled,
       "failed 1, gave up 1 cancelled",
       CircuitState::closed},
  };
}

TEST(HedgeBehindABreaker, FollowsEachTable) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    CircuitBreaker breaker(breakerPolicy());
    if (c.openAtZero) {
      breaker.admit(milliseconds(0)).permit().failed(milliseconds(0));
    }
    HedgePolicy policy;
    policy.maxAttempts = c.maxAttempts;
    policy.delay = c.delay;
    policy.attemptTimeout = c.attemptTimeout;
    policy.maxElapsed = c.maxElapsed;
    idioms::TokenBucketBudget refusing({0, 0});
    std::string events;
    RetryOptions options;
    options.breaker = &breaker;
    options.giveUpWhenRejected = c.giveUpWhenRejected;
    options.budget = c.refusingBudget ? &refusing : nullptr;
    options.retryOnError =
        idioms::retryOnErrors({std::errc::connection_refused});
    options.observer = [&events](const RetryEvent& event) {
      events += (events.empty() ? "" : ", ") +
                idioms_testing::describeHedgeEvent(event);
    };
    HedgeMachine machine(policy, options);
    for (const Step& step : c.steps) {
      SCOPED_TRACE("at " + std::to_string(step.at) + " ms");
      if (step.what == W::elsewhereFails) {
        breaker.admit(milliseconds(step.at))
            .permit()
            .failed(milliseconds(step.at));
        continue;
      }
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
    const idioms::HedgeReport report = machine.report();
    EXPECT_EQ(report.attempts, c.attempts);
    EXPECT_EQ(report.rejected, c.rejected);
    EXPECT_EQ(report.winner, c.winner);
    EXPECT_EQ(report.elapsed, milliseconds(c.elapsed));
    EXPECT_EQ(idioms::toString(report.reason), idioms::toString(c.reason));
    EXPECT_EQ(events, c.events);
    EXPECT_EQ(breaker.snapshot(milliseconds(c.steps.back().at)).state,
              c.breakerAfter);
  }
}

// A hedge the budget refuses is never sent: its half-open trial goes back
// at once, for another caller to take, and the breaker counts nothing.
TEST(HedgeBehindABreaker, AHedgeTheBudgetRefusesGivesItsTrialBack) {
  CircuitBreaker breaker(breakerPolicy(2));
  breaker.admit(milliseconds(0)).permit().failed(milliseconds(0));
  HedgePolicy policy;
  policy.maxAttempts = 2;
  policy.delay = HedgeDelay::fixed(milliseconds(3));
  idioms::TokenBucketBudget refusing({0, 0});
  RetryOptions options;
  options.breaker = &breaker;
  options.budget = &refusing;
  HedgeMachine machine(policy, options);

  // Attempt 1 takes the first of two trials; the hedge takes the second and
  // the budget refuses it.
  ASSERT_EQ(machine.step(milliseconds(20), HedgeInput::start()).start, 1U);
  const HedgeAction refused =
      machine.step(milliseconds(23), HedgeInput::timer());
  EXPECT_EQ(refused.start, 0U);
  EXPECT_EQ(machine.attemptsSent(), 1U);
  idioms::CircuitAdmission elsewhere = breaker.admit(milliseconds(24));
  ASSERT_TRUE(elsewhere);
  EXPECT_TRUE(elsewhere.permit().trial());

  EXPECT_TRUE(machine.step(milliseconds(25), HedgeInput::succeeded(1)).done);
  EXPECT_EQ(machine.report().reason, StopReason::succeeded);
  elsewhere.permit().succeeded(milliseconds(26));
  EXPECT_EQ(breaker.snapshot(milliseconds(26)).state, CircuitState::closed);
}

// An exception passing out of the driver leaves no trial out: abandon()
// gives back the permits of the attempts in flight.
TEST(HedgeBehindABreaker, AbandonGivesBackEveryPermit) {
  CircuitBreaker breaker(breakerPolicy(1));
  breaker.admit(milliseconds(0)).permit().failed(milliseconds(0));
  HedgePolicy policy;
  policy.maxAttempts = 2;
  RetryOptions options;
  options.breaker = &breaker;
  HedgeMachine machine(policy, options);
  ASSERT_EQ(machine.step(milliseconds(20), HedgeInput::start()).start, 1U);
  EXPECT_FALSE(breaker.admit(milliseconds(21)));  // the one trial is out

  machine.abandon();
  idioms::CircuitAdmission next = breaker.admit(milliseconds(22));
  ASSERT_TRUE(next);
  EXPECT_TRUE(next.permit().trial());
}

}  // namespace
