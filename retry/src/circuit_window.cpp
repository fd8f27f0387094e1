#include "circuit_window.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "idioms/retry/circuit_breaker.hpp"

namespace idioms {
inline namespace v3 {
namespace detail {
namespace {

std::uint64_t clampedCount(std::int64_t value, std::uint64_t most) {
  return value <= 0 ? 0 : std::min(static_cast<std::uint64_t>(value), most);
}

}  // namespace

// The totals carry no data but themselves, so relaxed order is enough for
// them throughout: a reader wants a recent sum, not one ordered with
// anything else. The position, the slots and the count of unclean slots
// are what lets a success go unrecorded (absorbsSuccess()), and that is
// sound only if their steps are ordered as follows:
// - an unclean report adds itself to the count (acquire) before it takes
//   its position, so a report that sees the count at 0 knows that every
//   unclean one not yet counted takes its position after every position
//   whose slot change brought the count down;
// - positions are taken acq_rel, so the order of positions agrees with
//   what each reporter saw of the count before taking one;
// - a slot is swapped acq_rel, so the report that swaps out an unclean
//   outcome, and takes it off the count (release), comes after the count
//   included that outcome: the count never drops below what is unclean.
// On the common processors these are the same instructions as relaxed
// ones; the healthy path pays only for its one acquire load.

CountWindow::CountWindow(std::uint32_t size)
    : size_(size),
      slots_(std::make_unique<CircuitAtomic<std::uint8_t>[]>(size)),
      unclean_(static_cast<std::int64_t>(size)) {}

void CountWindow::record(bool failed, bool slow) noexcept {
  const auto outcome = static_cast<std::uint8_t>(
      kCounted | (failed ? kFailed : 0U) | (slow ? kSlow : 0U));
  if (outcome != kCounted) {
    unclean_.fetch_add(1, std::memory_order_acquire);
  }
  const std::uint64_t position = next_.fetch_add(1, std::memory_order_acq_rel);
  CircuitAtomic<std::uint8_t>& slot = slots_[position % size_];
  // A success in place of a success would write the same byte: reading it
  // first leaves the slots' lines unwritten while a failure elsewhere in the
  // window keeps reports off the healthy path. Relaxed: whatever the load
  // sees, skipping the write is the order in which a slower writer of the
  // same slot, N positions before, swaps its outcome in after this one.
  if (outcome == kCounted && slot.load(std::memory_order_relaxed) == kCounted) {
    return;
  }
  const std::uint8_t before = slot.exchange(outcome, std::memory_order_acq_rel);
  if (before != kCounted) {
    unclean_.fetch_add(-1, std::memory_order_release);
  }
  account(before, outcome);
}

void CountWindow::account(std::uint8_t before, std::uint8_t after) noexcept {
  const auto changeOf = [before, after](std::uint8_t bit) {
    return static_cast<std::int64_t>((after & bit) != 0) -
           static_cast<std::int64_t>((before & bit) != 0);
  };
  if (const std::int64_t change = changeOf(kCounted); change != 0) {
    calls_.fetch_add(change, std::memory_order_relaxed);
  }
  if (const std::int64_t change = changeOf(kFailed); change != 0) {
    failures_.fetch_add(change, std::memory_order_relaxed);
  }
  if (const std::int64_t change = changeOf(kSlow); change != 0) {
    slow_.fetch_add(change, std::memory_order_relaxed);
  }
}

WindowCounts CountWindow::counts() const noexcept {
  WindowCounts result;
  result.calls = clampedCount(calls_.load(std::memory_order_relaxed), size_);
  result.failures =
      std::min(clampedCount(failures_.load(std::memory_order_relaxed), size_),
               result.calls);
  result.slow = std::min(
      clampedCount(slow_.load(std::memory_order_relaxed), size_), result.calls);
  return result;
}

void CountWindow::clear() noexcept {
  // Every slot is to be empty, so unclean: counted first, as a report
  // counts an unclean outcome before writing it.
  unclean_.fetch_add(static_cast<std::int64_t>(size_),
                     std::memory_order_acquire);
  // Emptied slot by slot through the same exchange as record(), so a
  // record() racing with it leaves totals that match the slots.
  std::int64_t uncleanSwappedOut = 0;
  for (std::uint32_t index = 0; index < size_; ++index) {
    const std::uint8_t before =
        slots_[index].exchange(0, std::memory_order_acq_rel);
    uncleanSwappedOut += before != kCounted ? 1 : 0;
    account(before, 0);
  }
  unclean_.fetch_add(-uncleanSwappedOut, std::memory_order_release);
}

TimeWindow::TimeWindow(std::chrono::nanoseconds length, std::uint32_t buckets)
    : width_(length.count() / buckets),
      count_(buckets),
      buckets_(std::make_unique<Bucket[]>(buckets)) {}

std::int64_t TimeWindow::indexOf(std::int64_t now) const noexcept {
  // Rounded towards minus infinity, so that a clock that starts below zero
  // has buckets of one width too.
  const std::int64_t quotient = now / width_;
  return (now % width_ < 0) ? quotient - 1 : quotient;
}

TimeWindow::Bucket& TimeWindow::bucketOf(std::int64_t index) const noexcept {
  const std::int64_t slot = index % static_cast<std::int64_t>(count_);
  return buckets_[static_cast<std::size_t>(
      slot < 0 ? slot + static_cast<std::int64_t>(count_) : slot)];
}

void TimeWindow::record(std::int64_t now, bool failed, bool slow) {
  const std::int64_t index = indexOf(now);
  Bucket& bucket = bucketOf(index);
  // Acquire: a bucket just rolled over to `index` is seen with its
  // counters zeroed, so the additions below come after the zeroing.
  std::int64_t held = bucket.index.load(std::memory_order_acquire);
  if (held != index) {
    if (held > index) {
      return;  // the bucket holds a later period: this call is too old
    }
    const std::lock_guard<CircuitMutex> lock(rollover_);
    held = bucket.index.load(std::memory_order_relaxed);
    if (held > index) {
      return;
    }
    if (held < index) {
      bucket.calls.store(0, std::memory_order_relaxed);
      bucket.failures.store(0, std::memory_order_relaxed);
      bucket.slow.store(0, std::memory_order_relaxed);
      bucket.index.store(index, std::memory_order_release);
    }
  }
  bucket.calls.fetch_add(1, std::memory_order_relaxed);
  if (failed) {
    bucket.failures.fetch_add(1, std::memory_order_relaxed);
  }
  if (slow) {
    bucket.slow.fetch_add(1, std::memory_order_relaxed);
  }
}

WindowCounts TimeWindow::counts(std::int64_t now) const noexcept {
  const std::int64_t newest = indexOf(now);
  // The oldest index still in the window; kNoIndex lies below it however
  // close to the clock's start `now` is.
  const std::int64_t oldest =
      newest > kNoIndex + static_cast<std::int64_t>(count_)
          ? newest - static_cast<std::int64_t>(count_) + 1
          : kNoIndex + 1;
  WindowCounts result;
  for (std::uint32_t slot = 0; slot < count_; ++slot) {
    const Bucket& bucket = buckets_[slot];
    if (bucket.index.load(std::memory_order_acquire) >= oldest) {
      result.calls += bucket.calls.load(std::memory_order_relaxed);
      result.failures += bucket.failures.load(std::memory_order_relaxed);
      result.slow += bucket.slow.load(std::memory_order_relaxed);
    }
  }
  result.failures = std::min(result.failures, result.calls);
  result.slow = std::min(result.slow, result.calls);
  return result;
}

void TimeWindow::clear() {
  const std::lock_guard<CircuitMutex> lock(rollover_);
  for (std::uint32_t slot = 0; slot < count_; ++slot) {
    Bucket& bucket = buckets_[slot];
    bucket.index.store(kNoIndex, std::memory_order_relaxed);
    bucket.calls.store(0, std::memory_order_relaxed);
    bucket.failures.store(0, std::memory_order_relaxed);
    bucket.slow.store(0, std::memory_order_relaxed);
  }
}

CircuitWindowCounter::CircuitWindowCounter(const CircuitWindow& window) {
  if (window.kind() == CircuitWindow::Kind::calls) {
    countWindow_ = std::make_unique<CountWindow>(window.calls());
  } else {
    timeWindow_ =
        std::make_unique<TimeWindow>(window.length(), window.buckets());
  }
}

}  // namespace detail
}  // namespace v3
}  // namespace idioms
