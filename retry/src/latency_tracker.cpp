/*
 * Keeps a fading histogram of latencies and publishes one quantile of it. Under the mutex,
 * record() adds a sample to its bucket and moves a cursor to the bucket that holds the quantile;
 * from the minSamples_-th sample on, the middle of that bucket goes into the atomic estimate_.
 * After every halfLife_ samples decay() halves the weights.
 */
#include "idioms/retry/latency_tracker.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <mutex>

namespace idioms {
inline namespace v3 {
namespace {

// What one sample weighs when recorded: a power of two, so that halving
// keeps a sample's share exact for eight half lives.
constexpr std::uint64_t kWeight = 256;
// About 36 minutes in nanoseconds; anything longer counts as this, which keeps the highest bit at
// 40 or below.
constexpr std::int64_t kLargest = (std::int64_t{1} << 41) - 1;

// The index of the highest set bit of `value` (> 0).
unsigned highestBit(std::uint64_t value) noexcept {
  unsigned bit = 0;
  for (unsigned shift = 32; shift > 0; shift /= 2) {
    if (value >> shift != 0) {
      value >>= shift;
      bit += shift;
    }
  }
  return bit;
}

}  // namespace

LatencyTracker::LatencyTracker() : LatencyTracker(Options{}) {}

LatencyTracker::LatencyTracker(Options options)
    : quantile_(std::isnan(options.quantile)
                    ? 0.95
                    : std::clamp(options.quantile, 0.0, 1.0)),
      halfLife_(std::clamp<std::uint32_t>(options.halfLife, 16, 1U << 20U)),
      minSamples_(std::clamp<std::uint32_t>(options.minSamples, 1, 1U << 20U)) {
}

std::size_t LatencyTracker::bucketOf(std::int64_t nanoseconds) noexcept {
  const auto value = static_cast<std::uint64_t>(
      std::clamp<std::int64_t>(nanoseconds, 0, kLargest));
  if (value < kExact) {
    return static_cast<std::size_t>(value);
  }
  const unsigned octave = highestBit(value);  // 4 to 40
  // The shift keeps the top five bits: 100 has octave 6, and 100 >> 2 is 25. So 100 to 103 share a
  // bucket, whose middle is 102.
  const std::uint64_t within = (value >> (octave - 4U)) - kPerOctave;
  return kExact + (octave - 4U) * kPerOctave + static_cast<std::size_t>(within);
}

std::int64_t LatencyTracker::middleOf(std::size_t bucket) noexcept {
  if (bucket < kExact) {
    return static_cast<std::int64_t>(bucket);
  }
  const std::size_t octave = (bucket - kExact) / kPerOctave + 4;
  const std::size_t within = (bucket - kExact) % kPerOctave;
  const std::uint64_t width = std::uint64_t{1} << (octave - 4);
  const std::uint64_t low = (kPerOctave + within) * width;
  return static_cast<std::int64_t>(low + width / 2);
}

std::uint64_t LatencyTracker::needed() const noexcept {
  const auto need = static_cast<std::uint64_t>(
      std::ceil(quantile_ * static_cast<double>(total_)));
  // At least 1, so that quantile 0 finds the first bucket with weight, not an empty one. total_
  // must be above 0, or the bounds would cross.
  return std::clamp<std::uint64_t>(need, 1, total_);
}

// Keeps below_ as the sum of the weights before cursor_, and stops where below_ < need <= below_ +
// weights_[cursor_].
void LatencyTracker::moveCursor() noexcept {
  const std::uint64_t need = needed();
  while (below_ + weights_[cursor_] < need) {
    below_ += weights_[cursor_];
    ++cursor_;
  }
  while (cursor_ > 0 && below_ >= need) {
    --cursor_;
    below_ -= weights_[cursor_];
  }
}

void LatencyTracker::decay() noexcept {
  total_ = 0;
  for (std::uint64_t& weight : weights_) {
    weight /= 2;
    total_ += weight;
  }
  // Halving rounds each bucket down on its own, so below_ cannot just be halved; it is counted
  // again from bucket 0.
  cursor_ = 0;
  below_ = 0;
  if (total_ > 0) {
    moveCursor();
  }
}

void LatencyTracker::record(std::chrono::nanoseconds latency) noexcept {
  const std::size_t bucket = bucketOf(latency.count());
  const std::lock_guard<std::mutex> lock(mutex_);
  weights_[bucket] += kWeight;
  total_ += kWeight;
  if (bucket < cursor_) {
    below_ += kWeight;
  }
  if (++sinceDecay_ >= halfLife_) {
    sinceDecay_ = 0;
    decay();
  } else {
    moveCursor();
  }
  // Counted under the lock, so that the estimate published with the
  // minSamples-th sample is never overwritten by an earlier one's.
  const std::uint64_t count = samples_.load(std::memory_order_relaxed) + 1;
  samples_.store(count, std::memory_order_relaxed);
  if (count >= minSamples_) {
    estimate_.store(middleOf(cursor_), std::memory_order_relaxed);
  }
}

}  // namespace v3
}  // namespace idioms
