/// @file
/// Simulated time that other threads wait on, for testing threaded code that
/// retries: the code under test waits in another thread, and the test decides
/// when its time moves on.
///
/// @code
///   idioms::BlockingManualClock clock;
///   idioms::RetryOptions options;
///   options.clock = &clock;
///   std::thread worker([&] { idioms::retry(fetch, policy, options); });
///   clock.waitForPendingWaits(1);  // the worker waits after attempt 1
///   clock.advance(30s);            // and now makes attempt 2
///   ...
///   worker.join();
/// @endcode

#ifndef IDIOMS_RETRY_BLOCKING_MANUAL_CLOCK_HPP
#define IDIOMS_RETRY_BLOCKING_MANUAL_CLOCK_HPP

#include <chrono>
#include <cstddef>
#include <memory>

#include "idioms/retry/cancel.hpp"
#include "idioms/retry/clock.hpp"
#include "idioms/retry_export.hpp"

namespace idioms {
inline namespace v3 {

/// A clock whose time stands still until a thread calls advance(); a wait
/// never moves it (unlike ManualClock's), so that any number of threads and
/// retry loops can share one clock without moving each other's time.
///
/// sleepFor blocks the calling thread until another thread advances the time
/// to the end of the wait or past it (it returns true), or until the token is
/// cancelled (false). Whichever happens first decides. A token already
/// cancelled returns false at once, and a wait of zero or less returns true
/// at once; neither counts as pending. Each wait counts as pending from the
/// moment it blocks until the advance or the cancel that ends it: when
/// advance() or the cancel returns, the waits it ended no longer count, even
/// if their threads have not woken yet.
///
/// All members are safe to call from any thread at once. Destroying the clock
/// while a sleepFor is pending is the caller's error (as is destroying any
/// object another thread is using): end the waits first, by advancing or
/// cancelling, and join their threads.
class IDIOMS_RETRY_EXPORT BlockingManualClock final : public Clock {
 public:
  /// Makes a clock that reads `start` until advance() moves it on.
  explicit BlockingManualClock(std::chrono::nanoseconds start = {});
  /// Not copyable, not movable: calls hold the clock's address.
  /// @{
  BlockingManualClock(const BlockingManualClock&) = delete;
  BlockingManualClock& operator=(const BlockingManualClock&) = delete;
  BlockingManualClock(BlockingManualClock&&) = delete;
  BlockingManualClock& operator=(BlockingManualClock&&) = delete;
  /// @}
  /// Destroys the clock; no sleepFor may be pending (see above).
  ~BlockingManualClock() override;

  /// Returns the time: the start plus every advance.
  std::chrono::nanoseconds now() override;

  /// Blocks until the time reaches now() + `wait` (saturating at
  /// nanoseconds::max()) or `cancel` is cancelled, as above. Returns true
  /// when the whole wait passed, false when it was cancelled.
  bool sleepFor(std::chrono::nanoseconds wait,
                const CancelToken& cancel) override;

  /// Moves the time on by `step` (saturating at nanoseconds::max()) and
  /// wakes the pending waits that end at the new time or before it. A step
  /// of zero or less is ignored.
  void advance(std::chrono::nanoseconds step);

  /// Moves the time on to the end of the pending wait that ends first, and
  /// wakes the waits that end then. Returns the step taken: more than zero,
  /// or zero when no wait is pending (the time then stays).
  std::chrono::nanoseconds advanceToNextWaitEnd();

  /// Returns how many sleepFor calls are pending now.
  [[nodiscard]] std::size_t pendingWaits() const;

  /// Blocks until at least `count` sleepFor calls are pending at once, so
  /// that a test knows the code under test is waiting before it advances.
  /// Returns at once for a count of 0. Waits forever if that many never are.
  void waitForPendingWaits(std::size_t count) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace v3
}  // namespace idioms

#endif  // IDIOMS_RETRY_BLOCKING_MANUAL_CLOCK_HPP
