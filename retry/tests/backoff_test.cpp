// Tests of BackoffSchedule: the waits of each jitter kind, their bounds and
// means over many draws, and the saturating arithmetic at the edges.

#include "idioms/retry/backoff.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <set>
#include <string>
#include <vector>

namespace {

using idioms::Backoff;
using idioms::BackoffSchedule;
using idioms::Jitter;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

// The longest wait the type can hold: as a cap it never shortens a wait, and as an expected value
// it is where an overflowing product must stop.
constexpr nanoseconds kForever = nanoseconds::max();

// Takes the schedule by reference, so each call moves it on by `count` waits and a second call
// continues where the first ended. Some tests below drop the result and call it only for that
// effect.
std::vector<nanoseconds> firstWaits(BackoffSchedule& schedule,
                                    std::size_t count) {
  std::vector<nanoseconds> waits;
  for (std::size_t i = 0; i < count; ++i) {
    waits.push_back(schedule.next());
  }
  return waits;
}

TEST(BackoffSchedule, WaitsGrowByTheMultiplierUpToTheCap) {
  struct Case {
    const char* name;
    Backoff backoff;
    std::vector<nanoseconds> waits;
  };
  // In the capped row 10, 20 and 40 ms fit, then 80 ms is cut to 50 ms and stays there. The last
  // wait of the 1.5 row is 337.5 ms, written in nanoseconds because milliseconds holds whole
  // numbers only. Rows that leave out the jitter rely on the default giving exact waits.
  const Case cases[] = {
      {"fixed",
       {milliseconds(500), 1.0, kForever, Jitter::none},
       {milliseconds(500), milliseconds(500), milliseconds(500)}},
      {"doubling then capped",
       {milliseconds(10), 2.0, milliseconds(50), Jitter::none},
       {milliseconds(10), milliseconds(20), milliseconds(40), milliseconds(50),
        milliseconds(50)}},
      {"one and a half",
       {milliseconds(100), 1.5, kForever, Jitter::none},
       {milliseconds(100), milliseconds(150), milliseconds(225),
        nanoseconds(337'500'000)}},
      {"initial above the cap",
       {milliseconds(90), 2.0, milliseconds(60)},
       {milliseconds(60), milliseconds(60)}},
      {"zero initial stays zero",
       {nanoseconds(0), 10.0, kForever},
       {nanoseconds(0), nanoseconds(0)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BackoffSchedule schedule(c.backoff, 1);
    EXPECT_EQ(firstWaits(schedule, c.waits.size()), c.waits);
  }
}

// Wait arithmetic that is not saturated goes wrong after many failures:
// into negative waits, NaN, or a wrap-around to short waits (a hot loop).
TEST(BackoffSchedule, SaturatesInsteadOfOverflowing) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double infinity = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    Backoff backoff;
    std::uint32_t failures;
    nanoseconds last;  // the wait after the last of `failures`
  };
  // A million failures go past two limits. Starting at 1 ms and times ten, the 14th wait would be
  // 10^19 ns, more than 64-bit nanoseconds hold, and after some 300 steps the power no longer fits
  // a double either. The row with a zero initial wait is there because 0 times infinity is NaN in
  // floating point.
  const Case cases[] = {
      {"times ten, a million failures, no cap",
       {milliseconds(1), 10.0, kForever},
       1'000'000,
       kForever},
      {"times ten, a million failures, capped at 1 s",
       {milliseconds(1), 10.0, milliseconds(1000)},
       1'000'000,
       milliseconds(1000)},
      {"infinite multiplier",
       {nanoseconds(1), infinity, kForever},
       2,
       kForever},
      {"zero initial, infinite multiplier",
       {nanoseconds(0), infinity, kForever},
       5,
       nanoseconds(0)},
      {"largest initial, doubling", {kForever, 2.0, kForever}, 100, kForever},
      {"NaN multiplier read as 1",
       {milliseconds(7), nan, kForever},
       1000,
       milliseconds(7)},
      {"shrinking multiplier read as 1",
       {milliseconds(7), 0.5, kForever},
       50,
       milliseconds(7)},
      {"negative multiplier read as 1",
       {milliseconds(7), -3.0, kForever},
       50,
       milliseconds(7)},
      {"negative initial read as 0",
       {milliseconds(-5), 2.0, kForever},
       10,
       nanoseconds(0)},
      {"negative cap read as 0",
       {milliseconds(5), 2.0, milliseconds(-1)},
       10,
       nanoseconds(0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BackoffSchedule schedule(c.backoff, 1);
    nanoseconds previous{};
    nanoseconds wait{};
    for (std::uint32_t i = 0; i < c.failures; ++i) {
      wait = schedule.next();
      // Checked on every wait, since a wrap to a short wait that later recovers would not show in
      // the last one. `previous` starts at zero, so a negative first wait fails too. ASSERT leaves
      // the test at the first bad wait instead of reporting up to a million of them.
      ASSERT_GE(wait, previous) << "failure " << i + 1;
      previous = wait;
    }
    EXPECT_EQ(wait, c.last);
  }
}

TEST(BackoffSchedule, JitteredWaitsStayWithinTheirBoundsAndTheCap) {
  const nanoseconds cap = milliseconds(300);
  for (const Jitter jitter :
       {Jitter::full, Jitter::equal, Jitter::decorrelated}) {
    SCOPED_TRACE(static_cast<int>(jitter));
    const Backoff backoff{milliseconds(10), 3.0, cap, jitter};
    BackoffSchedule schedule(backoff, 42);
    // The wait before jitter, recomputed here next to the schedule: 10, 30, 90, 270 ms, then 810
    // cut to 300 ms. Full and equal jitter are bounded by it.
    nanoseconds nominal = milliseconds(10);
    // Decorrelated jitter is bounded by the wait actually drawn last, not by `nominal`. Before any
    // draw the initial wait stands in for it, so the first wait may reach 30 ms.
    nanoseconds previous = backoff.initial;
    for (int n = 1; n <= 10'000; ++n) {
      const nanoseconds wait = schedule.next();
      ASSERT_LE(wait, cap) << "wait " << n;
      switch (jitter) {
        case Jitter::full:
          ASSERT_GE(wait.count(), 0);
          ASSERT_LE(wait, nominal);
          break;
        case Jitter::equal:
          ASSERT_GE(wait, nominal / 2);
          ASSERT_LE(wait, nominal);
          break;
        default:
          ASSERT_GE(wait, std::min(backoff.initial, cap));
          // This 3 belongs to decorrelated jitter itself and only happens to equal the multiplier
          // above; the decorrelated tests below expect the same factor with a multiplier of 1.
          ASSERT_LE(wait, 3 * previous);
      }
      previous = wait;
      nominal = std::min(cap, 3 * nominal);
    }
  }
}

TEST(BackoffSchedule, JitteredMeansMatchTheirDistribution) {
  const nanoseconds nominal = milliseconds(100);
  struct Case {
    Jitter jitter;
    double expectedMean;  // in units of the nominal wait
  };
  // Full jitter is uniform from 0 to 100 ms, so its mean is 50 ms; equal jitter is uniform from 50
  // to 100 ms, so its mean is 75 ms.
  const Case cases[] = {
      {Jitter::none, 1.0}, {Jitter::full, 0.5}, {Jitter::equal, 0.75}};
  constexpr int kDraws = 100'000;
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.jitter));
    // A multiplier of 1 keeps the nominal wait at 100 ms, so all draws come from one distribution
    // and can be averaged.
    BackoffSchedule schedule({nominal, 1.0, kForever, c.jitter}, 7);
    double sum = 0;
    for (int i = 0; i < kDraws; ++i) {
      sum += static_cast<double>(schedule.next().count());
    }
    const double mean = sum / kDraws / static_cast<double>(nominal.count());
    // For full jitter the standard error of the mean is about 0.0009 and the tolerance 0.01, some
    // eleven times as much. The fixed seed makes the result repeatable as well.
    EXPECT_NEAR(mean, c.expectedMean, 0.02 * c.expectedMean);
  }
}

TEST(BackoffSchedule,
     DecorrelatedWaitsSpreadBetweenInitialAndThreeTimesTheLast) {
  // Starting from w(0) = initial, the first wait is uniform in
  // [initial, 3 × initial]: its mean over many fresh schedules is twice the
  // initial wait.
  const nanoseconds initial = milliseconds(5);
  double sum = 0;
  constexpr int kSchedules = 20'000;
  for (int seed = 0; seed < kSchedules; ++seed) {
    // A new schedule for each draw, because a second wait from the same one would depend on the
    // first.
    BackoffSchedule schedule({initial, 1.0, kForever, Jitter::decorrelated},
                             static_cast<std::uint64_t>(seed));
    sum += static_cast<double>(schedule.next().count());
  }
  EXPECT_NEAR(sum / kSchedules / static_cast<double>(initial.count()), 2.0,
              0.04);
}

TEST(BackoffSchedule, DecorrelatedWaitsFromAZeroInitialStillGrow) {
  // From 0 the draws grow from 1 ms instead of staying at 0 forever: each is
  // within [0, 3 × max(previous, 1 ms)], never above the cap, and they reach
  // well past the first millisecond.
  const nanoseconds cap = seconds(1);
  BackoffSchedule schedule({nanoseconds{}, 1.0, cap, Jitter::decorrelated}, 3);
  nanoseconds previous{};
  nanoseconds longest{};
  for (int n = 1; n <= 200; ++n) {
    const nanoseconds wait = schedule.next();
    ASSERT_GE(wait.count(), 0) << "wait " << n;
    // The bound follows the last draw: 3 ms after a wait of 0, 6 ms after 2 ms, and the cap of 1 s
    // once the last wait passes a third of a second.
    ASSERT_LE(wait, std::min(cap, 3 * std::max(previous,
                                               nanoseconds(milliseconds(1)))))
        << "wait " << n;
    previous = wait;
    longest = std::max(longest, wait);
  }
  // The bounds rise 3, 9, 27, 81, 243 ms at best, so the fifth wait is the first that can pass 100
  // ms; 200 draws leave ample room for low ones on the way.
  EXPECT_GT(longest, milliseconds(100));
}

// Every whole nanosecond a jittered wait may take must come up, both ends
// included: an off-by-one in a draw's range loses one of them.
struct JitterEndsCase {
  const char* name;
  Jitter jitter;
  nanoseconds::rep nominal;
  std::set<nanoseconds::rep> every;
};

TEST(BackoffSchedule, JitterReachesBothEndsOfItsRange) {
  const std::vector<JitterEndsCase> cases{
      // Its lower half is 1 ns: every wait from 1 to 3 ns.
      {"equal jitter of an odd wait", Jitter::equal, 3, {1, 2, 3}},
      {"full jitter of a 1 ns wait", Jitter::full, 1, {0, 1}},
      {"full jitter of a 2 ns wait", Jitter::full, 2, {0, 1, 2}},
  };
  for (const JitterEndsCase& c : cases) {
    SCOPED_TRACE(c.name);
    BackoffSchedule schedule({nanoseconds(c.nominal), 1.0, kForever, c.jitter},
                             11);
    std::set<nanoseconds::rep> seen;
    for (int i = 0; i < 1000; ++i) {
      seen.insert(schedule.next().count());
    }
    EXPECT_EQ(seen, c.every);
  }
}

TEST(BackoffSchedule, SeedDecidesTheSequence) {
  const Backoff backoff{milliseconds(10), 2.0, milliseconds(2000),
                        Jitter::full};
  BackoffSchedule first(backoff, 123);
  BackoffSchedule again(backoff, 123);
  BackoffSchedule other(backoff, 124);
  const std::vector<nanoseconds> waits = firstWaits(first, 20);
  EXPECT_EQ(firstWaits(again, 20), waits);
  // Twenty waits are compared because a single pair could agree by chance, while a whole run in
  // nanoseconds practically cannot.
  EXPECT_NE(firstWaits(other, 20), waits);
}

TEST(BackoffSchedule, ResetStartsFromTheFirstWaitAgain) {
  BackoffSchedule plain({milliseconds(10), 2.0, kForever}, 1);
  // Moves past 10, 20, 40, 80 and 160 ms; without the reset the next wait would be 320 ms.
  firstWaits(plain, 5);
  plain.reset();
  EXPECT_EQ(firstWaits(plain, 3),
            (std::vector<nanoseconds>{milliseconds(10), milliseconds(20),
                                      milliseconds(40)}));

  // Decorrelated waits climb from their last value; after a reset they
  // start from the initial wait again, at most three times it.
  BackoffSchedule climbing(
      {milliseconds(10), 1.0, kForever, Jitter::decorrelated}, 9);
  firstWaits(climbing, 50);
  climbing.reset();
  EXPECT_LE(climbing.next(), milliseconds(30));
}

}  // namespace
