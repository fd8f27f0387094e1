// The latency tracker against its promises, on random options and random
// distributions of latencies (uniform, exponential, bimodal, constant, over
// scales from nanoseconds to seconds, with now and then a negative latency
// or one beyond 2^41 ns):
//
// - the estimate is within kRelativeError of the true quantile of the
//   weighted samples, which a model written here keeps sample by sample
//   (each weighs the same when recorded, and all weights halve every
//   halfLife samples); checked at random points of each sequence, up to
//   eight half lives, while every weight is still exact;
// - no estimate before minSamples samples, one from then on, and samples()
//   counts every sample;
// - memory stays bounded: record() never allocates, and the tracker is a
//   few kilobytes, fixed at compile time;
// - after a lasting change of the latencies, the estimate follows the new
//   ones within four half lives.
//
// A failure prints the case's seed and its inputs; set
// IDIOMS_LATENCY_TRACKER_PROPERTY_SEED to replay that case alone.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "idioms/retry/latency_tracker.hpp"
#include "property/allocation_counter.hpp"
#include "property/property_cases.hpp"

namespace {

using idioms::LatencyTracker;
using idioms_property::Random;
using std::chrono::nanoseconds;

constexpr std::int64_t kLongest = (std::int64_t{1} << 41) - 1;
constexpr std::uint64_t kWeight = 256;  // a power of two: halvings stay exact

// The histogram is its whole state, whatever the count: about 5 KB.
static_assert(sizeof(LatencyTracker) <= std::size_t{6} * 1024,
              "the tracker is a histogram of a few kilobytes");

// One distribution of latencies, with a readable name for the failure.
struct Distribution {
  enum class Kind { uniform, exponential, bimodal, constant } kind;
  double low;    // uniform: [low, high]; bimodal: the first mode's
  double high;   // the second mode's, for bimodal
  double share;  // bimodal: the second mode's share of the samples

  std::int64_t draw(Random& random) const {
    double value = low;
    switch (kind) {
      case Kind::uniform:
        value = random.real(low, high);
        break;
      case Kind::exponential:
        value = random.exponential(low);
        break;
      case Kind::bimodal: {
        const double mode = random.real(0, 1) < share ? high : low;
        value = random.real(mode * 0.9, mode * 1.1);
        break;
      }
      case Kind::constant:
        break;
    }
    return static_cast<std::int64_t>(value);
  }

  [[nodiscard]] std::string describe() const {
    const char* const names[] = {"uniform", "exponential", "bimodal",
                                 "constant"};
    std::ostringstream out;
    out << names[static_cast<int>(kind)] << "(" << low << ", " << high << ", "
        << share << ")";
    return out.str();
  }
};

Distribution randomDistribution(Random& random) {
  // A scale from 1 ns to about 10 s.
  const double scale = std::pow(10.0, random.real(0, 10));
  const Distribution::Kind kinds[] = {
      Distribution::Kind::uniform, Distribution::Kind::exponential,
      Distribution::Kind::bimodal, Distribution::Kind::constant};
  Distribution distribution{random.pick(kinds), scale,
                            scale * random.real(1, 50), random.real(0, 1)};
  if (distribution.kind == Distribution::Kind::uniform) {
    distribution.low = scale * random.real(0, 1);
  }
  return distribution;
}

// The samples with their places in the sequence, by latency (cut to what
// the tracker counts), so that the quantile of any first part of them takes
// one pass.
using Ranked = std::vector<std::pair<std::int64_t, std::size_t>>;

Ranked ranked(const std::vector<std::int64_t>& samples) {
  Ranked result;
  result.reserve(samples.size());
  for (std::size_t index = 0; index < samples.size(); ++index) {
    result.emplace_back(std::clamp<std::int64_t>(samples[index], 0, kLongest),
                        index);
  }
  std::sort(result.begin(), result.end());
  return result;
}

// The quantile `q` of the first `count` samples, each weighed as the
// tracker's rules say: the smallest latency whose weight and the weight of
// all below it reach q of the whole.
std::int64_t weightedQuantile(const Ranked& samples, std::size_t count,
                              std::uint32_t halfLife, double q) {
  // Sample number index + 1 has seen the halvings after it, and the one
  // that its own recording set off.
  const std::size_t halvings = count / halfLife;
  const auto weightOf = [&](std::size_t index) {
    return kWeight >> (halvings - index / halfLife);
  };
  std::uint64_t total = 0;
  for (std::size_t index = 0; index < count; ++index) {
    total += weightOf(index);
  }
  const auto need = std::clamp<std::uint64_t>(
      static_cast<std::uint64_t>(std::ceil(q * static_cast<double>(total))), 1,
      total);
  std::uint64_t sum = 0;
  std::int64_t latency = 0;
  for (const auto& [value, index] : samples) {
    if (index < count) {
      latency = value;
      sum += weightOf(index);
      if (sum >= need) {
        break;
      }
    }
  }
  return latency;
}

std::string playEstimateCase(std::uint64_t seed) {
  Random random(seed);
  LatencyTracker::Options options;
  const double quantiles[] = {0.0, 0.5, 0.9, 0.95, 0.99, 0.999, 1.0};
  options.quantile =
      random.percent(30) ? random.real(0, 1) : random.pick(quantiles);
  options.halfLife = static_cast<std::uint32_t>(
      random.percent(10) ? random.between(0, 15) : random.between(16, 64));
  options.minSamples = static_cast<std::uint32_t>(random.between(0, 60));
  LatencyTracker tracker(options);
  const std::uint32_t halfLife = std::max<std::uint32_t>(options.halfLife, 16);
  const std::uint32_t minSamples =
      std::max<std::uint32_t>(options.minSamples, 1);
  const Distribution distribution = randomDistribution(random);

  // Up to eight half lives: a sample's weight is then still exact.
  const auto count = static_cast<std::size_t>(
      random.between(1, std::min<std::int64_t>(9 * halfLife - 1, 300)));
  std::vector<std::int64_t> samples(count);
  for (std::int64_t& sample : samples) {
    const std::int64_t odd = random.between(0, 199);
    sample = odd == 0   ? -random.between(1, 1000)
             : odd == 1 ? kLongest + random.between(0, kLongest)
                        : distribution.draw(random);
  }
  const Ranked byLatency = ranked(samples);
  std::vector<std::size_t> checkpoints;
  checkpoints.reserve(4);
  for (int point = 0; point < 3; ++point) {
    checkpoints.push_back(static_cast<std::size_t>(
        random.between(1, static_cast<std::int64_t>(count))));
  }
  checkpoints.push_back(count);
  std::sort(checkpoints.begin(), checkpoints.end());

  std::ostringstream log;
  log << "quantile " << options.quantile << ", halfLife " << options.halfLife
      << ", minSamples " << options.minSamples << ", " << count
      << " samples of " << distribution.describe();
  const auto failed = [&](std::size_t at, const std::string& what) {
    log << "\nafter " << at << " samples: " << what << "\nthe first "
        << std::min<std::size_t>(at, 40) << " samples:";
    for (std::size_t index = 0; index < std::min<std::size_t>(at, 40);
         ++index) {
      log << " " << samples[index];
    }
    return log.str();
  };

  if (tracker.quantile() != std::clamp(options.quantile, 0.0, 1.0) ||
      tracker.halfLife() != halfLife || tracker.minSamples() != minSamples) {
    return failed(0, "the options were read wrong");
  }
  std::size_t recorded = 0;
  for (const std::size_t checkpoint : checkpoints) {
    const std::uint64_t allocationsBefore = idioms_property::allocationsSoFar();
    for (; recorded < checkpoint; ++recorded) {
      tracker.record(nanoseconds(samples[recorded]));
    }
    if (idioms_property::allocationsCounted() &&
        idioms_property::allocationsSoFar() != allocationsBefore) {
      return failed(recorded, "record() allocated");
    }
    if (tracker.samples() != recorded) {
      return failed(recorded,
                    "samples() is " + std::to_string(tracker.samples()));
    }
    const auto estimate = tracker.estimate();
    if (recorded < minSamples) {
      if (estimate) {
        return failed(recorded, "an estimate before minSamples");
      }
      continue;
    }
    if (!estimate) {
      return failed(recorded, "no estimate after minSamples");
    }
    const std::int64_t truth =
        weightedQuantile(byLatency, recorded, halfLife, tracker.quantile());
    const double error =
        std::abs(static_cast<double>(estimate->count() - truth));
    if (error > LatencyTracker::kRelativeError * static_cast<double>(truth)) {
      return failed(recorded, "estimate " + std::to_string(estimate->count()) +
                                  " vs the weighted quantile " +
                                  std::to_string(truth));
    }
  }
  return "";
}

std::string playChangeCase(std::uint64_t seed) {
  Random random(seed);
  LatencyTracker::Options options;
  // A quantile the new latencies alone decide once the old weigh little.
  options.quantile = random.real(0.1, 0.9);
  options.halfLife = static_cast<std::uint32_t>(random.between(16, 32));
  options.minSamples = 1;
  LatencyTracker tracker(options);
  // The old and new latencies lie apart, either way round.
  const double scale = std::pow(10.0, random.real(2, 7));
  const double factor = random.real(4, 100);
  const bool upwards = random.percent(50);
  const double oldLatency = upwards ? scale : scale * factor;
  const double newLatency = upwards ? scale * factor : scale;
  const std::int64_t before = random.between(2, 6) * options.halfLife;
  for (std::int64_t sample = 0; sample < before; ++sample) {
    tracker.record(nanoseconds(
        static_cast<std::int64_t>(oldLatency * random.real(0.9, 1.1))));
  }
  for (std::uint32_t sample = 0; sample < 4 * options.halfLife; ++sample) {
    tracker.record(nanoseconds(
        static_cast<std::int64_t>(newLatency * random.real(0.9, 1.1))));
  }
  const double estimate = static_cast<double>(tracker.estimate()->count());
  const double slack = 1 + LatencyTracker::kRelativeError;
  // Less a nanosecond: the samples are the draws cut to whole ones.
  if (estimate < newLatency * 0.9 / slack - 1 ||
      estimate > newLatency * 1.1 * slack) {
    std::ostringstream out;
    out << "quantile " << options.quantile << ", halfLife " << options.halfLife
        << ": " << before << " samples near " << oldLatency << " then "
        << 4 * options.halfLife << " near " << newLatency << ", estimate "
        << estimate;
    return out.str();
  }
  return "";
}

TEST(LatencyTrackerProperty, EstimateWithinItsErrorOfTheWeightedQuantile) {
  idioms_property::playCases("IDIOMS_LATENCY_TRACKER_PROPERTY_SEED", 10'000,
                             playEstimateCase);
}

TEST(LatencyTrackerProperty, EstimateFollowsAChangeWithinFourHalfLives) {
  idioms_property::playCases("IDIOMS_LATENCY_TRACKER_PROPERTY_SEED", 10'000,
                             playChangeCase);
}

}  // namespace
