/// @file
/// Where a retry loop reads the time and waits: real time, or simulated time
/// for tests, passed to each call (never set globally).

#ifndef IDIOMS_RETRY_CLOCK_HPP
#define IDIOMS_RETRY_CLOCK_HPP

#include <atomic>
#include <chrono>

#include "idioms/retry/cancel.hpp"
#include "idioms/retry_export.hpp"

namespace idioms {
inline namespace v3 {

/// A steady clock that can also wait. Implement it to put a retry loop on
/// another time source (an event loop's, say).
class IDIOMS_RETRY_EXPORT Clock {
 public:
  /// Makes the base of a clock; it holds nothing.
  Clock() = default;
  /// Not copyable, not movable: calls hold the clock's address.
  /// @{
  Clock(const Clock&) = delete;
  Clock& operator=(const Clock&) = delete;
  Clock(Clock&&) = delete;
  Clock& operator=(Clock&&) = delete;
  /// @}
  /// Destroys the clock; no call that uses it may still be running.
  virtual ~Clock();

  /// Returns the time since some fixed start; it never goes back.
  virtual std::chrono::nanoseconds now() = 0;

  /// Waits `wait`, or until `cancel` is cancelled. Returns true when the
  /// whole wait passed, false when it was cancelled.
  virtual bool sleepFor(std::chrono::nanoseconds wait,
                        const CancelToken& cancel) = 0;
};

/// Real time: std::chrono::steady_clock, and waits that block the calling
/// thread on a condition variable, so that a cancel wakes them at once. Has
/// no state; any number of threads may share one.
class IDIOMS_RETRY_EXPORT SteadyClock final : public Clock {
 public:
  /// Returns std::chrono::steady_clock's time since its epoch.
  std::chrono::nanoseconds now() override;
  /// Blocks the calling thread for `wait`, or until `cancel` is cancelled.
  /// Returns true when the whole wait passed, false when it was cancelled.
  bool sleepFor(std::chrono::nanoseconds wait,
                const CancelToken& cancel) override;
};

/// Simulated time: it stands still until a wait or advance() moves it on, at
/// once, so that a test runs a schedule of hours in microseconds without
/// threads. A wait on a token that is already cancelled returns false and
/// leaves the time as it was. Safe to read and advance from several threads.
class IDIOMS_RETRY_EXPORT ManualClock final : public Clock {
 public:
  /// Makes a clock that reads `start` until something moves it on.
  explicit ManualClock(std::chrono::nanoseconds start = {});

  /// Returns the time: the start plus every wait and every advance.
  std::chrono::nanoseconds now() override;
  /// Moves the time on by `wait` at once (saturating at nanoseconds::max();
  /// a wait of zero or less leaves it) and returns true; returns false,
  /// leaving the time, when `cancel` is already cancelled.
  bool sleepFor(std::chrono::nanoseconds wait,
                const CancelToken& cancel) override;

  /// Moves the time on by `step` (saturating at nanoseconds::max()); a
  /// negative step is ignored.
  void advance(std::chrono::nanoseconds step);

 private:
  std::atomic<std::chrono::nanoseconds::rep> now_;
};

}  // namespace v3
}  // namespace idioms

#endif  // IDIOMS_RETRY_CLOCK_HPP
