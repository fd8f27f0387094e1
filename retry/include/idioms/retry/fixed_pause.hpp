/// @file
/// The fixed-pause routine: retries with a fixed pause and a limit, and
/// reports each step on an output stream:
///
/// @code
///   idioms::Operation connect = [] { return tryToConnect(); };
///   if (!idioms::retry(connect, /*delayMs=*/500, /*maxRetries=*/5)) { ... }
/// @endcode

#ifndef IDIOMS_RETRY_FIXED_PAUSE_HPP
#define IDIOMS_RETRY_FIXED_PAUSE_HPP

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <type_traits>
#include <utility>

#include "idioms/retry_export.hpp"

namespace idioms {
inline namespace v3 {

/// One attempt: returns true when it succeeded, false when it failed.
using Operation = std::function<bool()>;

/// Pauses the calling thread for the given time (or stands in for doing so).
using Pause = std::function<void(std::chrono::microseconds)>;

/// Calls `operation` until it returns true or `maxRetries` attempts have
/// failed, and returns whether an attempt succeeded.
///
/// Writes `"\n  operation succeeded\n"` on success, `"\n  retrying operation"`
/// after every failed attempt (the last one included), and, on giving up,
/// `"\n  operation failed after "` `maxRetries` `" retries\n"`. The limit is
/// only tested after a failure, so a limit of 0 or 1 allows one attempt.
/// Between two attempts it calls `pause` with `delayMs` milliseconds; it never
/// pauses before the first attempt, after a success or after the last failure.
///
/// Works on its own copy of `operation`: the caller's wrapper is neither moved
/// from nor changed. Catches nothing: an empty `operation` throws
/// std::bad_function_call, and whatever the operation or `pause` throws passes
/// out unchanged; nothing further is written then.
IDIOMS_RETRY_EXPORT bool retry(Operation operation, std::uint32_t delayMs,
                               std::uint32_t maxRetries, std::ostream& out,
                               const Pause& pause);

namespace detail {
IDIOMS_RETRY_EXPORT bool retryOnStandardOutput(Operation operation,
                                               std::uint32_t delayMs,
                                               std::uint32_t maxRetries);
}  // namespace detail

/// As above, writing to std::cout and blocking the calling thread with
/// std::this_thread::sleep_for during each pause. The two numbers are
/// converted to std::uint32_t as by assignment.
///
/// A template only so that braces never choose it: a call such as
/// retry(op, {}, {}) means the general form with its default policy and
/// options, and a braced list deduces no number.
template <class DelayMs, class MaxRetries,
          std::enable_if_t<std::is_arithmetic_v<DelayMs> &&
                               std::is_arithmetic_v<MaxRetries>,
                           int> = 0>
bool retry(Operation operation, DelayMs delayMs, MaxRetries maxRetries) {
  return detail::retryOnStandardOutput(std::move(operation),
                                       static_cast<std::uint32_t>(delayMs),
                                       static_cast<std::uint32_t>(maxRetries));
}

}  // namespace v3
}  // namespace idioms

#endif  // IDIOMS_RETRY_FIXED_PAUSE_HPP
