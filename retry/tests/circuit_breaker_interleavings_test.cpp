// The breaker under every interleaving of three threads. The breaker's
// sources are built here with each atomic operation and each lock a
// scheduling point (retry/src/circuit_sync.hpp), and the explorer of
// testing/interleavings.hpp runs each case once per order of those steps.
//
// Half-open admission. Each thread plays a short script on one breaker,
// half-open (or open with its break just over, so that the threads race to
// half-open it), all at one time: admit a call, then report its permit as a
// success or a failure, or drop it unreported.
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
//
// The closed path. A success reported into a full window of successes is
// not recorded at all, so that healthy reports write nothing; each thread
// reports a few successes and failures on a closed breaker whose window is
// full, or one report short of shedding its only failure, so that some
// reports are skipped while others race to record a failure. Once they
// are done, the window must hold what it would if the reports had come one
// at a time in some order that keeps each thread's own: the calls and
// failures it shows then, and after each of the window's length of further
// successes (which tell how old each failure in it is), match one such
// order. The count of failures in a row is a separate atomic, ordered with
// the window by nothing, so it must match some such order of its own, and
// read 0 after a success.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

// The closed path: see the file comment. A thread stalled between taking
// a position in the window and writing its slot may find the slot taken
// again by a report a window's length later, whose outcome its own then
// outlives: a race the window accepts. The cases keep their reports so few
// that the race cannot happen, or happens only where some order of the
// reports leaves the same window: what they check then holds exactly.

// One case: the outcomes reported one at a time before the threads start,
// oldest first, then each thread's script, one report a character: '+' a
// success, '-' a failure.
struct ClosedCase {
  const char* name;
  std::uint32_t window;  // calls
  const char* start;
  std::array<const char*, 3> scripts;
};

void PrintTo(const ClosedCase& testCase, std::ostream* out) {
  *out << testCase.name;
}

// The calls and failures a window shows, once the scripts are done and
// after each further success.
using WindowViews = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// The window of `size` calls and the count in a row after `outcomes`, one
// at a time, then `size` successes.
struct Sequential {
  WindowViews views;
  std::uint32_t inARow = 0;  // before the further successes
};

Sequential sequentially(const std::string& outcomes, std::uint32_t size) {
  std::vector<bool> window;  // failed, oldest first
  std::uint32_t inARow = 0;
  const auto report = [&window, &inARow, size](bool failed) {
    window.push_back(failed);
    if (window.size() > size) {
      window.erase(window.begin());
    }
    inARow = failed ? inARow + 1 : 0;
  };
  const auto view = [&window] {
    return std::make_pair(static_cast<std::uint64_t>(window.size()),
                          static_cast<std::uint64_t>(
                              std::count(window.begin(), window.end(), true)));
  };
  for (const char outcome : outcomes) {
    report(outcome == '-');
  }
  Sequential result;
  result.inARow = inARow;
  result.views.push_back(view());
  for (std::uint32_t probe = 0; probe < size; ++probe) {
    report(false);
    result.views.push_back(view());
  }
  return result;
}

// What the orders of the scripts' reports that keep each thread's own
// leave, after the start's.
struct Orders {
  std::set<WindowViews> views;
  std::set<std::uint32_t> inARow;
};

// Recursive, one call deeper per report: as deep as the scripts are long.
// NOLINTNEXTLINE(misc-no-recursion)
void addOrders(const ClosedCase& testCase, std::array<std::size_t, 3> done,
               const std::string& outcomes, Orders& orders) {
  bool any = false;
  for (std::size_t thread = 0; thread < done.size(); ++thread) {
    const std::string_view script = testCase.scripts.at(thread);
    if (done.at(thread) < script.size()) {
      any = true;
      std::array<std::size_t, 3> next = done;
      ++next.at(thread);
      addOrders(testCase, next, outcomes + script[done.at(thread)], orders);
    }
  }
  if (!any) {
    const Sequential result = sequentially(outcomes, testCase.window);
    orders.views.insert(result.views);
    orders.inARow.insert(result.inARow);
  }
}

Orders ordersOf(const ClosedCase& testCase) {
  Orders orders;
  addOrders(testCase, {0, 0, 0}, testCase.start, orders);
  return orders;
}

// One run's closed breaker, its window as the case starts it.
class ClosedRun {
 public:
  explicit ClosedRun(const ClosedCase& testCase)
      : testCase_(testCase), breaker_(policyOf(testCase)) {
    for (const char* outcome = testCase.start; *outcome != '\0'; ++outcome) {
      report(*outcome);
    }
  }

  ThreadBodies bodies() {
    ThreadBodies result;
    for (const char* script : testCase_.scripts) {
      result.emplace_back([this, script] {
        for (const char* outcome = script; *outcome != '\0'; ++outcome) {
          report(*outcome);
        }
      });
    }
    return result;
  }

  // Checks, with gtest's expectations, what the scripts left against what
  // `orders` allow.
  void check(const Orders& orders) {
    CircuitSnapshot snapshot = breaker_.snapshot(now_);
    EXPECT_EQ(snapshot.state, CircuitState::closed);
    EXPECT_EQ(orders.inARow.count(snapshot.consecutiveFailures), 1U)
        << "failures in a row " << snapshot.consecutiveFailures;
    WindowViews views{viewOf(snapshot)};
    for (std::uint32_t probe = 0; probe < testCase_.window; ++probe) {
      report('+');
      snapshot = breaker_.snapshot(now_);
      EXPECT_EQ(snapshot.consecutiveFailures, 0U) << "after a success";
      views.push_back(viewOf(snapshot));
    }
    std::string shown;
    for (const auto& [calls, failures] : views) {
      shown += " " + std::to_string(failures) + "/" + std::to_string(calls);
    }
    EXPECT_EQ(orders.views.count(views), 1U)
        << "failures/calls, then after each further success:" << shown;
  }

 private:
  static CircuitBreakerPolicy policyOf(const ClosedCase& testCase) {
    CircuitBreakerPolicy policy;
    policy.failureThreshold = FailureThreshold::consecutive(kOpeningFailures);
    policy.window = CircuitWindow::lastCalls(testCase.window);
    policy.minimumCalls = 1;
    policy.seed = 1;
    return policy;
  }

  static std::pair<std::uint64_t, std::uint64_t> viewOf(
      const CircuitSnapshot& snapshot) {
    const auto calls = static_cast<double>(snapshot.callsInWindow);
    return {
        snapshot.callsInWindow,
        static_cast<std::uint64_t>(std::llround(snapshot.failureRate * calls))};
  }

  void report(char outcome) {
    CircuitAdmission admission = breaker_.admit(now_);
    if (!admission) {
      throw std::logic_error("the closed breaker rejected a call");
    }
    if (outcome == '-') {
      admission.permit().failed(now_);
    } else {
      admission.permit().succeeded(now_);
    }
  }

  ClosedCase testCase_;
  CircuitBreaker breaker_;
  nanoseconds now_ = kBreak;
};

class ClosedInterleavings : public testing::TestWithParam<ClosedCase> {};

TEST_P(ClosedInterleavings, LeaveTheWindowOfSomeOrderOfTheReports) {
  const ClosedCase& testCase = GetParam();
  const Orders orders = ordersOf(testCase);
  std::unique_ptr<ClosedRun> run;
  const Exploration exploration = exploreInterleavings(
      [&run, &testCase] {
        run = std::make_unique<ClosedRun>(testCase);
        return run->bodies();
      },
      [&run, &orders](const std::string& schedule) {
        SCOPED_TRACE("schedule " + schedule);
        run->check(orders);
        return !testing::Test::HasFailure();
      },
      kMaxSchedules);
  EXPECT_TRUE(exploration.complete) << exploration.stoppedBecause;
  if (exploration.complete) {
    EXPECT_GT(exploration.schedules, 1U);
  }
  std::cout << testCase.name << ": " << exploration.schedules
            << " interleavings, at most " << exploration.mostChoices
            << " choices in one (and " << exploration.repeats
            << " runs cut short as repeats)\n";
}

constexpr ClosedCase kClosedCases[] = {
    // Successes, which a full window of successes skips, racing with a
    // failure's record.
    {"FailureAmongSkippedSuccesses", 3, "+++", {"+", "-", "+"}},
    // A success sheds the window's only failure, then its thread's next
    // success may be skipped, while another thread records a failure.
    {"SkipRightAfterTheLastFailureLeaves", 3, "-++", {"++", "-", ""}},
    // A failure and a success race to shed the window's failure.
    {"RaceToShedTheLastFailure", 3, "-++", {"-", "+", ""}},
    // The window fills up during the scripts: no success may be skipped
    // before it is full.
    {"WindowFillsUp", 3, "++", {"+", "+", ""}},
    // In a window of one, a success sheds a failure before the failure's
    // thread counts it in a row: the window shows only successes, yet the
    // next success must still end the run of failures.
    {"SuccessEndsARunTheWindowShed", 1, "+", {"-", "++", ""}},
};

INSTANTIATE_TEST_SUITE_P(
    CircuitBreaker, ClosedInterleavings, testing::ValuesIn(kClosedCases),
    [](const testing::TestParamInfo<ClosedCase>& paramInfo) {
      return std::string(paramInfo.param.name);
    });

}  // namespace
