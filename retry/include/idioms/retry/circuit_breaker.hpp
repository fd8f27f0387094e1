/// @file
/// A circuit breaker: one object shared by every call to one dependency,
/// which stops sending calls to it for a while once too many of them fail
/// or are slow, and then lets a few trial calls through to see whether it
/// has recovered. Retries make an overloaded server worse; a breaker gives
/// it time to recover and fails calls at once, without waiting on a server
/// that will not answer.
///
/// @code
///   idioms::CircuitBreaker breaker(idioms::CircuitBreakerPolicy{});
///   idioms::CircuitAdmission admission = breaker.admit(clock.now());
///   if (!admission) {
///     return unavailable(admission.rejection().retryAfter);
///   }
///   idioms::CircuitPermit permit = std::move(admission.permit());
///   const Response response = send(request);
///   if (response.ok()) {
///     permit.succeeded(clock.now());
///   } else {
///     permit.failed(clock.now());
///   }
/// @endcode
///
/// The breaker reads no clock: every call takes `now`, the time on the
/// caller's steady clock (only differences matter), so a manual clock
/// drives it in tests. Every member is safe to call from any number of
/// threads at once. On a closed breaker, admit() and a report take no lock:
/// the state, the count of consecutive failures and the window's counters
/// are atomics. A mutex serialises the changes of state and the trial calls
/// of a half-open breaker.

#ifndef IDIOMS_RETRY_CIRCUIT_BREAKER_HPP
#define IDIOMS_RETRY_CIRCUIT_BREAKER_HPP

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>

#include "idioms/retry/backoff.hpp"
#include "idioms/retry/decision.hpp"
#include "idioms/retry_export.hpp"

namespace idioms {
inline namespace v3 {

namespace detail {
class CircuitCore;
}  // namespace detail

/// The states of a circuit breaker.
enum class CircuitState : std::uint8_t {
  closed,    ///< admits every call and counts their outcomes
  open,      ///< rejects every call until the break ends
  halfOpen,  ///< admits a few trial calls, whose outcomes decide the next
  isolated,  ///< held open by hand (isolate()) until close()
  disabled,  ///< admits every call and counts nothing (disable())
};

/// The codes of circuitCategory(): what an asynchronous run that ends on a
/// rejection (StopReason::circuitOpen) completes with.
enum class CircuitErrc {
  open = 1,  ///< the breaker rejected the call, which was not made
};

/// The category of CircuitErrc, named "idioms.circuit".
[[nodiscard]] IDIOMS_RETRY_EXPORT const std::error_category&
circuitCategory() noexcept;

/// Makes the std::error_code of `errc`, in circuitCategory().
[[nodiscard]] inline std::error_code make_error_code(
    CircuitErrc errc) noexcept {
  return {static_cast<int>(errc), circuitCategory()};
}

/// When a closed breaker opens on failures: at a failure rate over the
/// window, or after a count of failures in a row.
class FailureThreshold {
 public:
  /// The kinds of threshold.
  enum class Kind : std::uint8_t { rate, consecutive };

  /// Opens once the failures make up at least `rate` of the calls in the
  /// window, and the window holds at least minimumCalls calls. The rate
  /// must lie in (0, 1]; the breaker's constructor throws otherwise.
  [[nodiscard]] static FailureThreshold rate(double rate) {
    FailureThreshold result;
    result.kind_ = Kind::rate;
    result.rate_ = rate;
    return result;
  }
  /// Opens after `failures` failed calls in a row, whatever the window
  /// holds; a success starts the count again. At least 1.
  [[nodiscard]] static FailureThreshold consecutive(std::uint32_t failures) {
    FailureThreshold result;
    result.kind_ = Kind::consecutive;
    result.failures_ = failures;
    return result;
  }

  /// Which kind this is.
  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  /// The rate of a rate threshold; 0 for the other kind.
  [[nodiscard]] double failureRate() const noexcept { return rate_; }
  /// The count of a consecutive threshold; 0 for the other kind.
  [[nodiscard]] std::uint32_t failures() const noexcept { return failures_; }

 private:
  FailureThreshold() = default;

  Kind kind_ = Kind::rate;
  double rate_ = 0.0;
  std::uint32_t failures_ = 0;
};

/// The calls the rates are counted over: the last N calls reported, or
/// those reported in the last T, kept in B buckets of T / B each (the
/// oldest bucket leaves the window whole, so a call counts for between
/// T − T / B and T). A call counts when it is reported as a success or a
/// failure, at the time of its report; an ignored call does not count.
class CircuitWindow {
 public:
  /// The kinds of window.
  enum class Kind : std::uint8_t { calls, time };

  /// The last `calls` calls, 1 to kMaxCalls.
  [[nodiscard]] static CircuitWindow lastCalls(std::uint32_t calls) {
    CircuitWindow result;
    result.kind_ = Kind::calls;
    result.calls_ = calls;
    return result;
  }
  /// The calls of the last `length`, in `buckets` buckets (1 to
  /// kMaxBuckets); `length` must be positive and a whole multiple of
  /// `buckets` nanoseconds.
  [[nodiscard]] static CircuitWindow lastTime(std::chrono::nanoseconds length,
                                              std::uint32_t buckets) {
    CircuitWindow result;
    result.kind_ = Kind::time;
    result.length_ = length;
    result.buckets_ = buckets;
    return result;
  }

  /// Which kind this is.
  [[nodiscard]] Kind kind() const noexcept { return kind_; }
  /// The calls of a count window; 0 for a time window.
  [[nodiscard]] std::uint32_t calls() const noexcept { return calls_; }
  /// The length of a time window; 0 for a count window.
  [[nodiscard]] std::chrono::nanoseconds length() const noexcept {
    return length_;
  }
  /// The buckets of a time window; 0 for a count window.
  [[nodiscard]] std::uint32_t buckets() const noexcept { return buckets_; }

  /// The most calls a count window holds.
  static constexpr std::uint32_t kMaxCalls = 1'000'000;
  /// The most buckets of a time window.
  static constexpr std::uint32_t kMaxBuckets = 1'000;

 private:
  CircuitWindow() = default;

  Kind kind_ = Kind::calls;
  std::uint32_t calls_ = 0;
  std::uint32_t buckets_ = 0;
  std::chrono::nanoseconds length_{};
};

/// Slow calls: a call whose report comes at least `duration` after its
/// admission is slow, whether it succeeded or failed, and the breaker opens
/// once slow calls make up at least `rate` (in (0, 1]) of the calls in the
/// window, with at least minimumCalls calls in it. A slow trial call of a
/// half-open breaker counts against closing, as a failed one does.
struct SlowCallThreshold {
  std::chrono::nanoseconds duration{};  ///< positive
  double rate = 1.0;                    ///< in (0, 1]
};

/// What a breaker tells its observer.
struct CircuitEvent {
  /// The kinds of event: one per change of state, and one per rejection.
  enum class Kind : std::uint8_t {
    opened,      ///< closed or half-open to open
    halfOpened,  ///< open to half-open, as the first call after the break came
    closed,      ///< to closed: enough trials succeeded, or close()
    isolated,    ///< to isolated, by isolate()
    disabled,    ///< to disabled, by disable()
    rejected,    ///< a call was rejected
  };
  Kind kind = Kind::opened;  ///< what happened
  /// The `now` of the call that caused the event.
  std::chrono::nanoseconds now{};
  /// For opened: the failure and slow rates that opened it, over the window
  /// when it opened from closed, over the trials reported when it opened
  /// again from half-open. Both 0 for the other kinds.
  double failureRate = 0.0;
  double slowRate = 0.0;  ///< see failureRate
  /// For opened: how long the break lasts. For rejected: the rejection's
  /// retryAfter. 0 for the other kinds.
  std::chrono::nanoseconds duration{};
  /// For rejected: the state that rejected the call. For the others: the
  /// state just left.
  CircuitState state = CircuitState::closed;
};

/// Sees a breaker's events. It is called on the thread whose call caused
/// the event, after the change of state is complete and outside every lock
/// of the breaker, so it may call the breaker (admit, snapshot, isolate...).
/// Events caused by one thread arrive in order; two changes caused close
/// together by two threads may reach it in either order, and it may run on
/// several threads at once. What it throws passes out of the call that
/// caused the event (admit(), a report, isolate(), close(), disable()),
/// after the change of state: the breaker stays consistent, and a permit
/// that admit() was about to return is dropped, which gives a trial call's
/// place back; the events that call had still to send are not sent. A
/// permit dropped or ignored raises no event.
using CircuitObserver = std::function<void(const CircuitEvent&)>;

/// How a breaker opens, how long it stays open and how it closes again.
///
/// The defaults: opens when half of the last 100 calls failed, with at
/// least 20 of them; breaks of 5 s, doubling to 2 min, with equal jitter so
/// that the clients of one server do not all try it again at once; three
/// trials, which must all succeed to close. The constructor of
/// CircuitBreaker checks the policy and throws std::invalid_argument for
/// one that makes no sense (a rate outside (0, 1], a zero count, closeAfter
/// above halfOpenTrials, ...).
struct CircuitBreakerPolicy {
  /// When a closed breaker opens on failures.
  FailureThreshold failureThreshold = FailureThreshold::rate(0.5);
  /// The calls the failure and slow rates are counted over.
  CircuitWindow window = CircuitWindow::lastCalls(100);
  /// The least number of calls in the window before a rate may open the
  /// breaker; at least 1, and for a count window at most its calls.
  std::uint32_t minimumCalls = 20;
  /// Slow calls, which open the breaker too; none by default.
  std::optional<SlowCallThreshold> slowCall;
  /// How many trial calls a half-open breaker admits, in all: a trial
  /// reported takes its place for good, one ignored or dropped gives it
  /// back. 1 to kMaxHalfOpenTrials.
  std::uint32_t halfOpenTrials = 3;
  /// How many trials must succeed to close, 1 to halfOpenTrials; once so
  /// many have failed (or were slow) that this many can no longer succeed,
  /// it opens again.
  std::uint32_t closeAfter = 3;
  /// The longest time half-open: the first call (admission or trial's
  /// report) at or after it finds the breaker open again, and a trial
  /// reported then is not counted. Positive; none by default, so a permit
  /// kept forever unreported keeps the breaker half-open.
  std::optional<std::chrono::nanoseconds> maxHalfOpen;
  /// How long each break lasts: the n-th opening in a row (counted since
  /// the breaker last closed) lasts the n-th wait of this schedule, jittered
  /// and capped as Backoff says. fixedWait(d) for a fixed break. Its initial
  /// wait and its cap must be positive.
  Backoff breakDuration{std::chrono::seconds(5), 2.0, std::chrono::minutes(2),
                        Jitter::equal};
  /// The seed of the jitter of breakDuration; with none, one is drawn when
  /// the breaker is made, so that no two breakers share their breaks.
  std::optional<std::uint64_t> seed;
  /// Sees every event; none by default.
  CircuitObserver observer;

  /// The cap on halfOpenTrials.
  static constexpr std::uint32_t kMaxHalfOpenTrials = 1'000'000;
};

/// What the breaker looks like at one time. Rates are 0 when the window
/// holds no call.
struct CircuitSnapshot {
  /// The state as the last change left it: a break that has ended still
  /// shows open until a call comes (admit() makes the change), and a
  /// half-open breaker past maxHalfOpen still shows half-open likewise.
  CircuitState state = CircuitState::closed;
  double failureRate = 0.0;  ///< failures / calls in the window at `now`
  double slowRate = 0.0;     ///< slow calls / calls in the window at `now`
  std::uint64_t callsInWindow = 0;  ///< calls counted in the window at `now`
  /// Failed calls in a row since the last success (closed only).
  std::uint32_t consecutiveFailures = 0;
  /// Half-open: trials admitted and not yet reported.
  std::uint32_t trialsInFlight = 0;
  /// Open: the time left until the break ends, never negative; isolated:
  /// nanoseconds::max(), as no end is known; 0 otherwise.
  std::chrono::nanoseconds timeLeftOpen{};
};

/// The right to make one call, from CircuitBreaker::admit(). Report the
/// call's outcome once with succeeded(), failed() or ignored(); a permit
/// destroyed unreported counts as ignored. Whether the call was slow is
/// the time from admission to the report. Movable, not copyable; a
/// moved-from permit holds nothing.
///
/// A permit reported after the breaker has changed state since admitting
/// it (a call from a closed period that ends after the breaker opened, a
/// trial reported after the breaker reopened) counts for nothing. The
/// breaker must outlive its permits. Not safe for concurrent use: one
/// thread reports it.
class CircuitPermit {
 public:
  /// A permit that holds nothing; reporting it throws.
  CircuitPermit() = default;
  /// Takes what `other` holds; `other` then holds nothing.
  IDIOMS_RETRY_EXPORT CircuitPermit(CircuitPermit&& other) noexcept;
  /// Reports what this holds as ignored, then takes what `other` holds.
  IDIOMS_RETRY_EXPORT CircuitPermit& operator=(CircuitPermit&& other) noexcept;
  CircuitPermit(const CircuitPermit&) = delete;
  CircuitPermit& operator=(const CircuitPermit&) = delete;
  /// Reports the call as ignored if it was not reported.
  IDIOMS_RETRY_EXPORT ~CircuitPermit();

  /// Reports that the call succeeded at `now`. Throws std::logic_error if
  /// the permit holds nothing (reported already, or moved from), and what
  /// the observer throws (the report is counted first).
  IDIOMS_RETRY_EXPORT void succeeded(std::chrono::nanoseconds now);
  /// Reports that the call failed at `now`. Throws as succeeded() does.
  IDIOMS_RETRY_EXPORT void failed(std::chrono::nanoseconds now);
  /// Reports a failure that a classifier judged: permanent or transient,
  /// it counts as a failure, since either says the call did not get what
  /// it needed from the dependency. Throws as succeeded() does.
  void failed(std::chrono::nanoseconds now, const RetryDecision& /*decision*/) {
    failed(now);
  }
  /// Reports that the call says nothing about the dependency (cancelled by
  /// the caller, refused before it was sent): it is not counted, and a
  /// trial gives its place back. Does nothing if the permit holds nothing.
  IDIOMS_RETRY_EXPORT void ignored() noexcept;

  /// Whether the permit still waits for a report.
  [[nodiscard]] bool holds() const noexcept { return core_ != nullptr; }
  /// Whether it is a trial of a half-open breaker.
  [[nodiscard]] bool trial() const noexcept { return trial_; }
  /// The `now` it was admitted at.
  [[nodiscard]] std::chrono::nanoseconds admittedAt() const noexcept {
    return admittedAt_;
  }

 private:
  friend class detail::CircuitCore;
  friend class CircuitAdmission;
  CircuitPermit(detail::CircuitCore* core, std::uint64_t word,
                std::chrono::nanoseconds admittedAt, bool trial) noexcept
      : core_(core), word_(word), admittedAt_(admittedAt), trial_(trial) {}

  detail::CircuitCore* core_ = nullptr;
  std::uint64_t word_ = 0;  // the breaker's state word as it admitted
  std::chrono::nanoseconds admittedAt_{};
  bool trial_ = false;
};

/// Why a call was not admitted.
struct CircuitRejection {
  /// The state that rejected it: open, halfOpen (all trials are out) or
  /// isolated.
  CircuitState state = CircuitState::open;
  /// Open: the time left until the break ends. Half-open: 0, as the
  /// trials in flight decide when it closes; wait as your own backoff
  /// says. Isolated: nanoseconds::max(), as only close() ends it.
  std::chrono::nanoseconds retryAfter{};
};

/// The answer of CircuitBreaker::admit(): a permit, or a rejection.
class CircuitAdmission {
 public:
  /// Whether the call was admitted.
  [[nodiscard]] bool admitted() const noexcept { return admitted_; }
  /// Whether the call was admitted, as admitted().
  explicit operator bool() const noexcept { return admitted(); }
  /// The permit, to be moved out or reported in place; it stays admitted()
  /// after that. Throws std::logic_error for a rejection.
  [[nodiscard]] IDIOMS_RETRY_EXPORT CircuitPermit& permit();
  /// Why the call was rejected. Throws std::logic_error for an admission.
  [[nodiscard]] IDIOMS_RETRY_EXPORT const CircuitRejection& rejection() const;

 private:
  friend class detail::CircuitCore;
  // The permit is made in place, with none to move from and destroy: the
  // admission of a closed breaker is its hot path.
  CircuitAdmission(detail::CircuitCore* core, std::uint64_t word,
                   std::chrono::nanoseconds admittedAt, bool trial) noexcept
      : admitted_(true), permit_(core, word, admittedAt, trial) {}
  explicit CircuitAdmission(CircuitRejection rejection) noexcept
      : rejection_(rejection) {}

  // Kept apart from the permit, which the caller may move out.
  bool admitted_ = false;
  CircuitPermit permit_;
  CircuitRejection rejection_;
};

/// A circuit breaker shared by the calls to one dependency, by pointer or
/// reference; see the file comment. Not copyable, not movable: permits
/// hold its address.
///
/// How it changes state:
/// - closed to open: after a report that brings the failures (or the slow
///   calls) to the policy's threshold;
/// - open to half-open: when the first admit() at or after the break's end
///   comes (nothing happens in between: there is no timer);
/// - half-open to closed: once closeAfter trials succeeded; to open: once
///   closeAfter can no longer be reached, or after maxHalfOpen;
/// - isolate(), close() and disable() from any state.
/// Entering closed starts an empty window and a new count of failures in
/// a row, and the next break is the schedule's first again.
class CircuitBreaker {
 public:
  /// A closed breaker that follows `policy`, which it copies. Throws
  /// std::invalid_argument for a policy that makes no sense (see
  /// CircuitBreakerPolicy), and what std::random_device throws when no
  /// seed is given and it has no entropy.
  IDIOMS_RETRY_EXPORT explicit CircuitBreaker(CircuitBreakerPolicy policy);
  /// No permit of it may still exist.
  IDIOMS_RETRY_EXPORT ~CircuitBreaker();
  CircuitBreaker(const CircuitBreaker&) = delete;
  CircuitBreaker& operator=(const CircuitBreaker&) = delete;
  CircuitBreaker(CircuitBreaker&&) = delete;
  CircuitBreaker& operator=(CircuitBreaker&&) = delete;

  /// Asks to make a call at `now`: returns a permit when closed, disabled,
  /// or half-open with a trial's place free, and a rejection otherwise
  /// (with the rejected event). Moves an open breaker whose break has ended
  /// to half-open, and a half-open one past maxHalfOpen to open, first.
  /// Throws what the observer throws (then no permit is given).
  [[nodiscard]] IDIOMS_RETRY_EXPORT CircuitAdmission
  admit(std::chrono::nanoseconds now);

  /// Holds the breaker open until close(): every call is rejected, with
  /// retryAfter nanoseconds::max(). Does nothing when isolated already.
  /// Throws what the observer throws.
  IDIOMS_RETRY_EXPORT void isolate(std::chrono::nanoseconds now);
  /// Closes the breaker from any state, with an empty window; the way out
  /// of isolated and disabled. Does nothing when closed already. Throws
  /// what the observer throws.
  IDIOMS_RETRY_EXPORT void close(std::chrono::nanoseconds now);
  /// Admits every call and counts nothing until close(). Does nothing when
  /// disabled already. Throws what the observer throws.
  IDIOMS_RETRY_EXPORT void disable(std::chrono::nanoseconds now);

  /// The breaker at `now`; changes nothing.
  [[nodiscard]] IDIOMS_RETRY_EXPORT CircuitSnapshot
  snapshot(std::chrono::nanoseconds now) const;
  /// The policy, as given.
  [[nodiscard]] IDIOMS_RETRY_EXPORT const CircuitBreakerPolicy& policy()
      const noexcept;

 private:
  std::unique_ptr<detail::CircuitCore> core_;
};

}  // namespace v3
}  // namespace idioms

// CircuitErrc converts to std::error_code, and compares with one. Left out
// of the reference, whose tool cannot place a specialization in std.
/// @cond
namespace std {
template <>
struct is_error_code_enum<idioms::CircuitErrc> : true_type {};
}  // namespace std
/// @endcond

#endif  // IDIOMS_RETRY_CIRCUIT_BREAKER_HPP
