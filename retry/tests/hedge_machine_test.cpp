// Tests of the hedge core alone, with no clock and no thread: tables of
// inputs, each at a time in milliseconds, with the action each must give,
// and the report and the observer's events at the end; then the budget's
// bookkeeping, the tracker's samples, exceptions, a throwing observer and
// inputs that do not fit.

#include "idioms/retry/hedge_machine.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "idioms/retry/budget.hpp"
#include "idioms/retry/cancel.hpp"
#include "idioms/retry/decision.hpp"
#include "idioms/retry/hedge_policy.hpp"
#include "idioms/retry/latency_tracker.hpp"
#include "idioms/retry/policy.hpp"
#include "idioms/retry/report.hpp"

namespace {

using idioms::HedgeAction;
using idioms::HedgeDelay;
using idioms::HedgeInput;
using idioms::HedgeMachine;
using idioms::HedgePolicy;
using idioms::HedgeReport;
using idioms::RetryDecision;
using idioms::RetryEvent;
using idioms::RetryOptions;
using idioms::StopReason;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// The classifiers that list codes in these tests name only connection_refused, so this one earns
// another attempt and the other two codes do not.
const std::error_code kTransient =
    std::make_error_code(std::errc::connection_refused);
const std::error_code kPermanent =
    std::make_error_code(std::errc::permission_denied);
// Stands for the way a cancelled attempt ends. It differs from both codes above, so an event
// carrying it is described with no suffix, as in "failed 1".
const std::error_code kAborted =
    std::make_error_code(std::errc::operation_canceled);

// One input at a time `at` (ms), and the action it must give.
struct Step {
  // The kind of input. ok, fail, transient, permanent and hint end the attempt numbered in
  // `attempt`; start, timer and cancel concern the whole call, and their rows put 0 there.
  enum class What {
    start,
    ok,
    fail,
    transient,
    permanent,
    hint,
    timer,
    cancel
  };
  int at;
  What what;
  std::uint32_t attempt;  // for the ends
  // Bit n - 1 stands for attempt n, so 1 is the first attempt, 4 is the third and 7 is the first
  // three. `cancel` below is read the same way.
  std::uint16_t start;    // expected masks
  std::uint16_t cancel;
  // A point on the same time line as `at`, not a delay: with a delay of 10 ms, a hedge sent at 2
  // gives 12.
  int timerAt;  // ms; -1 for none
  // True once no attempt is left to end, which can come later than the outcome: a winner at 4
  // whose loser is still running leaves this false until the loser ends at 9.
  bool done;
};

using W = Step::What;

// Turns a table row into the machine's input. Only the rows that end an attempt use
// `step.attempt`; for the others it is ignored.
HedgeInput inputOf(const Step& step) {
  switch (step.what) {
    case W::start:
      return HedgeInput::start();
    case W::ok:
      return HedgeInput::succeeded(step.attempt);
    case W::fail:
      return HedgeInput::failedWith(step.attempt, kAborted);
    case W::transient:
      return HedgeInput::failedWith(step.attempt, kTransient);
    case W::permanent:
      return HedgeInput::failedWith(step.attempt, kPermanent);
    case W::hint:
      // Gives the decision itself instead of a code to classify. Its 4 ms count from the failure:
      // one at 1 ms puts the next hedge at 5 ms.
      return HedgeInput::failed(step.attempt,
                                RetryDecision::retryAfter(milliseconds(4)));
    case W::timer:
      return HedgeInput::timer();
    case W::cancel:
      return HedgeInput::cancel();
  }
  // Every enumerator returns above, so this is reached only by a value outside the enum; it also
  // gives the function a return on its last path.
  return HedgeInput::timer();
}

// Renders an event as a short phrase, so that a whole sequence can be compared as one string. The
// cases' `events` depend on this exact wording.
std::string describe(const RetryEvent& event) {
  switch (event.kind) {
    case RetryEvent::Kind::hedgeSent:
      return "hedge " + std::to_string(event.attempt) + " at " +
             std::to_string(
                 std::chrono::duration_cast<milliseconds>(event.wait).count());
    case RetryEvent::Kind::attemptFailed:
      // The code is the one the machine reports, which need not be the one the attempt ended with:
      // an attempt cut off by its timeout ends with kAborted but is expected as "timed out". Other
      // codes, and failures given as a bare decision, get no suffix.
      return "failed " + std::to_string(event.attempt) +
             (event.code == kTransient             ? " transient"
              : event.code == kPermanent           ? " permanent"
              : event.code == std::errc::timed_out ? " timed out"
                                                   : "");
    case RetryEvent::Kind::succeeded:
      return "succeeded " + std::to_string(event.attempt);
    case RetryEvent::Kind::gaveUp:
      return "gave up " + std::to_string(event.attempt) + " " +
             idioms::toString(event.reason);
    // No expected string holds this word, so a machine that sent such an event would fail the
    // case.
    case RetryEvent::Kind::waiting:
      return "waiting";
  }
  return "?";
}

// One table: the policy, the steps and what must be seen at the end. The cases fill it by
// position, so adding or moving a field means changing all of them.
struct Case {
  const char* name;
  std::uint32_t maxAttempts;
  HedgeDelay delay;
  std::optional<nanoseconds> attemptTimeout;
  std::optional<nanoseconds> maxElapsed;
  // When true the call gets a budget that must turn the hedge down; when false it gets no budget
  // at all.
  bool refusingBudget;
  std::vector<Step> steps;
  // Filled in the order attempts, winner, cancelled, elapsed, reason. The winner is 0 when no
  // attempt succeeded.
  HedgeReport report;  // elapsed in ms, compared as such
  // The phrases from describe(), in the order sent and joined by ", ".
  std::string events;
};

const milliseconds k3ms(3);

// The time in a report stops at the outcome, not at the last end. A winner at 4 ms whose loser
// ends at 9 gives 4, and a permanent failure at 2 ms with a hedge ending at 3 gives 2. A caller's
// cancel settles nothing by itself, since an attempt may still succeed: cancelled at 4, with both
// ends at 5, gives 5.
std::vector<Case> cases() {
  // With two attempts, a start at 0 asks for a timer at 3; that timer starts attempt 2 (mask 2)
  // and asks for none, as no attempt is left to send. A timer that comes at 2 is answered with the
  // same 3 again.
  const HedgeDelay fixed3 = HedgeDelay::fixed(k3ms);
  // Long enough for other limits to come first. With an attempt timeout of 5, the first timer is
  // at 5 and cancels attempt 1; the next is at 10, for the hedge. Attempt 1 ends at 6, so the
  // hedge goes out then instead, and its own timeout gives a timer at 6 + 5 = 11.
  const HedgeDelay fixed10 = HedgeDelay::fixed(milliseconds(10));
  // Used with time budgets. With 8 ms, hedge 2 goes out at 5 and the third would be due at 10,
  // past the end, so the timer is set for 8, where both running attempts are cancelled (mask 3).
  // With 5 ms the first hedge would already fall on the end.
  const HedgeDelay fixed5 = HedgeDelay::fixed(milliseconds(5));
  // `cancelled` counts attempts stopped because another one settled the call, by success or by
  // permanent failure: 2 when attempt 2 of three wins. Attempts stopped by the caller's cancel, by
  // their own timeout or by the time budget leave it at 0.
  return {
      {"the first answers before the delay",
       2,
       fixed3,
       {},
       {},
       false,
       {{0, W::start, 0, 1, 0, 3, false}, {1, W::ok, 1, 0, 0, -1, true}},
       {1, 1, 0, milliseconds(1), StopReason::succeeded},
       "succeeded 1"},
      {"the first stalls and the hedge answers",
       2,
       fixed3,
       {},
       {},
       false,
       {{0, W::start, 0, 1, 0, 3, false},
        {3, W::timer, 0, 2, 0, -1, false},
        {4, W::ok, 2, 0, 1, -1, false},
        {9, W::fail, 1, 0, 0, -1, true}},
       {2, 2, 1, milliseconds(4), StopReason::succeeded},
       "hedge 2 at 3, succeeded 2"},
      {"an early timer changes nothing",
       2,
       fixed3,
       {},
       {},
       false,
       {{0, W::start, 0, 1, 0, 3, false},
        {2, W::timer, 0, 0, 0, 3, false},
        {2, W::ok, 1, 0, 0, -1, true}},
       {1, 1, 0, milliseconds(2), StopReason::succeeded},
       "succeeded 1"},
      {"retryable failures send the next at once, then all have failed",
       3,
       fixed10,
       {},
       {},
       false,
       {{0, W::start, 0, 1, 0, 10, false},
        {2, W::transient, 1, 2, 0, 12, false},
        {3, W::transient, 2, 4, 0, -1, false},
        {4, W::transient, 3, 0, 0, -1, true}},
       {3, 0, 0, milliseconds(4), StopReason::attemptsExhausted},
       "failed 1 transient, hedge 2 at 2, failed 2 transient, hedge 3 at 3, "
       "failed 3 transient, gave up 3 attemptsExhausted"},
      {"a failure while others are in flight waits for them",
       2,
       fixed3,
       {},
       {},
       false,
       {{0, W::start, 0, 1, 0, 3, false},
        {3, W::timer, 0, 2, 0, -1, false},
        {4, W::transient, 2, 0, 0, -1, false},
        {6, W::ok, 1, 0, 0, -1, true}},
       {2, 1, 0, milliseconds(6), StopReason::succeeded},
       "hedge 2 at 3, failed 2 transient, succeeded 1"},
      {"a permanent failure cancels the rest",
       3,
       HedgeDelay::fixed(milliseconds(1)),
       {},
       {},
       false,
       {{0, W::start, 0, 1, 0, 1, false},
        {1, W::timer, 0, 2, 0, 2, false},
        {2, W::permanent, 1, 0, 2, -1, false},
        {3, W::ok, 2, 0, 0, -1, true}},
       {2, 0, 1, milliseconds(2), StopReason::notRetryable},
       "hedge 2 at 1, failed 1 permanent, gave up 2 notRetryable"},
      {"all at once",
       3,
       HedgeDelay::allAtOnce(),
       {},
       {},
       false,
       {{0, W::start, 0, 7, 0, -1, false},
        {1, W::ok, 2, 0, 5, -1, false},
        {2, W::fail, 1, 0, 0, -1, false},
        {2, W::fail, 3, 0, 0, -1, true}},
       {3, 2, 2, milliseconds(1), StopReason::succeeded},
       "hedge 2 at 0, hedge 3 at 0, succeeded 2"},
      {"a cancel stops every attempt in flight",
       2,
       fixed3,
       {},
       {},
       false,
       {{0, W::start, 0, 1, 0, 3, false},
        {3, W::timer, 0, 2, 0, -1, false},
        {4, W::cancel, 0, 0, 3, -1, false},
        {5, W::fail, 1, 0, 0, -1, false},
        {5, W::fail, 2, 0, 0, -1, true}},
       {2, 0, 0, milliseconds(5), StopReason::cancelled},
       "hedge 2 at 3, failed 1, failed 2, gave up 2 cancelled"},
      {"an attempt that succeeds despite the cancel wins",
       2,
       fixed3,
       {},
       {},
       false,
       {{0, W::start, 0, 1, 0, 3, false},
        {1, W::cancel, 0, 0, 1, -1, false},
        {2, W::ok, 1, 0, 0, -1, true}},
       {1, 1, 0, milliseconds(2), StopReason::succeeded},
       "succeeded 1"},
      {"a refused hedge is not sent",
       3,
       fixed3,
       {},
       {},
       true,
       {{0, W::start, 0, 1, 0, 3, false},
        {3, W::timer, 0, 0, 0, -1, false},
        {5, W::transient, 1, 0, 0, -1, true}},
       {1, 0, 0, milliseconds(5), StopReason::budgetExhausted},
       "failed 1 transient, gave up 1 budgetExhausted"},
      {"an attempt timeout cancels the attempt and hedges at once",
       2,
       fixed10,
       milliseconds(5),
       {},
       false,
       {{0, W::start, 0, 1, 0, 5, false},
        {5, W::timer, 0, 0, 1, 10, false},
        {6, W::fail, 1, 2, 0, 11, false},
        {7, W::ok, 2, 0, 0, -1, true}},
       {2, 2, 0, milliseconds(7), StopReason::succeeded},
       "failed 1 timed out, hedge 2 at 6, succeeded 2"},
      {"the time budget ends every attempt",
       3,
       fixed5,
       {},
       milliseconds(8),
       false,
       {{0, W::start, 0, 1, 0, 5, false},
        {5, W::timer, 0, 2, 0, 8, false},
        {8, W::timer, 0, 0, 3, -1, false},
        {8, W::fail, 1, 0, 0, -1, false},
        {9, W::fail, 2, 0, 0, -1, true}},
       {2, 0, 0, milliseconds(9), StopReason::deadlineReached},
       "hedge 2 at 5, failed 1 timed out, failed 2 timed out, "
       "gave up 2 deadlineReached"},
      {"a retryAfter hint holds the next hedge back",
       2,
       fixed10,
       {},
       {},
       false,
       {{0, W::start, 0, 1, 0, 10, false},
        {1, W::hint, 1, 0, 0, 5, false},
        {5, W::timer, 0, 2, 0, -1, false},
        {6, W::ok, 2, 0, 0, -1, true}},
       {2, 2, 0, milliseconds(6), StopReason::succeeded},
       "failed 1, hedge 2 at 5, succeeded 2"},
      // The next hedge would go out as the budget ends: none is due, so a
      // failure that may be retried sends none either.
      {"a time budget no longer than the delay leaves no hedge",
       2,
       fixed5,
       {},
       milliseconds(5),
       false,
       {{0, W::start, 0, 1, 0, 5, false}, {2, W::transient, 1, 0, 0, -1, true}},
       {1, 0, 0, milliseconds(2), StopReason::deadlineReached},
       "failed 1 transient, gave up 1 deadlineReached"},
      {"no hedging with one attempt",
       1,
       fixed3,
       {},
       {},
       false,
       {{0, W::start, 0, 1, 0, -1, false},
        {20, W::transient, 1, 0, 0, -1, true}},
       {1, 0, 0, milliseconds(20), StopReason::attemptsExhausted},
       "failed 1 transient, gave up 1 attemptsExhausted"},
  };
}

// Runs each case on a fresh machine, feeding the steps in order and checking the action after each
// one. The traces name the case and the time, since a failed check in the loop would not otherwise
// say which row it came from.
TEST(HedgeMachine, FollowsEachTable) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    HedgePolicy policy;
    policy.maxAttempts = c.maxAttempts;
    policy.delay = c.delay;
    policy.attemptTimeout = c.attemptTimeout;
    policy.maxElapsed = c.maxElapsed;
    // Made for every case but passed only when the case asks for it. It is declared before the
    // machine, which is given a pointer to it, so it outlives the machine.
    idioms::TokenBucketBudget refusing({0, 0});
    std::string events;
    RetryOptions options;
    // Lists one code only. A timed-out attempt is still followed by a hedge in the timeout case,
    // although timed_out is not listed here.
    options.retryOnError =
        idioms::retryOnErrors({std::errc::connection_refused});
    options.budget = c.refusingBudget ? &refusing : nullptr;
    options.observer = [&events](const RetryEvent& event) {
      events += (events.empty() ? "" : ", ") + describe(event);
    };
    HedgeMachine machine(policy, options);
    for (const Step& step : c.steps) {
      SCOPED_TRACE("at " + std::to_string(step.at) + " ms");
      const HedgeAction action =
          machine.step(milliseconds(step.at), inputOf(step));
      EXPECT_EQ(action.start, step.start);
      EXPECT_EQ(action.cancel, step.cancel);
      // The whole optional is compared, so a timer that should not be there fails the row as
      // surely as one at the wrong time.
      EXPECT_EQ(action.timerAt,
                step.timerAt < 0
                    ? std::nullopt
                    : std::optional<nanoseconds>(milliseconds(step.timerAt)));
      EXPECT_EQ(action.done, step.done);
    }
    const HedgeReport report = machine.report();
    EXPECT_EQ(report.attempts, c.report.attempts);
    EXPECT_EQ(report.winner, c.report.winner);
    EXPECT_EQ(report.cancelled, c.report.cancelled);
    // The report may hold a finer unit than the milliseconds in the table; chrono compares the two
    // exactly, without rounding.
    EXPECT_EQ(report.elapsed, c.report.elapsed);
    // Compared as text so that a mismatch prints the names of the reasons.
    EXPECT_EQ(idioms::toString(report.reason),
              idioms::toString(c.report.reason));
    EXPECT_EQ(events, c.events);
    EXPECT_TRUE(machine.done());
  }
}

// Starts at 100 ms rather than 0 to show that limits count from the start of the call and not from
// the clock's zero.
TEST(HedgeMachine, GivesEachAttemptItsTimeAndTheCancelToken) {
  HedgePolicy policy;
  policy.maxAttempts = 2;
  policy.delay = HedgeDelay::fixed(milliseconds(4));
  policy.maxElapsed = milliseconds(10);
  policy.attemptTimeout = milliseconds(8);
  idioms::CancelSource source;
  RetryOptions options;
  options.cancel = source.token();
  HedgeMachine machine(policy, options);
  machine.step(milliseconds(100), HedgeInput::start());
  machine.step(milliseconds(104), HedgeInput::timer());
  // Sent at 100 with the call ending at 110, so 10 ms are left and its own limit of 8 is the
  // smaller.
  const idioms::Attempt first = machine.attempt(1);
  // Sent at 104, so 110 - 104 = 6 ms are left. That is below the attempt timeout of 8, and the
  // timeout is cut down to 6.
  const idioms::Attempt second = machine.attempt(2);
  EXPECT_EQ(first.number, 1U);
  EXPECT_EQ(first.timeLeft, milliseconds(10));
  EXPECT_EQ(first.timeout, milliseconds(8));
  EXPECT_EQ(second.number, 2U);
  EXPECT_EQ(second.timeLeft, milliseconds(6));
  EXPECT_EQ(second.timeout, milliseconds(6));
  // Cancelled after the attempt was handed out: the token inside it must follow the source and not
  // be a snapshot.
  source.cancel();
  EXPECT_TRUE(second.cancel.cancelled());
}

// No cancel input is sent here. The machine has to notice the token by itself, whatever input it
// is stepped with.
TEST(HedgeMachine, ReadsTheCancelTokenAtEveryStep) {
  idioms::CancelSource source;
  RetryOptions options;
  options.cancel = source.token();
  HedgePolicy policy;
  policy.delay = HedgeDelay::fixed(k3ms);
  HedgeMachine machine(policy, options);
  machine.step(milliseconds(0), HedgeInput::start());
  source.cancel();
  // The hedge is due at exactly this time, but the cancelled token comes first: nothing starts,
  // and attempt 1 is told to stop.
  const HedgeAction action = machine.step(milliseconds(3), HedgeInput::timer());
  EXPECT_EQ(action.start, 0);
  EXPECT_EQ(action.cancel, 1);
  EXPECT_TRUE(
      machine.step(milliseconds(4), HedgeInput::failedWith(1, kAborted)).done);
  EXPECT_EQ(machine.report().reason, StopReason::cancelled);

  HedgeMachine late(policy, options);  // cancelled before it starts
  // Nothing is in flight, so there is no end to wait for and the very first step is done, with no
  // attempt counted.
  const HedgeAction none = late.step(milliseconds(0), HedgeInput::start());
  EXPECT_TRUE(none.done);
  EXPECT_EQ(none.start, 0);
  EXPECT_EQ(late.report().attempts, 0U);
  EXPECT_EQ(late.report().reason, StopReason::cancelled);
}

// A budget that counts what it is told, and allows `allowed` retries.
struct CountingBudget final : idioms::RetryBudget {
  explicit CountingBudget(int retries) : allowed(retries) {}
  void recordRequest(nanoseconds /*now*/) noexcept override { ++requests; }
  void recordSuccess(nanoseconds /*now*/) noexcept override { ++successes; }
  void recordFailure(nanoseconds /*now*/) noexcept override { ++failures; }
  // Counts the question even when the answer is no. With `allowed` at 1 the first call sees 1 > 0
  // and says yes, the next sees 0 > 0 and says no; further calls go below zero and still say no.
  bool tryRetry(nanoseconds /*now*/) noexcept override {
    ++asked;
    return allowed-- > 0;
  }
  int allowed;
  int requests = 0;
  int successes = 0;
  int failures = 0;
  int asked = 0;
};

// The failure at 1 ms is recorded and asks for a hedge, which is granted at once; the timer at 1 +
// 3 = 4 asks again and is refused. The permanent failure at 5 then ends the call, as attempt 2 was
// the only one running. One request is recorded for the call, not one per attempt.
TEST(HedgeMachine, TellsTheBudgetOnlyOfFailuresThatMayBeRetried) {
  CountingBudget budget(1);
  RetryOptions options;
  options.budget = &budget;
  options.retryOnError = idioms::retryOnErrors({std::errc::connection_refused});
  HedgePolicy policy;
  policy.maxAttempts = 3;
  policy.delay = HedgeDelay::fixed(k3ms);
  HedgeMachine machine(policy, options);
  machine.step(milliseconds(0), HedgeInput::start());
  machine.step(milliseconds(1), HedgeInput::failedWith(1, kTransient));
  // The hedge it allowed is in flight; the next one it refuses.
  machine.step(milliseconds(4), HedgeInput::timer());
  EXPECT_EQ(budget.asked, 2);
  machine.step(milliseconds(5), HedgeInput::failedWith(2, kPermanent));
  EXPECT_TRUE(machine.done());
  EXPECT_EQ(budget.requests, 1);
  EXPECT_EQ(budget.failures, 1) << "the permanent failure is not counted";
  EXPECT_EQ(budget.successes, 0);
  EXPECT_EQ(machine.report().reason, StopReason::notRetryable);

  // The other half: a call that wins. Changing the pointer in `options` serves the machine made
  // next; the first one is finished with.
  CountingBudget winning(5);
  options.budget = &winning;
  HedgeMachine won(policy, options);
  won.step(milliseconds(0), HedgeInput::start());
  won.step(milliseconds(3), HedgeInput::timer());
  won.step(milliseconds(4), HedgeInput::succeeded(2));
  won.step(milliseconds(5), HedgeInput::failedWith(1, kAborted));
  EXPECT_EQ(winning.successes, 1);
  EXPECT_EQ(winning.failures, 0) << "a cancelled loser is not counted";
}

TEST(HedgeMachine, RecordsLatenciesOfWinnersAndWhatLosersHadRun) {
  idioms::LatencyTracker tracker({1.0, 1000, 1});
  HedgePolicy policy;
  policy.maxAttempts = 2;
  // The tracker is passed by pointer and is both read for the delay and fed with latencies. 1 ms
  // and 40 ms are the bounds of the delay.
  policy.delay =
      HedgeDelay::adaptive(&tracker, milliseconds(1), milliseconds(40));
  RetryOptions options;
  HedgeMachine machine(policy, options);
  EXPECT_EQ(machine.step(milliseconds(0), HedgeInput::start()).timerAt,
            milliseconds(40))
      << "the ceiling while the tracker knows nothing";
  machine.step(milliseconds(40), HedgeInput::timer());
  // This one step adds both samples: attempt 2 was sent at 40 and took 42 - 40 = 2 ms, and attempt
  // 1 is counted as it is cancelled, without waiting for it to end. Leaving the loser out would
  // make the tracker believe that slow attempts never happen.
  machine.step(milliseconds(42), HedgeInput::succeeded(2));
  // The winner took 2 ms; the loser had run 42 ms when it was cancelled.
  EXPECT_EQ(tracker.samples(), 2U);
  // 42 ms in nanoseconds. With these settings the estimate is the larger sample, and it is
  // approximate, so the tolerance is the tracker's own relative error.
  EXPECT_NEAR(static_cast<double>(tracker.estimate()->count()), 42e6,
              42e6 * idioms::LatencyTracker::kRelativeError);
  machine.step(milliseconds(43), HedgeInput::failedWith(1, kAborted));
  EXPECT_EQ(tracker.samples(), 2U) << "its end after the cancel is not counted";
}

// What the tracker hears of attempts that time out, and of the losers of a
// call that a permanent failure ended.
TEST(HedgeMachine, RecordsATimeoutOnceAndNoLoserOfAPermanentFailure) {
  // Builds the same adaptive machine on a given tracker. The policy and the options are locals
  // that are gone when the machine is used, while the tracker is only pointed to and must outlive
  // it.
  const auto machineOn = [](idioms::LatencyTracker& tracker,
                            std::optional<nanoseconds> attemptTimeout) {
    HedgePolicy policy;
    policy.maxAttempts = 2;
    policy.delay =
        HedgeDelay::adaptive(&tracker, milliseconds(1), milliseconds(40));
    policy.attemptTimeout = attemptTimeout;
    return HedgeMachine(policy, RetryOptions());
  };

  // Attempt 1 times out at 5 ms, which is recorded as its latency; when it
  // succeeds after all, at 7 ms, it is not recorded again.
  idioms::LatencyTracker timing({1.0, 1000, 1});
  HedgeMachine timedOut = machineOn(timing, milliseconds(5));
  timedOut.step(milliseconds(0), HedgeInput::start());
  // The attempt timeout at 5 ms comes well before the hedge at the 40 ms ceiling, so this timer
  // only cancels attempt 1.
  EXPECT_EQ(timedOut.step(milliseconds(5), HedgeInput::timer()).cancel, 1U);
  EXPECT_EQ(timing.samples(), 1U);
  EXPECT_NEAR(static_cast<double>(timing.estimate()->count()), 5e6,
              5e6 * idioms::LatencyTracker::kRelativeError);
  timedOut.step(milliseconds(7), HedgeInput::succeeded(1));
  EXPECT_EQ(timing.samples(), 1U);

  // A permanent failure of attempt 1 at 41 ms ends the call: the hedge still
  // in flight is cancelled, but its time says nothing of a latency, since
  // it was not cut short by a faster answer.
  idioms::LatencyTracker ending({1.0, 1000, 1});
  HedgeMachine permanent = machineOn(ending, std::nullopt);
  permanent.step(milliseconds(0), HedgeInput::start());
  // The tracker is empty, so the hedge goes out at the ceiling and has run for just 1 ms when the
  // call ends below.
  permanent.step(milliseconds(40), HedgeInput::timer());
  EXPECT_EQ(
      permanent.step(milliseconds(41), HedgeInput::failedWith(1, kPermanent))
          .cancel,
      2U);
  permanent.step(milliseconds(42), HedgeInput::failedWith(2, kAborted));
  // Neither the 41 ms of the failed attempt nor the 1 ms of the cancelled hedge may be recorded;
  // the second would pull later delays down.
  EXPECT_EQ(ending.samples(), 0U);
}

// logic_error does not derive from runtime_error, so the classifier stops on it. Equal
// exception_ptr values refer to the same exception object, so these checks ask for the very
// exception that was thrown in, not for a similar one.
TEST(HedgeMachine, PassesAPermanentExceptionOutAndKeepsATransientOne) {
  RetryOptions options;
  options.retryOn = idioms::retryOnExceptions<std::runtime_error>();
  HedgePolicy policy;
  policy.maxAttempts = 2;
  policy.delay = HedgeDelay::fixed(k3ms);
  const std::exception_ptr transient =
      std::make_exception_ptr(std::runtime_error("transient"));
  const std::exception_ptr permanent =
      std::make_exception_ptr(std::logic_error("permanent"));

  HedgeMachine stops(policy, options);
  stops.step(milliseconds(0), HedgeInput::start());
  stops.step(milliseconds(1), HedgeInput::threw(1, permanent));
  EXPECT_EQ(stops.exceptionToRethrow(), permanent);

  HedgeMachine givesUp(policy, options);
  givesUp.step(milliseconds(0), HedgeInput::start());
  // A failure that may be retried sends attempt 2 at once, without a timer, which is why attempt 2
  // can end in the next step.
  givesUp.step(milliseconds(1), HedgeInput::threw(1, transient));
  givesUp.step(milliseconds(2), HedgeInput::threw(2, transient));
  EXPECT_EQ(givesUp.report().reason, StopReason::attemptsExhausted);
  EXPECT_EQ(givesUp.exceptionToRethrow(), transient);
  // Now giving up must not rethrow, yet the last exception stays available through lastError() for
  // a caller who wants it.
  options.rethrowOnGiveUp = false;
  HedgeMachine keeps(policy, options);
  keeps.step(milliseconds(0), HedgeInput::start());
  keeps.step(milliseconds(1), HedgeInput::threw(1, transient));
  keeps.step(milliseconds(2), HedgeInput::threw(2, transient));
  EXPECT_EQ(keeps.exceptionToRethrow(), nullptr);
  EXPECT_EQ(keeps.lastError(), transient);
}

// An input keeps its own copy of the code or exception it was made from,
// so a driver may make it from a temporary and step the machine later.
TEST(HedgeMachine, AnInputOutlivesWhatItWasMadeFrom) {
  RetryOptions options;
  options.retryOnError = [](const std::error_code& code) {
    return code == kTransient ? RetryDecision::retry() : RetryDecision::stop();
  };
  options.retryOn = idioms::retryOnExceptions<std::runtime_error>();
  options.rethrowOnGiveUp = false;
  HedgePolicy policy;
  policy.maxAttempts = 2;
  policy.delay = HedgeDelay::fixed(milliseconds(3));

  // The code is a local of the lambda and is gone before the machine is stepped; an input that
  // kept a reference to it would dangle.
  const auto codeInput = [] {
    const std::error_code code = kTransient;
    return HedgeInput::failedWith(1, code);
  }();
  // Here the exception_ptr is a temporary, so the input has to hold its own share of the exception
  // to keep it alive.
  const auto exceptionInput = [] {
    return HedgeInput::threw(
        2, std::make_exception_ptr(std::runtime_error("transient")));
  }();
  HedgeMachine machine(policy, options);
  machine.step(milliseconds(0), HedgeInput::start());
  machine.step(milliseconds(3), HedgeInput::timer());
  // Both attempts are in flight since the timer at 3, so this failure sends nothing and the call
  // goes on until attempt 2 ends.
  machine.step(milliseconds(4), codeInput);
  EXPECT_EQ(machine.lastCode(), kTransient);
  EXPECT_TRUE(machine.step(milliseconds(5), exceptionInput).done);
  EXPECT_EQ(machine.report().reason, StopReason::attemptsExhausted);
  // ASSERT rather than EXPECT, because rethrowing a null exception_ptr is undefined; the test has
  // to stop here if it is null.
  ASSERT_NE(machine.lastError(), nullptr);
  EXPECT_THROW(std::rethrow_exception(machine.lastError()), std::runtime_error);
}

// The exception leaves step() before the driver receives an action, so the driver never starts
// attempt 2. abandon() gives it the action it needs instead: cancel what really runs.
TEST(HedgeMachine, AfterAThrowingObserverCancelsWhatRunsAndSendsNothingMore) {
  int calls = 0;
  RetryOptions options;
  options.observer = [&calls](const RetryEvent& event) {
    ++calls;
    if (event.kind == RetryEvent::Kind::hedgeSent) {
      throw std::runtime_error("observer");
    }
  };
  HedgePolicy policy;
  policy.delay = HedgeDelay::fixed(k3ms);
  HedgeMachine machine(policy, options);
  machine.step(milliseconds(0), HedgeInput::start());
  EXPECT_THROW(machine.step(milliseconds(3), HedgeInput::timer()),
               std::runtime_error);
  const HedgeAction action = machine.abandon();
  EXPECT_EQ(action.cancel, 1) << "the hedge that was to start never started";
  // Attempt 1 has been told to stop but has not ended; the driver must still feed in its end,
  // which completes the call below.
  EXPECT_FALSE(action.done);
  EXPECT_TRUE(
      machine.step(milliseconds(4), HedgeInput::failedWith(1, kAborted)).done);
  // Once the observer has thrown it is not called again, neither for the failure of attempt 1 nor
  // for giving up.
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(machine.report().reason, StopReason::notRetryable);
}

// Here the classifier throws and the observer is sound, so the observer must still hear how the
// call ended, and only once although abandon() is called twice.
TEST(HedgeMachine, AbandonAfterAThrowingClassifierSendsOneGaveUp) {
  std::vector<RetryEvent::Kind> kinds;
  RetryOptions options;
  options.observer = [&kinds](const RetryEvent& event) {
    kinds.push_back(event.kind);
  };
  options.retryOnError = [](const std::error_code&) -> RetryDecision {
    throw std::runtime_error("classifier");
  };
  HedgePolicy policy;
  policy.delay = HedgeDelay::allAtOnce();
  HedgeMachine machine(policy, options);
  machine.step(milliseconds(0), HedgeInput::start());
  EXPECT_THROW(
      machine.step(milliseconds(1), HedgeInput::failedWith(1, kTransient)),
      std::runtime_error);
  // Attempt 1 has ended, even though classifying its failure threw, so only attempt 2 (mask 2) is
  // left to cancel.
  EXPECT_EQ(machine.abandon().cancel, 2);
  EXPECT_EQ(machine.abandon().cancel, 2) << "asking again changes nothing";
  // A success after abandon() does not win: the list below ends with gaveUp and has no succeeded
  // event. After a caller's cancel, by contrast, a late success does win.
  machine.step(milliseconds(2), HedgeInput::succeeded(2));
  EXPECT_TRUE(machine.done());
  EXPECT_EQ(kinds,
            (std::vector<RetryEvent::Kind>{RetryEvent::Kind::hedgeSent,
                                           RetryEvent::Kind::attemptFailed,
                                           RetryEvent::Kind::gaveUp}));
}

TEST(HedgeMachine, AbandonLeavesOutAttemptsTheDriverCouldNotStart) {
  RetryOptions options;
  HedgePolicy policy;
  policy.maxAttempts = 3;
  policy.delay = HedgeDelay::allAtOnce();
  HedgeMachine machine(policy, options);
  EXPECT_EQ(machine.step(milliseconds(0), HedgeInput::start()).start, 7);
  // The initiation of attempt 2 threw: 3 was never tried.
  const HedgeAction action = machine.abandon(6);
  EXPECT_EQ(action.cancel, 1);
  EXPECT_EQ(machine.report().cancelled, 1U);
  // Attempt 2 is no longer in flight for the machine, so an end for it is refused like one for an
  // attempt never sent.
  EXPECT_THROW(machine.step(milliseconds(1), HedgeInput::succeeded(2)),
               std::logic_error);
  EXPECT_TRUE(machine.step(milliseconds(1), HedgeInput::succeeded(1)).done);
  EXPECT_EQ(machine.report().reason, StopReason::notRetryable);
}

// One machine is used throughout, so each refusal must also leave its state as it was: the valid
// inputs in between still have to work, and attempt 1 still has to win at the end.
TEST(HedgeMachine, RefusesInputsThatDoNotFit) {
  RetryOptions options;
  HedgePolicy policy;
  policy.delay = HedgeDelay::fixed(k3ms);
  HedgeMachine machine(policy, options);
  EXPECT_THROW(machine.step(milliseconds(0), HedgeInput::timer()),
               std::logic_error);
  // The cast discards the result on purpose, since only the throw matters.
  EXPECT_THROW(static_cast<void>(machine.attempt(1)), std::logic_error)
      << "no attempt before the start";
  machine.step(milliseconds(0), HedgeInput::start());
  EXPECT_EQ(machine.attempt(1).number, 1U);
  EXPECT_THROW(static_cast<void>(machine.attempt(0)), std::logic_error);
  EXPECT_THROW(static_cast<void>(machine.attempt(2)), std::logic_error)
      << "not sent yet";
  // A failure must say what failed; refused, it changes nothing, and the
  // attempt's real end below still wins.
  EXPECT_THROW(
      machine.step(milliseconds(1),
                   HedgeInput::failedWith(
                       1, std::error_code(0, std::generic_category()))),
      std::logic_error);
  // A null exception_ptr, the counterpart of the zero error code above.
  const std::exception_ptr none;
  EXPECT_THROW(machine.step(milliseconds(1), HedgeInput::threw(1, none)),
               std::logic_error);
  EXPECT_THROW(machine.step(milliseconds(0), HedgeInput::start()),
               std::logic_error);
  EXPECT_THROW(machine.step(milliseconds(1), HedgeInput::succeeded(2)),
               std::logic_error);
  // Attempts are numbered from 1, so 0 names none.
  EXPECT_THROW(machine.step(milliseconds(1), HedgeInput::succeeded(0)),
               std::logic_error);
  machine.step(milliseconds(1), HedgeInput::succeeded(1));
  EXPECT_THROW(machine.step(milliseconds(1), HedgeInput::succeeded(1)),
               std::logic_error)
      << "an attempt ends once";
  EXPECT_EQ(machine.report().winner, 1U);
}

// The machine copies what it calls of its options, so a temporary serves
// as well as options that live on.
static_assert(
    std::is_constructible_v<HedgeMachine, const HedgePolicy&, RetryOptions>);
// A const temporary cannot be moved from, so it has to be accepted by copying.
static_assert(std::is_constructible_v<HedgeMachine, const HedgePolicy&,
                                      const RetryOptions>);

// Options changed and then destroyed once the machine is made (under ASan a
// machine that still read them would fail here): it calls the observer, the
// classifier, the budget and the token it was made with, and keeps its own
// rethrowOnGiveUp.
TEST(HedgeMachine, CallsWhatItWasMadeWithAfterTheOptionsChangeAndGo) {
  // Both ways of taking the options in are run, since a copy and a move could each leave something
  // tied to the original.
  for (const bool moved : {false, true}) {
    SCOPED_TRACE(moved ? "moved out of the options" : "copied");
    std::string events;
    int classified = 0;
    CountingBudget budget(1);
    idioms::CancelSource source;
    // On the heap so that the options can be destroyed at a chosen point while the machine lives
    // on.
    auto options = std::make_unique<RetryOptions>();
    options->observer = [&events](const RetryEvent& event) {
      events += (events.empty() ? "" : ", ") + describe(event);
    };
    options->retryOn = [&classified](const std::exception_ptr&) {
      ++classified;
      return RetryDecision::retry();
    };
    options->budget = &budget;
    options->cancel = source.token();
    options->rethrowOnGiveUp = false;
    HedgePolicy policy;
    policy.maxAttempts = 2;
    policy.delay = HedgeDelay::fixed(k3ms);
    // Lets the machine be built in either branch and used after both. It is declared after the
    // budget and the source, so it is destroyed before them.
    std::optional<HedgeMachine> made;
    if (moved) {
      made.emplace(policy, std::move(*options));
    } else {
      made.emplace(policy, *options);
    }
    // From here each option is replaced by one that would show: a callable fails the test if
    // called, and the budget, token and flag change the results checked below.
    options->observer = [](const RetryEvent&) {
      ADD_FAILURE() << "the changed options' observer was called";
    };
    options->retryOn = [](const std::exception_ptr&) {
      ADD_FAILURE() << "the changed options' classifier was called";
      return RetryDecision::stop();
    };
    options->budget = nullptr;
    options->cancel = idioms::CancelToken();
    options->rethrowOnGiveUp = true;
    options.reset();

    HedgeMachine& machine = *made;
    const std::exception_ptr transient =
        std::make_exception_ptr(std::runtime_error("transient"));
    machine.step(milliseconds(0), HedgeInput::start());
    EXPECT_EQ(
        machine.step(milliseconds(1), HedgeInput::threw(1, transient)).start,
        2);
    EXPECT_TRUE(
        machine.step(milliseconds(2), HedgeInput::threw(2, transient)).done);
    EXPECT_EQ(events,
              "failed 1, hedge 2 at 1, failed 2, gave up 2 attemptsExhausted");
    EXPECT_EQ(classified, 2);
    // One request, two failures and one question. The second failure asks for nothing, because
    // both attempts are already used.
    EXPECT_EQ(budget.requests + budget.failures + budget.asked, 1 + 2 + 1);
    // The flag was false when the machine was made; had it read the changed options, the exception
    // would be here.
    EXPECT_EQ(machine.exceptionToRethrow(), nullptr);
    source.cancel();
    // The attempt can still be described after it has ended, and its token still follows the
    // source the machine was made with.
    EXPECT_TRUE(machine.attempt(2).cancel.cancelled());
  }
}

// 0x3FF has its ten lowest bits set, attempts 1 to 10, which fits the 16-bit masks of the tables.
// At the other end a policy of 0 attempts is raised to 1, so a call makes at least one.
TEST(HedgeMachine, CapsTheAttemptsAtTen) {
  RetryOptions options;
  HedgePolicy policy;
  policy.maxAttempts = 50;
  policy.delay = HedgeDelay::allAtOnce();
  HedgeMachine machine(policy, options);
  EXPECT_EQ(machine.step(milliseconds(0), HedgeInput::start()).start, 0x3FF);
  policy.maxAttempts = 0;
  HedgeMachine one(policy, options);
  EXPECT_EQ(one.step(milliseconds(0), HedgeInput::start()).start, 1);
}

}  // namespace
