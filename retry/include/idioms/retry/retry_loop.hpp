// The general retry loop: growing waits with jitter, a time budget,
// cancellation, failures as values or exceptions, a shared retry budget, the
// operation's value and a report.
//
//   idioms::RetryPolicy policy;
//   policy.maxAttempts = 5;
//   policy.maxElapsed = 10s;
//   const auto result = idioms::retry(fetchConfig, policy);
//   if (result.value) { use(*result.value); }
//   else { log(idioms::toString(result.report.reason)); }

#ifndef IDIOMS_RETRY_RETRY_LOOP_HPP
#define IDIOMS_RETRY_RETRY_LOOP_HPP

#include <exception>
#include <functional>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>

#include "idioms/retry/attempt.hpp"
#include "idioms/retry/decision.hpp"
#include "idioms/retry/outcome.hpp"
#include "idioms/retry/policy.hpp"
#include "idioms/retry/report.hpp"
#include "idioms/retry/retry_run.hpp"

namespace idioms {
inline namespace v3 {

namespace detail {
template <class T>
struct ValueOf {
  // The value of the attempt that succeeded; empty when none did.
  std::optional<T> value;
};
template <>
struct ValueOf<void> {};

template <class Failure>
struct LastFailureOf {
  // What the last failed attempt returned, when the loop gave up on it.
  std::optional<Failure> last;
};
template <>
struct LastFailureOf<void> {};
}  // namespace detail

// What retry returns: the value that the attempt that succeeded returned
// (when attempts return a value), the last failure (when attempts return
// failures as values), the exception given up on when it was not rethrown,
// and the report. By the kind of what an attempt returns:
//   bool, void          RetryResult<void>
//   std::optional<T>    RetryResult<T>              .value
//   Outcome<T>          RetryResult<T, T>           .value, .last
//   std::error_code     RetryResult<void, std::error_code>   .last
template <class T, class Failure = void>
struct RetryResult : detail::ValueOf<T>, detail::LastFailureOf<Failure> {
  RetryReport report;
  // The transient exception that the loop gave up on, when
  // options.rethrowOnGiveUp is false or the run was cancelled after it.
  std::exception_ptr error;

  [[nodiscard]] bool succeeded() const {
    return report.reason == StopReason::succeeded;
  }
};

namespace detail {

// How the loop reads what an attempt returned: whether it succeeded, and
// where its value goes. One specialisation per kind; all share the loop.
template <class Returned>
struct AttemptKind {
  static_assert(std::is_same_v<Returned, bool>,
                "an attempt must return bool, void, std::optional<T>, "
                "idioms::Outcome<T> or std::error_code");
  using Result = RetryResult<void>;
  static bool judge(bool outcome, Result& /*result*/, RetryRun& run) {
    if (outcome) {
      run.succeeded();
    } else {
      run.failed(RetryEvent::Failure::value, RetryDecision::retry());
    }
    return outcome;
  }
};

template <class T>
struct AttemptKind<std::optional<T>> {
  using Result = RetryResult<T>;
  static bool judge(std::optional<T>&& outcome, Result& result, RetryRun& run) {
    if (!outcome) {
      run.failed(RetryEvent::Failure::value, RetryDecision::retry());
      return false;
    }
    result.value = std::move(outcome);
    run.succeeded();
    return true;
  }
};

template <class T>
struct AttemptKind<Outcome<T>> {
  using Result = RetryResult<T, T>;
  static bool judge(Outcome<T>&& outcome, Result& result, RetryRun& run) {
    if (!outcome.succeeded()) {
      run.failed(RetryEvent::Failure::value, outcome.decision());
      result.last = std::move(outcome).value();
      return false;
    }
    result.value = std::move(outcome).value();
    result.last.reset();
    run.succeeded();
    return true;
  }
};

template <>
struct AttemptKind<std::error_code> {
  using Result = RetryResult<void, std::error_code>;
  static bool judge(const std::error_code& code, Result& result,
                    RetryRun& run) {
    if (code) {
      result.last = code;
      run.failedWithCode(code);
      return false;
    }
    result.last.reset();
    run.succeeded();
    return true;
  }
};

template <>
struct AttemptKind<void> {
  using Result = RetryResult<void>;
};

// Calls the operation with the attempt's context when it takes one.
template <class F>
decltype(auto) callAttempt(F& operation, const RetryRun& run) {
  if constexpr (std::is_invocable_v<F&, const Attempt&>) {
    return std::invoke(operation, run.attempt());
  } else {
    return std::invoke(operation);
  }
}

template <class F>
using ReturnedBy =
    std::remove_cv_t<std::remove_reference_t<decltype(callAttempt(
        std::declval<F&>(), std::declval<const RetryRun&>()))>>;

template <class F>
typename AttemptKind<ReturnedBy<F>>::Result runAttempts(F& operation,
                                                        RetryRun& run) {
  using Returned = ReturnedBy<F>;
  using Kind = AttemptKind<Returned>;
  typename Kind::Result result;
  while (run.startAttempt()) {
    // Only the operation is inside the try: what the observer or the
    // classifiers throw must pass out, never be taken for a failed attempt.
    if constexpr (std::is_void_v<Returned>) {
      bool returned = false;
      try {
        callAttempt(operation, run);
        returned = true;
      } catch (...) {
        if (!run.threw(std::current_exception())) {
          throw;
        }
      }
      if (returned) {
        run.succeeded();
        result.report = run.finish();
        return result;
      }
    } else {
      std::optional<Returned> returned;
      try {
        returned.emplace(callAttempt(operation, run));
      } catch (...) {
        if (!run.threw(std::current_exception())) {
          throw;
        }
      }
      if (returned && Kind::judge(std::move(*returned), result, run)) {
        result.report = run.finish();
        return result;
      }
    }
    if (!run.waitBeforeNextAttempt()) {
      break;
    }
  }
  result.report = run.finish();
  result.error = run.takeError();
  return result;
}

}  // namespace detail

// Calls `operation` until an attempt succeeds or `policy` says to stop, and
// returns the value (if any), the last failure, and a report of the run.
//
// The operation takes nothing, or `const Attempt&` (its number, the time it
// has, the cancel token), and returns one of:
// - bool: success on true;
// - void: success unless it throws;
// - std::optional<T>: success when it holds a value, which comes back in
//   result.value;
// - Outcome<T>, made by succeed(v) or fail(v[, decision]): the operation
//   judges its own value; the accepted one comes back in result.value, the
//   last failed one in result.last;
// - std::error_code: success when clear; a set code is retried only when
//   options.retryOnError says so, and the last one comes back in
//   result.last.
// Between attempts it waits as policy.backoff says (or as a retryAfter
// hint says, up to policy.maxRetryAfter), on options.clock. It stops:
// - when an attempt succeeds (StopReason::succeeded);
// - after policy.maxAttempts attempts (attemptsExhausted);
// - when the budget policy.maxElapsed has no room for the next wait and
//   attempt (deadlineReached);
// - when options.cancel fires (cancelled): a wait wakes at once, and no
//   attempt starts after the cancel;
// - on a failure that is not to be retried (notRetryable);
// - when options.budget refuses the retry (budgetExhausted);
// and it never waits after the last attempt.
//
// Exceptions: by default whatever `operation` throws passes out at once,
// unchanged. Exceptions that options.retryOn calls transient are retried;
// when attempts, time or budget run out on one, that last exception is
// rethrown, unchanged, or with options.rethrowOnGiveUp false returned in
// result.error. What the observer, the classifiers or the clock throw
// passes out too; the observer still sees the run end (see Observer).
//
// `operation` is called as an lvalue, on the calling thread, and is neither
// copied nor moved. Concurrent calls share nothing but what their options
// share (see RetryOptions).
template <class F>
auto retry(F&& operation, const RetryPolicy& policy = {},
           const RetryOptions& options = {}) ->
    typename detail::AttemptKind<detail::ReturnedBy<F>>::Result {
  detail::RetryRun run(policy, options);
  try {
    return detail::runAttempts(operation, run);
  } catch (...) {
    run.abandon();
    throw;
  }
}

}  // namespace v3
}  // namespace idioms

#endif  // IDIOMS_RETRY_RETRY_LOOP_HPP
