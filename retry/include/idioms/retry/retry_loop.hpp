/// @file
/// The general retry loop: growing waits with jitter, a time budget,
/// cancellation, failures as values or exceptions, a shared retry budget,
/// the operation's value and a report.
///
/// @code
///   idioms::RetryPolicy policy;
///   policy.maxAttempts = 5;
///   policy.maxElapsed = 10s;
///   const auto result = idioms::retry(fetchConfig, policy);
///   if (result.value) { use(*result.value); }
///   else { log(idioms::toString(result.report.reason)); }
/// @endcode
///
/// It is the blocking driver of a RetryMachine (see machine.hpp), which
/// holds every rule: this only calls the operation and waits.

#ifndef IDIOMS_RETRY_RETRY_LOOP_HPP
#define IDIOMS_RETRY_RETRY_LOOP_HPP

#include <utility>

#include "idioms/retry/attempt.hpp"
#include "idioms/retry/clock.hpp"
#include "idioms/retry/decision.hpp"
#include "idioms/retry/detail/blocking_driver.hpp"
#include "idioms/retry/machine.hpp"
#include "idioms/retry/outcome.hpp"
#include "idioms/retry/policy.hpp"
#include "idioms/retry/report.hpp"
#include "idioms/retry/result.hpp"

namespace idioms {
inline namespace v3 {

/// Calls `operation` until an attempt succeeds or `policy` says to stop, and
/// returns the value (if any), the last failure, and a report of the run.
///
/// The operation takes nothing, or `const Attempt&` (its number, the time it
/// has, the cancel token), and returns one of:
/// - bool: success on true;
/// - void: success unless it throws;
/// - std::optional<T>: success when it holds a value, which comes back in
///   result.value;
/// - Outcome<T>, made by succeed(v) or fail(v[, decision]): the operation
///   judges its own value; the accepted one comes back in result.value, the
///   last failed one in result.last;
/// - std::error_code: success when clear; a set code is retried only when
///   options.retryOnError says so, and the last one comes back in
///   result.last.
///
/// Between attempts it waits as policy.backoff says (or as a retryAfter
/// hint says, up to policy.maxRetryAfter), on options.clock. It stops:
/// - when an attempt succeeds (StopReason::succeeded);
/// - after policy.maxAttempts attempts (attemptsExhausted);
/// - when the budget policy.maxElapsed has no room for the next wait and
///   attempt (deadlineReached);
/// - when options.cancel fires (cancelled): a wait wakes at once, no
///   attempt starts after the cancel, and an attempt that fails after it
///   (one that honoured Attempt::cancel, say) ends the run as cancelled;
/// - on a failure that is not to be retried (notRetryable);
/// - when options.budget refuses the retry (budgetExhausted);
/// and it never waits after the last attempt.
///
/// Exceptions: by default whatever `operation` throws passes out at once,
/// unchanged. Exceptions that options.retryOn calls transient are retried;
/// when attempts, time or budget run out on one, that last exception is
/// rethrown, unchanged, or with options.rethrowOnGiveUp false returned in
/// result.error. What the observer, the classifiers or the clock throw
/// passes out too; the observer still sees the run end (see Observer).
///
/// `operation` is called as an lvalue, on the calling thread, and is neither
/// copied nor moved. Concurrent calls share nothing but what their options
/// share (see RetryOptions).
template <class F>
auto retry(F&& operation, const RetryPolicy& policy = {},
           const RetryOptions& options = {}) ->
    typename detail::AttemptKind<detail::ReturnedBy<F>>::Result {
  RetryMachine machine(policy, options);
  try {
    SteadyClock steadyClock;
    Clock* const clock =
        options.clock != nullptr ? options.clock : &steadyClock;
    return detail::driveBlocking(operation, machine, *clock, options.cancel,
                                 options.clock == nullptr);
  } catch (...) {
    machine.abandon();
    throw;
  }
}

}  // namespace v3
}  // namespace idioms

#endif  // IDIOMS_RETRY_RETRY_LOOP_HPP
