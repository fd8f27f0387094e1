/// @file
/// A concurrency limiter: one object shared by every call to one dependency,
/// which holds the calls in flight to a limit. A fixed limit is a bulkhead;
/// an adaptive one (AIMD, gradient) learns from the calls' outcomes and
/// round trips how many the dependency serves without queueing, so that a
/// client sends no more than that and an overloaded server is not made to
/// queue what it cannot serve.
///
/// @code
///   idioms::ConcurrencyLimiter limiter(idioms::AimdLimit{});
///   idioms::LimiterAdmission admission = limiter.tryAcquire(clock.now());
///   if (!admission) {
///     return unavailable();  // admission.rejection() says why
///   }
///   idioms::LimiterPermit permit = std::move(admission.permit());
///   const Response response = send(request);
///   if (response.ok()) {
///     permit.succeeded(clock.now());
///   } else if (response.overloaded()) {
///     permit.dropped(clock.now());
///   }  // any other outcome: the permit's destructor gives the slot back
/// @endcode
///
/// The limiter reads no clock: every call takes `now`, the time on the
/// caller's steady clock (only differences matter), so a manual clock drives
/// it in tests. Every member is safe to call from any number of threads at
/// once. tryAcquire() and the release of a permit take no lock. The slots
/// are tokens, which each thread takes from and gives back to a stripe of
/// its own first (32 stripes of a cache line each, about 2 KiB), so that
/// threads sharing a limiter that is not full do not contend; the permits
/// out never pass the limit. A limiter that is full looks through every
/// stripe before it rejects, and under contention may reject a call while
/// another thread is giving a slot back at that moment. A mutex serialises
/// the adaptive rules' arithmetic (taken by the reports that teach them
/// something) and another the queue of waitForPermit()
/// (idioms/retry/blocking_limiter.hpp).
///
/// A cut of the limit applies at once to the calls that come after it; the
/// permits out stay out, and no call is admitted until they are fewer than
/// the new limit (but a permit given back by another thread at the moment
/// of the cut may still be taken under the old one).

#ifndef IDIOMS_RETRY_CONCURRENCY_LIMITER_HPP
#define IDIOMS_RETRY_CONCURRENCY_LIMITER_HPP

#include <chrono>
#include <cstdint>
#include <memory>
#include <system_error>
#include <type_traits>
#include <variant>

#include "idioms/retry_export.hpp"

namespace idioms {
inline namespace v3 {

namespace detail {
class LimiterCore;
}  // namespace detail

class Clock;
struct LimiterWait;

/// The codes of limiterCategory(): what an asynchronous run that the
/// client refused to send completes with.
enum class LimiterErrc {
  /// the concurrency limiter rejected the call, which was not made
  /// (StopReason::limited)
  full = 1,
  /// the client-side throttle refused the call, which was not made
  /// (StopReason::throttled)
  throttled = 2,
};

/// The category of LimiterErrc, named "idioms.limiter".
[[nodiscard]] IDIOMS_RETRY_EXPORT const std::error_category&
limiterCategory() noexcept;

/// Makes the std::error_code of `errc`, in limiterCategory().
[[nodiscard]] inline std::error_code make_error_code(
    LimiterErrc errc) noexcept {
  return {static_cast<int>(errc), limiterCategory()};
}

/// A fixed limit, a bulkhead: at most `limit` calls in flight, whatever
/// their outcomes. Use it to keep one dependency from taking every thread
/// or connection of the caller.
struct FixedLimit {
  /// The calls in flight at most, 1 to kMaxLimit. Default 64.
  std::uint32_t limit = 64;
};

/// Additive increase, multiplicative decrease: the limit grows by one after
/// as many successes as the limit (about one per round trip of a full
/// window of calls) and is cut to floor(limit × backoffRatio) at each drop
/// or timeout, always within [minLimit, maxLimit]. Each cut starts the
/// count of successes again. Use it where the dependency says when it is
/// overloaded (a 503, a refusal, a timeout); round trips play no part.
struct AimdLimit {
  /// The limit at start, in [minLimit, maxLimit]. Default 20.
  std::uint32_t initialLimit = 20;
  /// The least limit, at least 1. Default 1.
  std::uint32_t minLimit = 1;
  /// The greatest limit, at most kMaxLimit. Default 200.
  std::uint32_t maxLimit = 200;
  /// What a drop or a timeout multiplies the limit by, in (0, 1).
  /// Default 0.9.
  double backoffRatio = 0.9;
};

/// The gradient rule: each success with round trip `rtt` moves the limit
/// towards limit × clamp(minRtt / rtt, minGradient, 1) + queueAllowance, by
/// `smoothing` of the way, within [minLimit, maxLimit]; minRtt is the
/// shortest round trip seen recently. A drop or a timeout moves it towards
/// limit × minGradient, likewise. So the limit grows by smoothing ×
/// queueAllowance a call while round trips stay at their shortest, and
/// shrinks as soon as they lengthen, before the dependency fails anything.
///
/// The shortest round trip is re-learned every `minRttRelearn`: the first
/// success at or after the end of a period replaces minRtt with the
/// shortest round trip of the period just ended and begins the next, so that
/// minRtt follows a server that has become slower for good; a shorter
/// round trip lowers it at once. Use it where overload shows as latency
/// first (queues in the server) and the dependency's shortest round trip is
/// steady. Round trips of 0 count as 1 ns.
struct GradientLimit {
  /// The limit at start, in [minLimit, maxLimit]. Default 20.
  std::uint32_t initialLimit = 20;
  /// The least limit, at least 1. Default 1.
  std::uint32_t minLimit = 1;
  /// The greatest limit, at most kMaxLimit. Default 200.
  std::uint32_t maxLimit = 200;
  /// How far each sample moves the limit towards its target, in (0, 1].
  /// Default 0.2.
  double smoothing = 0.2;
  /// The least gradient, in (0, 1]: however long a round trip, one sample
  /// never asks for less than this share of the limit. Default 0.5.
  double minGradient = 0.5;
  /// The calls the rule allows to queue in the dependency beyond those its
  /// shortest round trip explains, finite and at least 0. Default 4.
  double queueAllowance = 4.0;
  /// How often the shortest round trip is re-learned; positive. Default
  /// 30 s.
  std::chrono::nanoseconds minRttRelearn = std::chrono::seconds(30);
};

/// The cap on every limit.
inline constexpr std::uint32_t kMaxLimit = 1'000'000;

/// The rule that sets a limiter's limit.
using LimitRule = std::variant<FixedLimit, AimdLimit, GradientLimit>;

/// How a limiter treats its queue (waitForPermit()) and the rule of its
/// limit. The defaults: AIMD with its defaults, and a queue of 64 callers.
struct ConcurrencyLimiterPolicy {
  /// The rule of the limit.
  LimitRule limit = AimdLimit{};
  /// The callers waitForPermit() keeps waiting at most; one more is
  /// rejected at once (LimiterRefusal::queueFull). 0 makes it reject every
  /// caller it cannot serve at once. At most kMaxQueued.
  std::uint32_t maxQueued = 64;

  /// The cap on maxQueued.
  static constexpr std::uint32_t kMaxQueued = 1'000'000;
};

/// What a call reports on its permit.
enum class LimitOutcome : std::uint8_t {
  success,  ///< the dependency answered; its round trip is a sample
  dropped,  ///< the dependency refused or shed it: overloaded
  timeout,  ///< no answer in time: counted as a drop
  ignored,  ///< says nothing about the dependency; teaches the limit nothing
};

/// Why a call was not given a permit.
enum class LimiterRefusal : std::uint8_t {
  /// The permits out have reached the limit, or callers are queued ahead.
  full,
  /// waitForPermit(): the queue holds maxQueued callers already.
  queueFull,
  /// waitForPermit(): no slot came free within the wait's timeout.
  timedOut,
  /// waitForPermit(): the wait's cancel token was cancelled first.
  cancelled,
};

/// The right to make one call, from ConcurrencyLimiter::tryAcquire() or
/// waitForPermit(). It holds one slot of the limit until it is reported or
/// released; a permit destroyed unreported gives its slot back and teaches
/// the limit nothing. Its round trip is the time from its acquisition to
/// its report. Movable, not copyable; a moved-from permit holds nothing.
/// The limiter must outlive its permits. Not safe for concurrent use: one
/// thread reports it.
class LimiterPermit {
 public:
  /// A permit that holds nothing; reporting it throws.
  LimiterPermit() = default;
  /// Takes what `other` holds; `other` then holds nothing.
  IDIOMS_RETRY_EXPORT LimiterPermit(LimiterPermit&& other) noexcept;
  /// Releases what this holds, then takes what `other` holds.
  IDIOMS_RETRY_EXPORT LimiterPermit& operator=(LimiterPermit&& other) noexcept;
  LimiterPermit(const LimiterPermit&) = delete;
  LimiterPermit& operator=(const LimiterPermit&) = delete;
  /// Releases the slot if the permit was not reported.
  IDIOMS_RETRY_EXPORT ~LimiterPermit();

  /// Reports the call's `outcome` at `now`, teaches the limit what it says
  /// (the round trip is `now` − acquiredAt(), 0 when negative), and gives
  /// the slot back. Throws std::logic_error if the permit holds nothing
  /// (reported already, or moved from).
  IDIOMS_RETRY_EXPORT void report(LimitOutcome outcome,
                                  std::chrono::nanoseconds now);
  /// report(LimitOutcome::success, now).
  void succeeded(std::chrono::nanoseconds now) {
    report(LimitOutcome::success, now);
  }
  /// report(LimitOutcome::dropped, now).
  void dropped(std::chrono::nanoseconds now) {
    report(LimitOutcome::dropped, now);
  }
  /// report(LimitOutcome::timeout, now).
  void timedOut(std::chrono::nanoseconds now) {
    report(LimitOutcome::timeout, now);
  }
  /// Gives the slot back and teaches the limit nothing, as an ignored
  /// report does. Does nothing if the permit holds nothing.
  IDIOMS_RETRY_EXPORT void release() noexcept;

  /// Whether the permit still holds its slot.
  [[nodiscard]] bool holds() const noexcept { return core_ != nullptr; }
  /// The `now` it was acquired at.
  [[nodiscard]] std::chrono::nanoseconds acquiredAt() const noexcept {
    return acquiredAt_;
  }

 private:
  friend class detail::LimiterCore;
  friend class LimiterAdmission;
  LimiterPermit(detail::LimiterCore* core,
                std::chrono::nanoseconds acquiredAt) noexcept
      : core_(core), acquiredAt_(acquiredAt) {}

  detail::LimiterCore* core_ = nullptr;
  std::chrono::nanoseconds acquiredAt_{};
};

/// Why a call was rejected, with the limiter as the rejection found it
/// (other threads may have changed it since).
struct LimiterRejection {
  /// The reason.
  LimiterRefusal reason = LimiterRefusal::full;
  /// The limit when the call was rejected.
  std::uint32_t limit = 0;
  /// The permits out when the call was rejected.
  std::uint32_t inFlight = 0;
};

/// The answer of ConcurrencyLimiter::tryAcquire() and waitForPermit(): a
/// permit, or a rejection. A value, never an exception.
class LimiterAdmission {
 public:
  /// Whether a permit was given.
  [[nodiscard]] bool admitted() const noexcept { return admitted_; }
  /// Whether a permit was given, as admitted().
  explicit operator bool() const noexcept { return admitted(); }
  /// The permit, to be moved out or reported in place. Throws
  /// std::logic_error for a rejection.
  [[nodiscard]] IDIOMS_RETRY_EXPORT LimiterPermit& permit();
  /// Why the call was rejected. Throws std::logic_error for an admission.
  [[nodiscard]] IDIOMS_RETRY_EXPORT const LimiterRejection& rejection() const;

 private:
  friend class detail::LimiterCore;
  // The permit is made in place: admission is the limiter's hot path.
  LimiterAdmission(detail::LimiterCore* core,
                   std::chrono::nanoseconds acquiredAt) noexcept
      : admitted_(true), permit_(core, acquiredAt) {}
  explicit LimiterAdmission(LimiterRejection rejection) noexcept
      : rejection_(rejection) {}

  bool admitted_ = false;
  LimiterPermit permit_;
  LimiterRejection rejection_;
};

/// What a limiter looks like at one moment.
struct LimiterSnapshot {
  /// The limit that admission compares with: the rule's limit rounded down.
  std::uint32_t limit = 0;
  /// The rule's limit as it computes it: fractional for the gradient rule,
  /// equal to `limit` for the others.
  double exactLimit = 0.0;
  /// The permits out: exact when no other thread takes or gives back a
  /// slot meanwhile.
  std::uint32_t inFlight = 0;
  /// The callers waitForPermit() has queued.
  std::uint32_t queued = 0;
  /// Gradient: the shortest round trip it compares with; 0 before the
  /// first success, and for the other rules.
  std::chrono::nanoseconds minRtt{};
};

/// A concurrency limiter shared by the calls to one dependency, by pointer
/// or reference; see the file comment. Not copyable, not movable: permits
/// hold its address.
class ConcurrencyLimiter {
 public:
  /// A limiter that follows `policy`, which it copies, with no permit out.
  /// Throws std::invalid_argument for a policy out of the ranges its
  /// members state.
  IDIOMS_RETRY_EXPORT explicit ConcurrencyLimiter(
      ConcurrencyLimiterPolicy policy);
  /// A limiter of rule `rule` and the default queue.
  explicit ConcurrencyLimiter(LimitRule rule)
      : ConcurrencyLimiter(ConcurrencyLimiterPolicy{rule}) {}
  /// No permit of it may still exist, and no caller wait in its queue.
  IDIOMS_RETRY_EXPORT ~ConcurrencyLimiter();
  ConcurrencyLimiter(const ConcurrencyLimiter&) = delete;
  ConcurrencyLimiter& operator=(const ConcurrencyLimiter&) = delete;
  ConcurrencyLimiter(ConcurrencyLimiter&&) = delete;
  ConcurrencyLimiter& operator=(ConcurrencyLimiter&&) = delete;

  /// Asks for a permit at `now` and answers at once: a permit while the
  /// permits out are fewer than the limit and nobody waits in the queue,
  /// else a rejection (LimiterRefusal::full). Never blocks, never throws.
  [[nodiscard]] IDIOMS_RETRY_EXPORT LimiterAdmission
  tryAcquire(std::chrono::nanoseconds now) noexcept;

  /// The limiter now; changes nothing.
  [[nodiscard]] IDIOMS_RETRY_EXPORT LimiterSnapshot snapshot() const;
  /// The policy, as given.
  [[nodiscard]] IDIOMS_RETRY_EXPORT const ConcurrencyLimiterPolicy& policy()
      const noexcept;

 private:
  // The blocking driver queues its callers in the core.
  friend IDIOMS_RETRY_EXPORT LimiterAdmission waitForPermit(
      ConcurrencyLimiter& limiter, Clock& clock, const LimiterWait& wait);

  std::unique_ptr<detail::LimiterCore> core_;
};

}  // namespace v3
}  // namespace idioms

// LimiterErrc converts to std::error_code, and compares with one. Left out
// of the reference, whose tool cannot place a specialization in std.
/// @cond
namespace std {
template <>
struct is_error_code_enum<idioms::LimiterErrc> : true_type {};
}  // namespace std
/// @endcond

#endif  // IDIOMS_RETRY_CONCURRENCY_LIMITER_HPP
