// Half-open admission under every interleaving of three threads. The
// breaker's sources are built here with each atomic operation and each lock
// a scheduling point (retry/src/circuit_sync.hpp), and the explorer of
// testing/interleavings.hpp runs each case once per order of those steps.
// Each thread plays a short script on one breaker, half-open (or open with
// its break just over, so that the threads race to half-open it), all at
// one time: admit a call, then report its permit as a success or a failure,
// or drop it unreported.
//
// What every interleaving must show:
// - places: trial permits admitted minus trial permits dropped never exceed
//   halfOpenTrials (a reported trial keeps its place, a dropped one gives it
//   back), so no more than halfOpenTrials trials are ever out at once;
// - the end state follows from the trials reported: closed once closeAfter
//   of them succeeded, open once so many failed that closeAfter can no
//   longer succeed, either when the scripts did both (whichever came
//   first), and still half-open otherwise, with no trial in flight since
//   every permit was reported or dropped;
// - it never wedges: after the scripts, an admit one break later is
//   admitted (a trial unless the breaker closed), whatever state the
//   scripts left.
// The closed breaker opens only after more failures in a row than the
// scripts report in all, so that the calls admitted after a close cannot
// open it again and the end state depends on the trials alone.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>

#include "idioms/retry/backoff.hpp"
#include "idioms/retry/circuit_breaker.hpp"
#include "testing/interleavings.hpp"

namespace {

using idioms::CircuitAdmission;
using idioms::CircuitBreaker;
using idioms::CircuitBreakerPolicy;
using idioms::CircuitPermit;
using idioms::CircuitSnapshot;
using idioms::CircuitState;
using idioms::CircuitWindow;
using idioms::FailureThreshold;
using idioms::fixedWait;
using idioms_testing::Access;
using idioms_testing::Exploration;
using idioms_testing::exploreInterleavings;
using idioms_testing::ThreadBodies;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr nanoseconds kBreak = seconds(10);
// More than the failures all scripts report together.
constexpr std::uint32_t kOpeningFailures = 16;
// Far above what any case needs, so that only a fault (say, a loop that
// never ends) reaches it.
constexpr std::uint64_t kMaxSchedules = 2'000'000;

// One case: the policy's trials, how the breaker starts, and the scripts of
// the three threads, one character a step: 'a' admits a call, '+' reports
// the permit held as a success, '-' as a failure, 'd' drops it (a step with
// no permit to act on does nothing). A permit still held at the end of a
// script is dropped.
struct InterleavingCase {
  const char* name;
  std::uint32_t halfOpenTrials;
  std::uint32_t closeAfter;
  bool breakEnded;  // starts open with its break over, rather than half-open
  std::array<const char*, 3> scripts;
};

// Names the case in gtest's messages.
void PrintTo(const InterleavingCase& testCase, std::ostream* out) {
  *out << testCase.name;
}

// One run's breaker, in its starting state, and what the scripts saw, read
// once they have all ended.
class ScriptedRun {
 public:
  explicit ScriptedRun(const InterleavingCase& testCase)
      : testCase_(testCase), breaker_(policyOf(testCase)) {
    for (std::uint32_t failure = 0; failure < kOpeningFailures; ++failure) {
      breaker_.admit(nanoseconds(0)).permit().failed(nanoseconds(0));
    }
    if (!testCase.breakEnded) {
      // The first admit after the break half-opens the breaker; its trial,
      // dropped, gives its place back.
      breaker_.admit(now_).permit().ignored();
    }
    const CircuitState expected =
        testCase.breakEnded ? CircuitState::open : CircuitState::halfOpen;
    if (breaker_.snapshot(now_).state != expected) {
      throw std::logic_error("the set-up did not reach the starting state");
    }
  }

  ThreadBodies bodies() {
    ThreadBodies result;
    for (const char* script : testCase_.scripts) {
      result.emplace_back([this, script] { play(script); });
    }
    return result;
  }

  // Checks what the scripts left, with gtest's expectations.
  void check() {
    EXPECT_LE(mostPlacesTaken_, testCase_.halfOpenTrials)
        << "trials admitted minus trials dropped, at their most";
    const bool closes = trialSuccesses_ >= testCase_.closeAfter;
    const bool reopens =
        trialFailures_ > testCase_.halfOpenTrials - testCase_.closeAfter;
    const CircuitSnapshot snapshot = breaker_.snapshot(now_);
    if (closes && reopens) {
      EXPECT_TRUE(snapshot.state == CircuitState::closed ||
                  snapshot.state == CircuitState::open)
          << "state " << static_cast<int>(snapshot.state);
    } else if (closes) {
      EXPECT_EQ(snapshot.state, CircuitState::closed);
    } else if (reopens) {
      EXPECT_EQ(snapshot.state, CircuitState::open);
    } else {
      EXPECT_EQ(snapshot.state, CircuitState::halfOpen);
      EXPECT_EQ(snapshot.trialsInFlight, 0U);
    }
    CircuitAdmission later = breaker_.admit(now_ + kBreak);
    ASSERT_TRUE(later.admitted()) << "wedged: rejected by state "
                                  << static_cast<int>(later.rejection().state);
    EXPECT_EQ(later.permit().trial(), snapshot.state != CircuitState::closed);
  }

 private:
  static CircuitBreakerPolicy policyOf(const InterleavingCase& testCase) {
    CircuitBreakerPolicy policy;
    policy.failureThreshold = FailureThreshold::consecutive(kOpeningFailures);
    // The smallest window, whose clearing at a close adds fewest steps.
    policy.window = CircuitWindow::lastCalls(1);
    policy.minimumCalls = 1;
    policy.halfOpenTrials = testCase.halfOpenTrials;
    policy.closeAfter = testCase.closeAfter;
    policy.breakDuration = fixedWait(kBreak);
    policy.seed = 1;
    return policy;
  }

  void play(std::string_view script) {
    std::optional<CircuitPermit> permit;
    for (const char step : script) {
      if (step == 'a' && !permit) {
        CircuitAdmission admission = breaker_.admit(now_);
        if (admission) {
          permit.emplace(std::move(admission.permit()));
          // Counted once admit() returned, so never ahead of the breaker.
          if (permit->trial()) {
            idioms_testing::schedulePoint(&trialsAdmitted_, Access::read);
            ++trialsAdmitted_;
            mostPlacesTaken_ =
                std::max(mostPlacesTaken_, trialsAdmitted_ - trialsDropped_);
          }
        }
      } else if ((step == '+' || step == '-') && permit) {
        if (permit->trial()) {
          ++(step == '+' ? trialSuccesses_ : trialFailures_);
        }
        if (step == '+') {
          permit->succeeded(now_);
        } else {
          permit->failed(now_);
        }
        permit.reset();
      } else if (step == 'd' && permit) {
        drop(permit);
      }
    }
    if (permit) {
      drop(permit);
    }
  }

  // Counted before the permit gives its place back, so never behind the
  // breaker: the places the scripts count are never more than it has.
  void drop(std::optional<CircuitPermit>& permit) {
    if (permit->trial()) {
      idioms_testing::schedulePoint(&trialsAdmitted_, Access::write);
      ++trialsDropped_;
    }
    permit.reset();
  }

  // The scripts share the counters below. The most places taken depends on
  // the order of admissions and drops, so each of their updates is a step
  // on trialsAdmitted_ for the explorer, which then tries both orders of an
  // admission and a drop; two admissions (or two drops) leave the same most
  // whatever their order, so admissions count as reads of it and drops as
  // writes. The successes and failures are sums read only at the end, so
  // their order cannot matter and they take no step.
  InterleavingCase testCase_;
  CircuitBreaker breaker_;
  nanoseconds now_ = kBreak;
  std::uint32_t trialsAdmitted_ = 0;
  std::uint32_t trialsDropped_ = 0;
  std::uint32_t mostPlacesTaken_ = 0;
  std::uint32_t trialSuccesses_ = 0;
  std::uint32_t trialFailures_ = 0;
};

class HalfOpenInterleavings : public testing::TestWithParam<InterleavingCase> {
};

TEST_P(HalfOpenInterleavings, HoldInEverySchedule) {
  const InterleavingCase& testCase = GetParam();
  std::unique_ptr<ScriptedRun> run;
  const Exploration exploration = exploreInterleavings(
      [&run, &testCase] {
        run = std::make_unique<ScriptedRun>(testCase);
        return run->bodies();
      },
      [&run](const std::string& schedule) {
        SCOPED_TRACE("schedule " + schedule);
        run->check();
        return !testing::Test::HasFailure();
      },
      kMaxSchedules);
  EXPECT_TRUE(exploration.complete) << exploration.stoppedBecause;
  if (exploration.complete) {
    // A single schedule would mean that the breaker's steps are no
    // scheduling points in this build.
    EXPECT_GT(exploration.schedules, 1U);
  }
  std::cout << testCase.name << ": " << exploration.schedules
            << " interleavings, at most " << exploration.mostChoices
            << " choices in one (and " << exploration.repeats
            << " runs cut short as repeats)\n";
}

constexpr InterleavingCase kCases[] = {
    {"AllSucceedTwoOfTwo", 2, 2, false, {"a+", "a+", "a+"}},
    {"OneFailsTwoOfTwo", 2, 2, false, {"a+", "a-", "a+"}},
    {"DropGivesPlaceBack", 2, 2, false, {"ad", "a+", "a+"}},
    {"RetriesAfterFailureOneOfTwo", 2, 1, false, {"a-a+", "ad", "a-"}},
    {"SingleTrialDropped", 1, 1, false, {"ada+", "a-", "ad"}},
    {"RaceToHalfOpen", 2, 1, true, {"a+", "ad", "a-"}},
    {"RaceToHalfOpenTwoOfTwo", 2, 2, true, {"ad", "a+", "a-"}},
};

INSTANTIATE_TEST_SUITE_P(
    CircuitBreaker, HalfOpenInterleavings, testing::ValuesIn(kCases),
    [](const testing::TestParamInfo<InterleavingCase>& paramInfo) {
      return std::string(paramInfo.param.name);
    });

}  // namespace
