#include "idioms/retry/blocking_limiter.hpp"

#include <algorithm>
#include <chrono>

#include "idioms/retry/cancel.hpp"
#include "idioms/retry/clock.hpp"
#include "idioms/retry/concurrency_limiter.hpp"
#include "limiter_core.hpp"

namespace idioms {
inline namespace v3 {

namespace {

// `step` is not negative.
std::chrono::nanoseconds saturatingAdd(std::chrono::nanoseconds time,
                                       std::chrono::nanoseconds step) {
  return time > std::chrono::nanoseconds::max() - step
             ? std::chrono::nanoseconds::max()
             : time + step;
}

}  // namespace

// The limiter is changed through the core it points to, which cppcheck
// does not follow.
// cppcheck-suppress constParameter
LimiterAdmission waitForPermit(ConcurrencyLimiter& limiter, Clock& clock,
                               const LimiterWait& wait) {
  detail::LimiterCore& core = *limiter.core_;
  if (wait.cancel.cancelled()) {
    return core.rejection(LimiterRefusal::cancelled);
  }
  // Everything that may throw before the wait is made before the caller
  // is queued, so that a throw leaves nothing behind in the queue.
  detail::LimiterCore::Waiter waiter;
  waiter.priority = wait.priority;
  const CancelToken wakeToken = waiter.wake.token();
  // The caller's cancel wakes the wait as a grant does; leave() tells them
  // apart.
  const CancelCallback onCancel(
      wait.cancel, [wake = waiter.wake]() mutable { wake.cancel(); });
  const std::chrono::nanoseconds start = clock.now();
  switch (core.enqueue(waiter)) {
    case detail::LimiterCore::Queued::granted:
      return core.admission(start.count());
    case detail::LimiterCore::Queued::queueFull:
      return core.rejection(LimiterRefusal::queueFull);
    case detail::LimiterCore::Queued::waiting:
      break;
  }
  // From here the waiter is queued until it is granted or leaves; whatever
  // ends the wait (its slot, the timeout, the caller's cancel, a throw of
  // the clock) passes through leave(), which settles which it was.
  const std::chrono::nanoseconds deadline =
      saturatingAdd(start, std::max(wait.timeout, std::chrono::nanoseconds{}));
  std::chrono::nanoseconds handedOver{};
  try {
    for (std::chrono::nanoseconds now = start; now < deadline;
         now = clock.now()) {
      if (!clock.sleepFor(deadline - now, wakeToken)) {
        break;  // woken: granted, or cancelled by the caller
      }
    }
    handedOver = clock.now();
  } catch (...) {
    if (core.leave(waiter)) {
      core.release();
    }
    throw;
  }
  if (core.leave(waiter)) {
    return core.admission(handedOver.count());
  }
  return core.rejection(wait.cancel.cancelled() ? LimiterRefusal::cancelled
                                                : LimiterRefusal::timedOut);
}

}  // namespace v3
}  // namespace idioms
