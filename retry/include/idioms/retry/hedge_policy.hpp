/// @file
/// How a hedged call sends its copies: how many in all, and when each one
/// after the first goes out.
///
/// A hedge is a second (third, ...) copy of a request, sent while the first
/// is still in flight, so that one slow server does not set the latency of
/// the call. The first answer that succeeds wins and the other copies are
/// cancelled. Hedge only operations that are safe to run more than once:
/// every copy may take effect.
///
/// @code
///   idioms::HedgePolicy policy;
///   policy.maxAttempts = 2;                                   // one hedge
///   policy.delay = idioms::HedgeDelay::fixed(std::chrono::milliseconds(3));
/// @endcode

#ifndef IDIOMS_RETRY_HEDGE_POLICY_HPP
#define IDIOMS_RETRY_HEDGE_POLICY_HPP

#include <chrono>
#include <cstdint>
#include <optional>

#include "idioms/retry_export.hpp"

namespace idioms {
inline namespace v3 {

class LatencyTracker;

/// When the next copy of a hedged call goes out, after the one before it.
///
/// Three kinds, made by the named constructors: a fixed delay, no delay
/// (every copy at once), and an adaptive delay that follows a
/// LatencyTracker's estimate of a quantile of recent latencies, kept
/// between a floor and a ceiling. Copies are cheap; an adaptive delay
/// refers to its tracker, which must outlive every call that uses it.
class HedgeDelay {
 public:
  /// The kinds of delay.
  enum class Kind : std::uint8_t {
    fixed,      ///< the same delay before each hedge
    allAtOnce,  ///< every copy at once, at the start
    adaptive,   ///< the tracker's estimate, between the floor and the ceiling
  };

  /// A hedge `delay` after the copy before it; a negative delay is read as
  /// 0, and a delay of 0 is allAtOnce().
  [[nodiscard]] static HedgeDelay fixed(std::chrono::nanoseconds delay) {
    HedgeDelay result;
    result.kind_ =
        delay > std::chrono::nanoseconds{} ? Kind::fixed : Kind::allAtOnce;
    result.floor_ = result.ceiling_ =
        delay > std::chrono::nanoseconds{} ? delay : std::chrono::nanoseconds{};
    return result;
  }

  /// Every copy at the start, as many as the policy and the retry budget
  /// allow.
  [[nodiscard]] static HedgeDelay allAtOnce() {
    return fixed(std::chrono::nanoseconds{});
  }

  /// The estimate of `tracker` (its quantile of recent latencies), cut to
  /// [floor, ceiling]; the ceiling until the tracker has enough samples.
  /// Negative bounds are read as 0 and a ceiling below the floor as the
  /// floor. A null tracker is read as a fixed delay of `ceiling`. The
  /// hedged calls record every attempt's latency in the tracker.
  [[nodiscard]] static HedgeDelay adaptive(LatencyTracker* tracker,
                                           std::chrono::nanoseconds floor,
                                           std::chrono::nanoseconds ceiling) {
    const std::chrono::nanoseconds low =
        floor > std::chrono::nanoseconds{} ? floor : std::chrono::nanoseconds{};
    const std::chrono::nanoseconds high = ceiling > low ? ceiling : low;
    if (tracker == nullptr) {
      return fixed(high);
    }
    HedgeDelay result;
    result.kind_ = Kind::adaptive;
    result.tracker_ = tracker;
    result.floor_ = low;
    result.ceiling_ = high;
    return result;
  }

  /// The delay to wait now before the next hedge: the fixed delay, 0, or
  /// the tracker's estimate cut to the bounds. Safe from any thread.
  [[nodiscard]] IDIOMS_RETRY_EXPORT std::chrono::nanoseconds current()
      const noexcept;

  /// What kind of delay this is.
  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  /// The tracker of an adaptive delay; null for the other kinds.
  [[nodiscard]] LatencyTracker* tracker() const noexcept { return tracker_; }
  /// The least delay: the fixed delay itself, or the adaptive floor.
  [[nodiscard]] std::chrono::nanoseconds floor() const noexcept {
    return floor_;
  }
  /// The greatest delay: the fixed delay itself, or the adaptive ceiling.
  [[nodiscard]] std::chrono::nanoseconds ceiling() const noexcept {
    return ceiling_;
  }

 private:
  HedgeDelay() = default;

  Kind kind_ = Kind::allAtOnce;
  LatencyTracker* tracker_ = nullptr;
  std::chrono::nanoseconds floor_{};
  std::chrono::nanoseconds ceiling_{};
};

/// What a hedged call may send, and when.
///
/// The defaults: one hedge (two copies in all), 50 ms after the first; no
/// time budget and no timeout per attempt. Set the delay near the 95th
/// percentile of the latencies you see (or use HedgeDelay::adaptive), and
/// give the call a retry budget (RetryOptions::budget) so that hedges stop
/// when the server is slow for everyone.
struct HedgePolicy {
  /// The most copies the call sends, the first included; 0 is read as 1
  /// (no hedging), more than kMaxAttempts as kMaxAttempts.
  std::uint32_t maxAttempts = 2;
  /// When each copy after the first goes out.
  HedgeDelay delay = HedgeDelay::fixed(std::chrono::milliseconds(50));
  /// A time budget, counted from the start of the first attempt: no copy is
  /// sent once it has passed, and every attempt's Attempt::timeout ends by
  /// it. A negative budget is read as 0.
  std::optional<std::chrono::nanoseconds> maxElapsed;
  /// How long each attempt may run (Attempt::timeout, with what is left of
  /// maxElapsed); an attempt still running then is cancelled and counts as
  /// a failure with std::errc::timed_out, which may be hedged again.
  std::optional<std::chrono::nanoseconds> attemptTimeout;
  /// The longest retryAfter hint that is honoured: a failure that names a
  /// wait holds the next copy back that long, cut to this.
  std::chrono::nanoseconds maxRetryAfter = std::chrono::minutes(1);

  /// The cap on maxAttempts.
  static constexpr std::uint32_t kMaxAttempts = 10;
};

}  // namespace v3
}  // namespace idioms

#endif  // IDIOMS_RETRY_HEDGE_POLICY_HPP
