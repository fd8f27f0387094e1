/// @file
/// The retry core: a state machine that decides, and does nothing else.
///
/// A RetryMachine is told what happened (the run starts, an attempt ended
/// this way, a wait ended, a cancel came) together with the time, and
/// answers what to do next: start an attempt, wait so long, stop an attempt
/// or a wait that is in flight, or nothing more, the run is done. It reads
/// no clock, sleeps on nothing, owns no thread, holds no lock and allocates
/// nothing, so the same rules run under the blocking retry(), under
/// asyncRetry on Asio, and under any event loop of your own:
///
/// @code
///   using idioms::RetryAction;
///   using idioms::RetryInput;
///   idioms::RetryMachine machine(policy, options);
///   RetryAction action = machine.step(now(), RetryInput::start());
///   while (action.kind != RetryAction::Kind::done) {
///     if (action.kind == RetryAction::Kind::startAttempt) {
///       const bool ok = tryOnce(machine.attempt());
///       action = machine.step(now(), ok ? RetryInput::succeeded()
///                                       : RetryInput::failed());
///     } else if (action.kind == RetryAction::Kind::wait) {
///       sleepFor(action.wait);
///       action = machine.step(now(), RetryInput::waited());
///     }
///   }
///   const idioms::RetryReport report = machine.report(now());
/// @endcode
///
/// This loop never feeds RetryInput::cancel(), so it gets back no other
/// action; a loop that does must also handle the two that a cancel answers:
/// interrupt (stop the attempt or the wait in flight, then report how it
/// ended) and none (nothing is in flight; carry on).
///
/// The machine calls the observer, the classifiers and the retry budget of
/// the callbacks it was made with (the options' own, unless it was given
/// others), from inside step(), on the thread that calls it; what they throw
/// passes out of step().

#ifndef IDIOMS_RETRY_MACHINE_HPP
#define IDIOMS_RETRY_MACHINE_HPP

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <system_error>

#include "idioms/retry/attempt.hpp"
#include "idioms/retry/backoff.hpp"
#include "idioms/retry/circuit_breaker.hpp"
#include "idioms/retry/concurrency_limiter.hpp"
#include "idioms/retry/decision.hpp"
#include "idioms/retry/policy.hpp"
#include "idioms/retry/report.hpp"
#include "idioms/retry_export.hpp"

namespace idioms {
inline namespace v3 {

/// What happened, as a driver tells a RetryMachine.
///
/// Made by the named constructors below; it holds copies of the error code
/// or the exception it was made from, so it may be kept and passed later.
class RetryInput {
 public:
  /// What kind of thing happened.
  enum class Kind : std::uint8_t {
    start,           ///< the run begins: nothing has been tried yet
    succeeded,       ///< the attempt in flight succeeded
    failed,          ///< it returned a failure, judged by its own decision
    failedWithCode,  ///< it returned a set std::error_code
    threw,           ///< it threw an exception
    waited,          ///< the wait in progress ran its full length
    waitCut,         ///< the wait in progress was cut short by a cancel
    cancel,          ///< the run is to stop (a cancellation slot, say)
  };

  /// The run begins; the first input of every run.
  static RetryInput start() noexcept { return RetryInput(Kind::start); }
  /// The attempt in flight succeeded.
  static RetryInput succeeded() noexcept { return RetryInput(Kind::succeeded); }
  /// The attempt in flight returned a failure (false, an empty optional, a
  /// failed Outcome); `decision` is its own verdict on it.
  static RetryInput failed(
      RetryDecision decision = RetryDecision::retry()) noexcept {
    RetryInput input(Kind::failed);
    input.decision_ = decision;
    return input;
  }
  /// The attempt in flight returned the set `code`, judged by the options'
  /// retryOnError classifier (every code is permanent without one). A clear
  /// code is no failure: step() refuses it with std::logic_error.
  static RetryInput failedWith(const std::error_code& code) noexcept {
    RetryInput input(Kind::failedWithCode);
    input.codeValue_ = code.value();
    input.codeCategory_ = &code.category();
    return input;
  }
  /// The attempt in flight returned the set `code`, judged by `decision`
  /// instead of the classifier: an attempt timeout, for instance, is
  /// std::errc::timed_out with RetryDecision::retry(). A clear code is
  /// refused by step(), as above.
  static RetryInput failedWith(const std::error_code& code,
                               RetryDecision decision) noexcept {
    RetryInput input(Kind::failedWithCode);
    input.codeValue_ = code.value();
    input.codeCategory_ = &code.category();
    input.decision_ = decision;
    input.decided_ = true;
    return input;
  }
  /// The attempt in flight threw `error`, judged by the options' retryOn
  /// classifier (every exception is permanent without one). A null `error`
  /// is refused by step() with std::logic_error.
  static RetryInput threw(std::exception_ptr error) noexcept {
    RetryInput input(Kind::threw);
    input.error_ = std::move(error);
    return input;
  }
  /// The wait that the machine asked for ran its full length.
  static RetryInput waited() noexcept { return RetryInput(Kind::waited); }
  /// The wait was cut short by a cancel after `lasted`; the run stops.
  static RetryInput waitCut(std::chrono::nanoseconds lasted) noexcept {
    RetryInput input(Kind::waitCut);
    input.lasted_ = lasted;
    return input;
  }
  /// The run is to stop, from outside the options' cancel token (which the
  /// machine reads itself): no attempt starts after it.
  static RetryInput cancel() noexcept { return RetryInput(Kind::cancel); }

  /// What kind of thing happened.
  [[nodiscard]] Kind kind() const noexcept { return kind_; }

 private:
  friend class RetryMachine;
  explicit RetryInput(Kind kind) noexcept : kind_(kind) {}

  Kind kind_;
  bool decided_ = false;
  RetryDecision decision_ = RetryDecision::retry();
  // The code, kept as its parts: a std::error_code made by default would
  // ask the library for its category on every input.
  int codeValue_ = 0;
  std::chrono::nanoseconds lasted_{};
  const std::error_category* codeCategory_ = nullptr;
  std::exception_ptr error_;
};

/// What a RetryMachine asks its driver to do next.
struct RetryAction {
  /// The kinds of action.
  enum class Kind : std::uint8_t {
    startAttempt,  ///< start attempt RetryMachine::attempt(), then report it
    wait,          ///< wait `wait`, then report RetryInput::waited()
    interrupt,     ///< stop the attempt or wait in flight; report its end
    none,          ///< nothing new: the input changed nothing to be done
    done,          ///< the run is over; RetryMachine::report() tells why
  };
  Kind kind = Kind::none;           ///< what to do
  std::chrono::nanoseconds wait{};  ///< how long, with Kind::wait
};

/// The rules of one retry run, as a state machine that does no I/O.
///
/// A driver makes one machine per run, feeds it RetryInput::start() and
/// then, each time something it started ends, what happened, and does what
/// each RetryAction says:
///
/// | after the action  | the driver reports                                 |
/// |-------------------|----------------------------------------------------|
/// | startAttempt      | succeeded(), failed(), failedWith() or threw()     |
/// | wait              | waited(), or waitCut() if a cancel ended it early  |
/// | interrupt         | the end of the attempt or wait it asked to stop    |
/// | none              | nothing: carry on with what is in flight           |
/// | done              | nothing more; read report() and, for exceptions,   |
/// |                   | exceptionToRethrow() or takeError()                |
///
/// RetryInput::cancel() may come at any time from the driver's own thread
/// (a cancel that arrives on another thread is handed over to it first),
/// and its answer is interrupt while an attempt or a wait is in flight, none
/// otherwise (before the start, start() then answers done; after the end it
/// changes nothing): a driver that sends it must handle both.
/// An input that does not fit throws std::logic_error and changes nothing:
/// one that does not fit what is in flight (a wait's end while an attempt
/// runs), a failedWith() of a clear code, a threw() of a null exception.
///
/// It follows the policy exactly: it counts attempts, draws the waits
/// (policy.backoff, or a failure's retryAfter hint cut to maxRetryAfter;
/// with jitter and no options.seed, the seed is drawn as the first wait is,
/// from a generator of the calling thread that std::random_device seeds
/// once per thread, so that no two runs share a sequence of waits),
/// keeps the time budget (maxElapsed and minAttemptTime), gives each
/// attempt its Attempt context, asks the retry budget before the first
/// attempt (tryRequest(), StopReason::throttled) and each retry and
/// tells it the outcome of every attempt (a failure only when it was judged
/// transient: a permanent failure, or a failure after a cancel, leaves a
/// shared budget alone), asks the circuit breaker before each attempt and
/// tells it each attempt's outcome (see RetryCallbacks::breaker), takes a
/// permit of the concurrency limiter for each attempt the breaker admits
/// and reports it from the attempt's outcome (see RetryCallbacks::limiter),
/// and sends the
/// observer each event in order, exactly once, with exactly one final event
/// (succeeded or gaveUp) per run. Once the cancel token fires, or
/// RetryInput::cancel() came, no attempt starts and any failure stops the run
/// with StopReason::cancelled; an attempt that succeeds regardless is a
/// success. A permanent exception still passes out after a cancel (the final
/// event then says cancelled); a transient one goes to takeError().
///
/// The time: each step takes `now`, the time on the driver's clock (any
/// steady clock: the machine uses only differences). Only the time budget
/// and the retry budget read it; while needsTime() is false the machine
/// ignores the time of every step but the start, so a driver may skip
/// reading its clock and pass any time (zero, say). A circuit breaker and
/// a concurrency limiter read it too. The start and the
/// report always want the real time.
///
/// Memory: it keeps a pointer to the options' callbacks (RetryCallbacks:
/// the observer, the classifiers, the budget and the cancel token, which it
/// calls), so they must outlive the machine and stay where they are (a
/// temporary, const or not, is refused at compile time, and the machine is
/// neither copied nor moved). It reads them as they are at each call, so
/// change them only while no machine made from them runs: one that was
/// unset when the machine was made stays unused (a budget cleared since is
/// no longer told), and the token is watched only if it could fire then.
/// The rest of the options and the policy it copies as it is made. Its hot
/// state, all that a failed attempt touches when no observer, budget, time
/// budget or cancellable token is set (counts, limits, the backoff schedule,
/// flags and the pointer it follows), is its first 104 bytes: two cache
/// lines when the machine sits on a 64-byte boundary, three at most
/// otherwise. The whole machine is at most 224 bytes: the cold state ends
/// with what only a run with a circuit breaker or a concurrency limiter
/// touches (the permits of the attempt in flight).
///
/// Not safe for concurrent use: one driver steps it at a time.
class RetryMachine {
 public:
  /// A machine for one run of `policy` with `options`; nothing happens
  /// until step() is given RetryInput::start().
  RetryMachine(const RetryPolicy& policy, const RetryOptions& options)
      : RetryMachine(policy, options, options) {}
  /// A machine that reads `options` only while it is made and calls
  /// `callbacks` instead of the options' own: a driver that must outlive
  /// the caller's options keeps a copy of the callbacks alone.
  IDIOMS_RETRY_EXPORT RetryMachine(const RetryPolicy& policy,
                                   const RetryOptions& options,
                                   const RetryCallbacks& callbacks);
  /// The machine points into its options: they must outlive it. An rvalue,
  /// const or not, binds here rather than to the const lvalue reference
  /// above, so this one overload refuses every temporary.
  RetryMachine(const RetryPolicy& policy,
               const RetryOptions&& options) = delete;
  /// The machine points into its callbacks: they must outlive it. The
  /// options may be a temporary: they are read only while it is made.
  RetryMachine(const RetryPolicy& policy, const RetryOptions& options,
               const RetryCallbacks&& callbacks) = delete;
  RetryMachine(const RetryMachine&) = delete;
  RetryMachine& operator=(const RetryMachine&) = delete;
  RetryMachine(RetryMachine&&) = delete;
  RetryMachine& operator=(RetryMachine&&) = delete;
  ~RetryMachine() = default;

  /// Takes what happened at time `now` and returns what to do next.
  ///
  /// Throws what the observer or a classifier throws (call abandon() then,
  /// which sends the final event unless it went out already), and
  /// std::logic_error for an input that does not fit.
  IDIOMS_RETRY_EXPORT RetryAction step(std::chrono::nanoseconds now,
                                       const RetryInput& what);

  /// The context of the attempt in flight, which the last startAttempt
  /// asked for: its number, the time it has, and the run's cancel token.
  /// Once the attempt has ended, its number and the token only: the time it
  /// had is no longer kept. Throws std::logic_error before the run has
  /// started (before step() was given RetryInput::start()).
  [[nodiscard]] IDIOMS_RETRY_EXPORT Attempt attempt() const;

  /// Whether the time passed to step() matters now (a time budget, a
  /// retry budget, a circuit breaker or a concurrency limiter is set); see
  /// the class comment.
  [[nodiscard]] bool needsTime() const noexcept {
    return (hot_.flags & (kTimeBudget | kBudgeted | kBreaker | kLimiter)) != 0;
  }
  /// Whether the run is over: the last action was done.
  [[nodiscard]] bool done() const noexcept { return hot_.phase == Phase::done; }
  /// The length of the wait in progress, as the last wait action asked for
  /// it: a driver that is told of a cancel during the wait may count how
  /// long it lasted from it, instead of keeping the length itself.
  [[nodiscard]] std::chrono::nanoseconds waitInProgress() const noexcept {
    return std::chrono::nanoseconds(hot_.phase == Phase::waiting ? hot_.length
                                                                 : 0);
  }

  /// The report of the run so far; `elapsed` is counted from the start to
  /// `now`, which a driver passes as the time the run ended.
  [[nodiscard]] IDIOMS_RETRY_EXPORT RetryReport
  report(std::chrono::nanoseconds now) const noexcept;

  /// The exception that must pass out of the driver now that the run is
  /// done, or null: the permanent exception that ended it (after a cancel
  /// too), or, with options.rethrowOnGiveUp, the transient one it gave up
  /// on (never after a success or a cancel).
  [[nodiscard]] IDIOMS_RETRY_EXPORT std::exception_ptr exceptionToRethrow()
      const noexcept;
  /// Takes the transient exception the run gave up on and did not rethrow,
  /// for RetryResult::error; null when there is none.
  IDIOMS_RETRY_EXPORT std::exception_ptr takeError() noexcept;
  /// The code of the last attempt that failed with one; clear before that.
  [[nodiscard]] const std::error_code& lastCode() const noexcept {
    return cold_.lastCode;
  }

  /// Ends the run because an exception passes out of the driver (from the
  /// operation's initiation, a classifier, the observer): sends the gaveUp
  /// event with StopReason::notRetryable unless the final event was sent
  /// already or the observer itself threw. What the observer throws now is
  /// swallowed, so that the first exception passes out.
  IDIOMS_RETRY_EXPORT void abandon() noexcept;

 private:
  enum class Phase : std::uint8_t { idle, attempting, waiting, done };
  // Flags in Hot::flags, so that a failed attempt tests facts kept in the
  // hot state instead of reading the cold one or the options.
  static constexpr std::uint16_t kCancelled = 2U;  // RetryInput::cancel came
  static constexpr std::uint16_t kPermanent = 4U;  // the last failure's verdict
  static constexpr std::uint16_t kRetryAfter = 8U;  // it named its wait
  static constexpr std::uint16_t kSeeded = 16U;     // the schedule has a seed
  static constexpr std::uint16_t kObserverThrew = 32U;
  static constexpr std::uint16_t kRethrowOnGiveUp = 64U;
  static constexpr std::uint16_t kTimeBudget = 128U;   // maxElapsed is set
  static constexpr std::uint16_t kHoldsError = 256U;   // cold_.lastError is set
  static constexpr std::uint16_t kCancellable = 512U;  // the token can fire
  // maxElapsed or attemptTimeout is set: an Attempt has time limits.
  static constexpr std::uint16_t kTimeLimited = 1024U;
  // Which callbacks were set as the machine was made: tested in the hot
  // state, so that an unset one costs no read of the callbacks.
  static constexpr std::uint16_t kObserved = 2048U;
  static constexpr std::uint16_t kClassifiesCodes = 4096U;       // retryOnError
  static constexpr std::uint16_t kClassifiesExceptions = 8192U;  // retryOn
  static constexpr std::uint16_t kBudgeted = 16384U;             // budget
  static constexpr std::uint16_t kBreaker = 1U;                  // breaker
  static constexpr std::uint16_t kLimiter = 32768U;              // limiter

  // What every step reads or writes.
  struct Hot {
    BackoffSchedule schedule;
    // ns: what the phase lasts. Waiting: the wait asked for. Attempting:
    // with a time budget, what is left of it; once the attempt has failed,
    // the wait its retryAfter hint names.
    std::int64_t length = 0;
    std::int64_t waited = 0;  // ns: the sum of the waits so far
    std::uint32_t attempts = 0;
    std::uint32_t maxAttempts = 1;
    // The callbacks and the cancel token: one pointer serves them all, as
    // the flags tell which are set.
    const RetryCallbacks* callbacks = nullptr;
    Phase phase = Phase::idle;
    // A RetryEvent::Failure and a StopReason, held in a byte each.
    std::uint8_t failure = 0;
    std::uint8_t reason = 0;
    std::uint16_t flags = 0;
    // Copied from the options and read only when the breaker rejects: kept
    // in what would be padding here, so that the cold state has room for
    // the limiter's permit and the machine stays within its 224 bytes.
    bool giveUpWhenRejected = false;
  };
  // What only some runs or some steps read.
  struct Cold {
    std::int64_t start = 0;            // ns, on the driver's clock
    std::int64_t maxElapsed = -1;      // ns; -1 for no time budget
    std::int64_t attemptTimeout = -1;  // ns; -1 for none
    std::int64_t minAttemptTime = 0;   // ns
    std::int64_t maxRetryAfter = 0;    // ns
    std::error_code lastCode;
    std::exception_ptr lastError;
    // The breaker's permit of the attempt in flight, when it has one.
    CircuitPermit permit;
    // The limiter's permit of the attempt in flight, when it has one.
    LimiterPermit limiterPermit;
    std::uint32_t rejected = 0;  // attempts the breaker rejected
    std::uint32_t limited = 0;   // attempts the limiter rejected
  };

  RetryAction startNextAttempt(std::int64_t now);
  RetryAction attemptRejected(std::int64_t now,
                              const CircuitRejection& rejection);
  void tellBreaker(std::int64_t now, bool failed);
  RetryAction attemptLimited(std::int64_t now);
  void tellLimiterOfFailure(std::int64_t now);
  RetryAction attemptFailed(std::int64_t now, const RetryInput& what);
  RetryAction decideNextWait(std::int64_t now);
  // The backoff's next wait (ns), its seed drawn first if it has none.
  std::int64_t nextBackoffWait();
  RetryAction cancelled();
  RetryAction stop(StopReason reason);
  void clearError() noexcept;
  [[nodiscard]] bool cancelFired() const noexcept;
  [[nodiscard]] bool budgetAllowsAttemptAfter(std::int64_t now,
                                              std::int64_t more) const;
  // The budget to tell, if the run has one: null when it had none as the
  // machine was made, or when the callbacks have lost it since.
  [[nodiscard]] RetryBudget* budgetToTell() const noexcept {
    return (hot_.flags & kBudgeted) != 0 ? hot_.callbacks->budget : nullptr;
  }
  void notify(RetryEvent::Kind kind) {
    if ((hot_.flags & (kObserved | kObserverThrew)) == kObserved) {
      sendEvent(kind);
    }
  }
  void sendEvent(RetryEvent::Kind kind);

  Hot hot_;
  Cold cold_;
};

}  // namespace v3
}  // namespace idioms

#endif  // IDIOMS_RETRY_MACHINE_HPP
