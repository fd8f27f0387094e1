// Tests of the retry core alone: scripts of what happened, at given times,
// and what the machine must answer to each, with no clock and no thread.

#include "idioms/retry/machine.hpp"

#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <type_traits>
#include <vector>

#include "idioms/retry/budget.hpp"
#include "idioms/retry/cancel.hpp"

namespace {

using idioms::RetryAction;
using idioms::RetryDecision;
using idioms::RetryEvent;
using idioms::RetryInput;
using idioms::RetryMachine;
using idioms::RetryOptions;
using idioms::RetryPolicy;
using idioms::StopReason;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using Act = RetryAction::Kind;

// The compiler checks this, so a member that pushes the machine past the bound breaks the build of
// the tests instead of failing one of them.
static_assert(sizeof(RetryMachine) <= 224,
              "the header promises at most 224 bytes");

// The machine points into its options (or its callbacks): it is made from
// lvalues only, and every temporary, const or not, is refused.
using idioms::RetryCallbacks;
// In these traits a type with & stands for an lvalue argument and a bare type for a temporary.
// Const temporaries are asked about apart from plain ones because an overload deleted for
// RetryOptions&& alone does not catch them: a const temporary would still bind to a const
// reference, and the machine would be left pointing at a dead object.
static_assert(
    std::is_constructible_v<RetryMachine, const RetryPolicy&, RetryOptions&>);
static_assert(std::is_constructible_v<RetryMachine, const RetryPolicy&,
                                      const RetryOptions&>);
static_assert(
    !std::is_constructible_v<RetryMachine, const RetryPolicy&, RetryOptions>);
static_assert(!std::is_constructible_v<RetryMachine, const RetryPolicy&,
                                       const RetryOptions>);
static_assert(std::is_constructible_v<RetryMachine, const RetryPolicy&,
                                      RetryOptions, const RetryCallbacks&>,
              "options read only as the machine is made may be a temporary");
// With separate callbacks the lifetime rule moves to them: the options may now be a temporary, the
// callbacks may not.
static_assert(!std::is_constructible_v<RetryMachine, const RetryPolicy&,
                                       const RetryOptions&, RetryCallbacks>);
static_assert(
    !std::is_constructible_v<RetryMachine, const RetryPolicy&,
                             const RetryOptions&, const RetryCallbacks>);

// This is the one code that byCode retries; the two below it are stopped unless the failure brings
// its own decision. The script with kTimedOut uses that: the same code is retried when it carries
// retry() and ends the run when it is left to the classifier.
const std::error_code kRefused =
    std::make_error_code(std::errc::connection_refused);
const std::error_code kDenied =
    std::make_error_code(std::errc::permission_denied);
const std::error_code kTimedOut = std::make_error_code(std::errc::timed_out);
// One exception object is shared by the whole file. Comparing two exception_ptr values asks
// whether they refer to the same object, so the tests can tell this very exception from another of
// the same type and text.
const std::exception_ptr kTransient =
    std::make_exception_ptr(std::runtime_error("transient"));
const std::exception_ptr kFatal =
    std::make_exception_ptr(std::logic_error("fatal"));

// One line of a script: at time `at` (ms), this happened; the machine must
// answer `expected`, with `wait` for a wait.
struct Line {
  // The time is counted from zero, and the scripts give their start at 0. The check of the
  // report's elapsed time relies on that: it compares with the script's time itself, with no start
  // to subtract.
  std::int64_t at;
  RetryInput input;
  Act expected;
  // Compared only when the machine answers with a wait, so the other lines leave it at zero.
  nanoseconds wait{};
};

// The rows fill these members by position, so a new member belongs at the end with a default; one
// put in the middle would shift the values after it.
struct Case {
  const char* name;
  RetryPolicy policy;
  // Must hold at least one line, as the test reads the last one to see whether the run ended.
  // Where that line expects a wait, the test stops there, and the reason, attempts, budget counts
  // and waited time of the row are not checked.
  std::vector<Line> script;
  StopReason reason;
  std::uint32_t attempts;
  int budgetFailures;  // failures the retry budget is told of
  int budgetAsked;     // retries it is asked for
  // The waiting that the report must add up, as it really went: a wait of 10 s cut after 300 ms
  // counts as 300 ms, the length that the waitCut input carries.
  nanoseconds waited{};
  bool cancelBeforeStart = false;  // the options' token fires first
  bool refuseRetries = false;      // the retry budget refuses every retry
};

// The wait is a constant, so a script can name the exact nanoseconds it expects. Members not set
// here keep the policy's defaults.
RetryPolicy fixed(std::uint32_t attempts, nanoseconds wait) {
  RetryPolicy policy;
  policy.maxAttempts = attempts;
  policy.backoff = idioms::fixedWait(wait);
  return policy;
}

// Takes the policy by value and returns it, so it can be wrapped around fixed(). The limit is on
// the time of the whole run, attempts and waits together, and has nothing to do with the retry
// budget of CountingBudget.
RetryPolicy budgeted(RetryPolicy policy, nanoseconds maxElapsed,
                     nanoseconds minAttemptTime = {}) {
  policy.maxElapsed = maxElapsed;
  policy.minAttemptTime = minAttemptTime;
  return policy;
}

// The cap applies to waits that a failure asks for itself: with a cap of 5 s, a hint of 24 h
// becomes a wait of 5 s.
RetryPolicy cappedHints(RetryPolicy policy, nanoseconds cap) {
  policy.maxRetryAfter = cap;
  return policy;
}

// Classifies the codes and exceptions above: refused and transient are
// retried, everything else is permanent.
RetryDecision byCode(const std::error_code& code) {
  // Two codes are equal when both value and category match, so a code from another category with
  // the same number would be stopped.
  return code == kRefused ? RetryDecision::retry() : RetryDecision::stop();
}
RetryDecision byException(const std::exception_ptr& error) {
  // Compares object identity, not type or message: a second runtime_error("transient") made
  // elsewhere would be judged permanent.
  return error == kTransient ? RetryDecision::retry() : RetryDecision::stop();
}

// A budget that refuses or grants every retry, and counts what it is told.
struct CountingBudget final : idioms::RetryBudget {
  // The times are ignored on purpose of the counts: the tests ask whether and how often the
  // machine calls the budget, and no count depends on the clock.
  void recordRequest(nanoseconds /*now*/) noexcept override { ++requests; }
  void recordSuccess(nanoseconds /*now*/) noexcept override { ++successes; }
  void recordFailure(nanoseconds /*now*/) noexcept override { ++failures; }
  bool tryRetry(nanoseconds /*now*/) noexcept override {
    // Counted before the answer, so a refused request shows as well: the script in which the
    // budget refuses expects one request and no second attempt.
    ++asked;
    return !refuse;
  }
  bool refuse = false;
  int asked = 0;
  int requests = 0;
  int successes = 0;
  int failures = 0;
};

// The budget counts of the rows pin down an order of checks. When the attempts or the time run
// out, the failure is told to the budget but no retry is asked for, so a retry that could not
// happen takes nothing from it; a failure judged permanent is not even told. The table copies the
// codes and exceptions defined above and must stay below them, since such objects in one file are
// set up from top to bottom.
const Case kCases[] = {
    {"succeeds at once",
     fixed(3, seconds(1)),
     {{0, RetryInput::start(), Act::startAttempt},
      {5, RetryInput::succeeded(), Act::done}},
     StopReason::succeeded,
     1,
     /*budgetFailures=*/0,
     /*budgetAsked=*/0},
    {"no wait after the last attempt",
     fixed(2, seconds(1)),
     {{0, RetryInput::start(), Act::startAttempt},
      {0, RetryInput::failed(), Act::wait, seconds(1)},
      {1000, RetryInput::waited(), Act::startAttempt},
      {1000, RetryInput::failed(), Act::done}},
     StopReason::attemptsExhausted,
     2,
     /*budgetFailures=*/2,
     /*budgetAsked=*/1,
     seconds(1)},
    {"zero attempts read as one",
     fixed(0, seconds(1)),
     {{0, RetryInput::start(), Act::startAttempt},
      {0, RetryInput::failed(), Act::done}},
     StopReason::attemptsExhausted,
     1,
     /*budgetFailures=*/1,
     /*budgetAsked=*/0},
    {"a failure's own stop",
     fixed(5, seconds(1)),
     {{0, RetryInput::start(), Act::startAttempt},
      {0, RetryInput::failed(RetryDecision::stop()), Act::done}},
     StopReason::notRetryable,
     1,
     /*budgetFailures=*/0,
     /*budgetAsked=*/0},
    {"a hint is waited as it stands, without jitter",
     fixed(5, seconds(1)),
     {{0, RetryInput::start(), Act::startAttempt},
      {0, RetryInput::failed(RetryDecision::retryAfter(seconds(7))), Act::wait,
       seconds(7)},
      {7000, RetryInput::waited(), Act::startAttempt},
      {7000, RetryInput::failed(), Act::wait, seconds(1)}},
     StopReason::succeeded,
     2,
     /*budgetFailures=*/0,
     /*budgetAsked=*/0,
     seconds(7)},
    {"a hint is cut to the cap, and a negative one to zero",
     cappedHints(fixed(5, seconds(1)), seconds(5)),
     {{0, RetryInput::start(), Act::startAttempt},
      {0, RetryInput::failed(RetryDecision::retryAfter(hours(24))), Act::wait,
       seconds(5)},
      {5000, RetryInput::waited(), Act::startAttempt},
      {5000, RetryInput::failed(RetryDecision::retryAfter(seconds(-3))),
       Act::wait, nanoseconds(0)}},
     StopReason::succeeded,
     2,
     /*budgetFailures=*/0,
     /*budgetAsked=*/0,
     seconds(5)},
    {"codes go to the classifier",
     fixed(5, seconds(1)),
     {{0, RetryInput::start(), Act::startAttempt},
      {0, RetryInput::failedWith(kRefused), Act::wait, seconds(1)},
      {1000, RetryInput::waited(), Act::startAttempt},
      {1000, RetryInput::failedWith(kDenied), Act::done}},
     StopReason::notRetryable,
     2,
     /*budgetFailures=*/1,
     /*budgetAsked=*/1,
     seconds(1)},
    {"a code with its own decision skips the classifier",
     fixed(5, seconds(1)),
     {{0, RetryInput::start(), Act::startAttempt},
      {0, RetryInput::failedWith(kTimedOut, RetryDecision::retry()), Act::wait,
       seconds(1)},
      {1000, RetryInput::waited(), Act::startAttempt},
      {1000, RetryInput::failedWith(kTimedOut), Act::done}},
     StopReason::notRetryable,
     2,
     /*budgetFailures=*/1,
     /*budgetAsked=*/1,
     seconds(1)},
    {"exceptions go to their classifier",
     fixed(5, seconds(1)),
     {{0, RetryInput::start(), Act::startAttempt},
      {0, RetryInput::threw(kTransient), Act::wait, seconds(1)},
      {1000, RetryInput::waited(), Act::startAttempt},
      {1000, RetryInput::threw(kFatal), Act::done}},
     StopReason::notRetryable,
     2,
     /*budgetFailures=*/1,
     /*budgetAsked=*/1,
     seconds(1)},
    // Budget 1 s: after a failure at 400 ms a wait of 100 ms leaves 500 ms,
    // just the minimum; at 401 ms it would leave 1 ns less.
    {"the minimum left, exactly",
     budgeted(fixed(5, milliseconds(100)), seconds(1), milliseconds(500)),
     {{0, RetryInput::start(), Act::startAttempt},
      {400, RetryInput::failed(), Act::wait, milliseconds(100)},
      {500, RetryInput::waited(), Act::startAttempt},
      {1000, RetryInput::failed(), Act::done}},
     StopReason::deadlineReached,
     2,
     /*budgetFailures=*/2,
     /*budgetAsked=*/1,
     milliseconds(100)},
    {"a millisecond short of the minimum",
     budgeted(fixed(5, milliseconds(100)), seconds(1), milliseconds(500)),
     {{0, RetryInput::start(), Act::startAttempt},
      {401, RetryInput::failed(), Act::done}},
     StopReason::deadlineReached,
     1,
     /*budgetFailures=*/1,
     /*budgetAsked=*/0},
    {"a wait that overran the budget starts no attempt",
     budgeted(fixed(5, milliseconds(100)), seconds(1)),
     {{0, RetryInput::start(), Act::startAttempt},
      {0, RetryInput::failed(), Act::wait, milliseconds(100)},
      {1000, RetryInput::waited(), Act::done}},
     StopReason::deadlineReached,
     1,
     /*budgetFailures=*/1,
     /*budgetAsked=*/1,
     milliseconds(100)},
    {"the retry budget refuses",
     fixed(5, seconds(1)),
     {{0, RetryInput::start(), Act::startAttempt},
      {0, RetryInput::failed(), Act::done}},
     StopReason::budgetExhausted,
     1,
     /*budgetFailures=*/1,
     /*budgetAsked=*/1,
     {},
     false,
     true},
    {"a cancel before the start: no attempt",
     fixed(5, seconds(1)),
     {{0, RetryInput::start(), Act::done}},
     StopReason::cancelled,
     0,
     /*budgetFailures=*/0,
     /*budgetAsked=*/0,
     {},
     true},
    {"a cancel during an attempt that then fails",
     fixed(5, seconds(1)),
     {{0, RetryInput::start(), Act::startAttempt},
      {1, RetryInput::cancel(), Act::interrupt},
      {2, RetryInput::failedWith(kRefused), Act::done}},
     StopReason::cancelled,
     1,
     /*budgetFailures=*/0,
     /*budgetAsked=*/0},
    {"a cancel during an attempt that succeeds regardless",
     fixed(5, seconds(1)),
     {{0, RetryInput::start(), Act::startAttempt},
      {1, RetryInput::cancel(), Act::interrupt},
      {2, RetryInput::succeeded(), Act::done},
      {3, RetryInput::cancel(), Act::none}},
     StopReason::succeeded,
     1,
     /*budgetFailures=*/0,
     /*budgetAsked=*/0},
    {"a cancel during a wait that it cuts short",
     fixed(5, seconds(10)),
     {{0, RetryInput::start(), Act::startAttempt},
      {0, RetryInput::failed(), Act::wait, seconds(10)},
      {300, RetryInput::cancel(), Act::interrupt},
      {300, RetryInput::waitCut(milliseconds(300)), Act::done}},
     StopReason::cancelled,
     1,
     /*budgetFailures=*/1,
     /*budgetAsked=*/1,
     milliseconds(300)},
    {"a cancel during a wait that ran out regardless",
     fixed(5, seconds(1)),
     {{0, RetryInput::start(), Act::startAttempt},
      {0, RetryInput::failed(), Act::wait, seconds(1)},
      {1000, RetryInput::cancel(), Act::interrupt},
      {1000, RetryInput::waited(), Act::done}},
     StopReason::cancelled,
     1,
     /*budgetFailures=*/1,
     /*budgetAsked=*/1,
     seconds(1)},
    {"a cancel before the start, by input",
     fixed(5, seconds(1)),
     {{0, RetryInput::cancel(), Act::none},
      {0, RetryInput::start(), Act::done}},
     StopReason::cancelled,
     0,
     /*budgetFailures=*/0,
     /*budgetAsked=*/0},
};

// Holds no state of its own; what a test needs comes from its Case.
class RetryMachineScripts : public ::testing::TestWithParam<Case> {};

TEST_P(RetryMachineScripts, AnswerEachStepAndReportTheRun) {
  const Case& c = GetParam();
  // Each script runs on a machine made from the options alone, and on one
  // that reads the options (the seed) only as it is made and calls
  // callbacks kept apart from them, as asyncRetry's does.
  for (const bool apart : {false, true}) {
    SCOPED_TRACE(apart ? "callbacks kept apart" : "options alone");
    // Source, budget and event list are made anew for both passes, because a cancelled source and
    // old counts would leak into the second. They stand before the machine so that they outlive
    // it: the options and the observer hold references to them.
    idioms::CancelSource source;
    CountingBudget budget;
    budget.refuse = c.refuseRetries;
    std::vector<std::string> finals;
    RetryOptions options;
    options.seed = 1;
    options.cancel = source.token();
    options.budget = &budget;
    options.retryOnError = byCode;
    options.retryOn = byException;
    // Keeps the reasons of final events alone. The comparison after the run with a list of one
    // entry then checks two things at once: that a single final event was sent, and that it gave
    // the same reason as the report.
    options.observer = [&finals](const RetryEvent& event) {
      if (event.kind == RetryEvent::Kind::succeeded ||
          event.kind == RetryEvent::Kind::gaveUp) {
        finals.emplace_back(idioms::toString(event.reason));
      }
    };
    // The token was handed to the options earlier, yet it sees this cancel, as it reads the state
    // of its source. The machine is made afterwards and must answer the start with done.
    if (c.cancelBeforeStart) {
      source.cancel();
    }
    RetryOptions settings;  // the seed, and callbacks that must go unused
    settings.seed = options.seed;
    // Copies the callbacks part out of the options into an object of its own. As settings has
    // nothing but the seed, the token, the budget, the classifiers and the observer can reach the
    // second machine only through this copy, which has to live as long as that machine.
    const idioms::RetryCallbacks callbacks =
        static_cast<const idioms::RetryCallbacks&>(options);
    // The two constructors are chosen at run time, so the machine is built in place in an optional
    // that is declared after everything it points to.
    std::optional<RetryMachine> made;
    if (apart) {
      made.emplace(c.policy, settings, callbacks);
      // Read only as the machine is made: nothing of it may matter later.
      settings.seed = 2;
      settings.rethrowOnGiveUp = false;
      settings.observer = [](const RetryEvent&) {
        ADD_FAILURE() << "the options' own observer was called";
      };
      settings.retryOnError = [](const std::error_code&) {
        ADD_FAILURE() << "the options' own classifier was called";
        // ADD_FAILURE records the failure and goes on, so the lambda still has to return a
        // decision.
        return RetryDecision::retry();
      };
    } else {
      made.emplace(c.policy, options);
    }
    RetryMachine& machine = *made;
    nanoseconds now{};
    for (std::size_t index = 0; index < c.script.size(); ++index) {
      const Line& line = c.script[index];
      SCOPED_TRACE("line " + std::to_string(index + 1));
      now = milliseconds(line.at);
      const RetryAction action = machine.step(now, line.input);
      // The kinds are compared as integers so that a mismatch prints their values. A wrong answer
      // ends the test here, second pass included, since the remaining lines assume the state that
      // this one should have led to.
      ASSERT_EQ(static_cast<int>(action.kind), static_cast<int>(line.expected));
      if (action.kind == Act::wait) {
        EXPECT_EQ(action.wait, line.wait);
      }
    }
    // A script may also end in none: a cancel that arrives after the run is done changes nothing,
    // and the run still counts as ended.
    const bool ended = c.script.back().expected == Act::done ||
                       c.script.back().expected == Act::none;
    if (!ended) {
      continue;  // the script only looks at the waits on the way
    }
    EXPECT_TRUE(machine.done());
    // The report is asked for 1 ms after the last step to show that elapsed runs up to the time
    // passed in, not to the end of the run: a success at 5 ms reported at 6 ms gives 6 ms.
    const idioms::RetryReport report = machine.report(now + milliseconds(1));
    EXPECT_EQ(report.reason, c.reason);
    EXPECT_EQ(report.attempts, c.attempts);
    EXPECT_EQ(report.waited, c.waited);
    EXPECT_EQ(report.elapsed, now + milliseconds(1));
    EXPECT_EQ(finals, std::vector<std::string>{idioms::toString(c.reason)});
    // The budget hears of the request once a run has an attempt, and of a
    // failure only when it was to be retried.
    EXPECT_EQ(budget.requests, c.attempts > 0 ? 1 : 0);
    EXPECT_EQ(budget.successes, c.reason == StopReason::succeeded ? 1 : 0);
    EXPECT_EQ(budget.failures, c.budgetFailures);
    EXPECT_EQ(budget.asked, c.budgetAsked);
  }
}

// GoogleTest wants parameter names that are unique and made of letters, digits and underscores.
// The function drops the separators it knows and raises the letter after each: "a failure's own
// stop" becomes AFailureSOwnStop. Any other character passes through unchanged, so a row name with
// a hyphen, say, would need it added to the list.
INSTANTIATE_TEST_SUITE_P(
    Cases, RetryMachineScripts, ::testing::ValuesIn(kCases),
    [](const ::testing::TestParamInfo<Case>& test) {
      std::string name;
      bool upper = true;
      for (const char* p = test.param.name; *p != '\0'; ++p) {
        if (*p == ' ' || *p == ',' || *p == '\'' || *p == ':') {
          upper = true;
        } else {
          name += upper ? static_cast<char>(std::toupper(*p)) : *p;
          upper = false;
        }
      }
      return name;
    });

TEST(RetryMachine, TellsEachAttemptItsNumberTimeLeftAndTimeout) {
  // The run starts at 50 ms with 1 s to spend, so it may last until 1050 ms. The first attempt
  // gets the full second and the policy's timeout of 300 ms. The failure at 750 ms and the wait of
  // 100 ms bring the time to 850 ms, which leaves the second attempt 200 ms, less than the
  // policy's timeout, and so its timeout shrinks to 200 ms.
  RetryPolicy policy = budgeted(fixed(5, milliseconds(100)), seconds(1));
  policy.attemptTimeout = milliseconds(300);
  RetryOptions options;
  RetryMachine machine(policy, options);
  ASSERT_EQ(machine.step(milliseconds(50), RetryInput::start()).kind,
            Act::startAttempt);
  idioms::Attempt first = machine.attempt();
  EXPECT_EQ(first.number, 1U);
  EXPECT_EQ(first.timeLeft, seconds(1));
  EXPECT_EQ(first.timeout, milliseconds(300));
  EXPECT_EQ(machine.waitInProgress(), nanoseconds{});
  // The attempt took 700 ms against a timeout of 300 ms, and the machine accepts its end all the
  // same: it tells the timeout to the driver and does not enforce it here.
  ASSERT_EQ(machine.step(milliseconds(750), RetryInput::failed()).kind,
            Act::wait);
  // Between attempts the wait is known, and no attempt's time is left.
  EXPECT_EQ(machine.waitInProgress(), milliseconds(100));
  EXPECT_EQ(machine.attempt().number, 1U);
  EXPECT_EQ(machine.attempt().timeLeft, std::nullopt);
  EXPECT_EQ(machine.attempt().timeout, std::nullopt);
  ASSERT_EQ(machine.step(milliseconds(850), RetryInput::waited()).kind,
            Act::startAttempt);
  EXPECT_EQ(machine.waitInProgress(), nanoseconds{});
  idioms::Attempt second = machine.attempt();
  EXPECT_EQ(second.number, 2U);
  EXPECT_EQ(second.timeLeft, milliseconds(200));
  EXPECT_EQ(second.timeout, milliseconds(200));  // the lesser of the two
}

// Without a time budget or a retry budget the machine needs no time: a
// driver may pass it any, and the run goes exactly as it would on the
// clock, events and contexts included.
TEST(RetryMachine, IgnoresTheTimeWhenItNeedsNone) {
  RetryPolicy policy = fixed(4, milliseconds(100));
  // A timeout for one attempt does not make the machine need the time, since without a limit on
  // the whole run it is handed out as a plain length.
  policy.attemptTimeout = seconds(2);
  const RetryInput inputs[] = {
      RetryInput::failedWith(kRefused),
      RetryInput::waited(),
      RetryInput::failed(RetryDecision::retryAfter(seconds(3))),
      RetryInput::waited(),
      RetryInput::threw(kTransient),
      RetryInput::waited(),
      RetryInput::failedWith(kRefused),
  };
  // What a run shows of itself: each action, each event, each context.
  const auto run = [&](const std::function<nanoseconds(int)>& timeOfStep) {
    std::vector<std::string> seen;
    RetryOptions options;
    // The same seed in all runs, so that no difference between them can come from random draws.
    options.seed = 7;
    options.retryOnError = byCode;
    options.retryOn = byException;
    options.observer = [&seen](const RetryEvent& event) {
      seen.push_back(std::string(idioms::toString(event.kind)) + " " +
                     std::to_string(event.wait.count()));
    };
    RetryMachine machine(policy, options);
    EXPECT_FALSE(machine.needsTime());
    // The start is given the same time in the runs compared; the times of the later steps are what
    // differs.
    RetryAction action = machine.step(seconds(1), RetryInput::start());
    for (int index = 0; index < static_cast<int>(std::size(inputs)); ++index) {
      // The context is read before the input that ends the attempt, because between attempts its
      // timeout is gone. A missing timeout is written as -1, which no real one here equals.
      if (action.kind == Act::startAttempt) {
        const idioms::Attempt attempt = machine.attempt();
        seen.push_back(
            "attempt " + std::to_string(attempt.number) + " " +
            std::to_string(attempt.timeout.value_or(nanoseconds(-1)).count()));
      }
      action = machine.step(timeOfStep(index), inputs[index]);
      seen.push_back("action " + std::to_string(static_cast<int>(action.kind)) +
                     " " + std::to_string(action.wait.count()));
    }
    const idioms::RetryReport report = machine.report(seconds(9));
    seen.push_back(std::string(idioms::toString(report.reason)) + " " +
                   std::to_string(report.attempts) + " " +
                   std::to_string(report.waited.count()));
    return seen;
  };
  // Three clocks must give the same record: one that advances by a second a step, one that stands
  // at zero and so lies before the start, and one that runs backwards from 100 h.
  const auto onTheClock = run([](int index) { return seconds(1 + index); });
  EXPECT_EQ(run([](int) { return nanoseconds{}; }), onTheClock);
  EXPECT_EQ(run([](int index) { return hours(100 - index); }), onTheClock);
  // The four failures use up the four attempts. The waits between them are 100 ms, the hinted 3 s
  // and 100 ms again, together 3200 ms, or 3,200,000,000 ns.
  EXPECT_EQ(onTheClock.back(), "attemptsExhausted 4 3200000000");
}

// One RetryOptions reused for the next machine while an earlier one runs:
// the earlier one reads its budget as it is at each call, and never tells a
// budget that it was not made with.
TEST(RetryMachine, ReadsTheBudgetAsItIsAndTellsNoneItWasNotMadeWith) {
  for (const bool madeWithOne : {true, false}) {
    SCOPED_TRACE(madeWithOne ? "budget cleared" : "budget named later");
    CountingBudget budget;
    RetryOptions options;
    options.seed = 1;
    options.budget = madeWithOne ? &budget : nullptr;
    RetryMachine machine(fixed(3, milliseconds(10)), options);
    // Changed after the machine is made and before it starts. The machine points to these options
    // and so sees the change: a budget now cleared cannot be called, and one that appears only now
    // is left alone.
    options.budget = madeWithOne ? nullptr : &budget;
    ASSERT_EQ(machine.step(nanoseconds{}, RetryInput::start()).kind,
              Act::startAttempt);
    EXPECT_EQ(machine.step(milliseconds(1), RetryInput::failed()).kind,
              Act::wait);
    EXPECT_EQ(machine.step(milliseconds(11), RetryInput::waited()).kind,
              Act::startAttempt);
    EXPECT_EQ(machine.step(milliseconds(12), RetryInput::succeeded()).kind,
              Act::done);
    // One sum covers all four counters, as none can go below zero. The run itself still waits and
    // retries as it would with no budget.
    EXPECT_EQ(
        budget.requests + budget.failures + budget.asked + budget.successes, 0);
  }
}

TEST(RetryMachine, CountsOnlyRetriedFailuresAgainstTheBudget) {
  struct Row {
    const char* name = "";
    RetryInput failure = RetryInput::failed();
    // Sends a cancel while the attempt is in flight, before its failure. The failure is a
    // transient one, but a cancelled run does not retry it, so the budget must not be charged.
    bool cancelFirst = false;
    int failuresCounted = 0;
  };
  const Row rows[] = {
      {"transient", RetryInput::failedWith(kRefused), false, 1},
      {"permanent", RetryInput::failedWith(kDenied), false, 0},
      {"permanent exception", RetryInput::threw(kFatal), false, 0},
      {"after a cancel", RetryInput::failedWith(kRefused), true, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CountingBudget budget;
    RetryOptions options;
    options.budget = &budget;
    // Only codes get a classifier here. The row with an exception therefore runs on the default
    // treatment of exceptions, and expects its failure not to be counted.
    options.retryOnError = byCode;
    RetryMachine machine(fixed(3, seconds(1)), options);
    // The braces stand for time zero. These policies limit no run time, so the steps may all
    // happen at once.
    machine.step({}, RetryInput::start());
    if (row.cancelFirst) {
      machine.step({}, RetryInput::cancel());
    }
    machine.step({}, row.failure);
    EXPECT_EQ(budget.failures, row.failuresCounted);
  }
}

TEST(RetryMachine, RethrowsOnlyWhatMustPassOut) {
  RetryOptions options;
  options.retryOn = byException;
  {
    // Two attempts would still be left; the permanent exception ends the run at once and is the
    // one to pass out.
    RetryMachine machine(fixed(3, {}), options);
    machine.step({}, RetryInput::start());
    machine.step({}, RetryInput::threw(kFatal));
    EXPECT_EQ(machine.exceptionToRethrow(), kFatal);
  }
  {
    // With a single attempt, even an exception worth retrying finds no retry left, and by default
    // it is then rethrown.
    RetryMachine machine(fixed(1, {}), options);
    machine.step({}, RetryInput::start());
    machine.step({}, RetryInput::threw(kTransient));
    EXPECT_EQ(machine.exceptionToRethrow(), kTransient);  // given up on
  }
  {
    // After a cancel a transient exception is kept, never rethrown, and a
    // permanent one still passes out; either way the run was cancelled.
    RetryMachine transient(fixed(3, {}), options);
    transient.step({}, RetryInput::start());
    transient.step({}, RetryInput::cancel());
    transient.step({}, RetryInput::threw(kTransient));
    EXPECT_EQ(transient.exceptionToRethrow(), nullptr);
    EXPECT_EQ(transient.report({}).reason, StopReason::cancelled);
    EXPECT_EQ(transient.takeError(), kTransient);
    RetryMachine permanent(fixed(3, {}), options);
    permanent.step({}, RetryInput::start());
    permanent.step({}, RetryInput::cancel());
    permanent.step({}, RetryInput::threw(kFatal));
    EXPECT_EQ(permanent.exceptionToRethrow(), kFatal);
    EXPECT_EQ(permanent.report({}).reason, StopReason::cancelled);
  }
  // The machines above are gone by now, so the change reaches only those made below.
  options.rethrowOnGiveUp = false;
  {
    RetryMachine machine(fixed(1, {}), options);
    machine.step({}, RetryInput::start());
    machine.step({}, RetryInput::threw(kTransient));
    // Nothing is to be rethrown, yet the exception is not lost: the caller can still fetch it with
    // takeError().
    EXPECT_EQ(machine.exceptionToRethrow(), nullptr);
    EXPECT_EQ(machine.takeError(), kTransient);
  }
  {
    // An input may be kept and given later: it holds its own copy.
    RetryMachine machine(fixed(1, {}), options);
    machine.step({}, RetryInput::start());
    std::optional<RetryInput> kept;
    try {
      throw std::runtime_error("kept");
    } catch (...) {
      // The exception_ptr returned by current_exception() is a temporary that dies at the end of
      // this statement, and the handler ends right after it. An input that held a mere reference
      // would dangle by the time it is given to the machine.
      kept.emplace(RetryInput::threw(std::current_exception()));
    }
    machine.step({}, *kept);
    try {
      std::rethrow_exception(machine.takeError());
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "kept");
    }
  }
}

TEST(RetryMachine, RefusesInputsThatDoNotFitAndChangesNothing) {
  RetryOptions options;
  RetryMachine machine(fixed(3, seconds(1)), options);
  // The cast to void discards the result explicitly, as the expression is here only for what it
  // throws.
  EXPECT_THROW(static_cast<void>(machine.attempt()), std::logic_error)
      << "no attempt before the start";
  // Each stage gets inputs that belong to another one: ends of an attempt or a wait before the
  // start, a second start or the end of a wait during an attempt, and a failure during a wait. The
  // valid step that follows each group shows that the refused ones left the state as it was.
  EXPECT_THROW(machine.step({}, RetryInput::succeeded()), std::logic_error);
  EXPECT_THROW(machine.step({}, RetryInput::waited()), std::logic_error);
  ASSERT_EQ(machine.step({}, RetryInput::start()).kind, Act::startAttempt);
  EXPECT_THROW(machine.step({}, RetryInput::start()), std::logic_error);
  EXPECT_THROW(machine.step({}, RetryInput::waitCut({})), std::logic_error);
  ASSERT_EQ(machine.step({}, RetryInput::failed()).kind, Act::wait);
  EXPECT_THROW(machine.step({}, RetryInput::failed()), std::logic_error);
  EXPECT_EQ(machine.step(seconds(1), RetryInput::waited()).kind,
            Act::startAttempt);
  // A number of 2 shows that the failure refused during the wait was not counted as an attempt.
  EXPECT_EQ(machine.attempt().number, 2U);
}

// A failure must say what failed. One that names no error is refused
// before anything sees it: the observer, the classifiers, the budget.
TEST(RetryMachine, RefusesAFailureThatNamesNoError) {
  struct Row {
    const char* name = "";
    RetryInput failure = RetryInput::failed();
  };
  // A code counts as clear when its value is 0, whatever its category, and a decision to retry
  // that comes with it does not make it acceptable.
  const Row rows[] = {
      {"a clear code", RetryInput::failedWith(std::error_code())},
      {"a clear code of another category",
       RetryInput::failedWith(std::error_code(0, std::generic_category()))},
      {"a clear code with its own decision",
       RetryInput::failedWith(std::error_code(), RetryDecision::retry())},
      {"a null exception", RetryInput::threw(nullptr)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    int calls = 0;  // of the observer, the classifiers and the budget
    CountingBudget budget;
    RetryOptions options;
    options.budget = &budget;
    options.observer = [&calls](const RetryEvent&) { ++calls; };
    options.retryOnError = [&calls](const std::error_code&) {
      ++calls;
      return RetryDecision::retry();
    };
    options.retryOn = [&calls](const std::exception_ptr&) {
      ++calls;
      return RetryDecision::retry();
    };
    RetryMachine machine(fixed(3, seconds(1)), options);
    ASSERT_EQ(machine.step({}, RetryInput::start()).kind, Act::startAttempt);
    EXPECT_THROW(machine.step({}, row.failure), std::logic_error);
    // The calls are counted from before the start, so the zero also says that starting an attempt
    // sends the observer no event. The budget's requests are left out of the sum, because the
    // start does tell it of the request.
    EXPECT_EQ(calls + budget.failures + budget.asked, 0);
    // The attempt is still in flight, and its real end is taken.
    EXPECT_EQ(machine.attempt().number, 1U);
    // The refused failure did not use up the attempt: a failure with a real code is judged as the
    // first one and leads to a wait.
    EXPECT_EQ(machine.step({}, RetryInput::failedWith(kRefused)).kind,
              Act::wait);
  }
}

// Whatever passes out (the observer's exception, a classifier's), the
// observer sees exactly one final event.
TEST(RetryMachine, SendsOneFinalEventWhateverPassesOut) {
  struct Row {
    const char* name = "";
    bool classifierThrows = false;
    bool observerThrowsOnFailure = false;
    std::vector<std::string> events;
  };
  // The failure is announced before it is classified, so a classifier that throws leaves
  // attemptFailed first and one gaveUp after it. Once the observer itself has thrown, it is sent
  // nothing more, not even when the run is abandoned.
  const Row rows[] = {
      {"classifier throws", true, false, {"attemptFailed", "gaveUp"}},
      {"observer throws", false, true, {"attemptFailed"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> events;
    RetryOptions options;
    options.retryOnError = [&row](const std::error_code&) -> RetryDecision {
      if (row.classifierThrows) {
        throw std::runtime_error("classifier");
      }
      return RetryDecision::retry();
    };
    options.observer = [&](const RetryEvent& event) {
      // Recorded before the throw below, so that the event the observer fails on is in the list
      // too.
      events.emplace_back(idioms::toString(event.kind));
      if (row.observerThrowsOnFailure &&
          event.kind == RetryEvent::Kind::attemptFailed) {
        throw std::runtime_error("observer");
      }
    };
    RetryMachine machine(fixed(3, seconds(1)), options);
    machine.step({}, RetryInput::start());
    EXPECT_THROW(machine.step({}, RetryInput::failedWith(kRefused)),
                 std::runtime_error);
    // Called twice to show that abandoning a run that is already over is harmless and adds no
    // second final event.
    machine.abandon();
    machine.abandon();
    EXPECT_EQ(events, row.events);
    EXPECT_TRUE(machine.done());
  }
}

}  // namespace
