// Tests of the general retry loop, on simulated time: stopping, budgets,
// transient exceptions, values, the observer's events, seeds and
// cancellation (the last with one real, cancelled wait).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "idioms/retry.hpp"
#include "testing/expect_throw.hpp"

namespace {

using idioms::Backoff;
using idioms::CancelSource;
using idioms::Jitter;
using idioms::ManualClock;
using idioms::RetryDecision;
using idioms::RetryEvent;
using idioms::RetryOptions;
using idioms::RetryPolicy;
using idioms::StopReason;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

class Transient : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class Fatal : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// Derives from Transient: a classifier by type must retry it too.
class Timeout : public Transient {
 public:
  using Transient::Transient;
};

// Plays one attempt after another from a script, one character each, on a
// simulated clock: 'F' returns a failure, 'S' success, 'T' throws Transient,
// 'O' throws Timeout, 'X' throws Fatal. Each attempt takes `attemptTime`.
// Past the end of the script it keeps failing. Thrown messages name the
// attempt: "attempt 3".
class Script {
 public:
  Script(std::string steps, ManualClock& clock, nanoseconds attemptTime = {})
      : steps_(std::move(steps)), clock_(clock), attemptTime_(attemptTime) {}

  bool operator()() {
    clock_.advance(attemptTime_);
    ++calls_;
    const char step = calls_ <= steps_.size() ? steps_[calls_ - 1] : 'F';
    const std::string message = "attempt " + std::to_string(calls_);
    switch (step) {
      case 'S':
        return true;
      case 'T':
        throw Transient(message);
      case 'O':
        throw Timeout(message);
      case 'X':
        throw Fatal(message);
      default:
        return false;
    }
  }

  [[nodiscard]] std::size_t calls() const { return calls_; }

 private:
  std::string steps_;
  ManualClock& clock_;
  nanoseconds attemptTime_;
  std::size_t calls_ = 0;
};

RetryPolicy fixedPolicy(std::uint32_t maxAttempts, nanoseconds wait) {
  RetryPolicy policy;
  policy.maxAttempts = maxAttempts;
  policy.backoff = idioms::fixedWait(wait);
  return policy;
}

RetryPolicy policyOf(std::uint32_t maxAttempts, const Backoff& backoff) {
  RetryPolicy policy;
  policy.maxAttempts = maxAttempts;
  policy.backoff = backoff;
  return policy;
}

RetryPolicy withBudget(RetryPolicy policy, nanoseconds budget) {
  policy.maxElapsed = budget;
  return policy;
}

const Backoff kDoubling{milliseconds(100), 2.0, nanoseconds::max(),
                        Jitter::none};
const Backoff kTenfold{seconds(1), 10.0, nanoseconds::max(), Jitter::none};

struct StopCase {
  const char* name;
  RetryPolicy policy;
  const char* steps;
  nanoseconds attemptTime;  // what each attempt takes on the clock
  std::uint32_t attempts;   // expected from here on
  StopReason reason;
  nanoseconds waited;
  nanoseconds elapsed;
};

const StopCase stopCases[] = {
    {"SucceedsAtOnce", fixedPolicy(3, seconds(1)), /*steps=*/"S",
     /*attemptTime=*/{}, /*attempts=*/1, StopReason::succeeded,
     /*waited=*/{}, /*elapsed=*/{}},
    {"SucceedsOnLastAttempt", fixedPolicy(3, seconds(1)), /*steps=*/"FFS",
     /*attemptTime=*/{}, /*attempts=*/3, StopReason::succeeded,
     /*waited=*/seconds(2), /*elapsed=*/seconds(2)},
    {"NoWaitAfterTheLastAttempt", fixedPolicy(3, seconds(1)), /*steps=*/"FFF",
     /*attemptTime=*/{}, /*attempts=*/3, StopReason::attemptsExhausted,
     /*waited=*/seconds(2), /*elapsed=*/seconds(2)},
    {"ZeroAttemptsReadAsOne", fixedPolicy(0, seconds(1)), /*steps=*/"FS",
     /*attemptTime=*/{}, /*attempts=*/1, StopReason::attemptsExhausted,
     /*waited=*/{}, /*elapsed=*/{}},
    {"OneAttempt", fixedPolicy(1, seconds(1)), /*steps=*/"F",
     /*attemptTime=*/{}, /*attempts=*/1, StopReason::attemptsExhausted,
     /*waited=*/{}, /*elapsed=*/{}},
    {"GrowingWaits", policyOf(5, kDoubling), /*steps=*/"FFFF",
     /*attemptTime=*/{}, /*attempts=*/5, StopReason::attemptsExhausted,
     /*waited=*/milliseconds(1500), /*elapsed=*/milliseconds(1500)},
    // Waits of 100 ms from 0: the wait after attempt k ends at k × 100 ms.
    // The tenth would end exactly on the budget of 1 s and leave nothing for
    // attempt 11, so it never starts.
    {"NoAttemptStartsWithNothingLeft",
     withBudget(fixedPolicy(100, milliseconds(100)), seconds(1)),
     /*steps=*/"", /*attemptTime=*/{}, /*attempts=*/10,
     StopReason::deadlineReached, /*waited=*/milliseconds(900),
     /*elapsed=*/milliseconds(900)},
    // Attempts of 50 ms count against the budget as well.
    {"BudgetCountsTheAttempts",
     withBudget(fixedPolicy(100, milliseconds(100)), seconds(1)),
     /*steps=*/"", /*attemptTime=*/milliseconds(50), /*attempts=*/7,
     StopReason::deadlineReached, /*waited=*/milliseconds(600),
     /*elapsed=*/milliseconds(950)},
    // Waits of 100, 200, 400 ms end at 700 ms; the next, of 800 ms, would end
    // past 1 s and is never started.
    {"LongLastWaitNeverStarts", withBudget(policyOf(10, kDoubling), seconds(1)),
     /*steps=*/"", /*attemptTime=*/{}, /*attempts=*/4,
     StopReason::deadlineReached, /*waited=*/milliseconds(700),
     /*elapsed=*/milliseconds(700)},
    // The first attempt always starts, whatever the budget.
    {"ZeroBudgetAllowsOneAttempt",
     withBudget(fixedPolicy(5, milliseconds(1)), {}), /*steps=*/"",
     /*attemptTime=*/{}, /*attempts=*/1, StopReason::deadlineReached,
     /*waited=*/{}, /*elapsed=*/{}},
    {"NegativeBudgetReadAsZero",
     withBudget(fixedPolicy(5, milliseconds(1)), seconds(-1)), /*steps=*/"",
     /*attemptTime=*/{}, /*attempts=*/1, StopReason::deadlineReached,
     /*waited=*/{}, /*elapsed=*/{}},
    {"SuccessWithinTheBudget",
     withBudget(fixedPolicy(9, milliseconds(100)), seconds(1)),
     /*steps=*/"FFS", /*attemptTime=*/{}, /*attempts=*/3, StopReason::succeeded,
     /*waited=*/milliseconds(200),
     /*elapsed=*/milliseconds(200)},
    // Waits of 1 s, 10 s, 100 s...: nine of them make 111,111,111 s, and
    // the tenth, of 10^9 s, would end past a budget of 10^18 ns.
    {"BudgetStopsTenfoldWaits",
     withBudget(policyOf(40, kTenfold), nanoseconds(1'000'000'000'000'000'000)),
     /*steps=*/"", /*attemptTime=*/{}, /*attempts=*/10,
     StopReason::deadlineReached, /*waited=*/seconds(111'111'111),
     /*elapsed=*/seconds(111'111'111)},
    // Even the largest budget is a budget: ten waits make 1,111,111,111 s,
    // and the eleventh, of 10^10 s, would end past nanoseconds::max(). No
    // sum wraps round or saturates into passing for one that fits.
    {"LargestBudgetStopsAWaitPastIt",
     withBudget(policyOf(40, kTenfold), nanoseconds::max()), /*steps=*/"",
     /*attemptTime=*/{}, /*attempts=*/11, StopReason::deadlineReached,
     /*waited=*/seconds(1'111'111'111), /*elapsed=*/seconds(1'111'111'111)},
};

class RetryStops : public ::testing::TestWithParam<StopCase> {};

TEST_P(RetryStops, AttemptsWaitsAndReason) {
  const StopCase& c = GetParam();
  ManualClock clock;
  Script script(c.steps, clock, c.attemptTime);
  RetryOptions options;
  options.clock = &clock;

  const auto result = idioms::retry(script, c.policy, options);

  EXPECT_EQ(script.calls(), c.attempts);
  EXPECT_EQ(result.report.attempts, c.attempts);
  EXPECT_EQ(result.report.reason, c.reason)
      << idioms::toString(result.report.reason);
  EXPECT_EQ(result.succeeded(), c.reason == StopReason::succeeded);
  EXPECT_EQ(result.report.waited, c.waited);
  EXPECT_EQ(result.report.elapsed, c.elapsed);
  EXPECT_EQ(clock.now(), c.elapsed);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RetryStops, ::testing::ValuesIn(stopCases),
    [](const ::testing::TestParamInfo<StopCase>& paramInfo) {
      return std::string(paramInfo.param.name);
    });

// What a call ended with: the report's reason, or the exception that came
// out of it, as "Transient: attempt 3".
struct Ending {
  std::optional<StopReason> reason;
  std::string thrown;
};

struct ExceptionCase {
  const char* name;
  idioms::Classifier classifier;
  const char* steps;
  std::uint32_t maxAttempts;
  std::size_t calls;
  Ending ending;
};

idioms::Classifier retryMessagesWith(const std::string& word) {
  return [word](const std::exception_ptr& error) {
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      return std::string(e.what()).find(word) != std::string::npos
                 ? RetryDecision::retry()
                 : RetryDecision::stop();
    }
  };
}

const ExceptionCase exceptionCases[] = {
    {"DefaultPassesTransientOutAtOnce", /*classifier=*/{}, /*steps=*/"TS",
     /*maxAttempts=*/5, /*calls=*/1,
     /*ending=*/{std::nullopt, "Transient: attempt 1"}},
    {"ByTypeRetriesTransient", idioms::retryOnExceptions<Transient>(),
     /*steps=*/"TTS", /*maxAttempts=*/5, /*calls=*/3,
     /*ending=*/{StopReason::succeeded, ""}},
    {"ByTypeRetriesDerivedTypes", idioms::retryOnExceptions<Transient>(),
     /*steps=*/"OTS", /*maxAttempts=*/5, /*calls=*/3,
     /*ending=*/{StopReason::succeeded, ""}},
    {"ByTypePassesOthersOut", idioms::retryOnExceptions<Transient>(),
     /*steps=*/"TXS", /*maxAttempts=*/5, /*calls=*/2,
     /*ending=*/{std::nullopt, "Fatal: attempt 2"}},
    {"SeveralTypes", idioms::retryOnExceptions<Fatal, Timeout>(),
     /*steps=*/"XOS", /*maxAttempts=*/5, /*calls=*/3,
     /*ending=*/{StopReason::succeeded, ""}},
    {"LastTransientRethrownWhenAttemptsRunOut",
     idioms::retryOnExceptions<Transient>(), /*steps=*/"FTT",
     /*maxAttempts=*/3, /*calls=*/3,
     /*ending=*/{std::nullopt, "Transient: attempt 3"}},
    {"FailureAfterTransientIsReported", idioms::retryOnExceptions<Transient>(),
     /*steps=*/"TTF", /*maxAttempts=*/3, /*calls=*/3,
     /*ending=*/{StopReason::attemptsExhausted, ""}},
    {"ByPredicate", retryMessagesWith("attempt 1"), /*steps=*/"TTS",
     /*maxAttempts=*/5, /*calls=*/2,
     /*ending=*/{std::nullopt, "Transient: attempt 2"}},
};

class RetryExceptions : public ::testing::TestWithParam<ExceptionCase> {};

TEST_P(RetryExceptions, RetriesTransientOnesAndPassesTheRestOutUnchanged) {
  const ExceptionCase& c = GetParam();
  ManualClock clock;
  Script script(c.steps, clock);
  RetryOptions options;
  options.clock = &clock;
  options.retryOn = c.classifier;

  Ending ending;
  try {
    ending.reason =
        idioms::retry(script, fixedPolicy(c.maxAttempts, milliseconds(10)),
                      options)
            .report.reason;
  } catch (const Fatal& e) {
    ending.thrown = std::string("Fatal: ") + e.what();
  } catch (const Transient& e) {
    ending.thrown = std::string("Transient: ") + e.what();
  }

  EXPECT_EQ(script.calls(), c.calls);
  EXPECT_EQ(ending.reason, c.ending.reason);
  EXPECT_EQ(ending.thrown, c.ending.thrown);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RetryExceptions, ::testing::ValuesIn(exceptionCases),
    [](const ::testing::TestParamInfo<ExceptionCase>& paramInfo) {
      return std::string(paramInfo.param.name);
    });

TEST(RetryAfter, WaitsTheHintAsItStandsWithinTheBudget) {
  // The policy's waits are jittered and capped at 1 ms; the hint is neither.
  RetryPolicy policy;
  policy.maxAttempts = 5;
  policy.backoff = {milliseconds(1), 2.0, milliseconds(1), Jitter::full};
  const auto hint = [](const std::exception_ptr& /*error*/) {
    return RetryDecision::retryAfter(seconds(5));
  };

  {
    ManualClock clock;
    Script script("TTS", clock);
    RetryOptions options;
    options.clock = &clock;
    options.retryOn = hint;
    const auto result = idioms::retry(script, policy, options);
    EXPECT_TRUE(result.succeeded());
    EXPECT_EQ(result.report.waited, seconds(10));
  }
  {
    // A hint that would overrun the budget ends the run, and the exception
    // comes out as it was thrown.
    ManualClock clock;
    Script script("TTS", clock);
    RetryOptions options;
    options.clock = &clock;
    options.retryOn = hint;
    policy.maxElapsed = seconds(7);
    IDIOMS_EXPECT_THROW_MSG(idioms::retry(script, policy, options), Transient,
                            "attempt 2");
    EXPECT_EQ(clock.now(), seconds(5));
  }
}

TEST(RetryValues, ComeBackFromTheAttemptThatSucceeded) {
  ManualClock clock;
  RetryOptions options;
  options.clock = &clock;

  int calls = 0;
  const auto third = idioms::retry(
      [&calls]() -> std::optional<std::string> {
        ++calls;
        if (calls < 3) {
          return std::nullopt;
        }
        return "value of call " + std::to_string(calls);
      },
      fixedPolicy(5, milliseconds(1)), options);
  EXPECT_EQ(third.value, "value of call 3");
  EXPECT_EQ(third.report.attempts, 3U);

  const auto none = idioms::retry([] { return std::optional<int>(); },
                                  fixedPolicy(4, milliseconds(1)), options);
  EXPECT_FALSE(none.value.has_value());
  EXPECT_EQ(none.report.reason, StopReason::attemptsExhausted);

  // A move-only value and a move-only operation, called in place.
  auto moveOnly = [owned = std::make_unique<int>(41)]() {
    return std::optional<std::unique_ptr<int>>(
        std::make_unique<int>(*owned + 1));
  };
  const auto pointer =
      idioms::retry(moveOnly, fixedPolicy(1, milliseconds(1)), options);
  ASSERT_TRUE(pointer.value.has_value());
  EXPECT_EQ(**pointer.value, 42);
}

// Writes each event on one line, e.g. "failed 2 Transient(attempt 2)".
std::string describe(const RetryEvent& event) {
  std::ostringstream line;
  switch (event.kind) {
    case RetryEvent::Kind::attemptFailed:
      line << "failed " << event.attempt;
      if (event.error) {
        try {
          std::rethrow_exception(event.error);
        } catch (const std::exception& e) {
          line << " error(" << e.what() << ")";
        }
      }
      break;
    case RetryEvent::Kind::waiting:
      line << "wait " << event.attempt << " "
           << std::chrono::duration_cast<milliseconds>(event.wait).count()
           << "ms";
      break;
    case RetryEvent::Kind::succeeded:
      line << "succeeded " << event.attempt;
      break;
    case RetryEvent::Kind::gaveUp:
      line << "gave up " << event.attempt << " "
           << idioms::toString(event.reason);
      break;
    case RetryEvent::Kind::hedgeSent:
      line << "hedge " << event.attempt;
      break;
  }
  return line.str();
}

TEST(RetryObserver, SeesEveryEventInOrder) {
  struct Case {
    const char* steps;
    std::uint32_t maxAttempts;
    std::vector<std::string> events;
  };
  const Case cases[] = {
      {"FTS",
       5,
       {"failed 1", "wait 1 100ms", "failed 2 error(attempt 2)", "wait 2 200ms",
        "succeeded 3"}},
      {"FF",
       2,
       {"failed 1", "wait 1 100ms", "failed 2", "gave up 2 attemptsExhausted"}},
      {"X", 2, {"failed 1 error(attempt 1)", "gave up 1 notRetryable"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.steps);
    ManualClock clock;
    Script script(c.steps, clock);
    std::vector<std::string> events;
    RetryOptions options;
    options.clock = &clock;
    options.retryOn = idioms::retryOnExceptions<Transient>();
    options.observer = [&events](const RetryEvent& event) {
      events.push_back(describe(event));
    };
    try {
      idioms::retry(script, policyOf(c.maxAttempts, kDoubling), options);
    } catch (const Fatal&) {
      events.emplace_back("threw");
    }
    if (c.steps[0] == 'X') {
      EXPECT_EQ(events.back(), "threw");
      events.pop_back();
    }
    EXPECT_EQ(events, c.events);
  }
}

TEST(RetryObserver, WhatItThrowsIsNotTakenForAFailedAttempt) {
  ManualClock clock;
  Script script("S", clock);
  RetryOptions options;
  options.clock = &clock;
  options.retryOn = [](const std::exception_ptr& /*error*/) {
    return RetryDecision::retry();
  };
  options.observer = [](const RetryEvent& /*event*/) {
    throw std::logic_error("observer");
  };
  EXPECT_THROW(idioms::retry(script, fixedPolicy(5, milliseconds(1)), options),
               std::logic_error);
  EXPECT_EQ(script.calls(), 1U);
}

// A clock whose waits throw, as a pause that cannot be taken might.
class ThrowingClock final : public idioms::Clock {
 public:
  nanoseconds now() override { return {}; }
  bool sleepFor(nanoseconds /*wait*/,
                const idioms::CancelToken& /*cancel*/) override {
    throw std::runtime_error("clock");
  }
};

TEST(RetryObserver, SeesExactlyOneFinalEventWhateverPassesOut) {
  struct Case {
    const char* name;
    const char* steps;
    idioms::Classifier retryOn;
    idioms::ErrorClassifier retryOnError;
    bool returnsCodes;  // 'F' returns a set error code instead of false
    bool throwingClock;
    const char* finalEvent;
  };
  const auto throwsLogicError = [](const auto& /*failure*/) -> RetryDecision {
    throw std::logic_error("classifier");
  };
  const Case cases[] = {
      {"Succeeds", /*steps=*/"FS", /*retryOn=*/{}, /*retryOnError=*/{},
       /*returnsCodes=*/false, /*throwingClock=*/false, "succeeded 2"},
      {"RunsOut", /*steps=*/"FF", /*retryOn=*/{}, /*retryOnError=*/{},
       /*returnsCodes=*/false, /*throwingClock=*/false,
       "gave up 2 attemptsExhausted"},
      {"NotRetryableException", /*steps=*/"X", /*retryOn=*/{},
       /*retryOnError=*/{}, /*returnsCodes=*/false, /*throwingClock=*/false,
       "gave up 1 notRetryable"},
      {"ClassifierThrows", /*steps=*/"T", throwsLogicError,
       /*retryOnError=*/{}, /*returnsCodes=*/false, /*throwingClock=*/false,
       "gave up 1 notRetryable"},
      {"ErrorClassifierThrows", /*steps=*/"F", /*retryOn=*/{}, throwsLogicError,
       /*returnsCodes=*/true, /*throwingClock=*/false,
       "gave up 1 notRetryable"},
      {"ClockThrows", /*steps=*/"FS", /*retryOn=*/{}, /*retryOnError=*/{},
       /*returnsCodes=*/false, /*throwingClock=*/true,
       "gave up 1 notRetryable"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock manual;
    ThrowingClock throwing;
    Script script(c.steps, manual);
    std::vector<std::string> events;
    RetryOptions options;
    options.clock =
        c.throwingClock ? static_cast<idioms::Clock*>(&throwing) : &manual;
    options.retryOn = c.retryOn;
    options.retryOnError = c.retryOnError;
    options.observer = [&events](const RetryEvent& event) {
      events.push_back(describe(event));
    };
    try {
      if (c.returnsCodes) {
        idioms::retry(
            [&script] {
              return script() ? std::error_code()
                              : std::make_error_code(std::errc::timed_out);
            },
            fixedPolicy(2, milliseconds(1)), options);
      } else {
        idioms::retry(script, fixedPolicy(2, milliseconds(1)), options);
      }
    } catch (const std::exception& /*passedOut*/) {
    }
    const auto isFinal = [](const std::string& event) {
      return event.rfind("succeeded", 0) == 0 || event.rfind("gave up", 0) == 0;
    };
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), c.finalEvent);
    EXPECT_EQ(std::count_if(events.begin(), events.end(), isFinal), 1);
  }
}

TEST(RetryObserver, IsNotCalledAgainOnceItThrew) {
  ManualClock clock;
  Script script("FFF", clock);
  int calls = 0;
  RetryOptions options;
  options.clock = &clock;
  options.observer = [&calls](const RetryEvent& event) {
    ++calls;
    if (event.kind == RetryEvent::Kind::waiting) {
      throw std::logic_error("observer");
    }
  };
  EXPECT_THROW(idioms::retry(script, fixedPolicy(3, milliseconds(1)), options),
               std::logic_error);
  EXPECT_EQ(calls, 2);  // attemptFailed, then the waiting event that threw
  EXPECT_EQ(script.calls(), 1U);
}

TEST(RetryDefaults, BracesMeanTheGeneralFormWithItsDefaults) {
  int calls = 0;
  const auto result = idioms::retry(
      [&calls] {
        ++calls;
        return true;
      },
      {}, {});
  EXPECT_TRUE(result.succeeded());
  EXPECT_EQ(result.report.attempts, 1U);
  EXPECT_EQ(calls, 1);
}

TEST(RetryDefaults, DefaultPolicyWaitsAreJitteredGrowingAndCapped) {
  const RetryPolicy defaults;
  EXPECT_EQ(defaults.maxAttempts, 3U);
  EXPECT_GE(defaults.maxRetryAfter, seconds(1));
  EXPECT_LE(defaults.maxRetryAfter, std::chrono::minutes(5));

  // Many failures with the default backoff, on simulated time.
  RetryPolicy policy;
  policy.maxAttempts = 2000;
  std::vector<nanoseconds> waits;
  ManualClock clock;
  RetryOptions options;
  options.clock = &clock;
  options.seed = 1;
  options.observer = [&waits](const RetryEvent& event) {
    if (event.kind == RetryEvent::Kind::waiting) {
      waits.push_back(event.wait);
    }
  };
  idioms::retry([] { return false; }, policy, options);
  ASSERT_EQ(waits.size(), 1999U);
  // The first wait is short but not fixed; later ones grow to the cap of
  // 10 s and never pass it.
  EXPECT_LE(waits[0], milliseconds(100));
  EXPECT_NE(waits[0], waits[1]);
  const nanoseconds longest = *std::max_element(waits.begin(), waits.end());
  EXPECT_LE(longest, seconds(10));
  EXPECT_GT(longest, seconds(5));
  EXPECT_GT(std::set<nanoseconds>(waits.begin(), waits.end()).size(), 1000U);
}

// A budget that grants `retriesLeft` retries and counts what the loop tells
// it.
struct CountingBudget final : idioms::RetryBudget {
  explicit CountingBudget(int retries) : retriesLeft(retries) {}

  void recordRequest(nanoseconds /*now*/) noexcept override { ++requests; }
  void recordSuccess(nanoseconds /*now*/) noexcept override { ++successes; }
  void recordFailure(nanoseconds /*now*/) noexcept override { ++failures; }
  bool tryRetry(nanoseconds /*now*/) noexcept override {
    ++asked;
    return retriesLeft-- > 0;
  }

  int retriesLeft;
  int requests = 0;
  int successes = 0;
  int failures = 0;
  int asked = 0;
};

TEST(RetryBudget, ARefusedRetryEndsTheLoop) {
  ManualClock clock;
  CountingBudget budget(2);
  std::vector<std::string> events;
  RetryOptions options;
  options.clock = &clock;
  options.budget = &budget;
  options.observer = [&events](const RetryEvent& event) {
    events.push_back(describe(event));
  };
  Script failing("", clock);
  const auto refused =
      idioms::retry(failing, fixedPolicy(10, milliseconds(100)), options);
  EXPECT_EQ(refused.report.reason, StopReason::budgetExhausted);
  EXPECT_EQ(refused.report.attempts, 3U);
  EXPECT_EQ(refused.report.waited, milliseconds(200));
  EXPECT_EQ(events.back(), "gave up 3 budgetExhausted");
  EXPECT_EQ(budget.requests, 1);
  EXPECT_EQ(budget.failures, 3);
  EXPECT_EQ(budget.asked, 3);

  // Only retries are asked for: the first attempt never is, nor is a retry
  // that the attempts or the time budget rule out anyway.
  Script succeeding("FS", clock);
  CountingBudget generous(100);
  options.budget = &generous;
  idioms::retry(succeeding, fixedPolicy(10, milliseconds(100)), options);
  Script exhausted("FF", clock);
  idioms::retry(exhausted, fixedPolicy(2, milliseconds(100)), options);
  EXPECT_EQ(generous.requests, 2);
  EXPECT_EQ(generous.successes, 1);
  EXPECT_EQ(generous.failures, 3);
  EXPECT_EQ(generous.asked, 2);
}

TEST(RetryBudget, ATokenBucketSharedByCallsStopsTheirRetries) {
  // Ten tokens; each failure takes one, and retries go ahead only while more
  // than five are left: the first call makes five attempts, the next one.
  ManualClock clock;
  idioms::TokenBucketBudget budget({/*maxTokens=*/10, /*tokenRatio=*/0.1});
  RetryOptions options;
  options.clock = &clock;
  options.budget = &budget;
  Script first("", clock);
  const auto firstResult =
      idioms::retry(first, fixedPolicy(10, milliseconds(1)), options);
  EXPECT_EQ(firstResult.report.attempts, 5U);
  EXPECT_EQ(firstResult.report.reason, StopReason::budgetExhausted);
  Script second("", clock);
  const auto secondResult =
      idioms::retry(second, fixedPolicy(10, milliseconds(1)), options);
  EXPECT_EQ(secondResult.report.attempts, 1U);
  EXPECT_EQ(secondResult.report.reason, StopReason::budgetExhausted);
  EXPECT_DOUBLE_EQ(budget.tokens(), 4.0);
}

// The waits that one call chose, as its observer saw them.
std::vector<nanoseconds> waitsOfOneCall(std::optional<std::uint64_t> seed) {
  ManualClock clock;
  Script script("", clock);
  std::vector<nanoseconds> waits;
  RetryOptions options;
  options.clock = &clock;
  options.seed = seed;
  options.observer = [&waits](const RetryEvent& event) {
    if (event.kind == RetryEvent::Kind::waiting) {
      waits.push_back(event.wait);
    }
  };
  idioms::retry(
      script, policyOf(20, {milliseconds(10), 2.0, seconds(10), Jitter::full}),
      options);
  return waits;
}

TEST(RetrySeeds, AGivenSeedRepeatsAndNoSeedDrawsAFreshOne) {
  EXPECT_EQ(waitsOfOneCall(5), waitsOfOneCall(5));
  EXPECT_NE(waitsOfOneCall(5), waitsOfOneCall(6));
  EXPECT_NE(waitsOfOneCall(std::nullopt), waitsOfOneCall(std::nullopt));
}

TEST(RetrySeeds, ConcurrentCallsShareNoState) {
  // Each thread's run must choose exactly the waits that the same seed
  // chooses alone.
  constexpr int kThreads = 8;
  std::vector<std::vector<nanoseconds>> alone;
  alone.reserve(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    alone.push_back(waitsOfOneCall(static_cast<std::uint64_t>(i)));
  }
  std::vector<std::vector<nanoseconds>> together(kThreads);
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([i, &together] {
      for (int round = 0; round < 50; ++round) {
        together[static_cast<std::size_t>(i)] =
            waitsOfOneCall(static_cast<std::uint64_t>(i));
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  EXPECT_EQ(together, alone);
}

TEST(RetryCancel, AnotherThreadWakesATenMinuteWait) {
  CancelSource shutdown;
  RetryOptions options;  // real, steady time
  options.cancel = shutdown.token();
  int calls = 0;

  // Read before the canceller starts, so that its 50 ms all fall inside
  // `took` however late this thread runs again.
  const auto start = std::chrono::steady_clock::now();
  std::thread canceller([&shutdown] {
    std::this_thread::sleep_for(milliseconds(50));
    shutdown.cancel();
  });
  const auto result = idioms::retry(
      [&calls] {
        ++calls;
        return false;
      },
      fixedPolicy(3, minutes(10)), options);
  const auto took = std::chrono::steady_clock::now() - start;
  canceller.join();

  EXPECT_EQ(result.report.reason, StopReason::cancelled);
  EXPECT_EQ(calls, 1);
  EXPECT_GE(took, milliseconds(50));
  EXPECT_LT(took, minutes(1));
  // The wait began after the canceller did, by as much as this thread was
  // held up before its first attempt: it lasted most of the 50 ms, and
  // never longer than the call.
  EXPECT_GE(result.report.waited, milliseconds(25));
  EXPECT_LE(result.report.waited, took);
}

TEST(RetryCancel, NoAttemptStartsAfterACancel) {
  ManualClock clock;
  RetryOptions options;
  options.clock = &clock;

  {
    CancelSource early;
    early.cancel();
    options.cancel = early.token();
    int calls = 0;
    const auto result = idioms::retry(
        [&calls] {
          ++calls;
          return true;
        },
        fixedPolicy(3, seconds(1)), options);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(result.report.attempts, 0U);
    EXPECT_EQ(result.report.reason, StopReason::cancelled);
  }
  {
    // The operation reads the same token; cancelled during attempt 2, the
    // run neither waits nor starts attempt 3.
    CancelSource source;
    options.cancel = source.token();
    int calls = 0;
    const auto result = idioms::retry(
        [&calls, &source] {
          if (++calls == 2) {
            source.cancel();
          }
          return false;
        },
        fixedPolicy(5, seconds(1)), options);
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(result.report.reason, StopReason::cancelled);
    EXPECT_EQ(result.report.waited, seconds(1));
    EXPECT_EQ(clock.now(), seconds(1));
  }
}

// A cancel that fired is a cancel, however the attempt that saw it ends:
// one that honours Attempt::cancel and returns a failure the run would
// otherwise call permanent, or fail for good on, or retry, stops the run
// as cancelled, as the asynchronous form does.
TEST(RetryCancel, AnAttemptThatEndsAfterTheCancelEndsTheRunAsCancelled) {
  struct Case {
    const char* name = "";
    std::uint32_t maxAttempts = 1;
    std::error_code returned;  // what the cancelled attempt returns
    RetryDecision verdict = RetryDecision::retry();  // the classifier's
  };
  const std::error_code aborted =
      std::make_error_code(std::errc::operation_canceled);
  const Case cases[] = {
      {"would be retried", 5, aborted, RetryDecision::retry()},
      {"would be permanent", 5, aborted, RetryDecision::stop()},
      {"was the last attempt", 1, aborted, RetryDecision::retry()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    CancelSource source;
    RetryOptions options;
    options.clock = &clock;
    options.cancel = source.token();
    options.retryOnError = [&c](const std::error_code&) { return c.verdict; };
    std::vector<std::string> events;
    options.observer = [&events](const RetryEvent& event) {
      events.push_back(describe(event));
    };
    int calls = 0;
    const auto result = idioms::retry(
        [&](const idioms::Attempt& attempt) {
          ++calls;
          source.cancel();  // as a shutdown that comes during the attempt
          return attempt.cancel.cancelled() ? c.returned : std::error_code();
        },
        fixedPolicy(c.maxAttempts, seconds(1)), options);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(result.report.reason, StopReason::cancelled);
    EXPECT_EQ(result.last, c.returned);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back(), "gave up 1 cancelled");
  }
}

// The events of the blocking form carry the code the attempt returned, and
// a code in another category with the same value is not the same error.
TEST(RetryObserver, FailedAttemptsCarryTheirErrorCode) {
  ManualClock clock;
  RetryOptions options;
  options.clock = &clock;
  options.retryOnError = idioms::retryOnErrors({std::errc::connection_refused});
  std::vector<std::error_code> codes;
  options.observer = [&codes](const RetryEvent& event) {
    if (event.kind == RetryEvent::Kind::attemptFailed) {
      codes.push_back(event.code);
    }
  };
  const std::error_code refused =
      std::make_error_code(std::errc::connection_refused);
  // The same number in the iostream category is a stream error, not a
  // refused connection: it is not retried.
  const std::error_code lookalike(refused.value(), std::iostream_category());
  const std::error_code returned[] = {refused, refused, lookalike};
  std::size_t calls = 0;
  const auto result =
      idioms::retry([&] { return returned[std::min<std::size_t>(calls++, 2)]; },
                    fixedPolicy(5, milliseconds(1)), options);
  EXPECT_EQ(result.report.reason, StopReason::notRetryable);
  EXPECT_EQ(result.report.attempts, 3U);
  EXPECT_EQ(codes, (std::vector<std::error_code>{refused, refused, lookalike}));
}

// A shared budget counts only failures that are to be retried: failures a
// caller calls permanent (a 403, say) and attempts cut short by a cancel
// say nothing of the server's health, and must not stop other callers'
// retries.
TEST(RetryBudget, PermanentFailuresAndCancelsLeaveTheBudgetAlone) {
  ManualClock clock;
  idioms::TokenBucketBudget budget({/*maxTokens=*/10, /*tokenRatio=*/0.1});
  RetryOptions options;
  options.clock = &clock;
  options.budget = &budget;
  options.retryOnError = idioms::retryOnErrors({std::errc::timed_out});
  const std::error_code forbidden =
      std::make_error_code(std::errc::permission_denied);
  for (int call = 0; call < 50; ++call) {
    const auto result = idioms::retry([&] { return forbidden; },
                                      fixedPolicy(3, milliseconds(1)), options);
    ASSERT_EQ(result.report.reason, StopReason::notRetryable);
  }
  CancelSource source;
  RetryOptions cancelled = options;
  cancelled.cancel = source.token();
  for (int call = 0; call < 20; ++call) {
    idioms::retry(
        [&] {
          source.cancel();
          return std::make_error_code(std::errc::timed_out);
        },
        fixedPolicy(3, milliseconds(1)), cancelled);
  }
  EXPECT_DOUBLE_EQ(budget.tokens(), 10.0);

  // Transient failures still count: a caller that keeps timing out drains
  // it as before.
  const auto draining =
      idioms::retry([] { return std::make_error_code(std::errc::timed_out); },
                    fixedPolicy(100, milliseconds(1)), options);
  EXPECT_EQ(draining.report.reason, StopReason::budgetExhausted);
  EXPECT_EQ(draining.report.attempts, 5U);
}

// A value with a const member can be neither assigned nor default
// constructed; the loop only ever constructs it in place.
TEST(RetryValues, NeedOnlyBeMoveConstructible) {
  struct Reading {
    const int value;
  };
  ManualClock clock;
  RetryOptions options;
  options.clock = &clock;
  int calls = 0;
  const auto optional = idioms::retry(
      [&calls]() -> std::optional<Reading> {
        return ++calls < 3 ? std::nullopt : std::optional<Reading>({calls});
      },
      fixedPolicy(5, milliseconds(1)), options);
  ASSERT_TRUE(optional.value);
  EXPECT_EQ(optional.value->value, 3);

  calls = 0;
  const auto outcome = idioms::retry(
      [&calls] {
        ++calls;
        return calls < 4 ? idioms::fail(Reading{calls})
                         : idioms::succeed(Reading{calls});
      },
      fixedPolicy(3, milliseconds(1)), options);
  EXPECT_FALSE(outcome.value);
  ASSERT_TRUE(outcome.last);
  EXPECT_EQ(outcome.last->value, 3);
}

// The blocking form skips its clock reads only when nothing needs the time:
// a retry budget is told the time of each outcome on the run's clock.
TEST(RetryBudget, IsToldTheTimeOfEachOutcome) {
  struct TimedBudget final : idioms::RetryBudget {
    void recordRequest(nanoseconds now) noexcept override {
      calls.push_back("request " + std::to_string(now.count()));
    }
    void recordSuccess(nanoseconds now) noexcept override {
      calls.push_back("success " + std::to_string(now.count()));
    }
    void recordFailure(nanoseconds now) noexcept override {
      calls.push_back("failure " + std::to_string(now.count()));
    }
    bool tryRetry(nanoseconds now) noexcept override {
      calls.push_back("retry " + std::to_string(now.count()));
      return true;
    }
    std::vector<std::string> calls;
  };
  ManualClock clock(seconds(7));
  TimedBudget budget;
  RetryOptions options;
  options.clock = &clock;
  options.budget = &budget;
  Script script("FFS", clock, nanoseconds(5));
  idioms::retry(script, fixedPolicy(5, nanoseconds(100)), options);
  const std::string t0 = std::to_string(nanoseconds(seconds(7)).count());
  const auto at = [](std::int64_t ns) {
    return std::to_string(nanoseconds(seconds(7)).count() + ns);
  };
  EXPECT_EQ(budget.calls, (std::vector<std::string>{
                              "request " + t0, "failure " + at(5),
                              "retry " + at(5), "failure " + at(110),
                              "retry " + at(110), "success " + at(215)}));
}

}  // namespace
