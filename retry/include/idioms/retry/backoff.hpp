/// @file
/// The waits between attempts: a fixed or growing wait with a cap, and jitter
/// that spreads the waits of many clients apart so that they do not retry in
/// lockstep.

#ifndef IDIOMS_RETRY_BACKOFF_HPP
#define IDIOMS_RETRY_BACKOFF_HPP

#include <chrono>
#include <cstdint>

#include "idioms/retry_export.hpp"

namespace idioms {
inline namespace v3 {

/// How a wait is spread around its nominal value v.
enum class Jitter {
  none,          ///< v itself
  full,          ///< uniform in [0, v]
  equal,         ///< v/2 + uniform in [0, v/2]
  decorrelated,  ///< uniform in [initial, 3 × the previous wait], then capped
};

/// The waits between attempts. The n-th wait (after the n-th failed attempt,
/// counting from 1) has the nominal value
///
///     v(n) = min(cap, initial × multiplier^(n−1))
///
/// and the jitter acts on it: full and equal jitter draw within v(n), so no
/// wait is longer than the cap. With Jitter::decorrelated the multiplier is
/// not used: w(n) = min(cap, uniform in [initial, 3 × max(w(n−1), g)]), with
/// w(0) = initial, where the growth base g is `initial`, or 1 ms when
/// `initial` is 0: the draws then start at 0 and still grow, instead of
/// staying at 0 forever.
///
/// The arithmetic saturates: a wait never overflows, never turns negative and
/// is never longer than `cap`, however many attempts have failed. A negative
/// `initial` or `cap` is read as 0; a `multiplier` below 1, or NaN, as 1, so
/// waits never shrink.
struct Backoff {
  std::chrono::nanoseconds initial{};  ///< v(1), the first wait
  double multiplier = 1.0;             ///< the growth from one wait to the next
  /// The longest wait; none is longer, jittered or not.
  std::chrono::nanoseconds cap = std::chrono::nanoseconds::max();
  Jitter jitter = Jitter::none;  ///< how each wait is spread around v(n)
};

/// Returns a Backoff with the same wait after every failed attempt.
constexpr Backoff fixedWait(std::chrono::nanoseconds wait) {
  return Backoff{wait, 1.0, std::chrono::nanoseconds::max(), Jitter::none};
}

/// The sequence of waits of one Backoff, as an object of its own: for code
/// that cannot block and schedules its next attempt itself (an event loop, a
/// timer), and for the retry loop, which uses it too.
///
/// The random draws come from a small generator of its own, seeded by the
/// caller, so that a seed gives the same waits on every platform. Not safe
/// for concurrent use: give each client its own.
class BackoffSchedule {
 public:
  /// Starts the sequence of `backoff`'s waits, with its random draws seeded
  /// by `seed`.
  IDIOMS_RETRY_EXPORT BackoffSchedule(const Backoff& backoff,
                                      std::uint64_t seed);

  /// Returns the wait after the next failed attempt: v(1) on the first call,
  /// v(2) on the second, and so on, jittered. Never negative, never above
  /// the cap.
  IDIOMS_RETRY_EXPORT std::chrono::nanoseconds next();

  /// Starts the sequence again from the first wait, as after a success. The
  /// random draws go on from where they were; they do not repeat.
  IDIOMS_RETRY_EXPORT void reset();
  /// Starts the random draws again from `seed`, leaving the sequence of
  /// waits where it is: for a caller that draws its seed only once it needs
  /// one.
  void reseed(std::uint64_t seed) noexcept { random_ = seed; }

 private:
  // Returns a number drawn uniformly from [low, high], low <= high.
  std::int64_t uniform(std::int64_t low, std::int64_t high);

  std::int64_t initial_;  // all in nanoseconds
  std::int64_t cap_;
  double multiplier_;
  Jitter jitter_;
  double nominal_;           // v(n) of the next call, below or at the cap
  std::int64_t previous_;    // w(n−1) for decorrelated jitter
  std::int64_t growthBase_;  // g for decorrelated jitter
  std::uint64_t random_;     // the generator's state
};

}  // namespace v3
}  // namespace idioms

#endif  // IDIOMS_RETRY_BACKOFF_HPP
