/// @file
/// What the general retry() returns: the value, the last failure, the
/// exception given up on, and the report.

#ifndef IDIOMS_RETRY_RESULT_HPP
#define IDIOMS_RETRY_RESULT_HPP

#include <exception>
#include <optional>

#include "idioms/retry/report.hpp"

namespace idioms {
inline namespace v3 {

namespace detail {
template <class T>
struct ValueOf {
  /// The value of the attempt that succeeded; empty when none did.
  std::optional<T> value;
};
template <>
struct ValueOf<void> {};

template <class Failure>
struct LastFailureOf {
  /// What the last failed attempt returned, when the loop gave up on it.
  std::optional<Failure> last;
};
template <>
struct LastFailureOf<void> {};
}  // namespace detail

/// What retry() returns: the value that the attempt that succeeded returned
/// (when attempts return a value), the last failure (when attempts return
/// failures as values), the exception given up on when it was not rethrown,
/// and the report. By the kind of what an attempt returns:
///
/// | the attempt returns | retry() returns                    | with          |
/// |---------------------|------------------------------------|---------------|
/// | bool, void          | RetryResult<void>                  |               |
/// | std::optional<T>    | RetryResult<T>                     | .value        |
/// | Outcome<T>          | RetryResult<T, T>                  | .value, .last |
/// | std::error_code     | RetryResult<void, std::error_code> | .last         |
///
/// T needs only to be move-constructible: the values are emplaced.
template <class T, class Failure = void>
struct RetryResult : detail::ValueOf<T>, detail::LastFailureOf<Failure> {
  /// What the run did and why it stopped.
  RetryReport report;
  /// The transient exception that the loop gave up on, when
  /// options.rethrowOnGiveUp is false or the run was cancelled after it.
  std::exception_ptr error;

  /// Whether an attempt succeeded.
  [[nodiscard]] bool succeeded() const {
    return report.reason == StopReason::succeeded;
  }
};

}  // namespace v3
}  // namespace idioms

#endif  // IDIOMS_RETRY_RESULT_HPP
