// The bookkeeping of one call of retry, shared by the blocking loop and the
// asynchronous form: counting, the observer's events, the classifiers, the
// stop rules, the budget and the waits. Not for direct use: its interface
// may change within a major version.

#ifndef IDIOMS_RETRY_RETRY_RUN_HPP
#define IDIOMS_RETRY_RETRY_RUN_HPP

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <system_error>

#include "idioms/retry/attempt.hpp"
#include "idioms/retry/backoff.hpp"
#include "idioms/retry/clock.hpp"
#include "idioms/retry/decision.hpp"
#include "idioms/retry/policy.hpp"
#include "idioms/retry/report.hpp"
#include "idioms/retry_export.hpp"

namespace idioms {
inline namespace v3 {
namespace detail {

// One call's run. It copies what it needs of the policy and keeps a
// reference to `options`, which must outlive it and stay where it is: an
// asynchronous operation allocates its state once and keeps the options and
// the run in it.
//
// A driver calls, for each attempt: startAttempt(); the operation; one of
// succeeded(), failed(), failedWithCode() or threw(); then nextWait() and
// the wait, ended by waited() (or waitBeforeNextAttempt() for both); and
// finish() once, at the end. When an exception passes out of the driver
// between these, it calls abandon().
class RetryRun {
 public:
  IDIOMS_RETRY_EXPORT RetryRun(const RetryPolicy& policy,
                               const RetryOptions& options);

  // Returns whether the next attempt may start, and counts it. False when
  // the loop stops first: cancelled, or too little of the time budget left
  // (deadlineReached); the gaveUp event has been sent then.
  IDIOMS_RETRY_EXPORT bool startAttempt();
  // The context of the attempt just started.
  [[nodiscard]] IDIOMS_RETRY_EXPORT Attempt attempt() const;

  IDIOMS_RETRY_EXPORT void succeeded();
  // The attempt returned a failure of `kind`; `decision` is the operation's
  // own verdict on it.
  IDIOMS_RETRY_EXPORT void failed(RetryEvent::Failure kind,
                                  const RetryDecision& decision);
  // The attempt returned the set `code`: judged by `decision` when given
  // (an attempt timeout, say), else by options.retryOnError.
  IDIOMS_RETRY_EXPORT void failedWithCode(
      const std::error_code& code,
      const std::optional<RetryDecision>& decision = std::nullopt);
  // The attempt threw `error`, the exception being handled. Returns false
  // when it is not transient: the loop has stopped, and the caller rethrows
  // it.
  IDIOMS_RETRY_EXPORT bool threw(const std::exception_ptr& error);

  // Decides whether another attempt follows, and returns the wait before it
  // after sending the waiting event; std::nullopt when the loop stops (its
  // gaveUp event has been sent).
  IDIOMS_RETRY_EXPORT std::optional<std::chrono::nanoseconds> nextWait();
  // Ends the wait that nextWait() returned: `waitedFor` is how long it
  // lasted, and `completed` false when it was cancelled, which stops the
  // loop. Returns `completed`.
  IDIOMS_RETRY_EXPORT bool waited(std::chrono::nanoseconds waitedFor,
                                  bool completed);
  // nextWait(), the wait on the run's clock, and waited(): the blocking
  // form. Returns whether another attempt follows.
  IDIOMS_RETRY_EXPORT bool waitBeforeNextAttempt();

  // Ends the run and returns its report. When it gave up after a transient
  // exception, rethrows that exception if options.rethrowOnGiveUp, else
  // keeps it for takeError().
  IDIOMS_RETRY_EXPORT RetryReport finish();
  // The transient exception given up on and not rethrown, if any.
  std::exception_ptr takeError() noexcept { return std::move(lastError_); }

  // An exception passes out of the driver (the classifier's, the clock's):
  // sends the gaveUp event, with notRetryable, unless the run has sent its
  // final event already or the observer itself threw. What the observer
  // throws now is swallowed, so that the first exception passes out.
  IDIOMS_RETRY_EXPORT void abandon() noexcept;

  // The time on the run's clock.
  std::chrono::nanoseconds now() { return clock_.now(); }
  // The code of the last attempt that failed with one; clear before that.
  [[nodiscard]] const std::error_code& lastCode() const noexcept {
    return lastCode_;
  }
  // The wait that nextWait() returned last.
  [[nodiscard]] std::chrono::nanoseconds lastWait() const noexcept {
    return nextWait_;
  }

 private:
  // nextWait() without the optional, whose return through memory costs a
  // failed attempt more than the rest of its bookkeeping: sets nextWait_.
  bool decideNextWait();
  void recordFailure(RetryEvent::Failure kind, const RetryDecision& decision);
  void takeDecision(const RetryDecision& decision);
  void stop(StopReason reason);
  // Tells the observer, if any; `wait` goes with a waiting event. Tested
  // here, inline, so that a run without an observer makes no call for it.
  void notify(RetryEvent::Kind kind, std::chrono::nanoseconds wait = {}) {
    if (options_.observer && !observerThrew_) {
      sendEvent(kind, wait);
    }
  }
  void sendEvent(RetryEvent::Kind kind, std::chrono::nanoseconds wait);
  // Whether `elapsed` plus `more` leaves room for an attempt in the budget.
  [[nodiscard]] bool budgetAllowsAttemptAfter(std::chrono::nanoseconds more);

  const RetryOptions& options_;
  std::uint32_t maxAttempts_;
  std::optional<std::chrono::nanoseconds> maxElapsed_;
  std::optional<std::chrono::nanoseconds> attemptTimeout_;
  std::chrono::nanoseconds minAttemptTime_;
  std::chrono::nanoseconds maxRetryAfter_;
  Backoff backoff_;
  std::optional<BackoffSchedule> schedule_;  // made at the first wait
  SteadyClock steadyClock_;
  Clock& clock_;
  std::chrono::nanoseconds start_;
  RetryReport report_;
  // What the last failed attempt was and what it asked for.
  RetryEvent::Failure failure_ = RetryEvent::Failure::none;
  std::exception_ptr lastError_;
  std::error_code lastCode_;
  bool permanent_ = false;
  bool hasRetryAfter_ = false;
  std::chrono::nanoseconds retryAfter_{};
  std::optional<std::chrono::nanoseconds> timeLeft_;  // of the current attempt
  std::chrono::nanoseconds nextWait_{};
  bool ended_ = false;          // the final event has been sent
  bool observerThrew_ = false;  // the observer is not to be called again
};

}  // namespace detail
}  // namespace v3
}  // namespace idioms

#endif  // IDIOMS_RETRY_RETRY_RUN_HPP
