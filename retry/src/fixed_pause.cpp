#include "idioms/retry/fixed_pause.hpp"

#include <chrono>
#include <iostream>
#include <ostream>
#include <thread>
#include <utility>

#include "idioms/retry/clock.hpp"
#include "idioms/retry/policy.hpp"
#include "idioms/retry/retry_loop.hpp"

namespace idioms {
inline namespace v3 {
namespace {

// Stands the fixed-pause routine's `pause` in for a clock's waits. The time
// itself is read from the steady clock, for the report only: this routine
// has no time budget.
class PauseClock final : public Clock {
 public:
  explicit PauseClock(const Pause& pause) : pause_(pause) {}

  std::chrono::nanoseconds now() override { return steady_.now(); }

  bool sleepFor(std::chrono::nanoseconds wait,
                const CancelToken& /*cancel*/) override {
    pause_(std::chrono::duration_cast<std::chrono::microseconds>(wait));
    return true;
  }

 private:
  const Pause& pause_;
  SteadyClock steady_;
};

}  // namespace

// Takes the operation by value on purpose: a callable with state of its own
// (a mutable closure, say) advances only this copy, never the caller's.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
bool retry(Operation operation, std::uint32_t delayMs, std::uint32_t maxRetries,
           std::ostream& out, const Pause& pause) {
  RetryPolicy policy;
  // The limit is only tested after a failure, so 0 allows one attempt, as
  // the general form reads a maxAttempts of 0.
  policy.maxAttempts = maxRetries;
  // Converted in 64-bit arithmetic: every 32-bit count of milliseconds is a
  // representable count of nanoseconds, so a long delay never wraps round
  // to a short one.
  policy.backoff = fixedWait(std::chrono::milliseconds(delayMs));

  PauseClock clock(pause);
  RetryOptions options;
  options.clock = &clock;
  // The progress lines: one for each failed attempt, the last included, then
  // the result. An exception passes out with nothing more written.
  options.observer = [&out, maxRetries](const RetryEvent& event) {
    switch (event.kind) {
      case RetryEvent::Kind::attemptFailed:
        if (event.failure == RetryEvent::Failure::value) {
          out << "\n  retrying operation";
        }
        break;
      case RetryEvent::Kind::succeeded:
        out << "\n  operation succeeded\n";
        break;
      case RetryEvent::Kind::gaveUp:
        if (event.reason == StopReason::attemptsExhausted) {
          out << "\n  operation failed after " << maxRetries << " retries\n";
        }
        break;
      case RetryEvent::Kind::waiting:
      case RetryEvent::Kind::hedgeSent:  // never sent by retry
        break;
    }
  };
  return retry(operation, policy, options).succeeded();
}

bool detail::retryOnStandardOutput(Operation operation, std::uint32_t delayMs,
                                   std::uint32_t maxRetries) {
  return retry(std::move(operation), delayMs, maxRetries, std::cout,
               [](std::chrono::microseconds delay) {
                 std::this_thread::sleep_for(delay);
               });
}

}  // namespace v3
}  // namespace idioms
