/// @file
/// The rules of a hedged call, as a state machine that does no I/O.
///
/// A HedgeMachine is told what happened (the call starts, attempt N ended
/// this way, the timer it asked for went off, a cancel came) with the time,
/// and answers what to do: start these attempts, cancel those, arm the
/// timer for this time, or nothing more, the call is done. It reads no
/// clock, sleeps on nothing, owns no thread, holds no lock and allocates
/// nothing once it is made, so the blocking hedge(), asyncHedge on Asio and
/// any event loop run the same rules:
///
/// @code
///   idioms::HedgeMachine machine(policy, options);
///   idioms::HedgeAction action = machine.step(now(),
///   idioms::HedgeInput::start()); while (!action.done) {
///     for (std::uint32_t n = 1; n <= machine.attemptsSent(); ++n) {
///       if (action.starts(n)) { launch(n, machine.attempt(n)); }
///       if (action.cancels(n)) { cancel(n); }
///     }
///     if (action.timerAt) { armTimer(*action.timerAt); } else { disarm(); }
///     action = machine.step(now(), waitForAnEndOrTheTimer());
///   }
/// @endcode

#ifndef IDIOMS_RETRY_HEDGE_MACHINE_HPP
#define IDIOMS_RETRY_HEDGE_MACHINE_HPP

#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include "idioms/retry/attempt.hpp"
#include "idioms/retry/circuit_breaker.hpp"
#include "idioms/retry/concurrency_limiter.hpp"
#include "idioms/retry/decision.hpp"
#include "idioms/retry/hedge_policy.hpp"
#include "idioms/retry/policy.hpp"
#include "idioms/retry/report.hpp"
#include "idioms/retry_export.hpp"

namespace idioms {
inline namespace v3 {

/// What one hedged call did.
struct HedgeReport {
  /// Attempts sent, the first included, and those the circuit breaker or
  /// the concurrency limiter rejected.
  std::uint32_t attempts = 0;
  std::uint32_t winner = 0;  ///< the attempt that succeeded; 0 when none
  /// Attempts still in flight when the call was decided, which were
  /// cancelled.
  std::uint32_t cancelled = 0;
  /// From the start of the first attempt until the call was decided (its
  /// success, or the failure that ended it).
  std::chrono::nanoseconds elapsed{};
  StopReason reason = StopReason::succeeded;  ///< why the call ended
  /// Of the attempts, those the circuit breaker rejected: they never ran.
  std::uint32_t rejected = 0;
  /// Of the attempts, those the concurrency limiter rejected: they were
  /// never sent.
  std::uint32_t limited = 0;
};

/// What happened, as a driver tells a HedgeMachine. Made by the named
/// constructors; it keeps a copy of the error code or exception it was made
/// from, so it may outlive them. A failure must say what failed: step()
/// refuses a failedWith() of a clear code and a threw() of a null exception
/// with std::logic_error.
class HedgeInput {
 public:
  /// What kind of thing happened.
  enum class Kind : std::uint8_t {
    start,           ///< the call begins; the first input of every call
    succeeded,       ///< attempt `attempt` succeeded
    failed,          ///< it returned a failure, judged by its own decision
    failedWithCode,  ///< it returned a set std::error_code
    threw,           ///< it threw an exception
    timer,           ///< the timer the machine asked for went off
    cancel,          ///< the call is to stop (a cancellation slot, say)
  };

  /// The call begins.
  static HedgeInput start() noexcept { return {Kind::start, 0}; }
  /// Attempt `attempt` (counted from 1) succeeded.
  static HedgeInput succeeded(std::uint32_t attempt) noexcept {
    return {Kind::succeeded, attempt};
  }
  /// Attempt `attempt` returned a failure (false, an empty optional, a
  /// failed Outcome); `decision` is its own verdict on it.
  static HedgeInput failed(
      std::uint32_t attempt,
      RetryDecision decision = RetryDecision::retry()) noexcept {
    HedgeInput input(Kind::failed, attempt);
    input.decision_ = decision;
    return input;
  }
  /// Attempt `attempt` returned the set `code`, judged by the options'
  /// retryOnError (every code is permanent without one).
  static HedgeInput failedWith(std::uint32_t attempt,
                               const std::error_code& code) noexcept {
    HedgeInput input(Kind::failedWithCode, attempt);
    input.codeValue_ = code.value();
    input.codeCategory_ = &code.category();
    return input;
  }
  /// Attempt `attempt` threw `error`, judged by the options' retryOn
  /// (every exception is permanent without one).
  static HedgeInput threw(std::uint32_t attempt,
                          std::exception_ptr error) noexcept {
    HedgeInput input(Kind::threw, attempt);
    input.error_ = std::move(error);
    return input;
  }
  /// The timer went off; early or stale timers are harmless.
  static HedgeInput timer() noexcept { return {Kind::timer, 0}; }
  /// The call is to stop, from outside the options' cancel token (which the
  /// machine reads itself).
  static HedgeInput cancel() noexcept { return {Kind::cancel, 0}; }

  /// What kind of thing happened.
  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  /// The attempt it is about; 0 for start, timer and cancel.
  [[nodiscard]] std::uint32_t attempt() const noexcept { return attempt_; }

 private:
  friend class HedgeMachine;
  HedgeInput(Kind kind, std::uint32_t attempt) noexcept
      : kind_(kind), attempt_(attempt) {}

  // The code given to failedWith(); only for that kind.
  [[nodiscard]] std::error_code code() const noexcept {
    return {codeValue_, *codeCategory_};
  }

  Kind kind_;
  std::uint32_t attempt_;
  RetryDecision decision_ = RetryDecision::retry();
  // The code, kept as its parts: a std::error_code made by default would
  // ask the library for its category on every input.
  int codeValue_ = 0;
  const std::error_category* codeCategory_ = nullptr;
  std::exception_ptr error_;
};

/// What a HedgeMachine asks its driver to do, all of it now.
struct HedgeAction {
  std::uint16_t start = 0;   ///< attempts to start: bit n-1 for attempt n
  std::uint16_t cancel = 0;  ///< attempts in flight to cancel, likewise
  /// When to tell the machine HedgeInput::timer(), replacing any time asked
  /// for before; none: no timer is needed now.
  std::optional<std::chrono::nanoseconds> timerAt;
  /// Every attempt has ended and the call is over: read the report.
  bool done = false;

  /// Whether attempt `n` is to start.
  [[nodiscard]] bool starts(std::uint32_t n) const noexcept {
    return n >= 1 && n <= 16 && ((start >> (n - 1)) & 1U) != 0;
  }
  /// Whether attempt `n` is to be cancelled.
  [[nodiscard]] bool cancels(std::uint32_t n) const noexcept {
    return n >= 1 && n <= 16 && ((cancel >> (n - 1)) & 1U) != 0;
  }
};

/// The rules of one hedged call.
///
/// - The first attempt starts at once. While none has succeeded, the next
///   starts when the policy's delay has passed since the one before it, or
///   at once when an attempt fails with a failure that the classifiers
///   (options.retryOnError, options.retryOn, or the attempt's own
///   RetryDecision) say may be retried; a retryAfter hint holds the next one
///   back that long instead (cut to policy.maxRetryAfter).
/// - The first success wins: the call is decided, and every other attempt
///   in flight is to be cancelled.
/// - A permanent failure decides the call at once (notRetryable), cancelling
///   the rest.
/// - When every attempt sent has failed and no more may be sent, the call
///   fails with the last failure: attemptsExhausted, or budgetExhausted when
///   options.budget refused a hedge (a refused hedge is not sent, nor any
///   after it), or deadlineReached when policy.maxElapsed has passed.
/// - An attempt still running at its Attempt::timeout is to be cancelled
///   and counts as a failure with std::errc::timed_out, which may be hedged.
/// - With options.breaker, every attempt asks the circuit breaker for a
///   permit before it starts. A rejected attempt never starts, but takes its
///   number and counts in maxAttempts. The next one waits what is left of
///   the break (cut to policy.maxRetryAfter), or the hedge delay when the
///   rejection names no time; no copy goes out before then, whatever fails
///   meanwhile. With nothing to wait for (a wait of 0), no attempt or no
///   time left, or options.giveUpWhenRejected, no more copies are sent, and
///   the call fails with StopReason::circuitOpen once the attempts in
///   flight have failed.
/// - With options.limiter, every attempt the breaker admits (every attempt,
///   without one) takes a permit of the concurrency limiter before it
///   starts, and holds it until it ends. A rejected copy is not sent, but
///   takes its number and counts in maxAttempts, as a transient failure
///   (RetryEvent::Failure::limited) of no wait of its own: the next copy
///   goes out after the hedge delay, or at once when an attempt in flight
///   fails (which frees a slot). With a delay of 0, no attempt or no time
///   left, no more copies are sent, and the call fails with
///   StopReason::limited once the attempts in flight have failed. The
///   permit is held until the copy has ended, however it was stopped, so
///   that the copies really in flight never pass the limit, and is then
///   reported as RetryCallbacks::limiter says: a success as succeeded, a
///   copy that timed out as timedOut, a failure that may be retried as
///   dropped, and a permanent failure or a copy the call cancelled (a
///   loser, or every copy after a cancel) as ignored.
/// - options.cancel (read at every step) or HedgeInput::cancel(): every
///   attempt in flight is to be cancelled and none starts; the call fails
///   with StopReason::cancelled once they have ended, unless one succeeds
///   regardless.
///
/// The retry budget is asked first whether the call may be made at all
/// (tryRequest: a call it refuses sends nothing and fails with
/// StopReason::throttled), and hears of the call's first attempt
/// (recordRequest), of
/// its winner (recordSuccess) and of each failure that may be retried
/// (recordFailure; a permanent failure or a cancelled attempt leaves it
/// alone), and is asked before each hedge (tryRetry), after the breaker
/// and the limiter admitted it; the first attempt that they admit is the
/// call's request and asks nothing. Neither the breaker nor the budget
/// hears of a copy the limiter rejects. The breaker hears of each attempt that
/// ran: a success, or a failure (a timeout included, at the timeout), but not
/// the attempts the call cancels (a loser, or every attempt after a cancel),
/// which are reported as ignored. An adaptive delay's
/// tracker records the latency of each attempt that succeeds, and of each
/// attempt cancelled or timed out the time it had run by then (a lower
/// bound of its latency, so that slow attempts are never left out of the
/// estimate).
///
/// The observer sees a RetryEvent::Kind::hedgeSent event for each hedge
/// (attempt 2 on; `wait` holds the time since the call started), an
/// attemptFailed event for each failure before the call is decided (of
/// RetryEvent::Failure::rejected for an attempt the breaker rejected), and one
/// final event, succeeded (for the winner) or gaveUp, when it is decided.
/// Attempts that end after that send nothing.
///
/// `done` comes only once every attempt that was started has ended: the
/// driver reports each end, also of the attempts it cancelled (their
/// outcome then changes nothing). A driver reports an attempt's end once,
/// and only for attempts it was told to start; an input that does not fit
/// throws std::logic_error and changes nothing.
///
/// Memory: it copies the policy and, of the options, their RetryCallbacks
/// (the observer, the classifiers, the budget and breaker pointers and the
/// cancel token; the clock pointer comes along, unused), rethrowOnGiveUp
/// and giveUpWhenRejected, and reads nothing else of them: the options may
/// be changed or destroyed as soon as the machine is made, a temporary
/// included. What the copies point to must outlive it: the budget, the
/// breaker, the state the observer's and the classifiers' captures refer
/// to, and the LatencyTracker of an adaptive delay. Copying a std::function
/// may allocate (a callable too large for its small buffer), and with a
/// breaker or a limiter it allocates the permits of each attempt the
/// policy allows (48 bytes an attempt); once made, the machine allocates
/// nothing. 504 bytes on x86-64
/// with libstdc++, 96 of them the three std::function copies. Not safe for
/// concurrent use: one driver steps it at a time.
class HedgeMachine {
 public:
  /// A machine for one call of `policy` with `options`, copying what it
  /// needs of both (see the class comment).
  IDIOMS_RETRY_EXPORT HedgeMachine(const HedgePolicy& policy,
                                   const RetryOptions& options);
  /// The same, moving the callbacks out of `options` instead of copying
  /// them: a driver that holds the options only to make the machine saves
  /// the copies of the std::functions. `options` is left valid, its
  /// callbacks unspecified.
  IDIOMS_RETRY_EXPORT HedgeMachine(const HedgePolicy& policy,
                                   RetryOptions&& options);

  /// Takes what happened at time `now` (on any steady clock) and returns
  /// what to do now.
  ///
  /// Throws what the observer, a classifier or the budget throws, and
  /// std::logic_error for an input that does not fit. After a throw, call
  /// abandon().
  IDIOMS_RETRY_EXPORT HedgeAction step(std::chrono::nanoseconds now,
                                       const HedgeInput& what);

  /// Ends the call because an exception passes out of the driver: sends the
  /// gaveUp event (notRetryable) unless the final event was sent or the
  /// observer itself threw, and returns the attempts to cancel. Attempts
  /// that a step that threw was about to start are not counted as started,
  /// nor those in `neverStarted` (the driver could not start them: their
  /// initiation threw, say). The driver then still reports the ends of the
  /// others in flight.
  IDIOMS_RETRY_EXPORT HedgeAction
  abandon(std::uint16_t neverStarted = 0) noexcept;

  /// The context of attempt `n` (sent already): its number, what was left
  /// of the time budget when it started, its timeout, and the options'
  /// cancel token (a driver that cancels attempts one by one gives each its
  /// own token instead). Throws std::logic_error for an attempt not sent
  /// yet (0, or above attemptsSent()).
  [[nodiscard]] IDIOMS_RETRY_EXPORT Attempt attempt(std::uint32_t n) const;

  /// The attempts sent so far.
  [[nodiscard]] std::uint32_t attemptsSent() const noexcept { return sent_; }
  /// Whether the outcome is decided (the final event was due).
  [[nodiscard]] bool decided() const noexcept { return decided_; }
  /// Whether the call is over: decided, and no attempt in flight.
  [[nodiscard]] bool done() const noexcept {
    return decided_ && inFlight_ == 0;
  }
  /// The attempts in flight: bit n-1 for attempt n.
  [[nodiscard]] std::uint16_t inFlight() const noexcept { return inFlight_; }

  /// The report; complete once decided.
  [[nodiscard]] HedgeReport report() const noexcept { return report_; }
  /// The code of the last attempt that failed with one before the call was
  /// decided; std::errc::timed_out for one that timed out.
  [[nodiscard]] const std::error_code& lastCode() const noexcept {
    return lastCode_;
  }
  /// The last attempt that failed before the call was decided; 0 for none.
  [[nodiscard]] std::uint32_t lastFailed() const noexcept {
    return lastFailed_;
  }
  /// The exception that must pass out of the driver once the call is done,
  /// or null: the permanent exception that ended it, or, with
  /// options.rethrowOnGiveUp, the transient one it gave up on (never after
  /// a success or a cancel).
  [[nodiscard]] IDIOMS_RETRY_EXPORT std::exception_ptr exceptionToRethrow()
      const noexcept;
  /// The last failure's exception, when it threw one; null otherwise.
  [[nodiscard]] const std::exception_ptr& lastError() const noexcept {
    return lastError_;
  }

 private:
  static constexpr std::uint32_t kMax = HedgePolicy::kMaxAttempts;

  // What both public constructors come to, once the callbacks are copied
  // or moved out of the options.
  HedgeMachine(const HedgePolicy& policy, const RetryOptions& flags,
               RetryCallbacks&& callbacks);

  HedgeAction actionFor(std::int64_t now);
  void begin(std::int64_t now);
  void ended(std::int64_t now, const HedgeInput& what);
  void failedAttempt(std::int64_t now, const HedgeInput& what);
  void retryable(std::int64_t now, const RetryDecision& decision);
  void onTimer(std::int64_t now);
  void cancelAll(std::int64_t now);
  void sendHedge(std::int64_t now);
  void sendHedgesDue(std::int64_t now);
  bool sendNext(std::int64_t now);
  void send(std::int64_t now, CircuitPermit&& permit,
            LimiterPermit&& limiterPermit);
  void rejected(std::int64_t now, const CircuitRejection& rejection);
  void limited(std::int64_t now);
  void tellLimiter(std::uint32_t attempt, std::int64_t now,
                   LimitOutcome outcome);
  void tellBreaker(std::uint32_t attempt, std::int64_t now,
                   HedgeInput::Kind outcome);
  void ignoreEveryPermit() noexcept;
  void stopSending(StopReason reason) noexcept {
    nextHedgeAt_ = -1;
    stopped_ = true;
    stopReason_ = reason;
  }
  void decide(std::int64_t now, StopReason reason);
  void decideIfNothingLeft(std::int64_t now);
  [[nodiscard]] bool mayHedge() const noexcept {
    return sent_ < maxAttempts_ && !cancelled_ && !decided_ && !stopped_;
  }
  void notify(RetryEvent::Kind kind, std::uint32_t attempt,
              std::chrono::nanoseconds wait = {});

  // Copied from the policy; durations in ns, -1 for none.
  std::uint32_t maxAttempts_;
  HedgeDelay delay_;
  std::int64_t maxElapsed_;
  std::int64_t attemptTimeout_;
  std::int64_t maxRetryAfter_;

  std::int64_t start_ = 0;
  std::int64_t nextHedgeAt_ = -1;  // -1: no hedge waits for the timer
  // No copy goes out before this: the end of a break the breaker named.
  std::int64_t heldUntil_ = -1;
  std::uint32_t sent_ = 0;
  std::uint32_t lastFailed_ = 0;
  std::uint16_t inFlight_ = 0;
  std::uint16_t timedOut_ = 0;    // attempts cancelled at their timeout
  std::uint16_t starting_ = 0;    // what the step in progress starts
  std::uint16_t cancelling_ = 0;  // what it cancels
  bool started_ = false;
  bool stepping_ = false;  // inside step(): still set after it threw
  bool decided_ = false;
  bool cancelled_ = false;
  bool stopped_ = false;  // no more hedges: stopReason_ says why
  bool permanent_ = false;
  bool finalSent_ = false;
  bool observerThrew_ = false;
  bool admittedAny_ = false;  // an attempt has started: the rest are hedges
  bool rethrowOnGiveUp_;      // copied from the options
  bool giveUpWhenRejected_;   // likewise
  StopReason stopReason_ = StopReason::attemptsExhausted;
  RetryEvent::Failure failure_ = RetryEvent::Failure::none;
  HedgeReport report_;
  std::error_code lastCode_;
  std::exception_ptr lastError_;
  std::array<std::int64_t, kMax> startedAt_{};
  std::array<std::int64_t, kMax> deadline_{};  // -1 for none
  // The permits of one attempt: the breaker's and the limiter's, each held
  // until it is told (or empty, when the call has no such guard).
  struct AttemptPermits {
    CircuitPermit breaker;
    LimiterPermit limiter;
  };
  // With a breaker or a limiter, the permits of each attempt, one entry for
  // each attempt the policy allows; none without either. One allocation
  // serves both guards, so that the machine is no larger for them.
  std::unique_ptr<AttemptPermits[]> permits_;
  // Copied from the options; last, after the state that every step works
  // on, since a step reads only the token of it unless it calls back.
  RetryCallbacks callbacks_;
};

}  // namespace v3
}  // namespace idioms

#endif  // IDIOMS_RETRY_HEDGE_MACHINE_HPP
