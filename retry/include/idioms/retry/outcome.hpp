// Failures as values: an attempt that knows its protocol returns what it got
// and says itself whether that is a success, a failure to retry, a failure
// to retry after a given wait, or a permanent failure.
//
//   return response.status == 503
//              ? idioms::fail(response,
//              idioms::RetryDecision::retryAfter(hint))
//          : response.status >= 500 ? idioms::fail(response)
//                                   : idioms::succeed(response);

#ifndef IDIOMS_RETRY_OUTCOME_HPP
#define IDIOMS_RETRY_OUTCOME_HPP

#include <type_traits>
#include <utility>

#include "idioms/retry/decision.hpp"

namespace idioms {
inline namespace v3 {

// A value an attempt returned, with its verdict. Made by succeed() and
// fail(); T may be move-only.
template <class T>
class Outcome {
 public:
  static_assert(!std::is_reference_v<T>, "an outcome holds its value");

  // As succeed() and fail() below, which deduce T.
  static Outcome success(T value) {
    return {std::move(value), true, RetryDecision::retry()};
  }
  static Outcome failure(T value, RetryDecision decision) {
    return {std::move(value), false, decision};
  }

  [[nodiscard]] bool succeeded() const noexcept { return succeeded_; }
  // For a failure: whether and when to retry. For a success: retry(),
  // unused.
  [[nodiscard]] const RetryDecision& decision() const noexcept {
    return decision_;
  }

  [[nodiscard]] T& value() & noexcept { return value_; }
  [[nodiscard]] const T& value() const& noexcept { return value_; }
  [[nodiscard]] T&& value() && noexcept { return std::move(value_); }

 private:
  Outcome(T value, bool succeeded, RetryDecision decision)
      : value_(std::move(value)), succeeded_(succeeded), decision_(decision) {}

  T value_;
  bool succeeded_;
  RetryDecision decision_;
};

// The attempt succeeded: `value` comes back in result.value.
template <class U>
Outcome<std::decay_t<U>> succeed(U&& value) {
  return Outcome<std::decay_t<U>>::success(std::forward<U>(value));
}

// The attempt failed with `value`, which comes back in result.last if it is
// the last failure. `decision` says what follows: retry() (the default)
// waits the policy's next wait, retryAfter(d) the hint, stop() ends the loop
// at once with StopReason::notRetryable.
template <class U>
Outcome<std::decay_t<U>> fail(U&& value,
                              RetryDecision decision = RetryDecision::retry()) {
  return Outcome<std::decay_t<U>>::failure(std::forward<U>(value), decision);
}

}  // namespace v3
}  // namespace idioms

#endif  // IDIOMS_RETRY_OUTCOME_HPP
