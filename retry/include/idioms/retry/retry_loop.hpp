// The general retry loop: growing waits with jitter, a time budget,
// cancellation, transient exceptions, the operation's value and a report.
//
//   idioms::RetryPolicy policy;
//   policy.maxAttempts = 5;
//   policy.backoff = {100ms, 2.0, 2s, idioms::Jitter::full};
//   policy.maxElapsed = 10s;
//   const auto result = idioms::retry(fetchConfig, policy);
//   if (result.value) { use(*result.value); }
//   else { log(idioms::toString(result.report.reason)); }

#ifndef IDIOMS_RETRY_RETRY_LOOP_HPP
#define IDIOMS_RETRY_RETRY_LOOP_HPP

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "idioms/retry/backoff.hpp"
#include "idioms/retry/clock.hpp"
#include "idioms/retry/policy.hpp"
#include "idioms/retry_export.hpp"

namespace idioms {

// What retry returns for an operation whose attempts return std::optional<T>:
// the value of the attempt that succeeded, and the report.
template <class T>
struct RetryResult {
  std::optional<T> value;
  RetryReport report;

  [[nodiscard]] bool succeeded() const {
    return report.reason == StopReason::succeeded;
  }
};

// What retry returns for an operation whose attempts return bool.
template <>
struct RetryResult<void> {
  RetryReport report;

  [[nodiscard]] bool succeeded() const {
    return report.reason == StopReason::succeeded;
  }
};

namespace detail {

template <class Outcome>
struct AttemptTraits {
  static_assert(std::is_same_v<Outcome, bool>,
                "an attempt must return bool or std::optional<T>");
  using Value = void;
  static bool succeeded(bool outcome) { return outcome; }
};

template <class T>
struct AttemptTraits<std::optional<T>> {
  using Value = T;
  static bool succeeded(const std::optional<T>& outcome) {
    return outcome.has_value();
  }
};

// The bookkeeping of one call of retry, kept out of the template so that
// every operation type shares it: counting, the observer's events, the
// classifier, the stop rules and the waits.
class IDIOMS_RETRY_EXPORT RetryRun {
 public:
  RetryRun(const RetryPolicy& policy, const RetryOptions& options);

  // Returns whether the next attempt may start (false once cancelled), and
  // counts it.
  bool startAttempt();
  void succeeded();
  // The attempt returned a failure.
  void failed();
  // The attempt threw the exception being handled. Returns false when it is
  // not transient; the caller then rethrows it.
  bool threw(const std::exception_ptr& error);
  // Decides whether another attempt follows, and waits before it. Returns
  // false when the loop stops.
  bool waitBeforeNextAttempt();
  // Returns the report; rethrows the last exception when the loop stopped
  // on a transient one for want of attempts or time.
  RetryReport finish();

 private:
  void stop(StopReason reason);
  // Tells the observer, if any; `wait` goes with a waiting event.
  void notify(RetryEvent::Kind kind, std::chrono::nanoseconds wait = {});

  const RetryOptions& options_;
  std::uint32_t maxAttempts_;
  std::optional<std::chrono::nanoseconds> maxElapsed_;
  Backoff backoff_;
  std::optional<BackoffSchedule> schedule_;  // made at the first wait
  SteadyClock steadyClock_;
  Clock& clock_;
  std::chrono::nanoseconds start_;
  RetryReport report_;
  std::exception_ptr lastError_;
  std::optional<std::chrono::nanoseconds> retryAfter_;
};

}  // namespace detail

// Calls `operation` until an attempt succeeds or `policy` says to stop, and
// returns the value (if any) and a report of the run.
//
// An attempt that returns bool succeeds on true; one that returns
// std::optional<T> succeeds when it holds a value, which comes back in
// result.value. Between attempts it waits as policy.backoff says, on
// options.clock. It stops:
// - when an attempt succeeds (StopReason::succeeded);
// - after policy.maxAttempts attempts (attemptsExhausted);
// - when the next wait would end past policy.maxElapsed (deadlineReached);
// - when options.cancel fires (cancelled): a wait wakes at once, and no
//   attempt starts after the cancel;
// and it never waits after the last attempt.
//
// Exceptions: by default whatever `operation` throws passes out at once,
// unchanged. Exceptions that options.retryOn calls transient are retried;
// when attempts or time run out on one, that last exception is rethrown,
// unchanged. What the observer or the classifier throw passes out too.
//
// `operation` is called as an lvalue, on the calling thread, and is neither
// copied nor moved. Concurrent calls share no state.
template <class F>
auto retry(F&& operation, const RetryPolicy& policy,
           const RetryOptions& options = {})
    -> RetryResult<
        typename detail::AttemptTraits<std::invoke_result_t<F&>>::Value> {
  using Traits = detail::AttemptTraits<std::invoke_result_t<F&>>;
  using Result = RetryResult<typename Traits::Value>;

  detail::RetryRun run(policy, options);
  while (run.startAttempt()) {
    // Only the operation is inside the try: what the observer throws must
    // pass out, never be taken for a failed attempt.
    std::optional<std::invoke_result_t<F&>> outcome;
    try {
      outcome.emplace(std::invoke(operation));
    } catch (...) {
      if (!run.threw(std::current_exception())) {
        throw;
      }
    }
    if (outcome) {
      if (Traits::succeeded(*outcome)) {
        run.succeeded();
        if constexpr (std::is_void_v<typename Traits::Value>) {
          return Result{run.finish()};
        } else {
          return Result{std::move(*outcome), run.finish()};
        }
      }
      run.failed();
    }
    if (!run.waitBeforeNextAttempt()) {
      break;
    }
  }
  if constexpr (std::is_void_v<typename Traits::Value>) {
    return Result{run.finish()};
  } else {
    return Result{std::nullopt, run.finish()};
  }
}

}  // namespace idioms

#endif  // IDIOMS_RETRY_RETRY_LOOP_HPP
