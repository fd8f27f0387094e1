/// @file
/// The blocking driver of a ConcurrencyLimiter: a call that waits for a
/// permit, in the limiter's bounded queue, up to a timeout, on a Clock, so
/// that tests drive the waits with a BlockingManualClock.
///
/// @code
///   idioms::ConcurrencyLimiter limiter(idioms::FixedLimit{8});
///   idioms::SteadyClock clock;
///   idioms::LimiterWait wait;
///   wait.timeout = std::chrono::milliseconds(50);
///   idioms::LimiterAdmission admission =
///       idioms::waitForPermit(limiter, clock, wait);
///   if (!admission) {
///     return unavailable();  // full queue, or no slot within 50 ms
///   }
/// @endcode

#ifndef IDIOMS_RETRY_BLOCKING_LIMITER_HPP
#define IDIOMS_RETRY_BLOCKING_LIMITER_HPP

#include <chrono>
#include <cstdint>

#include "idioms/retry/cancel.hpp"
#include "idioms/retry/clock.hpp"
#include "idioms/retry/concurrency_limiter.hpp"
#include "idioms/retry_export.hpp"

namespace idioms {
inline namespace v3 {

/// The two levels of a queued caller: each slot that frees goes to the
/// longest-waiting high caller, and to a low one only when no high one
/// waits.
enum class LimiterPriority : std::uint8_t {
  high,  ///< served first
  low,   ///< served when no high caller waits
};

/// How one caller waits for a permit.
struct LimiterWait {
  /// The longest wait, from the call to the permit; 0 or less waits not at
  /// all. Default 1 s.
  std::chrono::nanoseconds timeout = std::chrono::seconds(1);
  /// The caller's level in the queue. Default low.
  LimiterPriority priority = LimiterPriority::low;
  /// Ends the wait early, with a rejection (LimiterRefusal::cancelled);
  /// none by default.
  CancelToken cancel;
};

/// Asks `limiter` for a permit and waits for one if it must: returns a
/// permit at once while the limiter is not full and nobody is queued;
/// otherwise queues the caller at wait.priority (a rejection,
/// LimiterRefusal::queueFull, when the policy's maxQueued callers are
/// queued already) and blocks on `clock` until a report or a release gives
/// it a slot (a permit), or until wait.timeout has passed on `clock` (a
/// rejection, LimiterRefusal::timedOut) or wait.cancel is cancelled
/// (LimiterRefusal::cancelled, at once when it already is). Slots
/// go to queued callers in order, high before low; while anyone is queued,
/// tryAcquire() rejects, so that no caller overtakes the queue. The permit's
/// acquiredAt() is clock.now() when it is handed over, so the time queued
/// is no part of its round trip. Throws what `clock` throws, and
/// std::bad_alloc; the caller is then no longer queued.
[[nodiscard]] IDIOMS_RETRY_EXPORT LimiterAdmission waitForPermit(
    ConcurrencyLimiter& limiter, Clock& clock, const LimiterWait& wait);

}  // namespace v3
}  // namespace idioms

#endif  // IDIOMS_RETRY_BLOCKING_LIMITER_HPP
