// Client-side throttling, as a retry budget that also gates first attempts.

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "idioms/retry/budget.hpp"
#include "run_seed.hpp"
#include "splitmix64.hpp"

namespace idioms {
inline namespace v3 {
namespace {

constexpr double kLeastK = 1.0;
constexpr double kMostK = 1'000'000.0;

double readK(double k) {
  // Written so that NaN is read as the least, too.
  return k >= kLeastK ? std::min(k, kMostK) : kLeastK;
}

std::chrono::nanoseconds readWindow(std::chrono::nanoseconds window) {
  const std::chrono::nanoseconds least = std::chrono::milliseconds(1);
  const std::chrono::nanoseconds most = std::chrono::seconds(1'000'000);
  return std::clamp(window, least, most);
}

// Returns where bucket `bucket` is kept among `count`: its index modulo
// the count, which is never negative.
std::size_t slotOf(std::int64_t bucket, std::int64_t count) {
  return static_cast<std::size_t>(((bucket % count) + count) % count);
}

// Returns a number in [0, 1) from the top 53 bits of `bits`.
double unitOf(std::uint64_t bits) {
  constexpr double kTwoToThe53 = 9007199254740992.0;
  return static_cast<double>(bits >> 11U) / kTwoToThe53;
}

}  // namespace

ThrottlingBudget::ThrottlingBudget() : ThrottlingBudget(Options{}) {}

ThrottlingBudget::ThrottlingBudget(Options options)
    : k_(readK(options.k)),
      bucketWidth_(
          (readWindow(options.window) / static_cast<std::int64_t>(kBuckets))
              .count()),
      seed_(options.seed ? *options.seed : detail::drawRunSeed()) {}

ThrottlingBudget::~ThrottlingBudget() = default;

std::int64_t ThrottlingBudget::bucketOf(
    std::chrono::nanoseconds now) const noexcept {
  // Rounded towards minus infinity, so that negative times (a clock may
  // start anywhere) fall into buckets of the same width as the others.
  const std::int64_t count = now.count();
  std::int64_t bucket = count / bucketWidth_;
  if (count % bucketWidth_ < 0) {
    --bucket;
  }
  return started_ ? std::max(bucket, latest_) : bucket;
}

void ThrottlingBudget::advanceTo(std::int64_t bucket) noexcept {
  constexpr auto kCount = static_cast<std::int64_t>(kBuckets);
  if (!started_ || bucket - latest_ >= kCount) {
    buckets_.fill(Bucket{});
  } else {
    for (std::int64_t expired = latest_ + 1; expired <= bucket; ++expired) {
      buckets_[slotOf(expired, kCount)] = Bucket{};
    }
  }
  started_ = true;
  latest_ = bucket;
}

ThrottlingBudget::Bucket ThrottlingBudget::totalAt(
    std::int64_t bucket) const noexcept {
  constexpr auto kCount = static_cast<std::int64_t>(kBuckets);
  Bucket total;
  if (!started_) {
    return total;
  }
  for (std::int64_t alive = std::max(latest_, bucket) - kCount + 1;
       alive <= latest_; ++alive) {
    const Bucket& one = buckets_[slotOf(alive, kCount)];
    total.requests += one.requests;
    total.accepts += one.accepts;
  }
  return total;
}

namespace {

double probabilityOf(double k, std::uint64_t requests, std::uint64_t accepts) {
  const auto asked = static_cast<double>(requests);
  const double excess = asked - k * static_cast<double>(accepts);
  return excess > 0.0 ? excess / (asked + 1.0) : 0.0;
}

}  // namespace

bool ThrottlingBudget::tryRequest(std::chrono::nanoseconds now) noexcept {
  double probability = 0.0;
  {
    const std::lock_guard<std::mutex> lock(mutex_);
    const std::int64_t bucket = bucketOf(now);
    advanceTo(bucket);
    const Bucket total = totalAt(bucket);
    probability = probabilityOf(k_, total.requests, total.accepts);
    ++buckets_[slotOf(bucket, static_cast<std::int64_t>(kBuckets))].requests;
  }
  if (probability <= 0.0) {
    return true;  // no draw: a healthy dependency costs no random number
  }
  // The n-th draw of the budget is the n-th number of the seed's sequence.
  std::uint64_t state = seed_ + draws_.fetch_add(detail::kSplitMix64Step,
                                                 std::memory_order_relaxed);
  return unitOf(detail::nextSplitMix64(state)) >= probability;
}

void ThrottlingBudget::recordRequest(
    std::chrono::nanoseconds /*now*/) noexcept {}

void ThrottlingBudget::recordSuccess(std::chrono::nanoseconds now) noexcept {
  const std::lock_guard<std::mutex> lock(mutex_);
  const std::int64_t bucket = bucketOf(now);
  advanceTo(bucket);
  ++buckets_[slotOf(bucket, static_cast<std::int64_t>(kBuckets))].accepts;
}

void ThrottlingBudget::recordFailure(
    std::chrono::nanoseconds /*now*/) noexcept {}

bool ThrottlingBudget::tryRetry(std::chrono::nanoseconds now) noexcept {
  return tryRequest(now);
}

double ThrottlingBudget::refusalProbability(
    std::chrono::nanoseconds now) const noexcept {
  const std::lock_guard<std::mutex> lock(mutex_);
  const Bucket total = totalAt(bucketOf(now));
  return probabilityOf(k_, total.requests, total.accepts);
}

}  // namespace v3
}  // namespace idioms
