/// @file
/// What one attempt is told about itself: its number, the time it has, and
/// the call's cancel token.

#ifndef IDIOMS_RETRY_ATTEMPT_HPP
#define IDIOMS_RETRY_ATTEMPT_HPP

#include <chrono>
#include <cstdint>
#include <optional>

#include "idioms/retry/cancel.hpp"

namespace idioms {
inline namespace v3 {

/// The context an operation may take as `const Attempt&`:
///
/// @code
///   idioms::retry([&](const idioms::Attempt& attempt) {
///     return client.get(url, attempt.timeout.value_or(30s));
///   }, policy);
/// @endcode
///
/// The loop cannot interrupt an attempt that blocks: an operation should pass
/// `timeout` on as the deadline of what it calls (a socket, an RPC), and may
/// check `cancel` or hand it on, so that a cancel also ends a long attempt.
struct Attempt {
  std::uint32_t number = 1;  ///< counted from 1
  /// What is left of the policy's time budget as the attempt starts; none
  /// without a budget.
  std::optional<std::chrono::nanoseconds> timeLeft;
  /// The lesser of the policy's attemptTimeout and timeLeft; none when
  /// neither is set.
  std::optional<std::chrono::nanoseconds> timeout;
  /// The call's token (RetryOptions::cancel). asyncHedge gives each attempt
  /// a token of its own instead, and asyncRetry an attempt that can be
  /// stopped on its own (with a timeout, or a connected slot): it is
  /// cancelled when the call is, and also when this attempt loses or runs
  /// out of time. asyncRetry hands one such token on from attempt to
  /// attempt until it fires, so a token that an ended attempt kept may
  /// still fire when a later attempt is stopped.
  CancelToken cancel;
};

}  // namespace v3
}  // namespace idioms

#endif  // IDIOMS_RETRY_ATTEMPT_HPP
