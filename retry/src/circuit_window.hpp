// The windows a circuit breaker counts its calls over, written without a
// lock by every thread that reports a call. Internal to retry/src.

#ifndef IDIOMS_RETRY_SRC_CIRCUIT_WINDOW_HPP
#define IDIOMS_RETRY_SRC_CIRCUIT_WINDOW_HPP

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>

#include "circuit_sync.hpp"
#include "idioms/retry/circuit_breaker.hpp"

namespace idioms {
inline namespace v3 {
namespace detail {

// What a window holds at one time.
struct WindowCounts {
  std::uint64_t calls = 0;
  std::uint64_t failures = 0;
  std::uint64_t slow = 0;
};

// The size of a cache line, written out: the standard's constant warns on
// GCC when it appears in a header.
constexpr std::size_t kCacheLine = 64;

// The last N outcomes: a ring of N one-byte slots, and running totals of
// what the slots hold. Each report takes the next position with one
// fetch_add, swaps its outcome into that position's slot and adds to the
// totals only the difference from what it replaced, so a success replacing
// a success (which reads the slot first) writes neither slot nor total.
// The totals always equal the slots' contents once the writers are done;
// while two writers race on one slot (N reports apart), a reader may see
// them a few calls off, which counts() cuts back into [0, N].
//
// A success that is not slow, reported into a full window of such
// successes, would only swap one for another: it changes nothing the window
// can show, so absorbsSuccess() lets the caller skip it with no write at
// all. To tell that case with one load, the window also counts its unclean
// slots (empty, failed or slow), and a report that will write an unclean
// outcome adds itself to that count before it takes its position. A count
// of 0 then proves that the window is full, that every unclean outcome
// counted so far has been swapped out, and that every unclean report not
// yet counted will take a later position than all those swaps: a report
// that sees 0 acts as one made at that moment, into a full window of
// successes, which it leaves as it is.
class CountWindow {
 public:
  explicit CountWindow(std::uint32_t size);

  // Records one call's outcome.
  void record(bool failed, bool slow) noexcept;
  // Whether a success that is not slow would leave the window as it is: the
  // window is full and holds only such successes.
  [[nodiscard]] bool absorbsSuccess() const noexcept {
    // Acquire pairs with the release of the report that brought the count
    // to 0, so that the positions it and the reports before it took come
    // before any this thread takes next.
    return unclean_.load(std::memory_order_acquire) == 0;
  }
  // Returns what the window holds.
  [[nodiscard]] WindowCounts counts() const noexcept;
  // Empties the window. Safe beside concurrent record(): what they write
  // is counted exactly as if it came after.
  void clear() noexcept;

 private:
  // A slot's bits; 0 is an empty slot.
  static constexpr std::uint8_t kCounted = 1U;
  static constexpr std::uint8_t kFailed = 2U;
  static constexpr std::uint8_t kSlow = 4U;

  // Applies to the totals the change of one slot from `before` to `after`.
  void account(std::uint8_t before, std::uint8_t after) noexcept;

  std::uint32_t size_;
  std::unique_ptr<CircuitAtomic<std::uint8_t>[]> slots_;
  // Every reporter writes the position; the totals change only when an
  // outcome differs from the one it replaces, and every report reads them;
  // the count of unclean slots changes only with an unclean outcome, and
  // the healthy path reads nothing else: each sits on a line of its own.
  alignas(kCacheLine) CircuitAtomic<std::uint64_t> next_{0};
  alignas(kCacheLine) CircuitAtomic<std::int64_t> calls_{0};
  CircuitAtomic<std::int64_t> failures_{0};
  CircuitAtomic<std::int64_t> slow_{0};
  // Slots unclean or about to be written unclean; every slot starts empty.
  alignas(kCacheLine) CircuitAtomic<std::int64_t> unclean_;
};

// The outcomes of the last T, in B buckets of T / B: the bucket of a report
// is floor(now / width) mod B, and holds that index beside its counters.
// A report whose bucket holds its index adds to it with fetch_add; one that
// finds an older index rolls the bucket over, under a mutex of the window,
// which happens at most once per bucket and width; one that finds a newer
// index is older than the window and is dropped. A thread stalled between
// reading the index and adding, for as long as a whole window, adds to the
// bucket's next period: the counters never go wrong otherwise.
class TimeWindow {
 public:
  TimeWindow(std::chrono::nanoseconds length, std::uint32_t buckets);

  // Records one call's outcome, reported at `now`.
  void record(std::int64_t now, bool failed, bool slow);
  // Returns what the window holds at `now`: the buckets whose index lies
  // within the B last ones before `now`'s (or after it).
  [[nodiscard]] WindowCounts counts(std::int64_t now) const noexcept;
  // Empties every bucket.
  void clear();

 private:
  // The index of a bucket that holds nothing: below that of every report
  // but those within one width of the clock's very start, which it drops.
  static constexpr std::int64_t kNoIndex =
      std::numeric_limits<std::int64_t>::min();

  struct alignas(kCacheLine) Bucket {
    CircuitAtomic<std::int64_t> index{kNoIndex};
    CircuitAtomic<std::uint64_t> calls{0};
    CircuitAtomic<std::uint64_t> failures{0};
    CircuitAtomic<std::uint64_t> slow{0};
  };

  [[nodiscard]] std::int64_t indexOf(std::int64_t now) const noexcept;
  [[nodiscard]] Bucket& bucketOf(std::int64_t index) const noexcept;

  std::int64_t width_;  // ns
  std::uint32_t count_;
  std::unique_ptr<Bucket[]> buckets_;
  CircuitMutex rollover_;
};

// One of the two windows, as the policy asks.
class CircuitWindowCounter {
 public:
  explicit CircuitWindowCounter(const CircuitWindow& window);

  void record(std::int64_t now, bool failed, bool slow) {
    if (countWindow_) {
      countWindow_->record(failed, slow);
    } else {
      timeWindow_->record(now, failed, slow);
    }
  }
  // Whether a success that is not slow would change nothing (see
  // CountWindow); never for a time window, where every call counts in the
  // bucket of its time.
  [[nodiscard]] bool absorbsSuccess() const noexcept {
    return countWindow_ && countWindow_->absorbsSuccess();
  }
  [[nodiscard]] WindowCounts counts(std::int64_t now) const noexcept {
    return countWindow_ ? countWindow_->counts() : timeWindow_->counts(now);
  }
  void clear() {
    if (countWindow_) {
      countWindow_->clear();
    } else {
      timeWindow_->clear();
    }
  }

 private:
  std::unique_ptr<CountWindow> countWindow_;
  std::unique_ptr<TimeWindow> timeWindow_;
};

}  // namespace detail
}  // namespace v3
}  // namespace idioms

#endif  // IDIOMS_RETRY_SRC_CIRCUIT_WINDOW_HPP
