/// @file
/// A classifier for asynchronous retries on Asio: the error codes of a
/// network operation that are worth another attempt.

#ifndef IDIOMS_RETRY_NETWORK_ERRORS_HPP
#define IDIOMS_RETRY_NETWORK_ERRORS_HPP

#include <asio/error.hpp>
#include <system_error>

#include "idioms/retry/decision.hpp"

namespace idioms {
inline namespace v3 {

namespace detail {

/// Whether the errno value `value` is one of the transient network errors
/// that retryOnTransientNetworkErrors() names.
inline bool isTransientNetworkErrno(int value) {
  switch (static_cast<std::errc>(value)) {
    case std::errc::connection_refused:
    case std::errc::connection_reset:
    case std::errc::timed_out:
    case std::errc::host_unreachable:
    case std::errc::network_unreachable:
    case std::errc::resource_unavailable_try_again:
      return true;
    default:
      return false;
  }
}

}  // namespace detail

/// Returns a classifier for RetryOptions::retryOnError that retries the
/// usual transient network errors and stops on every other code.
///
/// | code                                        | what it usually means   |
/// |---------------------------------------------|-------------------------|
/// | std::errc::connection_refused               | nothing listens yet     |
/// | std::errc::connection_reset                 | the peer dropped it     |
/// | std::errc::timed_out                        | a connect or an attempt |
/// |                                             | timed out               |
/// | std::errc::host_unreachable                 | a route is missing      |
/// | std::errc::network_unreachable              | for now                 |
/// | std::errc::resource_unavailable_try_again   | EAGAIN                  |
/// | asio::error::host_not_found_try_again       | the resolver's "again"  |
///
/// A code is retried when its category maps it to one of these conditions.
/// Asio's own system errors (asio::error::connection_refused, ...) are read
/// as the standard system errors they are, which Asio 1.22 does not do
/// itself (retryOnErrors alone would stop on them).
inline ErrorClassifier retryOnTransientNetworkErrors() {
  return [](const std::error_code& code) {
    const std::error_category& category = code.category();
    bool transient = false;
    if (category == std::system_category() ||
        category == std::generic_category() ||
        category == asio::error::get_system_category()) {
      // Errno values, which these categories map one to one to the generic
      // conditions: read directly, since asking the category for the
      // condition is a virtual call on the path of every failed attempt.
      transient = detail::isTransientNetworkErrno(code.value());
    } else {
      const std::error_condition condition = code.default_error_condition();
      transient = condition.category() == std::generic_category()
                      ? detail::isTransientNetworkErrno(condition.value())
                      : code == asio::error::host_not_found_try_again;
    }
    return transient ? RetryDecision::retry() : RetryDecision::stop();
  };
}

}  // namespace v3
}  // namespace idioms

#endif  // IDIOMS_RETRY_NETWORK_ERRORS_HPP
