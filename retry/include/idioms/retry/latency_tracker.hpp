/// @file
/// A streaming estimate of a quantile of recent latencies, in bounded
/// memory, shared by many calls: what an adaptive hedge delay follows.
///
/// @code
///   idioms::LatencyTracker tracker({0.95});  // one per server, say
///   idioms::HedgePolicy policy;
///   policy.delay = idioms::HedgeDelay::adaptive(&tracker, 1ms, 100ms);
/// @endcode

#ifndef IDIOMS_RETRY_LATENCY_TRACKER_HPP
#define IDIOMS_RETRY_LATENCY_TRACKER_HPP

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

#include "idioms/retry_export.hpp"

namespace idioms {
inline namespace v3 {

/// Keeps an estimate of one quantile of the latencies recorded in it,
/// weighted towards the recent ones.
///
/// How: a histogram of fixed size with log-linear buckets (16 buckets per
/// power of two of nanoseconds, exact below 16 ns, up to 2^41 ns, about 36
/// minutes, where longer latencies are counted as that). The estimate is
/// the middle of the bucket that holds the quantile, so it is within
/// kRelativeError (1/32, about 3.1%) of the true quantile of the weighted
/// samples. Every sample weighs the same when recorded, and every
/// `halfLife` samples all weights are halved, so that the estimate follows
/// roughly the last 2 x halfLife samples and a change of the latencies shows
/// within a few half lives. Memory: about 5 KB, whatever the count.
///
/// Threads: record() takes a small mutex for a few additions (and, once per
/// half life, a pass over the buckets); estimate() reads one atomic and
/// never waits. Share one tracker between all the calls to one server by
/// pointer; it must outlive them. Not copyable, not movable.
class LatencyTracker {
 public:
  /// How the options are read:
  /// - quantile: cut to [0, 1]; NaN is read as 0.95;
  /// - halfLife: cut to [16, 2^20] samples;
  /// - minSamples: cut to [1, 2^20]; estimate() has none before.
  struct Options {
    double quantile = 0.95;         ///< the quantile estimated, e.g. 0.95
    std::uint32_t halfLife = 1000;  ///< samples after which weights halve
    std::uint32_t minSamples = 20;  ///< samples before there is an estimate
  };

  /// The estimate is within this fraction of the true weighted quantile.
  static constexpr double kRelativeError = 1.0 / 32;

  /// The 95th percentile, half life 1000 samples, an estimate after 20.
  IDIOMS_RETRY_EXPORT LatencyTracker();
  /// A tracker with `options`, read as above, and no sample yet.
  IDIOMS_RETRY_EXPORT explicit LatencyTracker(Options options);
  ~LatencyTracker() = default;
  LatencyTracker(const LatencyTracker&) = delete;
  LatencyTracker& operator=(const LatencyTracker&) = delete;
  LatencyTracker(LatencyTracker&&) = delete;
  LatencyTracker& operator=(LatencyTracker&&) = delete;

  /// Counts one latency; a negative one is read as 0. Safe from any thread.
  IDIOMS_RETRY_EXPORT void record(std::chrono::nanoseconds latency) noexcept;

  /// Returns the estimate of the quantile, or none before minSamples
  /// samples. Safe from any thread; never waits.
  [[nodiscard]] std::optional<std::chrono::nanoseconds> estimate()
      const noexcept {
    const std::int64_t value = estimate_.load(std::memory_order_relaxed);
    if (value < 0) {
      return std::nullopt;
    }
    return std::chrono::nanoseconds(value);
  }

  /// Returns the samples recorded in all, whatever their weight now.
  [[nodiscard]] std::uint64_t samples() const noexcept {
    return samples_.load(std::memory_order_relaxed);
  }

  /// The quantile it estimates, as read from the options.
  [[nodiscard]] double quantile() const noexcept { return quantile_; }
  /// The samples after which a weight halves, as read from the options.
  [[nodiscard]] std::uint32_t halfLife() const noexcept { return halfLife_; }
  /// The samples needed before an estimate, as read from the options.
  [[nodiscard]] std::uint32_t minSamples() const noexcept {
    return minSamples_;
  }

 private:
  static constexpr std::size_t kExact = 16;      // buckets of 1 ns at first
  static constexpr std::size_t kPerOctave = 16;  // then per power of two
  static constexpr std::size_t kOctaves = 37;    // 2^4 ns up to 2^41 ns
  static constexpr std::size_t kBuckets = kExact + kPerOctave * kOctaves;

  // The bucket that counts `nanoseconds`, and the value that stands for a
  // bucket (the middle of its range).
  static std::size_t bucketOf(std::int64_t nanoseconds) noexcept;
  static std::int64_t middleOf(std::size_t bucket) noexcept;
  // The weight the quantile needs below and in its bucket. The caller holds
  // the mutex, as for the two below.
  [[nodiscard]] std::uint64_t needed() const noexcept;
  // Moves the cursor to the bucket of the quantile.
  void moveCursor() noexcept;
  // Halves every weight and finds the quantile's bucket again.
  void decay() noexcept;

  double quantile_;
  std::uint32_t halfLife_;
  std::uint32_t minSamples_;
  std::atomic<std::int64_t> estimate_{-1};  // ns; -1 for none yet
  std::atomic<std::uint64_t> samples_{0};

  std::mutex mutex_;
  std::uint32_t sinceDecay_ = 0;  // samples since the last halving
  std::uint64_t total_ = 0;       // the sum of weights_
  std::size_t cursor_ = 0;        // the bucket that holds the quantile
  std::uint64_t below_ = 0;       // the weight in the buckets below it
  std::array<std::uint64_t, kBuckets> weights_{};
};

}  // namespace v3
}  // namespace idioms

#endif  // IDIOMS_RETRY_LATENCY_TRACKER_HPP
