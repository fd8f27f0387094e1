/*
 * Provides a real clock, whose waits block in the cancel token, and a manual one, whose waits
 * return at once after moving an atomic count forward.
 */
#include "idioms/retry/clock.hpp"

#include <chrono>
#include <limits>

namespace idioms {
inline namespace v3 {

Clock::~Clock() = default;

std::chrono::nanoseconds SteadyClock::now() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
}

bool SteadyClock::sleepFor(std::chrono::nanoseconds wait,
                           const CancelToken& cancel) {
  return cancel.sleepFor(wait);
}

ManualClock::ManualClock(std::chrono::nanoseconds start)
    : now_(start.count()) {}

std::chrono::nanoseconds ManualClock::now() {
  return std::chrono::nanoseconds(now_.load());
}

bool ManualClock::sleepFor(std::chrono::nanoseconds wait,
                           const CancelToken& cancel) {
  // A cancelled wait moves no time; one of zero or less moves none either, yet returns true.
  if (cancel.cancelled()) {
    return false;
  }
  advance(wait);
  return true;
}

void ManualClock::advance(std::chrono::nanoseconds step) {
  using Rep = std::chrono::nanoseconds::rep;
  if (step.count() <= 0) {
    return;
  }
  Rep current = now_.load();
  Rep next = 0;
  // A failed exchange reloads `current`, so concurrent steps add up; subtracting `step` from the
  // maximum keeps the limit test itself from overflowing.
  do {
    next = current > std::numeric_limits<Rep>::max() - step.count()
               ? std::numeric_limits<Rep>::max()
               : current + step.count();
  } while (!now_.compare_exchange_weak(current, next));
}

}  // namespace v3
}  // namespace idioms
