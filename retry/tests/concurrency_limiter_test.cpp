// Tests of the concurrency limiter's core on a `now` of the test's making:
// the fixed limit, AIMD and the gradient rule from scripts of reports, the
// re-learning of the shortest round trip, a limit cut below the permits
// out, permits (moves, a second report, a drop unreported) and the
// policies refused.

#include "idioms/retry/concurrency_limiter.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

using idioms::AimdLimit;
using idioms::ConcurrencyLimiter;
using idioms::ConcurrencyLimiterPolicy;
using idioms::FixedLimit;
using idioms::GradientLimit;
using idioms::LimiterAdmission;
using idioms::LimiterPermit;
using idioms::LimiterRefusal;
using idioms::LimitOutcome;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// Takes a permit at `now`, which must be given.
LimiterPermit acquire(ConcurrencyLimiter& limiter, nanoseconds now) {
  LimiterAdmission admission = limiter.tryAcquire(now);
  EXPECT_TRUE(admission.admitted());
  return admission ? std::move(admission.permit()) : LimiterPermit{};
}

TEST(ConcurrencyLimiter,
     AFixedLimitRejectsAtOnceWithItsReasonAndLearnsNothing) {
  ConcurrencyLimiter limiter(FixedLimit{3});
  std::vector<LimiterPermit> permits;
  permits.reserve(5);
  for (int i = 0; i < 3; ++i) {
    permits.push_back(acquire(limiter, seconds(i)));
  }
  LimiterAdmission full = limiter.tryAcquire(seconds(3));
  ASSERT_FALSE(full);
  EXPECT_EQ(full.rejection().reason, LimiterRefusal::full);
  EXPECT_EQ(full.rejection().limit, 3U);
  EXPECT_EQ(full.rejection().inFlight, 3U);
  // Drops and timeouts do not cut a bulkhead; the reports free their slots.
  permits[0].dropped(seconds(4));
  permits[1].timedOut(seconds(4));
  EXPECT_EQ(limiter.snapshot().limit, 3U);
  EXPECT_EQ(limiter.snapshot().inFlight, 1U);
  permits.push_back(acquire(limiter, seconds(5)));
  permits.push_back(acquire(limiter, seconds(5)));
  EXPECT_FALSE(limiter.tryAcquire(seconds(5)));
}

// The use docs/limits.md shows: one limiter per dependency, a permit per
// call, a rejection answered at once.
TEST(ConcurrencyLimiter, TheDocumentedUseRejectsTheCallOverTheLimit) {
  // [snippet limiter-shared]
  // One limiter for every call to one dependency; it must outlive them.
  idioms::ConcurrencyLimiter limiter(idioms::AimdLimit{/*initialLimit=*/2,
                                                       /*minLimit=*/1,
                                                       /*maxLimit=*/50,
                                                       /*backoffRatio=*/0.9});
  // [end snippet]
  // Declared after the limiter, so that they end before it.
  std::vector<std::string> answers;
  std::vector<LimiterPermit> inFlight;
  const auto callBackend = [&answers, &inFlight, &limiter](nanoseconds now) {
    // [snippet limiter-usage]
    idioms::LimiterAdmission admission = limiter.tryAcquire(now);
    if (!admission) {
      // Rejected at once, with the reason and the limit it met.
      answers.push_back("busy: limit " +
                        std::to_string(admission.rejection().limit));
      return;
    }
    idioms::LimiterPermit permit = std::move(admission.permit());
    // ... send the request; then, as its answer says:
    //   permit.succeeded(now), permit.dropped(now), permit.timedOut(now)
    // A permit dropped unreported gives its slot back and teaches nothing.
    // [end snippet]
    answers.emplace_back("sent");
    inFlight.push_back(std::move(permit));
  };
  for (int call = 0; call < 3; ++call) {
    callBackend(seconds(call));
  }
  EXPECT_EQ(answers,
            (std::vector<std::string>{"sent", "sent", "busy: limit 2"}));
}

// A script of permits, one letter each, every one acquired and then
// reported at once: S success, D dropped, T timeout, I ignored, R released
// unreported. `limits` holds the limit after each letter.
struct AimdCase {
  const char* name;
  AimdLimit options;
  const char* script;
  std::vector<std::uint32_t> limits;
};

class Aimd : public testing::TestWithParam<AimdCase> {};

TEST_P(Aimd, FollowsItsScript) {
  const AimdCase& tested = GetParam();
  ConcurrencyLimiter limiter(tested.options);
  std::vector<std::uint32_t> limits;
  nanoseconds now = seconds(1);
  for (const char* letter = tested.script; *letter != '\0'; ++letter) {
    LimiterPermit permit = acquire(limiter, now);
    now += milliseconds(10);
    switch (*letter) {
      case 'S':
        permit.succeeded(now);
        break;
      case 'D':
        permit.dropped(now);
        break;
      case 'T':
        permit.timedOut(now);
        break;
      case 'I':
        permit.report(LimitOutcome::ignored, now);
        break;
      default:
        permit.release();
        break;
    }
    limits.push_back(limiter.snapshot().limit);
  }
  EXPECT_EQ(limits, tested.limits);
  EXPECT_EQ(limiter.snapshot().inFlight, 0U);
}

const AimdCase kAimdCases[] = {
    {"GrowsByOneAfterAsManySuccessesAsTheLimit",
     AimdLimit{3, 1, 100, 0.9},
     "SSSSSSS",
     {3, 3, 4, 4, 4, 4, 5}},
    {"DropsAndTimeoutsCutByTheRatioRoundedDown",
     AimdLimit{10, 1, 100, 0.5},
     "DTD",
     {5, 2, 1}},
    {"ACutRestartsTheCountOfSuccesses",
     AimdLimit{3, 1, 100, 0.9},
     "SSDSS",
     {3, 3, 2, 2, 3}},
    {"NeverPassesMaxLimit", AimdLimit{2, 1, 2, 0.9}, "SSSS", {2, 2, 2, 2}},
    {"NeverFallsBelowMinLimit", AimdLimit{5, 4, 10, 0.5}, "DD", {4, 4}},
    {"IgnoredAndUnreportedCountForNothing",
     AimdLimit{2, 1, 10, 0.5},
     "SIRS",
     {2, 2, 2, 3}},
};

INSTANTIATE_TEST_SUITE_P(ConcurrencyLimiter, Aimd,
                         testing::ValuesIn(kAimdCases),
                         [](const testing::TestParamInfo<AimdCase>& paramInfo) {
                           return std::string(paramInfo.param.name);
                         });

// One report of the gradient rule's script: its outcome, its round trip,
// and the exact limit it must leave.
struct GradientStep {
  LimitOutcome outcome;
  nanoseconds rtt;
  double limit;
};

struct GradientCase {
  const char* name;
  GradientLimit options;
  std::vector<GradientStep> steps;
};

class Gradient : public testing::TestWithParam<GradientCase> {};

TEST_P(Gradient, MovesTowardsItsTarget) {
  const GradientCase& tested = GetParam();
  ConcurrencyLimiter limiter(tested.options);
  nanoseconds now = seconds(1);
  int number = 0;
  for (const GradientStep& step : tested.steps) {
    SCOPED_TRACE("step " + std::to_string(++number));
    LimiterPermit permit = acquire(limiter, now);
    now += step.rtt;
    permit.report(step.outcome, now);
    EXPECT_DOUBLE_EQ(limiter.snapshot().exactLimit, step.limit);
    EXPECT_EQ(limiter.snapshot().limit,
              static_cast<std::uint32_t>(std::floor(step.limit)));
  }
}

// Options: initial, min, max, smoothing, minGradient, queueAllowance.
GradientLimit gradient(std::uint32_t initial, std::uint32_t least,
                       std::uint32_t greatest, double smoothing,
                       double minGradient, double allowance) {
  GradientLimit options;
  options.initialLimit = initial;
  options.minLimit = least;
  options.maxLimit = greatest;
  options.smoothing = smoothing;
  options.minGradient = minGradient;
  options.queueAllowance = allowance;
  return options;
}

constexpr LimitOutcome kSuccess = LimitOutcome::success;
constexpr LimitOutcome kDropped = LimitOutcome::dropped;

const GradientCase kGradientCases[] = {
    // 10 → (10 + 2) halfway: 11; a round trip twice the shortest halves the
    // target, 11 × 0.5 + 2 = 7.5; four times is clamped to minGradient; a
    // drop targets 0.5 of the limit; a new shortest round trip counts at
    // once (gradient 1).
    {"FollowsTheRatioOfTheShortestRoundTripToTheCurrentOne",
     gradient(10, 1, 100, 0.5, 0.5, 2),
     {{kSuccess, milliseconds(10), 11.0},
      {kSuccess, milliseconds(20), 9.25},
      {kSuccess, milliseconds(40), 7.9375},
      {kDropped, milliseconds(1), 5.953125},
      {kSuccess, milliseconds(5), 6.953125}}},
    {"StaysWithinItsBounds",
     gradient(99, 2, 100, 1.0, 0.1, 4),
     {{kSuccess, milliseconds(1), 100.0},
      {kDropped, milliseconds(1), 10.0},
      {kDropped, milliseconds(1), 2.0}}},
    {"TimeoutsAndIgnoredReports",
     gradient(10, 1, 100, 0.5, 0.5, 0),
     {{LimitOutcome::timeout, milliseconds(1), 7.5},
      {LimitOutcome::ignored, milliseconds(1), 7.5}}},
    // Round trips of 0 count as 1 ns: no division by zero.
    {"ZeroRoundTripsCountAsOneNanosecond",
     gradient(10, 1, 100, 1.0, 0.1, 0),
     {{kSuccess, nanoseconds(0), 10.0},
      {kSuccess, nanoseconds(0), 10.0},
      {kSuccess, nanoseconds(2), 5.0}}},
};

INSTANTIATE_TEST_SUITE_P(
    ConcurrencyLimiter, Gradient, testing::ValuesIn(kGradientCases),
    [](const testing::TestParamInfo<GradientCase>& paramInfo) {
      return std::string(paramInfo.param.name);
    });

TEST(ConcurrencyLimiter, TheShortestRoundTripFollowsAServerThatChanged) {
  GradientLimit options;
  options.minRttRelearn = seconds(10);
  ConcurrencyLimiter limiter(options);
  // Each success is reported at `at` after a round trip of `rtt`.
  const auto call = [&limiter](nanoseconds at, nanoseconds rtt) {
    acquire(limiter, at - rtt).succeeded(at);
    return limiter.snapshot().minRtt;
  };
  EXPECT_EQ(call(seconds(0), milliseconds(10)), milliseconds(10));
  // The server becomes five times slower: the old shortest holds through
  // its own period, whose shortest it was, and then gives way.
  EXPECT_EQ(call(seconds(1), milliseconds(50)), milliseconds(10));
  EXPECT_EQ(call(seconds(10), milliseconds(50)), milliseconds(10));
  EXPECT_EQ(call(seconds(19), milliseconds(50)), milliseconds(10));
  EXPECT_EQ(call(seconds(20), milliseconds(60)), milliseconds(50));
  // A long pause ends one period only, whose shortest (60 ms) counts; a
  // faster server counts at once.
  EXPECT_EQ(call(seconds(100), milliseconds(70)), milliseconds(60));
  EXPECT_EQ(call(seconds(101), milliseconds(5)), milliseconds(5));
}

TEST(ConcurrencyLimiter, ACutBelowThePermitsOutAdmitsNoneUntilTheyFallBelowIt) {
  ConcurrencyLimiter limiter(AimdLimit{4, 1, 10, 0.5});
  std::vector<LimiterPermit> permits;
  permits.reserve(4);
  for (int i = 0; i < 4; ++i) {
    permits.push_back(acquire(limiter, seconds(0)));
  }
  permits[0].dropped(seconds(1));  // limit 2, three out
  EXPECT_EQ(limiter.snapshot().limit, 2U);
  EXPECT_FALSE(limiter.tryAcquire(seconds(1)));
  permits[1].release();  // two out
  EXPECT_FALSE(limiter.tryAcquire(seconds(1)));
  permits[2].release();  // one out
  EXPECT_TRUE(limiter.tryAcquire(seconds(1)));
}

TEST(ConcurrencyLimiter, SlotsGivenBackOnAnotherThreadAreFoundAtOnce) {
  // Each thread keeps the slots it gives back near it; a thread that has
  // none near it must still find them, and the limit must still hold.
  ConcurrencyLimiter limiter(FixedLimit{2});
  std::thread other([&limiter] {
    LimiterPermit first = acquire(limiter, seconds(0));
    LimiterPermit second = acquire(limiter, seconds(0));
    first.release();
    second.succeeded(seconds(1));
  });
  other.join();
  LimiterPermit first = acquire(limiter, seconds(2));
  LimiterPermit second = acquire(limiter, seconds(2));
  EXPECT_FALSE(limiter.tryAcquire(seconds(2)));
  EXPECT_EQ(limiter.snapshot().inFlight, 2U);
}

TEST(ConcurrencyLimiter, APermitHoldsOneSlotUntilItsOnlyReport) {
  ConcurrencyLimiter limiter(AimdLimit{2, 1, 10, 0.5});
  LimiterPermit first = acquire(limiter, seconds(1));
  EXPECT_EQ(first.acquiredAt(), seconds(1));
  LimiterPermit moved(std::move(first));
  EXPECT_FALSE(first.holds());  // NOLINT(bugprone-use-after-move)
  EXPECT_THROW(first.succeeded(seconds(2)), std::logic_error);
  EXPECT_EQ(limiter.snapshot().inFlight, 1U);

  // Assigning onto a permit that holds a slot releases it, unreported.
  LimiterPermit second = acquire(limiter, seconds(1));
  // The slot it holds is what the assignment must release.
  // cppcheck-suppress redundantInitialization
  second = std::move(moved);
  EXPECT_EQ(limiter.snapshot().inFlight, 1U);
  EXPECT_EQ(limiter.snapshot().limit, 2U);
  EXPECT_EQ(second.acquiredAt(), seconds(1));

  second.dropped(seconds(2));
  EXPECT_FALSE(second.holds());
  EXPECT_EQ(limiter.snapshot().limit, 1U);
  EXPECT_THROW(second.dropped(seconds(3)), std::logic_error);
  EXPECT_EQ(limiter.snapshot().limit, 1U);  // the second report taught nothing
  EXPECT_EQ(limiter.snapshot().inFlight, 0U);

  {
    LimiterPermit dropped = acquire(limiter, seconds(3));
    EXPECT_FALSE(limiter.tryAcquire(seconds(3)));
  }
  EXPECT_EQ(limiter.snapshot().inFlight, 0U);
  EXPECT_EQ(limiter.snapshot().limit, 1U);
}

TEST(ConcurrencyLimiter, AnAdmissionAndARejectionRefuseTheOtherSide) {
  ConcurrencyLimiter limiter(FixedLimit{1});
  LimiterAdmission admitted = limiter.tryAcquire(seconds(0));
  LimiterAdmission rejected = limiter.tryAcquire(seconds(0));
  EXPECT_THROW(static_cast<void>(admitted.rejection()), std::logic_error);
  EXPECT_THROW(static_cast<void>(rejected.permit()), std::logic_error);
}

// Policies out of range, each refused with std::invalid_argument.
struct RefusedCase {
  const char* name;
  ConcurrencyLimiterPolicy policy;
};

class RefusedLimiterPolicy : public testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedLimiterPolicy, ThrowsInvalidArgument) {
  EXPECT_THROW(ConcurrencyLimiter{GetParam().policy}, std::invalid_argument);
}

ConcurrencyLimiterPolicy withRule(idioms::LimitRule rule) {
  ConcurrencyLimiterPolicy policy;
  policy.limit = rule;
  return policy;
}

GradientLimit gradientWith(void (*change)(GradientLimit&)) {
  GradientLimit options;
  change(options);
  return options;
}

const RefusedCase kRefusedCases[] = {
    {"FixedZero", withRule(FixedLimit{0})},
    {"FixedAboveTheCap", withRule(FixedLimit{idioms::kMaxLimit + 1})},
    {"AimdMinZero", withRule(AimdLimit{1, 0, 10, 0.9})},
    {"AimdInitialBelowMin", withRule(AimdLimit{1, 2, 10, 0.9})},
    {"AimdInitialAboveMax", withRule(AimdLimit{11, 1, 10, 0.9})},
    {"AimdMaxAboveTheCap",
     withRule(AimdLimit{1, 1, idioms::kMaxLimit + 1, 0.9})},
    {"AimdRatioZero", withRule(AimdLimit{1, 1, 10, 0.0})},
    {"AimdRatioOne", withRule(AimdLimit{1, 1, 10, 1.0})},
    {"AimdRatioNaN", withRule(AimdLimit{1, 1, 10, std::nan("")})},
    {"GradientSmoothingZero",
     withRule(gradientWith([](GradientLimit& g) { g.smoothing = 0; }))},
    {"GradientSmoothingAboveOne",
     withRule(gradientWith([](GradientLimit& g) { g.smoothing = 1.5; }))},
    {"GradientMinGradientZero",
     withRule(gradientWith([](GradientLimit& g) { g.minGradient = 0; }))},
    {"GradientMinGradientNaN", withRule(gradientWith([](GradientLimit& g) {
       g.minGradient = std::nan("");
     }))},
    {"GradientNegativeAllowance",
     withRule(gradientWith([](GradientLimit& g) { g.queueAllowance = -1; }))},
    {"GradientInfiniteAllowance", withRule(gradientWith([](GradientLimit& g) {
       g.queueAllowance = HUGE_VAL;
     }))},
    {"GradientNoRelearnPeriod",
     withRule(gradientWith([](GradientLimit& g) { g.minRttRelearn = {}; }))},
    {"GradientInitialAboveMax",
     withRule(gradientWith([](GradientLimit& g) { g.maxLimit = 10; }))},
    {"QueueAboveTheCap",
     ConcurrencyLimiterPolicy{FixedLimit{},
                              ConcurrencyLimiterPolicy::kMaxQueued + 1}},
};

INSTANTIATE_TEST_SUITE_P(
    ConcurrencyLimiter, RefusedLimiterPolicy, testing::ValuesIn(kRefusedCases),
    [](const testing::TestParamInfo<RefusedCase>& paramInfo) {
      return std::string(paramInfo.param.name);
    });

TEST(ConcurrencyLimiter, PoliciesAtTheEdgesOfTheirRangesAreAccepted) {
  GradientLimit edges;
  edges.smoothing = 1.0;
  edges.minGradient = 1.0;
  edges.queueAllowance = 0.0;
  edges.initialLimit = edges.minLimit = edges.maxLimit = idioms::kMaxLimit;
  EXPECT_NO_THROW(ConcurrencyLimiter{edges});
  EXPECT_NO_THROW((ConcurrencyLimiter{AimdLimit{1, 1, 1, 0.999}}));
  EXPECT_NO_THROW(ConcurrencyLimiter{FixedLimit{idioms::kMaxLimit}});
  EXPECT_NO_THROW(ConcurrencyLimiter{ConcurrencyLimiterPolicy{}});
  EXPECT_NO_THROW((ConcurrencyLimiter{ConcurrencyLimiterPolicy{
      FixedLimit{1}, ConcurrencyLimiterPolicy::kMaxQueued}}));
}

}  // namespace
