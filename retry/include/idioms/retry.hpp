/// @file
/// The retry library: call an operation until it succeeds or it is time to
/// stop.
///
/// The fixed-pause routine (idioms/retry/fixed_pause.hpp) retries with a fixed
/// pause and a limit, and reports each step on an output stream:
///
/// @code
///   idioms::Operation connect = [] { return tryToConnect(); };
///   if (!idioms::retry(connect, /*delayMs=*/500, /*maxRetries=*/5)) { ... }
/// @endcode
///
/// The general form (idioms/retry/retry_loop.hpp) adds growing waits with
/// jitter, a time budget, cancellation, failures as values or exceptions, an
/// observer, a shared retry budget and a report, on a clock that tests can
/// simulate:
///
/// @code
///   const auto result = idioms::retry(fetch, policy, options);
/// @endcode
///
/// Nothing here keeps state between calls: each call counts its attempts from
/// zero. State of the operation itself (a call counter, say) is the
/// operation's own and lives on from one call to the next. Retry only
/// operations that are safe to repeat: an attempt that failed may still have
/// taken effect.
///
/// Everything is declared in namespace idioms, inside an inline namespace
/// named after the major version (idioms::v3), so that a program built
/// against one major version fails to link against another.

#ifndef IDIOMS_RETRY_HPP
#define IDIOMS_RETRY_HPP

#include "idioms/retry/attempt.hpp"
#include "idioms/retry/backoff.hpp"
#include "idioms/retry/blocking_limiter.hpp"
#include "idioms/retry/blocking_manual_clock.hpp"
#include "idioms/retry/budget.hpp"
#include "idioms/retry/cancel.hpp"
#include "idioms/retry/circuit_breaker.hpp"
#include "idioms/retry/clock.hpp"
#include "idioms/retry/concurrency_limiter.hpp"
#include "idioms/retry/decision.hpp"
#include "idioms/retry/fixed_pause.hpp"
#include "idioms/retry/hedge.hpp"
#include "idioms/retry/hedge_machine.hpp"
#include "idioms/retry/hedge_policy.hpp"
#include "idioms/retry/latency_tracker.hpp"
#include "idioms/retry/machine.hpp"
#include "idioms/retry/outcome.hpp"
#include "idioms/retry/policy.hpp"
#include "idioms/retry/report.hpp"
#include "idioms/retry/result.hpp"
#include "idioms/retry/retry_loop.hpp"

#endif  // IDIOMS_RETRY_HPP
