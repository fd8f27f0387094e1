// Tests of failures as values: every kind of outcome an attempt may return
// goes through the same stop rules, events and report; what the loop gave
// up on comes back whole; and an attempt is told its context.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "idioms/retry.hpp"
#include "testing/expect_throw.hpp"

namespace {

using idioms::Attempt;
using idioms::Jitter;
using idioms::ManualClock;
using idioms::RetryDecision;
using idioms::RetryEvent;
using idioms::RetryOptions;
using idioms::RetryPolicy;
using idioms::StopReason;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// A hint the scripts below give, and the error codes they return: one per
// step, so that the last code names the step it came from.
constexpr seconds kHint{5};
const std::error_code kTransientCode =
    std::make_error_code(std::errc::connection_refused);
const std::error_code kPermanentCode =
    std::make_error_code(std::errc::permission_denied);
const std::error_code kHintedCode =
    std::make_error_code(std::errc::resource_unavailable_try_again);

class Transient : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class Hinted : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
class Permanent : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The kinds of outcome under test, each driven by the same script of steps:
// 'S' succeeds, 'F' fails (to retry), 'P' fails for good, 'H' fails with a
// retry-after hint of kHint.
enum class Kind { boolean, optional, outcome, errorCode, voidThrowing };

const char* nameOf(Kind kind) {
  switch (kind) {
    case Kind::boolean:
      return "Bool";
    case Kind::optional:
      return "Optional";
    case Kind::outcome:
      return "Outcome";
    case Kind::errorCode:
      return "ErrorCode";
    case Kind::voidThrowing:
      return "Void";
  }
  return "?";
}

// Whether a kind can say 'P' and 'H': bool and optional cannot.
bool judgesItself(Kind kind) {
  return kind != Kind::boolean && kind != Kind::optional;
}

RetryEvent::Failure failureOf(Kind kind) {
  switch (kind) {
    case Kind::errorCode:
      return RetryEvent::Failure::errorCode;
    case Kind::voidThrowing:
      return RetryEvent::Failure::exception;
    default:
      return RetryEvent::Failure::value;
  }
}

// What one run came to, the same for every kind: values are named after the
// step and attempt that made them, e.g. "S3" or "F2".
struct Summary {
  std::uint32_t attempts = 0;
  StopReason reason = StopReason::succeeded;
  nanoseconds waited{};
  std::optional<std::string> value;
  std::optional<std::string> last;
  std::vector<std::string> events;
  bool failuresOfTheKind = true;  // every attemptFailed event says the kind

  bool operator==(const Summary& other) const {
    return attempts == other.attempts && reason == other.reason &&
           waited == other.waited && value == other.value &&
           last == other.last && events == other.events &&
           failuresOfTheKind == other.failuresOfTheKind;
  }
};

std::ostream& operator<<(std::ostream& out, const Summary& s) {
  out << "{attempts " << s.attempts << ", " << idioms::toString(s.reason)
      << ", waited " << s.waited.count() << "ns, value "
      << s.value.value_or("-") << ", last " << s.last.value_or("-")
      << ", events";
  for (const std::string& event : s.events) {
    out << " [" << event << "]";
  }
  return out << (s.failuresOfTheKind ? "}" : ", wrong failure kind}");
}

std::string describe(const RetryEvent& event) {
  std::string line = idioms::toString(event.kind);
  line += " " + std::to_string(event.attempt);
  if (event.kind == RetryEvent::Kind::waiting) {
    line += " " +
            std::to_string(
                std::chrono::duration_cast<milliseconds>(event.wait).count()) +
            "ms";
  }
  if (event.kind == RetryEvent::Kind::gaveUp) {
    line += std::string(" ") + idioms::toString(event.reason);
  }
  return line;
}

struct OutcomeCase {
  const char* name;
  const char* steps;
  RetryPolicy policy;
  bool needsJudgement;  // uses 'P' or 'H'
  Summary expected;
};

RetryPolicy doubling(std::uint32_t maxAttempts) {
  RetryPolicy policy;
  policy.maxAttempts = maxAttempts;
  policy.backoff = {milliseconds(100), 2.0, seconds(10), Jitter::none};
  return policy;
}

RetryPolicy withBudget(RetryPolicy policy, nanoseconds budget) {
  policy.maxElapsed = budget;
  return policy;
}

RetryPolicy withHintCap(RetryPolicy policy, nanoseconds cap) {
  policy.maxRetryAfter = cap;
  return policy;
}

const OutcomeCase outcomeCases[] = {
    {"SucceedsAtOnce",
     /*steps=*/"S",
     doubling(3),
     /*needsJudgement=*/false,
     {/*attempts=*/1, StopReason::succeeded, /*waited=*/{}, /*value=*/"S1",
      /*last=*/std::nullopt, /*events=*/{"succeeded 1"}}},
    {"SucceedsOnTheThirdAttempt",
     /*steps=*/"FFS",
     doubling(3),
     /*needsJudgement=*/false,
     {/*attempts=*/3,
      StopReason::succeeded,
      /*waited=*/milliseconds(300),
      /*value=*/"S3",
      /*last=*/std::nullopt,
      /*events=*/
      {"attemptFailed 1", "waiting 1 100ms", "attemptFailed 2",
       "waiting 2 200ms", "succeeded 3"}}},
    {"RunsOutOfAttempts",
     /*steps=*/"FFF",
     doubling(3),
     /*needsJudgement=*/false,
     {/*attempts=*/3,
      StopReason::attemptsExhausted,
      /*waited=*/milliseconds(300),
      /*value=*/std::nullopt,
      /*last=*/"F3",
      /*events=*/
      {"attemptFailed 1", "waiting 1 100ms", "attemptFailed 2",
       "waiting 2 200ms", "attemptFailed 3", "gaveUp 3 attemptsExhausted"}}},
    // The second wait, of 200 ms, would end at 300 ms, past the budget.
    {"RunsOutOfBudget",
     /*steps=*/"FFFF",
     withBudget(doubling(9), milliseconds(250)),
     /*needsJudgement=*/false,
     {/*attempts=*/2,
      StopReason::deadlineReached,
      /*waited=*/milliseconds(100),
      /*value=*/std::nullopt,
      /*last=*/"F2",
      /*events=*/
      {"attemptFailed 1", "waiting 1 100ms", "attemptFailed 2",
       "gaveUp 2 deadlineReached"}}},
    {"PermanentFailureStopsAtOnce",
     /*steps=*/"FPS",
     doubling(5),
     /*needsJudgement=*/true,
     {/*attempts=*/2,
      StopReason::notRetryable,
      /*waited=*/milliseconds(100),
      /*value=*/std::nullopt,
      /*last=*/"P2",
      /*events=*/
      {"attemptFailed 1", "waiting 1 100ms", "attemptFailed 2",
       "gaveUp 2 notRetryable"}}},
    // The hint is waited as it stands and does not advance the schedule.
    {"HintIsWaited",
     /*steps=*/"HFS",
     doubling(5),
     /*needsJudgement=*/true,
     {/*attempts=*/3,
      StopReason::succeeded,
      /*waited=*/seconds(5) + milliseconds(100),
      /*value=*/"S3",
      /*last=*/std::nullopt,
      /*events=*/
      {"attemptFailed 1", "waiting 1 5000ms", "attemptFailed 2",
       "waiting 2 100ms", "succeeded 3"}}},
    {"HintIsCutToTheCap",
     /*steps=*/"HS",
     withHintCap(doubling(5), seconds(2)),
     /*needsJudgement=*/true,
     {/*attempts=*/2, StopReason::succeeded, /*waited=*/seconds(2),
      /*value=*/"S2", /*last=*/std::nullopt,
      /*events=*/{"attemptFailed 1", "waiting 1 2000ms", "succeeded 2"}}},
    {"HintPastTheBudgetStops",
     /*steps=*/"HS",
     withBudget(doubling(5), seconds(3)),
     /*needsJudgement=*/true,
     {/*attempts=*/1, StopReason::deadlineReached, /*waited=*/{},
      /*value=*/std::nullopt, /*last=*/"H1",
      /*events=*/{"attemptFailed 1", "gaveUp 1 deadlineReached"}}},
};

// Runs `c` with an operation of `kind` and sums up what came back.
Summary runWith(Kind kind, const OutcomeCase& c) {
  ManualClock clock;
  std::uint32_t calls = 0;
  const std::string steps = c.steps;
  // The step of the next call, and the name of what it makes.
  auto nextStep = [&calls, &steps]() {
    ++calls;
    return calls <= steps.size() ? steps[calls - 1] : 'F';
  };
  auto named = [&calls](char step) {
    return std::string(1, step) + std::to_string(calls);
  };

  Summary summary;
  RetryOptions options;
  options.clock = &clock;
  options.rethrowOnGiveUp = false;
  StopReason finalReason = StopReason::succeeded;
  options.observer = [&summary, &finalReason, kind](const RetryEvent& event) {
    summary.events.push_back(describe(event));
    if (event.kind == RetryEvent::Kind::gaveUp) {
      finalReason = event.reason;
    }
    if (event.kind == RetryEvent::Kind::attemptFailed &&
        event.failure != failureOf(kind)) {
      summary.failuresOfTheKind = false;
    }
  };
  options.retryOnError = [](const std::error_code& code) {
    if (code == kPermanentCode) {
      return RetryDecision::stop();
    }
    return code == kHintedCode ? RetryDecision::retryAfter(kHint)
                               : RetryDecision::retry();
  };
  options.retryOn = [](const std::exception_ptr& error) {
    try {
      std::rethrow_exception(error);
    } catch (const Hinted&) {
      return RetryDecision::retryAfter(kHint);
    } catch (const Transient&) {
      return RetryDecision::retry();
    } catch (...) {
      return RetryDecision::stop();
    }
  };

  auto fill = [&summary](const auto& result) {
    summary.attempts = result.report.attempts;
    summary.reason = result.report.reason;
    summary.waited = result.report.waited;
  };
  switch (kind) {
    case Kind::boolean: {
      const auto result =
          idioms::retry([&] { return nextStep() == 'S'; }, c.policy, options);
      fill(result);
      if (result.succeeded()) {
        summary.value = named('S');
      } else {
        summary.last = named('F');
      }
      break;
    }
    case Kind::optional: {
      const auto result = idioms::retry(
          [&]() -> std::optional<std::string> {
            if (nextStep() == 'S') {
              return named('S');
            }
            return std::nullopt;
          },
          c.policy, options);
      fill(result);
      summary.value = result.value;
      if (!result.succeeded()) {
        summary.last = named('F');
      }
      break;
    }
    case Kind::outcome: {
      const auto result = idioms::retry(
          [&](const Attempt& /*attempt*/) {
            const char step = nextStep();
            switch (step) {
              case 'S':
                return idioms::succeed(named(step));
              case 'P':
                return idioms::fail(named(step), RetryDecision::stop());
              case 'H':
                return idioms::fail(named(step),
                                    RetryDecision::retryAfter(kHint));
              default:
                return idioms::fail(named(step));
            }
          },
          c.policy, options);
      fill(result);
      summary.value = result.value;
      summary.last = result.last;
      break;
    }
    case Kind::errorCode: {
      const auto result = idioms::retry(
          [&]() -> std::error_code {
            switch (nextStep()) {
              case 'S':
                return {};
              case 'P':
                return kPermanentCode;
              case 'H':
                return kHintedCode;
              default:
                return kTransientCode;
            }
          },
          c.policy, options);
      fill(result);
      if (result.succeeded()) {
        summary.value = named('S');
      }
      if (result.last) {
        const char step = *result.last == kPermanentCode ? 'P'
                          : *result.last == kHintedCode  ? 'H'
                                                         : 'F';
        summary.last = named(step);
      }
      break;
    }
    case Kind::voidThrowing: {
      try {
        const auto result = idioms::retry(
            [&] {
              const char step = nextStep();
              switch (step) {
                case 'S':
                  return;
                case 'P':
                  throw Permanent(named(step));
                case 'H':
                  throw Hinted(named(step));
                default:
                  throw Transient(named(step));
              }
            },
            c.policy, options);
        fill(result);
        if (result.succeeded()) {
          summary.value = named('S');
        }
        if (result.error) {
          try {
            std::rethrow_exception(result.error);
          } catch (const std::exception& e) {
            summary.last = e.what();
          }
        }
      } catch (const Permanent& e) {
        // A permanent exception passes out without a report: the final
        // event says why the run stopped, and the simulated clock, which
        // only the waits move, how long it waited.
        summary.attempts = calls;
        summary.reason = finalReason;
        summary.waited = clock.now();
        summary.last = e.what();
      }
      break;
    }
  }
  EXPECT_EQ(calls, summary.attempts);
  return summary;
}

class RetryOutcomes
    : public ::testing::TestWithParam<std::tuple<Kind, OutcomeCase>> {};

TEST_P(RetryOutcomes, ShareTheStopRulesEventsAndReport) {
  const auto& [kind, c] = GetParam();
  EXPECT_EQ(runWith(kind, c), c.expected);
}

// Every case for every kind that can say what the case needs.
std::vector<std::tuple<Kind, OutcomeCase>> kindsAndCases() {
  std::vector<std::tuple<Kind, OutcomeCase>> all;
  for (const Kind kind : {Kind::boolean, Kind::optional, Kind::outcome,
                          Kind::errorCode, Kind::voidThrowing}) {
    for (const OutcomeCase& c : outcomeCases) {
      if (!c.needsJudgement || judgesItself(kind)) {
        all.emplace_back(kind, c);
      }
    }
  }
  return all;
}

INSTANTIATE_TEST_SUITE_P(Cases, RetryOutcomes,
                         ::testing::ValuesIn(kindsAndCases()),
                         [](const auto& paramInfo) {
                           return std::string(
                                      nameOf(std::get<0>(paramInfo.param))) +
                                  std::get<1>(paramInfo.param).name;
                         });

TEST(RetryOutcomes, MoveOnlyValuesComeBackInValueAndLast) {
  ManualClock clock;
  RetryOptions options;
  options.clock = &clock;
  int calls = 0;
  auto attempt = [&calls] {
    ++calls;
    auto made = std::make_unique<int>(calls);
    return calls == 3 ? idioms::succeed(std::move(made))
                      : idioms::fail(std::move(made));
  };

  auto accepted = idioms::retry(attempt, doubling(5), options);
  ASSERT_TRUE(accepted.value.has_value());
  EXPECT_EQ(**accepted.value, 3);
  EXPECT_FALSE(accepted.last.has_value());

  calls = 0;
  auto givenUp = idioms::retry(attempt, doubling(2), options);
  EXPECT_FALSE(givenUp.value.has_value());
  ASSERT_TRUE(givenUp.last.has_value());
  EXPECT_EQ(**givenUp.last, 2);
}

TEST(RetryOutcomes, ErrorCodesAreNotRetriedUnlessClassifiedTransient) {
  ManualClock clock;
  RetryOptions options;
  options.clock = &clock;
  int calls = 0;
  auto refused = [&calls] {
    ++calls;
    return std::error_code(ECONNREFUSED, std::system_category());
  };

  const auto byDefault = idioms::retry(refused, doubling(3), options);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(byDefault.report.reason, StopReason::notRetryable);
  EXPECT_EQ(byDefault.last, refused());

  // The system's code matches the portable condition it maps onto.
  struct Case {
    std::error_code code;
    StopReason reason = StopReason::succeeded;
    int calls = 0;
  };
  const Case cases[] = {
      {std::error_code(ECONNREFUSED, std::system_category()),
       StopReason::attemptsExhausted, 3},
      {std::make_error_code(std::errc::timed_out),
       StopReason::attemptsExhausted, 3},
      {std::make_error_code(std::errc::permission_denied),
       StopReason::notRetryable, 1},
      {std::make_error_code(std::io_errc::stream), StopReason::notRetryable, 1},
  };
  options.retryOnError = idioms::retryOnErrors(
      {std::errc::connection_refused, std::errc::timed_out});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code.message());
    calls = 0;
    const auto result = idioms::retry(
        [&] {
          ++calls;
          return c.code;
        },
        doubling(3), options);
    EXPECT_EQ(result.report.reason, c.reason);
    EXPECT_EQ(calls, c.calls);
    EXPECT_EQ(result.last, c.code);
  }
}

TEST(RetryGivingUp, KeepsTheLastTransientExceptionOrRethrowsIt) {
  ManualClock clock;
  RetryOptions options;
  options.clock = &clock;
  options.retryOn = idioms::retryOnExceptions<Transient>();
  int calls = 0;
  auto flaky = [&calls]() -> bool {
    throw Transient("attempt " + std::to_string(++calls));
  };

  // By default the exception itself comes out, unchanged.
  IDIOMS_EXPECT_THROW_MSG(idioms::retry(flaky, doubling(3), options), Transient,
                          "attempt 3");

  // Kept, it comes back beside the report.
  calls = 0;
  options.rethrowOnGiveUp = false;
  const auto result = idioms::retry(flaky, doubling(3), options);
  EXPECT_EQ(result.report.reason, StopReason::attemptsExhausted);
  EXPECT_EQ(result.report.attempts, 3U);
  EXPECT_EQ(result.report.waited, milliseconds(300));
  ASSERT_TRUE(result.error);
  IDIOMS_EXPECT_THROW_MSG(std::rethrow_exception(result.error), Transient,
                          "attempt 3");
}

// An attempt that takes `attemptTime` on the clock and records what it was
// told.
struct Told {
  std::uint32_t number;
  std::optional<nanoseconds> timeLeft;
  std::optional<nanoseconds> timeout;
};

std::vector<Told> attemptsOf(const RetryPolicy& policy,
                             nanoseconds attemptTime) {
  ManualClock clock;
  RetryOptions options;
  options.clock = &clock;
  std::vector<Told> told;
  idioms::retry(
      [&](const Attempt& attempt) {
        told.push_back({attempt.number, attempt.timeLeft, attempt.timeout});
        clock.advance(attemptTime);
        return false;
      },
      policy, options);
  return told;
}

bool operator==(const Told& a, const Told& b) {
  return a.number == b.number && a.timeLeft == b.timeLeft &&
         a.timeout == b.timeout;
}

std::ostream& operator<<(std::ostream& out, const Told& t) {
  auto show = [&out](const std::optional<nanoseconds>& d) {
    if (d) {
      out << std::chrono::duration_cast<milliseconds>(*d).count() << "ms";
    } else {
      out << "-";
    }
  };
  out << "{" << t.number << " left ";
  show(t.timeLeft);
  out << " timeout ";
  show(t.timeout);
  return out << "}";
}

TEST(RetryAttempt, IsToldItsNumberTimeLeftAndTimeout) {
  RetryPolicy policy;
  policy.maxAttempts = 10;
  policy.backoff = idioms::fixedWait(seconds(1));
  policy.maxElapsed = seconds(10);
  policy.attemptTimeout = seconds(3);
  // Attempts of 2 s and waits of 1 s: attempts start at 0, 3, 6 and 9 s;
  // the fourth has 1 s left, less than the attempt timeout.
  EXPECT_EQ(attemptsOf(policy, seconds(2)),
            (std::vector<Told>{{1, seconds(10), seconds(3)},
                               {2, seconds(7), seconds(3)},
                               {3, seconds(4), seconds(3)},
                               {4, seconds(1), seconds(1)}}));

  policy.maxElapsed.reset();
  policy.maxAttempts = 2;
  EXPECT_EQ(attemptsOf(policy, seconds(2)),
            (std::vector<Told>{{1, std::nullopt, seconds(3)},
                               {2, std::nullopt, seconds(3)}}));
  policy.attemptTimeout.reset();
  EXPECT_EQ(attemptsOf(policy, seconds(2)),
            (std::vector<Told>{{1, std::nullopt, std::nullopt},
                               {2, std::nullopt, std::nullopt}}));
}

TEST(RetryAttempt, NeverStartsWithLessThanTheMinimumLeft) {
  RetryPolicy policy;
  policy.maxAttempts = 100;
  policy.backoff = idioms::fixedWait(milliseconds(100));
  policy.maxElapsed = seconds(1);
  policy.minAttemptTime = milliseconds(250);
  // Attempt k starts at (k - 1) × 100 ms; the eighth, at 700 ms, is the
  // last with 250 ms left.
  const std::vector<Told> told = attemptsOf(policy, {});
  ASSERT_EQ(told.size(), 8U);
  for (const Told& attempt : told) {
    EXPECT_GE(attempt.timeLeft, milliseconds(250)) << attempt;
  }

  // An attempt that overran the budget leaves nothing: no wait of 0 lets
  // another start.
  policy.minAttemptTime = {};
  policy.backoff = idioms::fixedWait({});
  EXPECT_EQ(attemptsOf(policy, milliseconds(600)),
            (std::vector<Told>{{1, seconds(1), seconds(1)},
                               {2, milliseconds(400), milliseconds(400)}}));
}

// A clock whose waits last twice as long as asked, as an overloaded machine's
// may: the budget is checked again before each attempt.
class LateClock final : public idioms::Clock {
 public:
  nanoseconds now() override { return clock_.now(); }
  bool sleepFor(nanoseconds wait, const idioms::CancelToken& cancel) override {
    return clock_.sleepFor(2 * wait, cancel);
  }

 private:
  ManualClock clock_;
};

TEST(RetryAttempt, NoneStartsWhenAWaitOverranTheBudget) {
  LateClock clock;
  RetryOptions options;
  options.clock = &clock;
  RetryPolicy policy = doubling(10);
  policy.backoff = idioms::fixedWait(milliseconds(600));
  policy.maxElapsed = seconds(1);
  int calls = 0;
  const auto result = idioms::retry(
      [&calls] {
        ++calls;
        return false;
      },
      policy, options);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(result.report.reason, StopReason::deadlineReached);
  EXPECT_EQ(result.report.elapsed, milliseconds(1200));
}

}  // namespace
