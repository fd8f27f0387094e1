/// @file
/// Failures as values: an attempt that knows its protocol returns what it got
/// and says itself whether that is a success, a failure to retry, a failure
/// to retry after a given wait, or a permanent failure.
///
/// @code
///   if (response.status == 503) {
///     return idioms::fail(response,
///                         idioms::RetryDecision::retryAfter(hint));
///   }
///   return response.status >= 500 ? idioms::fail(response)
///                                  : idioms::succeed(response);
/// @endcode

#ifndef IDIOMS_RETRY_OUTCOME_HPP
#define IDIOMS_RETRY_OUTCOME_HPP

#include <type_traits>
#include <utility>

#include "idioms/retry/decision.hpp"

namespace idioms {
inline namespace v3 {

/// A value an attempt returned, with its verdict. Made by succeed() and
/// fail(); T may be move-only.
template <class T>
class Outcome {
 public:
  static_assert(!std::is_reference_v<T>, "an outcome holds its value");

  /// Returns a success holding `value`, as succeed() does, which deduces T.
  static Outcome success(T value) {
    return {std::move(value), true, RetryDecision::retry()};
  }
  /// Returns a failure holding `value`, with `decision` saying what follows,
  /// as fail() does, which deduces T.
  static Outcome failure(T value, RetryDecision decision) {
    return {std::move(value), false, decision};
  }

  /// Returns whether the attempt succeeded.
  [[nodiscard]] bool succeeded() const noexcept { return succeeded_; }
  /// For a failure: whether and when to retry. For a success:
  /// RetryDecision::retry(), unused.
  [[nodiscard]] const RetryDecision& decision() const noexcept {
    return decision_;
  }

  /// Returns the value the attempt returned.
  /// @{
  [[nodiscard]] T& value() & noexcept { return value_; }
  [[nodiscard]] const T& value() const& noexcept { return value_; }
  [[nodiscard]] T&& value() && noexcept { return std::move(value_); }
  /// @}

 private:
  Outcome(T value, bool succeeded, RetryDecision decision)
      : value_(std::move(value)), succeeded_(succeeded), decision_(decision) {}

  T value_;
  bool succeeded_;
  RetryDecision decision_;
};

/// The attempt succeeded: `value` comes back in result.value.
template <class U>
Outcome<std::decay_t<U>> succeed(U&& value) {
  return Outcome<std::decay_t<U>>::success(std::forward<U>(value));
}

/// The attempt failed with `value`, which comes back in result.last if it is
/// the last failure. `decision` says what follows: RetryDecision::retry()
/// (the default) waits the policy's next wait, RetryDecision::retryAfter(d)
/// the hint, RetryDecision::stop() ends the loop at once with
/// StopReason::notRetryable.
template <class U>
Outcome<std::decay_t<U>> fail(U&& value,
                              RetryDecision decision = RetryDecision::retry()) {
  return Outcome<std::decay_t<U>>::failure(std::forward<U>(value), decision);
}

}  // namespace v3
}  // namespace idioms

#endif  // IDIOMS_RETRY_OUTCOME_HPP
