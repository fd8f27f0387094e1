// Tests of the latency tracker: its estimate against the exact quantile of
// samples drawn from known distributions, within the stated error; how it
// follows a change through its decay; and eight threads recording into one
// tracker while others read it (the tsan preset runs them under
// ThreadSanitizer). Also how a hedge delay reads the tracker.

#include "idioms/retry/latency_tracker.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "idioms/retry/hedge_policy.hpp"

namespace {

using idioms::HedgeDelay;
using idioms::LatencyTracker;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// The exact q-quantile of `samples`: the smallest sample that at least a
// fraction q of them do not exceed.
std::int64_t exactQuantile(std::vector<std::int64_t> samples, double q) {
  // The vector is taken by value, so sorting it leaves the caller's samples in the order they were
  // recorded.
  std::sort(samples.begin(), samples.end());
  const auto rank = static_cast<std::size_t>(
      std::ceil(q * static_cast<double>(samples.size())));
  // The rank counts from 1, hence the final minus one: q = 0.95 over 160,000 samples gives rank
  // 152,000 and index 151,999. The clamp lets q = 0 read the smallest sample. The samples must not
  // be empty, as the clamp's bounds would then cross.
  return samples[std::clamp<std::size_t>(rank, 1, samples.size()) - 1];
}

void expectWithinError(std::int64_t estimate, std::int64_t exact) {
  // The half nanosecond absorbs rounding for tiny values. At an exact value of 0 it is the whole
  // allowance, so two integers must then be equal.
  EXPECT_LE(std::abs(static_cast<double>(estimate - exact)),
            LatencyTracker::kRelativeError * static_cast<double>(exact) + 0.5)
      << "estimate " << estimate << " ns, exact " << exact << " ns";
}

struct Distribution {
  std::string name;
  // The generator comes in by reference, so successive draws advance one seeded sequence instead
  // of repeating the first value.
  std::function<std::int64_t(std::mt19937_64&)> draw;  // in nanoseconds
};

std::vector<Distribution> distributions() {
  return {
      {"uniform 1 to 10 ms",
       [](std::mt19937_64& random) {
         return std::uniform_int_distribution<std::int64_t>(1'000'000,
                                                            10'000'000)(random);
       }},
      {"exponential, mean 2 ms",
       [](std::mt19937_64& random) {
         // The rate is per nanosecond, so 1/2e6 gives a mean of 2e6 ns. The cast drops the
         // fraction, and a draw below 1 ns becomes 0.
         return static_cast<std::int64_t>(
             std::exponential_distribution<double>(1.0 / 2e6)(random));
       }},
      {"lognormal around 300 us",
       [](std::mt19937_64& random) {
         // The median of a lognormal is e to its first parameter, here 3e5 ns; the mean lies
         // higher because of the long tail.
         return static_cast<std::int64_t>(
             std::lognormal_distribution<double>(std::log(3e5), 1.0)(random));
       }},
      {"1 ms at p=0.98, 50 ms at p=0.02",
       [](std::mt19937_64& random) {
         // With about 2% slow samples, the quantiles 0.5 and 0.95 fall on 1 ms, and 0.99 and 0.999
         // on 50 ms. An estimate that blended the two values would fail at either side of the
         // jump.
         return std::bernoulli_distribution(0.02)(random) ? 50'000'000
                                                          : 1'000'000;
       }},
      {"a few nanoseconds, counted exactly",
       [](std::mt19937_64& random) {
         return std::uniform_int_distribution<std::int64_t>(0, 15)(random);
       }},
  };
}

TEST(LatencyTracker, EstimatesKnownDistributionsWithinItsStatedError) {
  for (const Distribution& distribution : distributions()) {
    for (const double q : {0.5, 0.95, 0.99, 0.999}) {
      SCOPED_TRACE(distribution.name + ", quantile " + std::to_string(q));
      // A half life longer than the run: every sample keeps its weight.
      LatencyTracker tracker({q, 1U << 20U, 20});
      // Seeding anew for each quantile makes the four quantiles of a distribution face the same
      // 50,000 samples, and makes a failure repeatable.
      std::mt19937_64 random(42);
      std::vector<std::int64_t> samples;
      for (int i = 0; i < 50'000; ++i) {
        samples.push_back(distribution.draw(random));
        tracker.record(nanoseconds(samples.back()));
      }
      // This has to be an ASSERT, since the next line dereferences the optional.
      ASSERT_TRUE(tracker.estimate().has_value());
      expectWithinError(tracker.estimate()->count(), exactQuantile(samples, q));
    }
  }
}

// Below 16 ns every latency has a bucket of its own, so the estimate is the
// nearest-rank quantile itself: the smallest sample that at least a
// fraction q of the samples do not exceed.
TEST(LatencyTracker, EstimatesTheNearestRankOfExactSamples) {
  struct Case {
    double quantile;
    nanoseconds::rep expected;
  };
  for (const Case c : {Case{0.0, 10}, Case{0.5, 10}, Case{0.5000001, 14},
                       Case{0.75, 14}, Case{0.7500001, 15}, Case{1.0, 15}}) {
    SCOPED_TRACE("quantile " + std::to_string(c.quantile));
    LatencyTracker tracker({c.quantile, 1000, 1});
    for (const nanoseconds::rep sample : {15, 10, 14, 10}) {
      tracker.record(nanoseconds(sample));
    }
    ASSERT_TRUE(tracker.estimate());
    EXPECT_EQ(tracker.estimate()->count(), c.expected);
  }
}

TEST(LatencyTracker, HasNoEstimateBeforeItsMinimumOfSamples) {
  // The options are given as quantile, half life and minimum of samples. The minimum here is 3, so
  // two samples yield nothing and the third yields an estimate.
  LatencyTracker tracker({0.5, 100, 3});
  tracker.record(milliseconds(1));
  tracker.record(milliseconds(1));
  EXPECT_FALSE(tracker.estimate().has_value());
  tracker.record(milliseconds(1));
  ASSERT_TRUE(tracker.estimate().has_value());
  expectWithinError(tracker.estimate()->count(), 1'000'000);
  EXPECT_EQ(tracker.samples(), 3U);
}

TEST(LatencyTracker, ReadsOddOptionsAndLatencies) {
  // Options out of range are replaced, not refused: a NaN quantile reads as 0.95, a half life of 0
  // as 16 and a minimum of 0 as 1. Values too large are cut to 1.0 and to 2^20.
  const LatencyTracker nan({std::numeric_limits<double>::quiet_NaN(), 0, 0});
  EXPECT_EQ(nan.quantile(), 0.95);
  EXPECT_EQ(nan.halfLife(), 16U);
  EXPECT_EQ(nan.minSamples(), 1U);
  const LatencyTracker high({7.0, 1U << 30U, 1U << 30U});
  EXPECT_EQ(high.quantile(), 1.0);
  EXPECT_EQ(high.halfLife(), 1U << 20U);
  EXPECT_EQ(high.minSamples(), 1U << 20U);

  // Quantile 1.0 asks for the largest sample, so one huge latency decides the estimate although a
  // zero was recorded before it.
  LatencyTracker tracker({1.0, 100, 1});
  tracker.record(nanoseconds(-5));
  EXPECT_EQ(tracker.estimate(), nanoseconds(0));
  tracker.record(std::chrono::hours(24 * 365));  // counted as about 36 min
  // 2^41 - 1 ns is about 2199 s, the value a latency of a whole year is expected to be counted as.
  const nanoseconds top((std::int64_t{1} << 41) - 1);
  expectWithinError(tracker.estimate()->count(), top.count());
}

TEST(LatencyTracker, FollowsAChangeOfLatencyWithinAFewHalfLives) {
  LatencyTracker tracker({0.5, 200, 20});
  for (int i = 0; i < 2000; ++i) {
    tracker.record(milliseconds(1));
  }
  expectWithinError(tracker.estimate()->count(), 1'000'000);
  // Three half lives later the old samples weigh an eighth of the new.
  for (int i = 0; i < 600; ++i) {
    tracker.record(milliseconds(10));
  }
  expectWithinError(tracker.estimate()->count(), 10'000'000);
  // And back: the 95th percentile of a tracker that saw a burst of slow
  // answers comes down once they are old.
  LatencyTracker tail({0.95, 100, 20});
  // One answer in ten takes 50 ms, twice the 5% above the 95th percentile, so the estimate must
  // sit on the slow value.
  for (int i = 0; i < 500; ++i) {
    tail.record(milliseconds(i % 10 == 0 ? 50 : 1));
  }
  expectWithinError(tail.estimate()->count(), 50'000'000);
  // After eight half lives the burst weighs 1/256 of what it did, so its tenth shrinks to about
  // 0.04%, far below the 5% that would hold the percentile up.
  for (int i = 0; i < 800; ++i) {
    tail.record(milliseconds(1));
  }
  expectWithinError(tail.estimate()->count(), 1'000'000);
}

TEST(LatencyTracker, EightThreadsRecordWhileOthersRead) {
  constexpr int kThreads = 8;
  constexpr int kEach = 20'000;
  // A minimum of one sample lets the readers see estimates from the very start, while the writers
  // are busiest.
  LatencyTracker tracker({0.95, 1U << 20U, 1});
  std::atomic<bool> recording{true};
  std::atomic<std::int64_t> seenOutOfRange{0};
  std::vector<std::thread> readers;
  readers.reserve(2);
  for (int r = 0; r < 2; ++r) {
    readers.emplace_back([&] {
      while (recording.load()) {
        const std::optional<nanoseconds> estimate = tracker.estimate();
        // Recorded latencies lie between 1 and 1000 us, so an estimate outside that range, with 4%
        // allowed at the top, would come from a torn or inconsistent read. Before the first sample
        // there is no estimate, and that is accepted.
        if (estimate && (*estimate < microseconds(1) ||
                         *estimate > microseconds(1000) * 1.04)) {
          seenOutOfRange.fetch_add(1);
        }
      }
    });
  }
  std::vector<std::thread> writers;
  writers.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    // Thread t records its own share of 1 to 1000 us, so that the union of
    // what all of them record is known.
    writers.emplace_back([&tracker, t] {
      for (int i = 0; i < kEach; ++i) {
        // Together the threads run i * 8 + t through 0 to 159,999 once each, so each latency from
        // 1 to 1000 us is recorded 160 times.
        tracker.record(microseconds(1 + (i * kThreads + t) % 1000));
      }
    });
  }
  for (std::thread& writer : writers) {
    writer.join();
  }
  // The flag falls only after the writers are joined, so the readers overlap the whole of the
  // recording. Clearing it earlier would let them leave while records still arrive.
  recording = false;
  for (std::thread& reader : readers) {
    reader.join();
  }
  // Checked after the joins, when the count is final: 8 * 20,000 = 160,000, so not one record may
  // be lost to a race.
  EXPECT_EQ(tracker.samples(), std::uint64_t{kThreads} * kEach);
  EXPECT_EQ(seenOutOfRange.load(), 0);
  std::vector<std::int64_t> all;
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      all.push_back(std::int64_t{1000} * (1 + (i * kThreads + t) % 1000));
    }
  }
  // Rank 152,000 at 160 samples per latency makes the exact value 950 us.
  expectWithinError(tracker.estimate()->count(), exactQuantile(all, 0.95));
}

TEST(HedgeDelay, FollowsItsTrackerBetweenTheFloorAndTheCeiling) {
  LatencyTracker tracker({0.5, 1000, 5});
  const HedgeDelay delay =
      HedgeDelay::adaptive(&tracker, milliseconds(2), milliseconds(20));
  EXPECT_EQ(delay.kind(), HedgeDelay::Kind::adaptive);
  EXPECT_EQ(delay.current(), milliseconds(20)) << "the ceiling before samples";
  // Five samples reach the tracker's minimum, so the delay leaves the ceiling. The median of 1 ms
  // is below the floor of 2 ms and is raised to it.
  for (int i = 0; i < 5; ++i) {
    tracker.record(milliseconds(1));
  }
  EXPECT_EQ(delay.current(), milliseconds(2)) << "never below the floor";
  // Now 20 of 25 samples are 8 ms, so the median is 8 ms, inside the bounds, and passes through
  // unchanged but for the tracker's error.
  for (int i = 0; i < 20; ++i) {
    tracker.record(milliseconds(8));
  }
  expectWithinError(delay.current().count(), 8'000'000);
  for (int i = 0; i < 200; ++i) {
    tracker.record(milliseconds(80));
  }
  EXPECT_EQ(delay.current(), milliseconds(20)) << "never above the ceiling";
}

TEST(HedgeDelay, ReadsOddBounds) {
  struct Case {
    std::string name;
    HedgeDelay delay;
    HedgeDelay::Kind kind;
    nanoseconds current;
  };
  // A fixed delay of zero or less turns into the all-at-once kind, and an adaptive one without a
  // tracker into a fixed delay at its ceiling.
  const Case cases[] = {
      {"fixed", HedgeDelay::fixed(milliseconds(3)), HedgeDelay::Kind::fixed,
       milliseconds(3)},
      {"fixed 0 is all at once", HedgeDelay::fixed(nanoseconds{}),
       HedgeDelay::Kind::allAtOnce, nanoseconds{}},
      {"negative fixed", HedgeDelay::fixed(milliseconds(-3)),
       HedgeDelay::Kind::allAtOnce, nanoseconds{}},
      {"all at once", HedgeDelay::allAtOnce(), HedgeDelay::Kind::allAtOnce,
       nanoseconds{}},
      {"adaptive without a tracker",
       HedgeDelay::adaptive(nullptr, milliseconds(1), milliseconds(9)),
       HedgeDelay::Kind::fixed, milliseconds(9)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.delay.kind(), c.kind);
    EXPECT_EQ(c.delay.current(), c.current);
  }
  LatencyTracker tracker;
  // A ceiling below the floor is lifted to the floor, so both read 5 ms.
  const HedgeDelay inverted =
      HedgeDelay::adaptive(&tracker, milliseconds(5), milliseconds(1));
  EXPECT_EQ(inverted.floor(), milliseconds(5));
  EXPECT_EQ(inverted.ceiling(), milliseconds(5));
}

}  // namespace
