// The retry library: call an operation until it succeeds or it is time to
// stop.
//
// The fixed-pause routine below retries with a fixed pause and a limit, and
// reports each step on an output stream:
//
//   idioms::Operation connect = [] { return tryToConnect(); };
//   if (!idioms::retry(connect, /*delayMs=*/500, /*maxRetries=*/5)) { ... }
//
// The general form (idioms/retry/retry_loop.hpp) adds growing waits with
// jitter, a time budget, cancellation, transient exceptions, values, an
// observer and a report, on a clock that tests can simulate:
//
//   const auto result = idioms::retry(fetch, policy, options);
//
// Nothing here keeps state between calls: each call counts its attempts from
// zero. State of the operation itself (a call counter, say) is the
// operation's own and lives on from one call to the next. Retry only
// operations that are safe to repeat: an attempt that failed may still have
// taken effect.

#ifndef IDIOMS_RETRY_HPP
#define IDIOMS_RETRY_HPP

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>

#include "idioms/retry/backoff.hpp"
#include "idioms/retry/budget.hpp"
#include "idioms/retry/cancel.hpp"
#include "idioms/retry/clock.hpp"
#include "idioms/retry/policy.hpp"
#include "idioms/retry/retry_loop.hpp"
#include "idioms/retry_export.hpp"

namespace idioms {

// One attempt: returns true when it succeeded, false when it failed.
using Operation = std::function<bool()>;

// Pauses the calling thread for the given time (or stands in for doing so).
using Pause = std::function<void(std::chrono::microseconds)>;

// Calls `operation` until it returns true or `maxRetries` attempts have
// failed, and returns whether an attempt succeeded.
//
// Writes "\n  operation succeeded\n" on success, "\n  retrying operation"
// after every failed attempt (the last one included), and, on giving up,
// "\n  operation failed after " `maxRetries` " retries\n". The limit is only
// tested after a failure, so a limit of 0 or 1 allows one attempt. Between two
// attempts it calls `pause` with `delayMs` milliseconds; it never pauses
// before the first attempt, after a success or after the last failure.
//
// Works on its own copy of `operation`: the caller's wrapper is neither moved
// from nor changed. Catches nothing: an empty `operation` throws
// std::bad_function_call, and whatever the operation or `pause` throws passes
// out unchanged; nothing further is written then.
IDIOMS_RETRY_EXPORT bool retry(Operation operation, std::uint32_t delayMs,
                               std::uint32_t maxRetries, std::ostream& out,
                               const Pause& pause);

// As above, writing to std::cout and blocking the calling thread with
// std::this_thread::sleep_for during each pause.
IDIOMS_RETRY_EXPORT bool retry(Operation operation, std::uint32_t delayMs,
                               std::uint32_t maxRetries);

}  // namespace idioms

#endif  // IDIOMS_RETRY_HPP
