/// @file
/// What a retry loop tells back: events as they happen, and a report at the
/// end.

#ifndef IDIOMS_RETRY_REPORT_HPP
#define IDIOMS_RETRY_REPORT_HPP

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <system_error>

#include "idioms/retry_export.hpp"

namespace idioms {
inline namespace v3 {

/// Why a retry loop stopped.
enum class StopReason {
  succeeded,          ///< an attempt succeeded
  attemptsExhausted,  ///< the last allowed attempt failed
  deadlineReached,    ///< the time budget had no room for the next attempt
  cancelled,          ///< the cancel token fired; no attempt starts after it
  notRetryable,       ///< a failure that was not to be retried
  budgetExhausted,    ///< the shared retry budget refused the next retry
  /// the circuit breaker rejected the last attempt, and the run could not
  /// wait for it: no attempt was left, or no time for the wait it named
  circuitOpen,
  /// the concurrency limiter rejected the last attempt, and the run could
  /// not try again: no attempt was left, or no time for the wait before it
  limited,
  /// the retry budget refused the call's first attempt (client-side
  /// throttling): no attempt was made
  throttled,
};

/// Returns the reason's name as written in the code, e.g. "attemptsExhausted".
IDIOMS_RETRY_EXPORT const char* toString(StopReason reason) noexcept;

/// What one call of retry did.
struct RetryReport {
  /// Attempts made, those the circuit breaker or the concurrency limiter
  /// rejected included.
  std::uint32_t attempts = 0;
  /// Of those, the attempts the circuit breaker rejected: they never ran.
  std::uint32_t rejected = 0;
  std::chrono::nanoseconds waited{};   ///< time spent in waits between them
  std::chrono::nanoseconds elapsed{};  ///< from the first attempt to the end
  StopReason reason = StopReason::succeeded;  ///< why the run stopped
  /// Of the attempts, those the concurrency limiter rejected: they never
  /// ran.
  std::uint32_t limited = 0;
};

/// One thing that happened in a retry loop, as an observer sees it. It holds
/// the attempt's number and what kind of failure it was, never the value the
/// attempt returned, which may carry what the operation was called with.
struct RetryEvent {
  /// What happened.
  enum class Kind {
    attemptFailed,  ///< `attempt` failed, as `failure` says
    waiting,        ///< `wait` is about to be waited before the next attempt
    succeeded,      ///< `attempt` succeeded
    gaveUp,         ///< the loop stops for `reason`, after `attempt`
    hedgeSent,      ///< a hedged call sent `attempt`, `wait` after its start
  };
  /// How an attempt failed.
  enum class Failure {
    none,       ///< not an attemptFailed event
    value,      ///< it returned a failure: false, an empty optional, fail(...)
    errorCode,  ///< it returned a set std::error_code, held in `code`
    exception,  ///< it threw the exception held in `error`
    rejected,   ///< the circuit breaker rejected it: it never ran
    limited,    ///< the concurrency limiter rejected it: it never ran
  };
  Kind kind = Kind::attemptFailed;  ///< what happened
  /// The attempt it is about, counted from 1; 0 when cancelled before the
  /// first.
  std::uint32_t attempt = 0;
  Failure failure = Failure::none;  ///< how the attempt failed
  std::exception_ptr error;         ///< what it threw, for Failure::exception
  std::error_code code;             ///< what it returned, for errorCode
  std::chrono::nanoseconds wait{};  ///< the wait that follows, for waiting
  /// Why the run stopped, for gaveUp and succeeded.
  StopReason reason = StopReason::succeeded;
};

/// Returns the kind's name as written in the code, e.g. "attemptFailed".
IDIOMS_RETRY_EXPORT const char* toString(RetryEvent::Kind kind) noexcept;

/// Called on the retrying thread for every event, in order. Every run that
/// starts ends with exactly one succeeded or gaveUp event, whatever passes out
/// of it, with one exception: once the observer itself has thrown, it is not
/// called again, and its exception passes out of retry.
using Observer = std::function<void(const RetryEvent&)>;

}  // namespace v3
}  // namespace idioms

#endif  // IDIOMS_RETRY_REPORT_HPP
