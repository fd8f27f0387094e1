#include "idioms/retry/backoff.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "splitmix64.hpp"

namespace idioms {
inline namespace v3 {
namespace {

constexpr std::int64_t kMaxNanoseconds =
    std::numeric_limits<std::int64_t>::max();

std::int64_t nonNegative(std::chrono::nanoseconds duration) {
  return std::max<std::int64_t>(duration.count(), 0);
}

// Where decorrelated draws grow from when the initial wait is 0.
constexpr std::int64_t kDecorrelatedGrowthFromZero = 1'000'000;  // 1 ms

// Returns `count`, a non-negative number of nanoseconds held in a double,
// rounded to the nearest integer and no larger than `cap`. The double of a
// cap near the top of the range may round up past it, and past what 64 bits
// hold, so the comparison comes before the conversion.
std::int64_t roundedAndCapped(double count, std::int64_t cap) {
  constexpr double kTwoToThe63 = 9223372036854775808.0;
  const double rounded = count + 0.5;
  if (!(rounded < kTwoToThe63)) {
    return cap;
  }
  return std::min(cap, static_cast<std::int64_t>(rounded));
}

}  // namespace

BackoffSchedule::BackoffSchedule(const Backoff& backoff, std::uint64_t seed)
    : initial_(nonNegative(backoff.initial)),
      cap_(nonNegative(backoff.cap)),
      // NaN fails every comparison, so it is read as 1 here too.
      multiplier_(backoff.multiplier >= 1.0 ? backoff.multiplier : 1.0),
      jitter_(backoff.jitter),
      nominal_(static_cast<double>(std::min(initial_, cap_))),
      previous_(initial_),
      growthBase_(initial_ > 0 ? initial_ : kDecorrelatedGrowthFromZero),
      random_(seed) {}

std::int64_t BackoffSchedule::uniform(std::int64_t low, std::int64_t high) {
  // 53 random bits make a double in [0, 1), scaled onto the range; the
  // rounding of a huge range can land one past its end, hence the clamp.
  constexpr double kUnit = 1.0 / 9007199254740992.0;  // 2^-53
  const double fraction =
      static_cast<double>(detail::nextSplitMix64(random_) >> 11U) * kUnit;
  const double span = static_cast<double>(high - low) + 1.0;
  const auto offset = static_cast<std::int64_t>(fraction * span);
  return low + std::min(offset, high - low);
}

std::chrono::nanoseconds BackoffSchedule::next() {
  if (jitter_ == Jitter::decorrelated) {
    const std::int64_t base = std::max(previous_, growthBase_);
    const std::int64_t tripled =
        base > kMaxNanoseconds / 3 ? kMaxNanoseconds : base * 3;
    const std::int64_t drawn = uniform(initial_, std::max(initial_, tripled));
    previous_ = std::min(cap_, drawn);
    return std::chrono::nanoseconds(previous_);
  }

  const std::int64_t nominal = roundedAndCapped(nominal_, cap_);
  // Once at the cap it stays there: the product is never formed in integers,
  // and a product that overflows to infinity compares above the cap too.
  // A zero initial wait times an infinite multiplier is NaN: it stays zero.
  const double grown = nominal_ * multiplier_;
  if (grown < static_cast<double>(cap_)) {
    nominal_ = grown;
  } else if (!std::isnan(grown)) {
    nominal_ = static_cast<double>(cap_);
  }

  switch (jitter_) {
    case Jitter::full:
      return std::chrono::nanoseconds(uniform(0, nominal));
    case Jitter::equal: {
      // The lower half rounds down and the upper up, so that the longest
      // wait is the nominal one even when it is odd.
      const std::int64_t half = nominal / 2;
      return std::chrono::nanoseconds(half + uniform(0, nominal - half));
    }
    case Jitter::none:
    case Jitter::decorrelated:
      break;
  }
  return std::chrono::nanoseconds(nominal);
}

void BackoffSchedule::reset() {
  nominal_ = static_cast<double>(std::min(initial_, cap_));
  previous_ = initial_;
}

}  // namespace v3
}  // namespace idioms
