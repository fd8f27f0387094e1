// Client-side throttling: the refusal probability's formula over its
// window on a `now` of the test's making, its draws from a fixed seed
// (so that every count below is the same on every run), and the machines
// that ask it before the first attempt.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <limits>
#include <system_error>
#include <vector>

#include "idioms/retry.hpp"
#include "idioms/retry/budget.hpp"
#include "idioms/retry/hedge_machine.hpp"

namespace {

using idioms::ThrottlingBudget;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

ThrottlingBudget::Options seeded(double k, nanoseconds window) {
  ThrottlingBudget::Options options;
  options.k = k;
  options.window = window;
  options.seed = 42;
  return options;
}

// Counts `requests` requests and `accepts` accepts at `now`.
void feed(ThrottlingBudget& budget, int requests, int accepts,
          nanoseconds now) {
  for (int i = 0; i < accepts; ++i) {
    budget.recordSuccess(now);
  }
  for (int i = 0; i < requests; ++i) {
    static_cast<void>(budget.tryRequest(now));
  }
}

struct FormulaCase {
  const char* name;
  double k;
  int requests;
  int accepts;
  double probability;
};

class ThrottlingFormula : public testing::TestWithParam<FormulaCase> {};

TEST_P(ThrottlingFormula, IsTheExcessOverRequestsPlusOne) {
  const FormulaCase& c = GetParam();
  ThrottlingBudget budget(seeded(c.k, seconds(120)));
  feed(budget, c.requests, c.accepts, seconds(5));
  EXPECT_DOUBLE_EQ(budget.refusalProbability(seconds(5)), c.probability);
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    Cases, ThrottlingFormula,
    testing::Values(FormulaCase{"nothingYet", 2, 0, 0, 0.0},
                    FormulaCase{"allAccepted", 2, 10, 10, 0.0},
                    FormulaCase{"halfAcceptedIsTheEdgeAtK2", 2, 10, 5, 0.0},
                    FormulaCase{"fewerAccepted", 2, 10, 4, 2.0 / 11.0},
                    FormulaCase{"noneAccepted", 2, 10, 0, 10.0 / 11.0},
                    FormulaCase{"k1ShedsSooner", 1, 10, 5, 5.0 / 11.0},
                    FormulaCase{"k3ShedsLater", 3, 10, 3, 1.0 / 11.0},
                    FormulaCase{"kBelow1IsReadAs1", 0.5, 10, 5, 5.0 / 11.0},
                    FormulaCase{"kNaNIsReadAs1", kNaN, 10, 5, 5.0 / 11.0}),
    [](const testing::TestParamInfo<FormulaCase>& paramInfo) {
      return paramInfo.param.name;
    });

// Twelve buckets of 10 s over a window of 120 s: what was counted in
// [0, 10 s) counts until 120 s, and not from then on.
TEST(ThrottlingWindow, ForgetsWhatIsOlderThanTheWindow) {
  ThrottlingBudget budget(seeded(2, seconds(120)));
  feed(budget, 10, 0, seconds(0));
  EXPECT_DOUBLE_EQ(budget.refusalProbability(seconds(0)), 10.0 / 11.0);
  EXPECT_DOUBLE_EQ(budget.refusalProbability(seconds(120) - nanoseconds(1)),
                   10.0 / 11.0);
  EXPECT_EQ(budget.refusalProbability(seconds(120)), 0.0);

  // Accepts expire as requests do: 10 requests at 50 s and 5 accepts at
  // 0 s leave 10 / 11 once the accepts have gone.
  ThrottlingBudget mixed(seeded(2, seconds(120)));
  feed(mixed, 0, 5, seconds(0));
  feed(mixed, 10, 0, seconds(50));
  EXPECT_EQ(mixed.refusalProbability(seconds(119)), 0.0);
  EXPECT_DOUBLE_EQ(mixed.refusalProbability(seconds(120)), 10.0 / 11.0);
}

TEST(ThrottlingWindow, AnEarlierNowCountsAsTheLatestSeen) {
  ThrottlingBudget budget(seeded(2, seconds(120)));
  feed(budget, 10, 0, seconds(200));
  feed(budget, 10, 0, seconds(10));  // a thread whose clock was read early
  EXPECT_DOUBLE_EQ(budget.refusalProbability(seconds(200)), 20.0 / 21.0);
}

// With about half the requests to be refused, 2000 draws from a fixed seed
// refuse about half: the bounds are six standard deviations wide, and the
// seed makes the count the same on every run. The same seed repeats every
// answer; another gives other answers.
TEST(ThrottlingDraws, RefuseAtTheirProbabilityAndRepeatFromTheirSeed) {
  const auto answers = [](std::uint64_t seed) {
    ThrottlingBudget::Options options = seeded(2, seconds(120));
    options.seed = seed;
    ThrottlingBudget budget(options);
    // 200000 requests, 50000 accepted: (200000 − 100000) / 200001 ≈ 0.5,
    // which the 2000 draws below move by less than 0.005.
    feed(budget, 200000, 50000, seconds(1));
    std::vector<bool> allowed;
    allowed.reserve(2000);
    for (int i = 0; i < 2000; ++i) {
      allowed.push_back(budget.tryRequest(seconds(1)));
    }
    return allowed;
  };
  const std::vector<bool> first = answers(7);
  const auto refused = std::count(first.begin(), first.end(), false);
  EXPECT_GT(refused, 1000 - 135);
  EXPECT_LT(refused, 1000 + 135);
  EXPECT_EQ(answers(7), first);
  EXPECT_NE(answers(8), first);
}

TEST(ThrottlingDraws, AHealthyDependencyIsNeverRefused) {
  ThrottlingBudget budget(seeded(2, seconds(120)));
  for (int i = 0; i < 1000; ++i) {
    ASSERT_TRUE(budget.tryRequest(milliseconds(i)));
    budget.recordSuccess(milliseconds(i));
  }
  EXPECT_EQ(budget.refusalProbability(seconds(1)), 0.0);
}

// The budgets that gate only retries allow every first attempt, whatever
// state they are in.
TEST(ThrottlingHook, OtherBudgetsAllowEveryRequest) {
  idioms::TokenBucketBudget empty({0, 0});
  idioms::RatioBudget ratio;
  for (int i = 0; i < 100; ++i) {
    empty.recordFailure(seconds(i));
    EXPECT_TRUE(empty.tryRequest(seconds(i)));
    EXPECT_TRUE(ratio.tryRequest(seconds(i)));
    EXPECT_FALSE(empty.tryRetry(seconds(i)));
  }
}

// A throttle that refuses all but about one request in a million, from
// requests that were never accepted.
void saturate(ThrottlingBudget& budget, nanoseconds now) {
  feed(budget, 1'000'000, 0, now);
}

TEST(RetryBehindAThrottle, ARefusedCallMakesNoAttemptAndEndsAsThrottled) {
  idioms::ManualClock clock(seconds(1));
  ThrottlingBudget budget(seeded(2, seconds(120)));
  saturate(budget, clock.now());
  idioms::ConcurrencyLimiter limiter(idioms::FixedLimit{1});
  std::vector<idioms::RetryEvent::Kind> seen;
  idioms::RetryOptions options;
  options.clock = &clock;
  options.budget = &budget;
  options.limiter = &limiter;
  options.observer = [&seen](const idioms::RetryEvent& event) {
    seen.push_back(event.kind);
  };
  int calls = 0;
  const auto result = idioms::retry(
      [&] {
        ++calls;
        return std::error_code();
      },
      idioms::RetryPolicy{}, options);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(result.report.reason, idioms::StopReason::throttled);
  EXPECT_EQ(result.report.attempts, 0U);
  EXPECT_EQ(result.report.limited, 0U);
  EXPECT_EQ(seen, std::vector<idioms::RetryEvent::Kind>{
                      idioms::RetryEvent::Kind::gaveUp});
}

// A retry is a request too: after one refused failure the next retry is
// drawn against the throttle's probability, here almost 1.
TEST(RetryBehindAThrottle, GatesRetriesAsRequests) {
  idioms::ManualClock clock(seconds(1));
  ThrottlingBudget budget(seeded(2, seconds(120)));
  idioms::RetryOptions options;
  options.clock = &clock;
  options.budget = &budget;
  options.retryOnError = idioms::retryOnErrors({std::errc::connection_refused});
  int calls = 0;
  const auto result = idioms::retry(
      [&] {
        ++calls;
        saturate(budget, clock.now());  // the rest of the client fails too
        return std::make_error_code(std::errc::connection_refused);
      },
      idioms::RetryPolicy{}, options);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(result.report.reason, idioms::StopReason::budgetExhausted);
}

TEST(HedgeBehindAThrottle, ARefusedCallSendsNothing) {
  ThrottlingBudget budget(seeded(2, seconds(120)));
  saturate(budget, milliseconds(0));
  idioms::RetryOptions options;
  options.budget = &budget;
  idioms::HedgeMachine machine(idioms::HedgePolicy{}, options);
  const idioms::HedgeAction action =
      machine.step(milliseconds(0), idioms::HedgeInput::start());
  EXPECT_EQ(action.start, 0U);
  EXPECT_TRUE(action.done);
  EXPECT_EQ(machine.report().reason, idioms::StopReason::throttled);
  EXPECT_EQ(machine.report().attempts, 0U);
}

}  // namespace
