/// @file
/// What a retry loop is told: the policy (when to stop, how long to wait) and
/// the options of one call (clock, seed, cancellation, observer, classifiers,
/// budget, circuit breaker, concurrency limiter).

#ifndef IDIOMS_RETRY_POLICY_HPP
#define IDIOMS_RETRY_POLICY_HPP

#include <chrono>
#include <cstdint>
#include <optional>

#include "idioms/retry/backoff.hpp"
#include "idioms/retry/cancel.hpp"
#include "idioms/retry/clock.hpp"
#include "idioms/retry/decision.hpp"
#include "idioms/retry/report.hpp"

namespace idioms {
inline namespace v3 {

class RetryBudget;
class CircuitBreaker;
class ConcurrencyLimiter;

/// When to stop and how long to wait between attempts. The defaults are safe
/// to use as they stand: three attempts, with waits drawn from 0 to 100 ms,
/// then 0 to 200 ms (full jitter, doubling, capped at 10 s), so that many
/// clients that fail together neither retry in lockstep nor hammer a server
/// that is already struggling; and a server's Retry-After hint is honoured up
/// to a minute, never longer.
struct RetryPolicy {
  /// Attempts in all, the first included; 0 is read as 1.
  std::uint32_t maxAttempts = 3;
  /// The waits between attempts: 100 ms doubling to 10 s, full jitter.
  Backoff backoff{std::chrono::milliseconds(100), 2.0, std::chrono::seconds(10),
                  Jitter::full};
  /// A time budget, counted on the clock from the start of the first attempt.
  /// The first attempt always starts; a later one starts only with more than
  /// zero, and at least minAttemptTime, of the budget left, and no wait
  /// starts that would leave less. A negative budget is read as 0.
  std::optional<std::chrono::nanoseconds> maxElapsed;
  /// What each attempt should bound itself by (Attempt::timeout), together
  /// with what is left of maxElapsed. The loop cannot interrupt an attempt
  /// that blocks: the operation enforces it.
  std::optional<std::chrono::nanoseconds> attemptTimeout;
  /// The least of the time budget that is worth starting an attempt with.
  std::chrono::nanoseconds minAttemptTime{};
  /// The longest retryAfter hint that is waited: a longer one is cut to it,
  /// so that a broken or hostile server cannot park the caller. A negative
  /// cap is read as 0.
  std::chrono::nanoseconds maxRetryAfter = std::chrono::minutes(1);
};

/// What a run calls while it runs: its clock, its cancel token, its observer,
/// its classifiers, its retry budget, its circuit breaker and its
/// concurrency limiter. RetryOptions holds them together
/// with what is read once, when the run starts; a driver that outlives the
/// caller's options (asyncRetry) keeps a copy of these alone.
struct RetryCallbacks {
  /// Where time is read and waits happen; nullptr means real, steady time.
  /// The clock must outlive the call.
  Clock* clock = nullptr;
  /// Stops the loop and wakes its wait; never cancelled by default. The
  /// attempt is told it too (Attempt::cancel).
  CancelToken cancel;
  /// Sees every event; none by default.
  Observer observer;
  /// Decides which exceptions are transient; by default none is, and every
  /// exception passes out of retry at once, unchanged.
  Classifier retryOn;
  /// Decides which set std::error_codes that attempts return are transient;
  /// by default none is, and the first one ends the loop (notRetryable).
  ErrorClassifier retryOnError;
  /// A budget of retries shared by many calls, or nullptr for none. Not
  /// owned: it must outlive every call that names it. A retry it refuses
  /// ends the loop with StopReason::budgetExhausted; a first attempt it
  /// refuses (RetryBudget::tryRequest(), which client-side throttling
  /// implements) ends it with StopReason::throttled, before the breaker
  /// and the limiter are asked.
  RetryBudget* budget = nullptr;
  /// A circuit breaker shared by the calls to one dependency, or nullptr
  /// for none. Not owned: it must outlive every call that names it. Each
  /// attempt asks it first: a rejected attempt is not run, and counts as a
  /// transient failure whose wait is the rejection's retryAfter, cut to
  /// maxRetryAfter (the policy's backoff when it names none); with no
  /// attempt or no time left for that wait, or with
  /// RetryOptions::giveUpWhenRejected, the run ends with
  /// StopReason::circuitOpen. The breaker is told every attempt's outcome
  /// (a failure, transient or permanent, as a failure; an attempt that
  /// ends after a cancel as ignored), and never counts a retry budget's
  /// refusal; the budget never counts a rejection.
  CircuitBreaker* breaker = nullptr;
  /// A concurrency limiter shared by the calls to one dependency, or
  /// nullptr for none. Not owned: it must outlive every call that names it.
  /// Each attempt that the breaker admits (or every attempt, without one)
  /// then takes a permit of it before it runs, and holds it until it ends.
  /// A rejected attempt is not run: it counts as a transient failure
  /// (RetryEvent::Failure::limited, RetryReport::limited) whose wait is the
  /// policy's backoff, and that neither the breaker nor the retry budget
  /// hears of; with no attempt or no time left for that wait, the run ends
  /// with StopReason::limited. The permit is reported from the attempt's
  /// outcome: a success as succeeded (its round trip a sample), a failure
  /// with std::errc::timed_out that may be retried as timedOut, any other
  /// failure that may be retried as dropped (the dependency could not serve
  /// it now), and a permanent failure or an attempt that ends after a
  /// cancel as ignored (neither says anything of the load).
  ConcurrencyLimiter* limiter = nullptr;
};

/// How one call of retry runs; the defaults suit production code. Its
/// members are set one by one (`options.observer = ...`), those of
/// RetryCallbacks included.
///
/// Concurrent calls may share one RetryOptions: they then share its observer,
/// its classifiers and its budget, which are called from all those threads at
/// once and must be safe for that; everything else a call keeps to itself.
struct RetryOptions : RetryCallbacks {
  /// The seed of the jitter; without one each call draws a fresh seed, so
  /// that two clients never share a sequence of waits.
  std::optional<std::uint64_t> seed;
  /// When the loop gives up (attempts, time or budget run out) after a
  /// transient exception: true rethrows that exception, unchanged; false
  /// returns it in result.error beside the report.
  bool rethrowOnGiveUp = true;
  /// What an attempt that the circuit breaker rejects does to the run:
  /// false waits what is left of the break (see RetryCallbacks::breaker)
  /// and tries again; true ends the run at once with
  /// StopReason::circuitOpen. Many callers rejected by one break all come
  /// back together when it ends, and a server that is only just recovering
  /// may not take them all: callers that can use a fast failure should
  /// give up.
  bool giveUpWhenRejected = false;
};

}  // namespace v3
}  // namespace idioms

#endif  // IDIOMS_RETRY_POLICY_HPP
