// Tests of the circuit breaker on simulated time: how it opens (failures in
// a row, failure and slow rates over count and time windows), its breaks,
// its half-open trials, stale permits, the manual states, snapshots and
// events; then sixteen threads on a closed breaker and around half-open
// (run it under the tsan preset).

#include "idioms/retry/circuit_breaker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "idioms/retry/backoff.hpp"
#include "idioms/retry/decision.hpp"

namespace {

using idioms::Backoff;
using idioms::CircuitAdmission;
using idioms::CircuitBreaker;
using idioms::CircuitBreakerPolicy;
using idioms::CircuitEvent;
using idioms::CircuitPermit;
using idioms::CircuitSnapshot;
using idioms::CircuitState;
using idioms::CircuitWindow;
using idioms::FailureThreshold;
using idioms::fixedWait;
using idioms::Jitter;
using idioms::SlowCallThreshold;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr nanoseconds kBreak = seconds(10);

// A policy with a fixed break of kBreak and no jitter, for exact times.
CircuitBreakerPolicy basePolicy() {
  CircuitBreakerPolicy policy;
  policy.breakDuration = fixedWait(kBreak);
  policy.seed = 1;
  return policy;
}

// Admits a call at `now` and reports it at `now` + `duration` as `failed`.
void call(CircuitBreaker& breaker, nanoseconds now, bool failed,
          nanoseconds duration = {}) {
  CircuitAdmission admission = breaker.admit(now);
  ASSERT_TRUE(admission.admitted());
  if (failed) {
    admission.permit().failed(now + duration);
  } else {
    admission.permit().succeeded(now + duration);
  }
}

// Opens a closed breaker of basePolicy() with consecutive(1) at `now`.
CircuitBreakerPolicy opensOnOneFailure() {
  CircuitBreakerPolicy policy = basePolicy();
  policy.failureThreshold = FailureThreshold::consecutive(1);
  return policy;
}

// A script of calls, one letter each: S and F succeed and fail at once, s
// and f succeed and fail slowly (after 2 s), I is ignored, '+' moves the
// clock on by 1 s. `opensAt` is the number of the call (counting S, F, s,
// f and I from 1) whose report opens the breaker, or 0 for none.
struct OpeningCase {
  const char* name;
  FailureThreshold threshold;
  CircuitWindow window;
  std::uint32_t minimumCalls;
  std::optional<SlowCallThreshold> slowCall;
  const char* script;
  int opensAt;
};

class Opening : public testing::TestWithParam<OpeningCase> {};

TEST_P(Opening, OpensOnTheCallThatReachesTheThreshold) {
  const OpeningCase& tested = GetParam();
  CircuitBreakerPolicy policy = basePolicy();
  policy.failureThreshold = tested.threshold;
  policy.window = tested.window;
  policy.minimumCalls = tested.minimumCalls;
  policy.slowCall = tested.slowCall;
  CircuitBreaker breaker(policy);
  nanoseconds now = seconds(100);
  int number = 0;
  int openedAt = 0;
  for (const char* letter = tested.script; *letter != '\0'; ++letter) {
    if (*letter == '+') {
      now += seconds(1);
      continue;
    }
    ++number;
    SCOPED_TRACE("call " + std::to_string(number));
    CircuitAdmission admission = breaker.admit(now);
    ASSERT_TRUE(admission.admitted());
    CircuitPermit& permit = admission.permit();
    switch (*letter) {
      case 'S':
        permit.succeeded(now);
        break;
      case 'F':
        permit.failed(now);
        break;
      case 's':
        permit.succeeded(now + seconds(2));
        break;
      case 'f':
        permit.failed(now + seconds(2));
        break;
      default:
        permit.ignored();
        break;
    }
    if (breaker.snapshot(now).state == CircuitState::open) {
      openedAt = number;
      break;
    }
  }
  EXPECT_EQ(openedAt, tested.opensAt);
}

const OpeningCase kOpeningCases[] = {
    {"InARowAfterASuccessStartsAgain", FailureThreshold::consecutive(3),
     CircuitWindow::lastCalls(100), 100, std::nullopt, "FFSFFF", 6},
    {"InARowIgnoredCallsDoNotBreakTheRun", FailureThreshold::consecutive(3),
     CircuitWindow::lastCalls(100), 100, std::nullopt, "FFIF", 4},
    {"RateWaitsForMinimumCalls", FailureThreshold::rate(0.5),
     CircuitWindow::lastCalls(10), 5, std::nullopt, "FFFFS", 5},
    {"RateExactlyAtTheThresholdOpens", FailureThreshold::rate(0.5),
     CircuitWindow::lastCalls(10), 4, std::nullopt, "SSFF", 4},
    {"RateBelowTheThresholdStaysClosed", FailureThreshold::rate(0.5),
     CircuitWindow::lastCalls(10), 4, std::nullopt, "SSSFSSFSSFSIIF", 0},
    {"IgnoredCallsAreNotCounted", FailureThreshold::rate(0.5),
     CircuitWindow::lastCalls(10), 3, std::nullopt, "FIIIF", 0},
    // With all nine counted, 5 of 9 failed; the last four hold three.
    {"CountWindowForgetsTheOldest", FailureThreshold::rate(0.75),
     CircuitWindow::lastCalls(4), 4, std::nullopt, "FFSSSSFFF", 9},
    // Three seconds later the first bucket still counts; four, it has left.
    {"TimeWindowKeepsItsLastBucket", FailureThreshold::rate(0.8),
     CircuitWindow::lastTime(seconds(4), 4), 4, std::nullopt, "FFF+++SF", 5},
    {"TimeWindowDropsABucketThatLeft", FailureThreshold::rate(0.8),
     CircuitWindow::lastTime(seconds(4), 4), 4, std::nullopt, "FFF++++SFS", 0},
    // Each second alone holds one failure of two; all together, three of
    // four.
    {"TimeWindowOfOneBucket", FailureThreshold::rate(0.75),
     CircuitWindow::lastTime(seconds(1), 1), 2, std::nullopt, "F+F+SF+SF", 0},
    {"SlowCallsOpenAtTheirRate", FailureThreshold::rate(1.0),
     CircuitWindow::lastCalls(10), 4, SlowCallThreshold{seconds(2), 0.5},
     "SSsfS", 4},
    {"SlowCallsNeedMinimumCalls", FailureThreshold::rate(1.0),
     CircuitWindow::lastCalls(10), 4, SlowCallThreshold{seconds(2), 0.5}, "ss",
     0},
    {"SlowCallsJustUnderTheDurationAreNot", FailureThreshold::rate(1.0),
     CircuitWindow::lastCalls(10), 2, SlowCallThreshold{seconds(3), 0.5},
     "ssss", 0},
    {"SlowCallsOpenAnInARowBreakerToo", FailureThreshold::consecutive(5),
     CircuitWindow::lastCalls(10), 2, SlowCallThreshold{seconds(2), 1.0}, "ss",
     2},
};

INSTANTIATE_TEST_SUITE_P(
    CircuitBreaker, Opening, testing::ValuesIn(kOpeningCases),
    [](const testing::TestParamInfo<OpeningCase>& paramInfo) {
      return std::string(paramInfo.param.name);
    });

// Policies that make no sense, each refused with std::invalid_argument.
struct RefusedCase {
  const char* name;
  void (*spoil)(CircuitBreakerPolicy&);
};

class RefusedPolicy : public testing::TestWithParam<RefusedCase> {};

TEST_P(RefusedPolicy, ThrowsInvalidArgument) {
  CircuitBreakerPolicy policy = basePolicy();
  GetParam().spoil(policy);
  EXPECT_THROW(CircuitBreaker{policy}, std::invalid_argument);
}

const RefusedCase kRefusedCases[] = {
    {"ZeroRate",
     [](CircuitBreakerPolicy& p) {
       p.failureThreshold = FailureThreshold::rate(0.0);
     }},
    {"RateAboveOne",
     [](CircuitBreakerPolicy& p) {
       p.failureThreshold = FailureThreshold::rate(1.01);
     }},
    {"NaNRate",
     [](CircuitBreakerPolicy& p) {
       p.failureThreshold = FailureThreshold::rate(std::nan(""));
     }},
    {"ZeroInARow",
     [](CircuitBreakerPolicy& p) {
       p.failureThreshold = FailureThreshold::consecutive(0);
     }},
    {"EmptyCountWindow",
     [](CircuitBreakerPolicy& p) { p.window = CircuitWindow::lastCalls(0); }},
    {"MinimumCallsAboveTheWindow",
     [](CircuitBreakerPolicy& p) {
       p.window = CircuitWindow::lastCalls(10);
       p.minimumCalls = 11;
     }},
    {"ZeroMinimumCalls", [](CircuitBreakerPolicy& p) { p.minimumCalls = 0; }},
    {"TimeWindowOfNoBuckets",
     [](CircuitBreakerPolicy& p) {
       p.window = CircuitWindow::lastTime(seconds(1), 0);
     }},
    {"TimeWindowNotAWholeNumberPerBucket",
     [](CircuitBreakerPolicy& p) {
       p.window = CircuitWindow::lastTime(nanoseconds(10), 3);
     }},
    {"NegativeTimeWindow",
     [](CircuitBreakerPolicy& p) {
       p.window = CircuitWindow::lastTime(seconds(-10), 10);
     }},
    {"ZeroSlowDuration",
     [](CircuitBreakerPolicy& p) {
       p.slowCall = SlowCallThreshold{nanoseconds(0), 0.5};
     }},
    {"SlowRateAboveOne",
     [](CircuitBreakerPolicy& p) {
       p.slowCall = SlowCallThreshold{seconds(1), 2.0};
     }},
    {"NoTrials", [](CircuitBreakerPolicy& p) { p.halfOpenTrials = 0; }},
    {"CloseAfterAboveTrials",
     [](CircuitBreakerPolicy& p) {
       p.halfOpenTrials = 2;
       p.closeAfter = 3;
     }},
    {"ZeroCloseAfter", [](CircuitBreakerPolicy& p) { p.closeAfter = 0; }},
    {"ZeroMaxHalfOpen",
     [](CircuitBreakerPolicy& p) { p.maxHalfOpen = nanoseconds(0); }},
    {"ZeroBreak",
     [](CircuitBreakerPolicy& p) { p.breakDuration = fixedWait({}); }},
};

INSTANTIATE_TEST_SUITE_P(
    CircuitBreaker, RefusedPolicy, testing::ValuesIn(kRefusedCases),
    [](const testing::TestParamInfo<RefusedCase>& paramInfo) {
      return std::string(paramInfo.param.name);
    });

TEST(CircuitBreaker, TheDefaultPolicyIsAccepted) {
  const CircuitBreaker breaker(CircuitBreakerPolicy{});
  EXPECT_EQ(breaker.snapshot(nanoseconds{}).state, CircuitState::closed);
}

TEST(CircuitBreaker, RejectsUntilTheBreakEndsThenAdmitsATrial) {
  CircuitBreaker breaker(opensOnOneFailure());
  const nanoseconds start = seconds(50);
  call(breaker, start, true);
  const CircuitAdmission early = breaker.admit(start + kBreak - nanoseconds(1));
  ASSERT_FALSE(early.admitted());
  EXPECT_EQ(early.rejection().state, CircuitState::open);
  EXPECT_EQ(early.rejection().retryAfter, nanoseconds(1));
  EXPECT_EQ(breaker.snapshot(start + seconds(4)).timeLeftOpen, seconds(6));

  // The break has ended, but nothing changes until a call comes.
  EXPECT_EQ(breaker.snapshot(start + kBreak).state, CircuitState::open);
  CircuitAdmission trial = breaker.admit(start + kBreak);
  ASSERT_TRUE(trial.admitted());
  EXPECT_TRUE(trial.permit().trial());
  EXPECT_EQ(breaker.snapshot(start + kBreak).state, CircuitState::halfOpen);
}

// Opens `breaker` (consecutive(1)) at `now`, waits out the break, and fails
// its trial, `openings` times; returns the break of each opening, read
// from the first rejection.
std::vector<nanoseconds> breaksOf(CircuitBreaker& breaker, nanoseconds& now,
                                  int openings) {
  std::vector<nanoseconds> breaks;
  call(breaker, now, true);
  for (int opening = 0; opening < openings; ++opening) {
    const CircuitAdmission rejected = breaker.admit(now);
    EXPECT_FALSE(rejected.admitted());
    const nanoseconds length = rejected.rejection().retryAfter;
    breaks.push_back(length);
    now += length;
    if (opening + 1 < openings) {
      call(breaker, now, true);  // the trial fails: open again
    }
  }
  return breaks;
}

TEST(CircuitBreaker, BreaksGrowPerOpeningInARowUpToTheCap) {
  CircuitBreakerPolicy policy = opensOnOneFailure();
  policy.halfOpenTrials = 1;
  policy.closeAfter = 1;
  policy.breakDuration = Backoff{seconds(1), 2.0, seconds(5), Jitter::none};
  CircuitBreaker breaker(policy);
  nanoseconds now = seconds(1);
  EXPECT_EQ(breaksOf(breaker, now, 5),
            (std::vector<nanoseconds>{seconds(1), seconds(2), seconds(4),
                                      seconds(5), seconds(5)}));
  // A trial that succeeds closes it, and the next break starts over.
  call(breaker, now, false);
  EXPECT_EQ(breaker.snapshot(now).state, CircuitState::closed);
  EXPECT_EQ(breaksOf(breaker, now, 2),
            (std::vector<nanoseconds>{seconds(1), seconds(2)}));
}

TEST(CircuitBreaker, JitteredBreaksRepeatWithTheirSeedAndStayInBounds) {
  CircuitBreakerPolicy policy = opensOnOneFailure();
  policy.halfOpenTrials = 1;
  policy.closeAfter = 1;
  policy.breakDuration = Backoff{seconds(2), 2.0, seconds(8), Jitter::equal};
  policy.seed = 42;
  CircuitBreaker first(policy);
  CircuitBreaker second(policy);
  policy.seed = 43;
  CircuitBreaker other(policy);
  nanoseconds now1 = seconds(1);
  nanoseconds now2 = seconds(1);
  nanoseconds now3 = seconds(1);
  const std::vector<nanoseconds> breaks = breaksOf(first, now1, 6);
  EXPECT_EQ(breaksOf(second, now2, 6), breaks);
  EXPECT_NE(breaksOf(other, now3, 6), breaks);
  const nanoseconds nominal[] = {seconds(2), seconds(4), seconds(8),
                                 seconds(8), seconds(8), seconds(8)};
  for (std::size_t index = 0; index < breaks.size(); ++index) {
    EXPECT_GE(breaks[index], nominal[index] / 2) << index;
    EXPECT_LE(breaks[index], nominal[index]) << index;
  }
}

// Half-open with `trials` trials and `closeAfter`: the outcomes of the
// trials in order (S succeeds, F fails, s succeeds slowly), and the state
// after the last; the trials are all admitted before any reports.
struct TrialCase {
  const char* name;
  std::uint32_t trials;
  std::uint32_t closeAfter;
  const char* outcomes;
  CircuitState after;
};

class Trials : public testing::TestWithParam<TrialCase> {};

TEST_P(Trials, CloseOrReopenAsTheirOutcomesSay) {
  const TrialCase& tested = GetParam();
  CircuitBreakerPolicy policy = opensOnOneFailure();
  policy.halfOpenTrials = tested.trials;
  policy.closeAfter = tested.closeAfter;
  policy.slowCall = SlowCallThreshold{seconds(1), 1.0};
  CircuitBreaker breaker(policy);
  nanoseconds now = seconds(1);
  call(breaker, now, true);
  now += kBreak;
  std::vector<CircuitPermit> permits;
  for (std::uint32_t trial = 0; trial < tested.trials; ++trial) {
    CircuitAdmission admission = breaker.admit(now);
    ASSERT_TRUE(admission.admitted()) << trial;
    permits.push_back(std::move(admission.permit()));
  }
  // Exactly `trials`: the next is refused, and told to wait for them.
  const CircuitAdmission refused = breaker.admit(now);
  ASSERT_FALSE(refused.admitted());
  EXPECT_EQ(refused.rejection().state, CircuitState::halfOpen);
  EXPECT_EQ(refused.rejection().retryAfter, nanoseconds(0));

  const std::string outcomes = tested.outcomes;
  for (std::size_t index = 0; index < outcomes.size(); ++index) {
    ASSERT_EQ(breaker.snapshot(now).state, CircuitState::halfOpen) << index;
    if (outcomes[index] == 'F') {
      permits[index].failed(now);
    } else {
      permits[index].succeeded(outcomes[index] == 's' ? now + seconds(1) : now);
    }
  }
  EXPECT_EQ(breaker.snapshot(now).state, tested.after);
}

const TrialCase kTrialCases[] = {
    {"AllMustSucceed", 3, 3, "SSS", CircuitState::closed},
    {"OneFailureOfAllMustSucceedReopens", 3, 3, "SSF", CircuitState::open},
    {"EnoughSucceedDespiteAFailure", 3, 2, "SFS", CircuitState::closed},
    {"ClosesAsSoonAsEnoughSucceeded", 4, 2, "SS", CircuitState::closed},
    {"ReopensOnceClosingIsOutOfReach", 4, 3, "FF", CircuitState::open},
    {"ASlowSuccessCountsAgainstClosing", 2, 2, "Ss", CircuitState::open},
    {"OneTrial", 1, 1, "S", CircuitState::closed},
};

INSTANTIATE_TEST_SUITE_P(
    CircuitBreaker, Trials, testing::ValuesIn(kTrialCases),
    [](const testing::TestParamInfo<TrialCase>& paramInfo) {
      return std::string(paramInfo.param.name);
    });

TEST(CircuitBreaker, ATrialDroppedOrIgnoredGivesItsPlaceBack) {
  CircuitBreakerPolicy policy = opensOnOneFailure();
  policy.halfOpenTrials = 1;
  policy.closeAfter = 1;
  CircuitBreaker breaker(policy);
  call(breaker, seconds(1), true);
  const nanoseconds now = seconds(1) + kBreak;
  {
    const CircuitAdmission dropped = breaker.admit(now);
    ASSERT_TRUE(dropped.admitted());
    EXPECT_FALSE(breaker.admit(now).admitted());
  }
  CircuitAdmission ignored = breaker.admit(now);
  ASSERT_TRUE(ignored.admitted());
  ignored.permit().ignored();
  CircuitAdmission movedOver = breaker.admit(now);
  ASSERT_TRUE(movedOver.admitted());
  // Assigning over a permit drops what it held.
  movedOver.permit() = CircuitPermit();
  EXPECT_EQ(breaker.snapshot(now).trialsInFlight, 0U);
  CircuitAdmission last = breaker.admit(now);
  ASSERT_TRUE(last.admitted());
  last.permit().succeeded(now);
  EXPECT_EQ(breaker.snapshot(now).state, CircuitState::closed);
}

TEST(CircuitBreaker, MaxHalfOpenReopensAndItsLateTrialCountsForNothing) {
  CircuitBreakerPolicy policy = opensOnOneFailure();
  policy.halfOpenTrials = 1;
  policy.closeAfter = 1;
  policy.maxHalfOpen = seconds(3);
  CircuitBreaker breaker(policy);
  call(breaker, seconds(1), true);
  const nanoseconds halfOpen = seconds(1) + kBreak;
  CircuitAdmission held = breaker.admit(halfOpen);
  ASSERT_TRUE(held.admitted());
  const CircuitAdmission during =
      breaker.admit(halfOpen + seconds(3) - nanoseconds(1));
  ASSERT_FALSE(during.admitted());
  EXPECT_EQ(during.rejection().state, CircuitState::halfOpen);

  const CircuitAdmission after = breaker.admit(halfOpen + seconds(3));
  ASSERT_FALSE(after.admitted());
  EXPECT_EQ(after.rejection().state, CircuitState::open);
  EXPECT_EQ(after.rejection().retryAfter, kBreak);
  held.permit().succeeded(halfOpen + seconds(4));
  EXPECT_EQ(breaker.snapshot(halfOpen + seconds(4)).state, CircuitState::open);
}

TEST(CircuitBreaker, ATrialReportedAfterMaxHalfOpenReopensInsteadOfClosing) {
  CircuitBreakerPolicy policy = opensOnOneFailure();
  policy.halfOpenTrials = 1;
  policy.closeAfter = 1;
  policy.maxHalfOpen = seconds(3);
  CircuitBreaker breaker(policy);
  call(breaker, seconds(1), true);
  const nanoseconds halfOpen = seconds(1) + kBreak;
  call(breaker, halfOpen, false, seconds(3));
  const CircuitSnapshot snapshot = breaker.snapshot(halfOpen + seconds(3));
  EXPECT_EQ(snapshot.state, CircuitState::open);
  EXPECT_EQ(snapshot.timeLeftOpen, kBreak);
}

TEST(CircuitBreaker, PermitsOfAnEarlierPeriodCountForNothing) {
  CircuitBreakerPolicy policy = basePolicy();
  policy.failureThreshold = FailureThreshold::consecutive(2);
  policy.halfOpenTrials = 2;
  policy.closeAfter = 1;
  CircuitBreaker breaker(policy);
  nanoseconds now = seconds(1);
  CircuitAdmission closedPeriod = breaker.admit(now);
  call(breaker, now, true);
  call(breaker, now, true);  // open
  now += kBreak;
  CircuitAdmission staleTrial = breaker.admit(now);
  CircuitAdmission closingTrial = breaker.admit(now);
  ASSERT_TRUE(staleTrial.admitted() && closingTrial.admitted());
  closingTrial.permit().succeeded(now);  // closed again, a new period
  ASSERT_EQ(breaker.snapshot(now).state, CircuitState::closed);

  // Two failures in a row would open it; these come from earlier periods.
  closedPeriod.permit().failed(now);
  staleTrial.permit().failed(now);
  const CircuitSnapshot snapshot = breaker.snapshot(now);
  EXPECT_EQ(snapshot.state, CircuitState::closed);
  EXPECT_EQ(snapshot.callsInWindow, 0U);
  EXPECT_EQ(snapshot.consecutiveFailures, 0U);
  call(breaker, now, true);
  EXPECT_EQ(breaker.snapshot(now).consecutiveFailures, 1U);
}

TEST(CircuitBreaker, ATrialOfAnEarlierHalfOpenPeriodDoesNotCloseIt) {
  CircuitBreakerPolicy policy = opensOnOneFailure();
  policy.halfOpenTrials = 2;
  policy.closeAfter = 2;
  CircuitBreaker breaker(policy);
  nanoseconds now = seconds(1);
  call(breaker, now, true);
  now += kBreak;
  CircuitAdmission stale = breaker.admit(now);
  call(breaker, now, true);  // the other trial fails: open again
  now += kBreak;
  call(breaker, now, false);  // one of two trials of the new period
  stale.permit().succeeded(now);
  const CircuitSnapshot snapshot = breaker.snapshot(now);
  EXPECT_EQ(snapshot.state, CircuitState::halfOpen);
  EXPECT_EQ(snapshot.trialsInFlight, 0U);
  call(breaker, now, false);
  EXPECT_EQ(breaker.snapshot(now).state, CircuitState::closed);
}

TEST(CircuitBreaker, IsolateHoldsItOpenUntilClose) {
  CircuitBreakerPolicy policy = basePolicy();
  policy.failureThreshold = FailureThreshold::consecutive(3);
  CircuitBreaker breaker(policy);
  const nanoseconds now = seconds(1);
  call(breaker, now, true);
  call(breaker, now, true);
  CircuitAdmission before = breaker.admit(now);
  breaker.isolate(now);
  before.permit().failed(now);  // would have been the third in a row
  const CircuitAdmission rejected = breaker.admit(now + seconds(1000));
  ASSERT_FALSE(rejected.admitted());
  EXPECT_EQ(rejected.rejection().state, CircuitState::isolated);
  EXPECT_EQ(rejected.rejection().retryAfter, nanoseconds::max());
  EXPECT_EQ(breaker.snapshot(now).timeLeftOpen, nanoseconds::max());

  breaker.close(now);
  const CircuitSnapshot closed = breaker.snapshot(now);
  EXPECT_EQ(closed.state, CircuitState::closed);
  EXPECT_EQ(closed.callsInWindow, 0U);
  EXPECT_EQ(closed.consecutiveFailures, 0U);
  call(breaker, now, true);
  call(breaker, now, true);
  EXPECT_EQ(breaker.snapshot(now).state, CircuitState::closed);
}

TEST(CircuitBreaker, DisabledAdmitsEverythingAndCountsNothing) {
  CircuitBreaker breaker(opensOnOneFailure());
  nanoseconds now = seconds(1);
  call(breaker, now, true);
  breaker.disable(now);  // from open
  for (int index = 0; index < 5; ++index) {
    call(breaker, now, true);
  }
  CircuitSnapshot snapshot = breaker.snapshot(now);
  EXPECT_EQ(snapshot.state, CircuitState::disabled);
  EXPECT_EQ(snapshot.callsInWindow, 1U);  // the call that opened it
  EXPECT_EQ(snapshot.timeLeftOpen, nanoseconds(0));
  breaker.close(now);
  EXPECT_EQ(breaker.snapshot(now).callsInWindow, 0U);
  call(breaker, now, true);
  EXPECT_EQ(breaker.snapshot(now).state, CircuitState::open);
}

TEST(CircuitBreaker, ManualChangesToTheSameStateDoNothing) {
  std::vector<CircuitEvent::Kind> kinds;
  CircuitBreakerPolicy policy = basePolicy();
  policy.observer = [&kinds](const CircuitEvent& event) {
    kinds.push_back(event.kind);
  };
  CircuitBreaker breaker(policy);
  const nanoseconds now = seconds(1);
  call(breaker, now, true);
  breaker.close(now);  // closed already: the window stays
  EXPECT_EQ(breaker.snapshot(now).callsInWindow, 1U);
  breaker.isolate(now);
  breaker.isolate(now);
  breaker.disable(now);
  breaker.disable(now);
  EXPECT_EQ(kinds,
            (std::vector<CircuitEvent::Kind>{CircuitEvent::Kind::isolated,
                                             CircuitEvent::Kind::disabled}));
}

TEST(CircuitBreaker, SnapshotCountsTheWindowAtItsTime) {
  CircuitBreakerPolicy policy = basePolicy();
  policy.failureThreshold = FailureThreshold::rate(1.0);
  policy.window = CircuitWindow::lastTime(seconds(10), 10);
  policy.minimumCalls = 100;
  policy.slowCall = SlowCallThreshold{seconds(1), 1.0};
  CircuitBreaker breaker(policy);
  const nanoseconds start = seconds(20);
  // Ten calls at 20 s: three failures, two of the successes slow.
  for (int index = 0; index < 10; ++index) {
    call(breaker, start, index < 3, index >= 8 ? seconds(1) : nanoseconds{});
  }
  call(breaker, start + seconds(5), true);
  call(breaker, start + seconds(5), true);
  CircuitSnapshot snapshot = breaker.snapshot(start + seconds(5));
  EXPECT_EQ(snapshot.callsInWindow, 12U);
  EXPECT_DOUBLE_EQ(snapshot.failureRate, 5.0 / 12.0);
  EXPECT_DOUBLE_EQ(snapshot.slowRate, 2.0 / 12.0);
  EXPECT_EQ(snapshot.consecutiveFailures, 2U);
  // The slow calls were reported at 21 s, so they stay a second longer.
  snapshot = breaker.snapshot(start + seconds(10));
  EXPECT_EQ(snapshot.callsInWindow, 4U);
  EXPECT_DOUBLE_EQ(snapshot.failureRate, 0.5);
  EXPECT_DOUBLE_EQ(snapshot.slowRate, 0.5);
  snapshot = breaker.snapshot(start + seconds(15));
  EXPECT_EQ(snapshot.callsInWindow, 0U);
  EXPECT_EQ(snapshot.failureRate, 0.0);
}

TEST(CircuitBreaker, SendsEventsInOrderWithWhatCausedThem) {
  std::vector<CircuitEvent> events;
  CircuitBreakerPolicy policy = basePolicy();
  policy.window = CircuitWindow::lastCalls(4);
  policy.minimumCalls = 4;
  policy.failureThreshold = FailureThreshold::rate(0.5);
  policy.halfOpenTrials = 1;
  policy.closeAfter = 1;
  policy.observer = [&events](const CircuitEvent& event) {
    events.push_back(event);
  };
  CircuitBreaker breaker(policy);
  const nanoseconds start = seconds(1);
  call(breaker, start, false);
  call(breaker, start, true);
  call(breaker, start, false);
  call(breaker, start, true);  // 2 of 4: open
  EXPECT_FALSE(breaker.admit(start + seconds(4)).admitted());
  call(breaker, start + kBreak, false);  // the trial closes it
  breaker.isolate(start + kBreak);
  EXPECT_FALSE(breaker.admit(start + kBreak).admitted());

  using Kind = CircuitEvent::Kind;
  ASSERT_EQ(events.size(), 6U);
  EXPECT_EQ(events[0].kind, Kind::opened);
  EXPECT_EQ(events[0].now, start);
  EXPECT_EQ(events[0].state, CircuitState::closed);
  EXPECT_DOUBLE_EQ(events[0].failureRate, 0.5);
  EXPECT_EQ(events[0].duration, kBreak);
  EXPECT_EQ(events[1].kind, Kind::rejected);
  EXPECT_EQ(events[1].state, CircuitState::open);
  EXPECT_EQ(events[1].duration, seconds(6));
  EXPECT_EQ(events[2].kind, Kind::halfOpened);
  EXPECT_EQ(events[2].now, start + kBreak);
  EXPECT_EQ(events[3].kind, Kind::closed);
  EXPECT_EQ(events[3].state, CircuitState::halfOpen);
  EXPECT_EQ(events[4].kind, Kind::isolated);
  EXPECT_EQ(events[5].kind, Kind::rejected);
  EXPECT_EQ(events[5].state, CircuitState::isolated);
  EXPECT_EQ(events[5].duration, nanoseconds::max());
}

TEST(CircuitBreaker, AnObserverMayCallTheBreaker) {
  std::vector<CircuitState> seen;
  CircuitBreaker* self = nullptr;
  CircuitBreakerPolicy policy = opensOnOneFailure();
  policy.observer = [&seen, &self](const CircuitEvent& event) {
    seen.push_back(self->snapshot(event.now).state);
    if (event.kind == CircuitEvent::Kind::opened) {
      self->isolate(event.now);
    }
  };
  CircuitBreaker breaker(policy);
  self = &breaker;
  call(breaker, seconds(1), true);
  EXPECT_EQ(seen, (std::vector<CircuitState>{CircuitState::open,
                                             CircuitState::isolated}));
}

struct ObserverFailure : std::runtime_error {
  ObserverFailure() : std::runtime_error("the observer failed") {}
};

TEST(CircuitBreaker, WhatTheObserverThrowsPassesOutAfterTheChange) {
  bool throwing = true;
  CircuitBreakerPolicy policy = opensOnOneFailure();
  policy.halfOpenTrials = 1;
  policy.closeAfter = 1;
  policy.observer = [&throwing](const CircuitEvent& /*event*/) {
    if (throwing) {
      throw ObserverFailure();
    }
  };
  CircuitBreaker breaker(policy);
  const nanoseconds now = seconds(1);
  CircuitAdmission admission = breaker.admit(now);
  EXPECT_THROW(admission.permit().failed(now), ObserverFailure);
  EXPECT_FALSE(admission.permit().holds());  // it was reported
  EXPECT_EQ(breaker.snapshot(now).state, CircuitState::open);

  // The trial admit() was about to return is dropped: its place comes
  // back, so the breaker is not wedged half-open.
  EXPECT_THROW(static_cast<void>(breaker.admit(now + kBreak)), ObserverFailure);
  CircuitSnapshot snapshot = breaker.snapshot(now + kBreak);
  EXPECT_EQ(snapshot.state, CircuitState::halfOpen);
  EXPECT_EQ(snapshot.trialsInFlight, 0U);
  throwing = false;
  call(breaker, now + kBreak, false);
  EXPECT_EQ(breaker.snapshot(now + kBreak).state, CircuitState::closed);
}

TEST(CircuitBreaker, APermitIsReportedOnce) {
  CircuitBreaker breaker(basePolicy());
  const nanoseconds now = seconds(1);
  CircuitAdmission admission = breaker.admit(now);
  CircuitPermit permit = std::move(admission.permit());
  EXPECT_TRUE(admission.admitted());
  EXPECT_FALSE(admission.permit().holds());
  EXPECT_THROW(admission.permit().succeeded(now), std::logic_error);
  EXPECT_THROW(static_cast<void>(admission.rejection()), std::logic_error);
  permit.failed(now, idioms::RetryDecision::stop());
  EXPECT_THROW(permit.failed(now), std::logic_error);
  permit.ignored();
  EXPECT_EQ(breaker.snapshot(now).callsInWindow, 1U);
  EXPECT_DOUBLE_EQ(breaker.snapshot(now).failureRate, 1.0);

  breaker.isolate(now);
  CircuitAdmission rejected = breaker.admit(now);
  EXPECT_THROW(static_cast<void>(rejected.permit()), std::logic_error);
}

// Sixteen threads report on one closed breaker, nearly all successes and a
// failure now and then, so that the window keeps passing between full of
// successes (which it skips recording) and holding a failure. However they
// raced, what they leave must behave as a window does once they are done:
// a window's length of successes clears it, and one failure then stays in
// it for exactly that many more reports.
TEST(CircuitBreaker, SixteenThreadsOnAClosedBreakerLeaveAConsistentWindow) {
  constexpr int kThreads = 16;
  constexpr std::uint32_t kWindow = 20;
  constexpr int kCalls = 20'000;
  constexpr int kCallsPerFailure = 50;
  CircuitBreakerPolicy policy = basePolicy();
  policy.window = CircuitWindow::lastCalls(kWindow);
  policy.minimumCalls = kWindow;
  policy.failureThreshold = FailureThreshold::rate(1.0);
  CircuitBreaker breaker(policy);
  const nanoseconds now = seconds(1);
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int thread = 0; thread < kThreads; ++thread) {
    threads.emplace_back([&, thread] {
      while (!go.load(std::memory_order_acquire)) {
        std::this_thread::yield();
      }
      for (int index = 0; index < kCalls; ++index) {
        call(breaker, now, (index + thread * 3) % kCallsPerFailure == 0);
      }
    });
  }
  go.store(true, std::memory_order_release);
  for (std::thread& thread : threads) {
    thread.join();
  }
  ASSERT_EQ(breaker.snapshot(now).state, CircuitState::closed);
  EXPECT_EQ(breaker.snapshot(now).callsInWindow, kWindow);

  for (std::uint32_t index = 0; index < kWindow; ++index) {
    call(breaker, now, false);
  }
  CircuitSnapshot snapshot = breaker.snapshot(now);
  EXPECT_EQ(snapshot.failureRate, 0.0);
  EXPECT_EQ(snapshot.consecutiveFailures, 0U);
  call(breaker, now, true);
  for (std::uint32_t index = 1; index < kWindow; ++index) {
    call(breaker, now, false);
    ASSERT_DOUBLE_EQ(breaker.snapshot(now).failureRate, 1.0 / kWindow)
        << "after " << index << " successes";
  }
  call(breaker, now, false);
  snapshot = breaker.snapshot(now);
  EXPECT_EQ(snapshot.failureRate, 0.0);
  EXPECT_EQ(snapshot.callsInWindow, kWindow);
}

// Sixteen threads admit, report and drop on one breaker that opens after
// two failures in a row and breaks for 2 µs of a clock they all move on.
// A half-open period ends only once all its trials have reported (each
// scenario reports trials one way, or drops them), so no trial of an
// earlier period is ever in flight, and the test may count every trial
// permit held: there are never more than halfOpenTrials. Each period
// reports exactly halfOpenTrials trials, which the count of trial reports
// against the count of periods ended proves; and once the threads are
// done the breaker still gets out of half-open.
struct ThreadCase {
  const char* name;
  bool trialsSucceed;  // else they fail
};

class ThreadsAroundHalfOpen : public testing::TestWithParam<ThreadCase> {};

TEST_P(ThreadsAroundHalfOpen, NeverAdmitMoreTrialsThanThePolicySays) {
  constexpr std::uint32_t kTrials = 3;
  constexpr int kThreads = 16;
  // The threads go on until this many half-open periods have ended, however
  // the machine schedules them, so that the test always proves something;
  // kMostIterations only bounds a breaker that stopped changing state.
  constexpr std::uint64_t kPeriods = 20;
  constexpr int kMostIterations = 1'000'000;
  const bool succeed = GetParam().trialsSucceed;
  std::atomic<std::uint64_t> periodsEnded{0};
  CircuitBreakerPolicy policy = basePolicy();
  policy.failureThreshold = FailureThreshold::consecutive(2);
  policy.breakDuration = fixedWait(std::chrono::microseconds(2));
  policy.halfOpenTrials = kTrials;
  policy.closeAfter = succeed ? kTrials : 1;
  policy.observer = [&periodsEnded](const CircuitEvent& event) {
    if (event.state == CircuitState::halfOpen &&
        event.kind != CircuitEvent::Kind::rejected) {
      periodsEnded.fetch_add(1, std::memory_order_relaxed);
    }
  };
  CircuitBreaker breaker(policy);

  std::atomic<std::int64_t> clock{0};
  std::atomic<std::uint32_t> trialsOut{0};
  std::atomic<std::uint32_t> mostTrialsOut{0};
  std::atomic<std::uint64_t> trialReports{0};
  std::atomic<bool> go{false};
  const std::uint64_t seed = std::random_device{}();
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int thread = 0; thread < kThreads; ++thread) {
    threads.emplace_back([&, thread] {
      std::mt19937_64 random(seed + static_cast<std::uint64_t>(thread));
      while (!go.load(std::memory_order_acquire)) {
        std::this_thread::yield();
      }
      for (int iteration = 0;
           iteration < kMostIterations &&
           periodsEnded.load(std::memory_order_relaxed) < kPeriods;
           ++iteration) {
        const nanoseconds now(
            clock.fetch_add(static_cast<std::int64_t>(random() % 100),
                            std::memory_order_relaxed));
        CircuitAdmission admission = breaker.admit(now);
        if (!admission.admitted()) {
          continue;
        }
        CircuitPermit permit = std::move(admission.permit());
        const std::uint64_t choice = random() % 4;
        if (!permit.trial()) {
          if (choice == 0) {
            permit.ignored();
          } else if (choice == 1) {
            permit.succeeded(now);
          } else {
            permit.failed(now);
          }
          continue;
        }
        const std::uint32_t out =
            trialsOut.fetch_add(1, std::memory_order_relaxed) + 1;
        std::uint32_t most = mostTrialsOut.load(std::memory_order_relaxed);
        while (out > most && !mostTrialsOut.compare_exchange_weak(
                                 most, out, std::memory_order_relaxed)) {
        }
        std::this_thread::yield();
        // Counted down before the report, which may let another trial in.
        trialsOut.fetch_sub(1, std::memory_order_relaxed);
        if (choice == 0) {
          continue;  // dropped
        }
        trialReports.fetch_add(1, std::memory_order_relaxed);
        if (succeed) {
          permit.succeeded(now);
        } else {
          permit.failed(now);
        }
      }
    });
  }
  go.store(true, std::memory_order_release);
  for (std::thread& thread : threads) {
    thread.join();
  }

  // Finish the last period, if one is under way: it must not be wedged.
  const nanoseconds now(clock.load() + 1'000'000);
  for (std::uint32_t step = 0; step <= kTrials; ++step) {
    if (breaker.snapshot(now).state == CircuitState::closed) {
      break;
    }
    CircuitAdmission admission = breaker.admit(now);
    ASSERT_TRUE(admission.admitted()) << "wedged; seed " << seed;
    ASSERT_TRUE(admission.permit().trial()) << "seed " << seed;
    trialReports.fetch_add(1, std::memory_order_relaxed);
    if (succeed) {
      admission.permit().succeeded(now);
    } else {
      admission.permit().failed(now);
    }
    if (breaker.snapshot(now).state != CircuitState::halfOpen) {
      break;
    }
  }
  EXPECT_LE(mostTrialsOut.load(), kTrials) << "seed " << seed;
  EXPECT_NE(breaker.snapshot(now).state, CircuitState::halfOpen)
      << "seed " << seed;
  EXPECT_GE(periodsEnded.load(), kPeriods) << "seed " << seed;
  EXPECT_EQ(trialReports.load(), kTrials * periodsEnded.load())
      << "seed " << seed;
}

const ThreadCase kThreadCases[] = {
    {"TrialsSucceed", true},
    {"TrialsFail", false},
};

INSTANTIATE_TEST_SUITE_P(
    CircuitBreaker, ThreadsAroundHalfOpen, testing::ValuesIn(kThreadCases),
    [](const testing::TestParamInfo<ThreadCase>& paramInfo) {
      return std::string(paramInfo.param.name);
    });

}  // namespace
