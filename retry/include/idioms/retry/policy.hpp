// What a retry loop is told (the policy and the options of one call) and
// what it tells back (events as they happen, and a report at the end).

#ifndef IDIOMS_RETRY_POLICY_HPP
#define IDIOMS_RETRY_POLICY_HPP

#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>

#include "idioms/retry/backoff.hpp"
#include "idioms/retry/cancel.hpp"
#include "idioms/retry/clock.hpp"
#include "idioms/retry_export.hpp"

namespace idioms {

// When to stop and how long to wait between attempts.
struct RetryPolicy {
  // Attempts in all, the first included; 0 is read as 1.
  std::uint32_t maxAttempts = 3;
  Backoff backoff;
  // A time budget, counted on the clock from the start of the first attempt:
  // no wait starts that would end past it.
  std::optional<std::chrono::nanoseconds> maxElapsed;
};

// Why a retry loop stopped.
enum class StopReason {
  succeeded,
  attemptsExhausted,  // the last allowed attempt failed
  deadlineReached,    // the next wait would have ended past maxElapsed
  cancelled,          // the cancel token fired; no attempt starts after it
  notRetryable,       // an exception that the classifier did not retry
};

// Returns the reason's name as written in the code, e.g. "attemptsExhausted".
IDIOMS_RETRY_EXPORT const char* toString(StopReason reason) noexcept;

// What one call of retry did.
struct RetryReport {
  std::uint32_t attempts = 0;          // attempts started
  std::chrono::nanoseconds waited{};   // time spent in waits between them
  std::chrono::nanoseconds elapsed{};  // from the first attempt to the end
  StopReason reason = StopReason::succeeded;
};

// One thing that happened in a retry loop, as an observer sees it. It holds
// the attempt's number and outcome, never anything the operation was called
// with, so that a log of events cannot leak it.
struct RetryEvent {
  enum class Kind {
    attemptFailed,  // `attempt` failed; `error` holds its exception, if any
    waiting,        // `wait` is about to be waited before the next attempt
    succeeded,      // `attempt` succeeded
    gaveUp,         // the loop stops for `reason`, after `attempt`
  };
  Kind kind;
  std::uint32_t attempt;  // counted from 1; 0 when cancelled before the first
  std::exception_ptr error;
  std::chrono::nanoseconds wait{};
  StopReason reason = StopReason::succeeded;
};

// Called on the retrying thread for every event, in order. What it throws
// passes out of retry.
using Observer = std::function<void(const RetryEvent&)>;

// What to do about an exception an attempt threw.
class RetryDecision {
 public:
  // Passes the exception out of retry at once, unchanged.
  static RetryDecision stop() { return {Kind::stop, {}}; }
  // Retries after the policy's next wait.
  static RetryDecision retry() { return {Kind::retry, {}}; }
  // Retries after `wait` exactly (a server's Retry-After hint, say): no
  // jitter, no cap, bounded only by the time budget. A negative wait is
  // read as 0.
  static RetryDecision retryAfter(std::chrono::nanoseconds wait) {
    return {Kind::retryAfter, wait};
  }

  [[nodiscard]] bool retries() const { return kind_ != Kind::stop; }
  // The wait asked for by retryAfter, if that is what this is.
  [[nodiscard]] std::optional<std::chrono::nanoseconds> wait() const {
    return kind_ == Kind::retryAfter ? std::optional(wait_) : std::nullopt;
  }

 private:
  enum class Kind { stop, retry, retryAfter };
  RetryDecision(Kind kind, std::chrono::nanoseconds wait)
      : kind_(kind), wait_(wait) {}

  Kind kind_;
  std::chrono::nanoseconds wait_;
};

// Decides whether an exception is transient. It is called on the retrying
// thread inside the handler, with the exception that was just caught.
using Classifier = std::function<RetryDecision(const std::exception_ptr&)>;

namespace detail {
template <class First, class... Rest>
bool isOneOf(const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const First&) {
    return true;
  } catch (...) {
    if constexpr (sizeof...(Rest) > 0) {
      return isOneOf<Rest...>(error);
    } else {
      return false;
    }
  }
}
}  // namespace detail

// Returns a classifier that retries exceptions of the types `Transient...`
// (or derived from them) and passes out every other one.
template <class... Transient>
Classifier retryOnExceptions() {
  static_assert(sizeof...(Transient) > 0, "name at least one exception type");
  return [](const std::exception_ptr& error) {
    return detail::isOneOf<Transient...>(error) ? RetryDecision::retry()
                                                : RetryDecision::stop();
  };
}

// How one call of retry runs; the defaults suit production code.
struct RetryOptions {
  // Where time is read and waits happen; nullptr means real, steady time.
  // The clock must outlive the call.
  Clock* clock = nullptr;
  // The seed of the jitter; without one each call draws a fresh seed, so
  // that two clients never share a sequence of waits.
  std::optional<std::uint64_t> seed;
  // Stops the loop and wakes its wait; never cancelled by default.
  CancelToken cancel;
  // Sees every event; none by default.
  Observer observer;
  // Decides which exceptions are transient; by default none is, and every
  // exception passes out of retry at once, unchanged.
  Classifier retryOn;
};

}  // namespace idioms

#endif  // IDIOMS_RETRY_POLICY_HPP
