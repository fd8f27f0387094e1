#include "idioms/retry/budget.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <mutex>

namespace idioms {
inline namespace v3 {
namespace {

constexpr std::int64_t kMaxInt = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMinInt = std::numeric_limits<std::int64_t>::min();

// Returns `value` rounded to the nearest integer and clamped to [low, high];
// NaN gives `low`. The clamp comes before the conversion, which is undefined
// for a double beyond what 64 bits hold.
std::int64_t roundedWithin(double value, std::int64_t low, std::int64_t high) {
  if (!(value > static_cast<double>(low))) {  // NaN too
    return low;
  }
  if (!(value < static_cast<double>(high))) {
    return high;
  }
  return std::clamp(static_cast<std::int64_t>(std::llround(value)), low, high);
}

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  if (b > 0 && a > kMaxInt - b) {
    return kMaxInt;
  }
  if (b < 0 && a < kMinInt - b) {
    return kMinInt;
  }
  return a + b;
}

// The token bucket's unit: a thousandth of a token.
constexpr double kMilli = 1000.0;
constexpr std::int64_t kOneToken = 1000;
constexpr std::int64_t kMostTokens = 1'000'000'000'000 * kOneToken;

std::int64_t readMaxTokens(double maxTokens) {
  return roundedWithin(maxTokens * kMilli, 0, kMostTokens);
}

std::int64_t readTokenRatio(double tokenRatio, std::int64_t max) {
  if (!(tokenRatio > 0.0)) {  // NaN too
    return 0;
  }
  return std::min(roundedWithin(tokenRatio * kMilli, 1, kMostTokens), max);
}

// The ratio budget's unit: a millionth of a retry.
constexpr double kMicro = 1'000'000.0;
constexpr std::int64_t kOneRetry = 1'000'000;
constexpr double kMostRatio = 1000.0;
constexpr double kMostMinRetriesPerSecond = 1'000'000.0;
constexpr std::chrono::nanoseconds kShortestWindow =
    std::chrono::milliseconds(1);
constexpr std::chrono::nanoseconds kLongestWindow =
    std::chrono::seconds(1'000'000);

// Returns `value` clamped to [0, most]; NaN gives 0.
double nonNegativeWithin(double value, double most) {
  if (!(value > 0.0)) {
    return 0.0;
  }
  return std::min(value, most);
}

std::chrono::nanoseconds readWindow(std::chrono::nanoseconds window) {
  return std::clamp(window, kShortestWindow, kLongestWindow);
}

// Returns the floor over one window, in millionths of a retry: at most 10^6
// a second over 10^6 s, 10^18, which fits.
std::int64_t readReserve(const RatioBudget::Options& options) {
  const double seconds =
      std::chrono::duration<double>(readWindow(options.window)).count();
  return roundedWithin(
      nonNegativeWithin(options.minRetriesPerSecond, kMostMinRetriesPerSecond) *
          seconds * kMicro,
      0, kMaxInt);
}

}  // namespace

RetryBudget::~RetryBudget() = default;

TokenBucketBudget::TokenBucketBudget() : TokenBucketBudget(Options{}) {}

TokenBucketBudget::TokenBucketBudget(Options options)
    : max_(readMaxTokens(options.maxTokens)),
      ratio_(readTokenRatio(options.tokenRatio, max_)),
      tokens_(max_) {}

TokenBucketBudget::~TokenBucketBudget() = default;

// One atomic integer is the whole state, so relaxed order is enough: every
// read-modify-write of it is ordered with every other, and nothing else is
// published through it.

void TokenBucketBudget::recordRequest(
    std::chrono::nanoseconds /*now*/) noexcept {}

void TokenBucketBudget::recordSuccess(
    std::chrono::nanoseconds /*now*/) noexcept {
  std::int64_t current = tokens_.load(std::memory_order_relaxed);
  // Both lie in [0, max_] and max_ is far below the top of the range, so the
  // sum cannot overflow.
  while (current < max_ && !tokens_.compare_exchange_weak(
                               current, std::min(max_, current + ratio_),
                               std::memory_order_relaxed)) {
  }
}

void TokenBucketBudget::recordFailure(
    std::chrono::nanoseconds /*now*/) noexcept {
  std::int64_t current = tokens_.load(std::memory_order_relaxed);
  while (current > 0 &&
         !tokens_.compare_exchange_weak(
             current, std::max<std::int64_t>(0, current - kOneToken),
             std::memory_order_relaxed)) {
  }
}

bool TokenBucketBudget::tryRetry(std::chrono::nanoseconds /*now*/) noexcept {
  // tokens > max / 2, without losing the half of an odd max_.
  return 2 * tokens_.load(std::memory_order_relaxed) > max_;
}

double TokenBucketBudget::tokens() const noexcept {
  return static_cast<double>(tokens_.load(std::memory_order_relaxed)) / kMilli;
}

double TokenBucketBudget::maxTokens() const noexcept {
  return static_cast<double>(max_) / kMilli;
}

double TokenBucketBudget::tokenRatio() const noexcept {
  return static_cast<double>(ratio_) / kMilli;
}

RatioBudget::RatioBudget() : RatioBudget(Options{}) {}

RatioBudget::RatioBudget(Options options)
    : deposit_(roundedWithin(
          nonNegativeWithin(options.retryRatio, kMostRatio) * kMicro, 0,
          kMaxInt)),
      reserve_(readReserve(options)),
      sliceWidth_(
          (readWindow(options.window) / static_cast<std::int64_t>(kSlices))
              .count()) {}

RatioBudget::~RatioBudget() = default;

std::size_t RatioBudget::slotOf(std::int64_t slice) noexcept {
  constexpr auto kCount = static_cast<std::int64_t>(kSlices);
  return static_cast<std::size_t>(((slice % kCount) + kCount) % kCount);
}

std::int64_t RatioBudget::sliceOf(std::chrono::nanoseconds now) const noexcept {
  // Rounded towards minus infinity, so that negative times (a clock may
  // start anywhere) fall into slices of the same width as the others.
  const std::int64_t count = now.count();
  std::int64_t slice = count / sliceWidth_;
  if (count % sliceWidth_ < 0) {
    --slice;
  }
  return started_ ? std::max(slice, latest_) : slice;
}

void RatioBudget::advanceTo(std::int64_t slice) noexcept {
  constexpr auto kCount = static_cast<std::int64_t>(kSlices);
  if (!started_ || slice - latest_ >= kCount) {
    sums_.fill(0);
  } else {
    for (std::int64_t expired = latest_ + 1; expired <= slice; ++expired) {
      sums_[slotOf(expired)] = 0;
    }
  }
  started_ = true;
  latest_ = slice;
}

std::int64_t RatioBudget::balanceAt(std::int64_t slice) const noexcept {
  constexpr auto kCount = static_cast<std::int64_t>(kSlices);
  std::int64_t total = reserve_;
  if (!started_) {
    return total;
  }
  // The slices from latest_ − 9 to latest_ hold sums; those at or before
  // slice − 10 have expired by `slice`. Slice indices are at most about
  // 10^14 in size, so these differences cannot overflow.
  for (std::int64_t alive = std::max(latest_, slice) - kCount + 1;
       alive <= latest_; ++alive) {
    total = saturatingAdd(total, sums_[slotOf(alive)]);
  }
  return total;
}

void RatioBudget::recordRequest(std::chrono::nanoseconds now) noexcept {
  const std::lock_guard<std::mutex> lock(mutex_);
  const std::int64_t slice = sliceOf(now);
  advanceTo(slice);
  std::int64_t& sum = sums_[slotOf(slice)];
  sum = saturatingAdd(sum, deposit_);
}

void RatioBudget::recordSuccess(std::chrono::nanoseconds /*now*/) noexcept {}

void RatioBudget::recordFailure(std::chrono::nanoseconds /*now*/) noexcept {}

bool RatioBudget::tryRetry(std::chrono::nanoseconds now) noexcept {
  const std::lock_guard<std::mutex> lock(mutex_);
  const std::int64_t slice = sliceOf(now);
  advanceTo(slice);
  if (balanceAt(slice) < kOneRetry) {
    return false;
  }
  std::int64_t& sum = sums_[slotOf(slice)];
  sum = saturatingAdd(sum, -kOneRetry);
  return true;
}

double RatioBudget::balance(std::chrono::nanoseconds now) const noexcept {
  const std::lock_guard<std::mutex> lock(mutex_);
  return static_cast<double>(balanceAt(sliceOf(now))) / kMicro;
}

}  // namespace v3
}  // namespace idioms
