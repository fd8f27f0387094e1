/// @file
/// What to do about a failed attempt: stop, retry after the policy's wait, or
/// retry after a wait the failure itself names; and classifiers that decide it
/// for exceptions and error codes.

#ifndef IDIOMS_RETRY_DECISION_HPP
#define IDIOMS_RETRY_DECISION_HPP

#include <chrono>
#include <exception>
#include <functional>
#include <initializer_list>
#include <optional>
#include <system_error>

#include "idioms/retry_export.hpp"

namespace idioms {
inline namespace v3 {

class RetryMachine;

/// The verdict on one failed attempt.
class RetryDecision {
 public:
  /// Stops at once: the failure is permanent (StopReason::notRetryable). An
  /// exception passes out of retry unchanged.
  static RetryDecision stop() { return {Kind::stop, {}}; }
  /// Retries after the policy's next wait.
  static RetryDecision retry() { return {Kind::retry, {}}; }
  /// Retries after `wait` (a server's Retry-After hint, say): no jitter, cut
  /// to the policy's maxRetryAfter and bounded by its time budget. A negative
  /// wait is read as 0. It does not advance the policy's schedule.
  static RetryDecision retryAfter(std::chrono::nanoseconds wait) {
    return {Kind::retryAfter, wait};
  }

  /// Whether this verdict retries (retry() or retryAfter()).
  [[nodiscard]] bool retries() const { return kind_ != Kind::stop; }
  /// The wait asked for by retryAfter, if that is what this is.
  [[nodiscard]] std::optional<std::chrono::nanoseconds> wait() const {
    return kind_ == Kind::retryAfter ? std::optional(wait_) : std::nullopt;
  }

 private:
  /// Reads the fields as they are, on the path of every failed attempt.
  friend class RetryMachine;

  enum class Kind { stop, retry, retryAfter };
  RetryDecision(Kind kind, std::chrono::nanoseconds wait)
      : kind_(kind), wait_(wait) {}

  Kind kind_;
  std::chrono::nanoseconds wait_;
};

/// Decides whether an exception is transient. It is called on the retrying
/// thread inside the handler, with the exception that was just caught. What
/// it throws passes out of retry.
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

/// Returns a classifier that retries exceptions of the types `Transient...`
/// (or derived from them) and passes out every other one.
template <class... Transient>
Classifier retryOnExceptions() {
  static_assert(sizeof...(Transient) > 0, "name at least one exception type");
  return [](const std::exception_ptr& error) {
    return detail::isOneOf<Transient...>(error) ? RetryDecision::retry()
                                                : RetryDecision::stop();
  };
}

/// Decides whether a set error code that an attempt returned is transient.
/// Called on the retrying thread; what it throws passes out of retry.
using ErrorClassifier = std::function<RetryDecision(const std::error_code&)>;

/// Returns a classifier that retries the codes equal to one of `transient`,
/// compared as error conditions (so std::errc::connection_refused matches the
/// system's ECONNREFUSED and any category that maps onto it), and stops on
/// every other code:
///
/// @code
///   options.retryOnError = idioms::retryOnErrors(
///       {std::errc::connection_refused, std::errc::timed_out});
/// @endcode
///
/// Copies the list.
IDIOMS_RETRY_EXPORT ErrorClassifier
retryOnErrors(std::initializer_list<std::error_condition> transient);

}  // namespace v3
}  // namespace idioms

#endif  // IDIOMS_RETRY_DECISION_HPP
