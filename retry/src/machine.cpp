#include "idioms/retry/machine.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <limits>
#include <stdexcept>
#include <string>
#include <system_error>

#include "idioms/retry/budget.hpp"
#include "run_seed.hpp"

namespace idioms {
inline namespace v3 {
namespace {

using std::chrono::nanoseconds;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

// Returns a + b for non-negative a and b, saturating at the maximum.
std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) noexcept {
  return a > kMax - b ? kMax : a + b;
}

// A duration that may be absent, as the machine keeps it: -1 for none, and
// a negative one read as 0.
std::int64_t orNone(const std::optional<nanoseconds>& duration) noexcept {
  return duration ? std::max<std::int64_t>(duration->count(), 0) : -1;
}

template <class Enum>
std::uint8_t byteOf(Enum value) noexcept {
  return static_cast<std::uint8_t>(value);
}

[[noreturn]] void misfit(const char* what) {
  throw std::logic_error(std::string("RetryMachine: ") + what);
}

}  // namespace

static_assert(sizeof(RetryMachine) <= 224,
              "a retry machine is at most three cache lines and the permits "
              "that only a run with a breaker or a limiter touches");

RetryMachine::RetryMachine(const RetryPolicy& policy,
                           const RetryOptions& options,
                           const RetryCallbacks& callbacks)
    : hot_{BackoffSchedule(policy.backoff, options.seed.value_or(0))} {
  // The hot half is checked here, where its layout is visible.
  static_assert(sizeof(Hot) <= 104, "the hot state is 104 bytes at most");
  hot_.maxAttempts = policy.maxAttempts == 0 ? 1 : policy.maxAttempts;
  hot_.callbacks = &callbacks;
  if (callbacks.observer) {
    hot_.flags |= kObserved;
  }
  if (callbacks.retryOnError) {
    hot_.flags |= kClassifiesCodes;
  }
  if (callbacks.retryOn) {
    hot_.flags |= kClassifiesExceptions;
  }
  if (callbacks.budget != nullptr) {
    hot_.flags |= kBudgeted;
  }
  if (callbacks.breaker != nullptr) {
    hot_.flags |= kBreaker;
  }
  if (callbacks.limiter != nullptr) {
    hot_.flags |= kLimiter;
  }
  if (options.seed || policy.backoff.jitter == Jitter::none) {
    hot_.flags |= kSeeded;
  }
  if (options.rethrowOnGiveUp) {
    hot_.flags |= kRethrowOnGiveUp;
  }
  cold_.maxElapsed = orNone(policy.maxElapsed);
  cold_.attemptTimeout = orNone(policy.attemptTimeout);
  cold_.minAttemptTime =
      std::max<std::int64_t>(policy.minAttemptTime.count(), 0);
  cold_.maxRetryAfter = std::max<std::int64_t>(policy.maxRetryAfter.count(), 0);
  hot_.giveUpWhenRejected = options.giveUpWhenRejected;
  if (cold_.maxElapsed >= 0) {
    hot_.flags |= kTimeBudget;
  }
  if (cold_.maxElapsed >= 0 || cold_.attemptTimeout >= 0) {
    hot_.flags |= kTimeLimited;
  }
  if (callbacks.cancel.canBeCancelled()) {
    hot_.flags |= kCancellable;
  }
}

RetryAction RetryMachine::step(nanoseconds now, const RetryInput& what) {
  const std::int64_t time = now.count();
  switch (what.kind_) {
    case RetryInput::Kind::start:
      if (hot_.phase != Phase::idle) {
        misfit("start after the run began");
      }
      cold_.start = time;
      return startNextAttempt(time);

    case RetryInput::Kind::succeeded:
      if (hot_.phase != Phase::attempting) {
        misfit("an attempt's end with no attempt in flight");
      }
      hot_.failure = byteOf(RetryEvent::Failure::none);
      clearError();
      // One test for both guards, so that a run with neither pays no more.
      if ((hot_.flags & (kBreaker | kLimiter)) != 0) {
        tellBreaker(time, false);
        if (cold_.limiterPermit.holds()) {
          if (cancelFired()) {
            cold_.limiterPermit.release();
          } else {
            cold_.limiterPermit.succeeded(now);
          }
        }
      }
      if (RetryBudget* budget = budgetToTell()) {
        budget->recordSuccess(now);
      }
      hot_.reason = byteOf(StopReason::succeeded);
      hot_.phase = Phase::done;
      notify(RetryEvent::Kind::succeeded);
      return {RetryAction::Kind::done, {}};

    case RetryInput::Kind::failed:
    case RetryInput::Kind::failedWithCode:
    case RetryInput::Kind::threw:
      if (hot_.phase != Phase::attempting) {
        misfit("an attempt's end with no attempt in flight");
      }
      // A failure must say what failed: a clear code is no error at all,
      // and a null exception could be neither classified nor rethrown.
      if (what.kind_ == RetryInput::Kind::failedWithCode &&
          what.codeValue_ == 0) {
        misfit("failedWith() a clear std::error_code");
      }
      if (what.kind_ == RetryInput::Kind::threw && !what.error_) {
        misfit("threw() a null std::exception_ptr");
      }
      return attemptFailed(time, what);

    case RetryInput::Kind::waited:
    case RetryInput::Kind::waitCut:
      if (hot_.phase != Phase::waiting) {
        misfit("a wait's end with no wait in progress");
      }
      if (what.kind_ == RetryInput::Kind::waitCut) {
        hot_.waited = saturatingAdd(
            hot_.waited, std::max<std::int64_t>(what.lasted_.count(), 0));
        return stop(StopReason::cancelled);
      }
      hot_.waited = saturatingAdd(hot_.waited, hot_.length);
      return startNextAttempt(time);

    case RetryInput::Kind::cancel:
      hot_.flags |= kCancelled;
      return {hot_.phase == Phase::attempting || hot_.phase == Phase::waiting
                  ? RetryAction::Kind::interrupt
                  : RetryAction::Kind::none,
              {}};
  }
  misfit("an input of no known kind");
}

bool RetryMachine::cancelFired() const noexcept {
  return (hot_.flags & kCancelled) != 0 || ((hot_.flags & kCancellable) != 0 &&
                                            hot_.callbacks->cancel.cancelled());
}

bool RetryMachine::budgetAllowsAttemptAfter(std::int64_t now,
                                            std::int64_t more) const {
  // At least a nanosecond must be left: an attempt never starts with
  // nothing of the budget.
  const std::int64_t needed = std::max<std::int64_t>(cold_.minAttemptTime, 1);
  const std::int64_t elapsed = std::max<std::int64_t>(now - cold_.start, 0);
  // Subtracted, not added: a sum saturating at the maximum would pass for
  // one that fits a budget of nanoseconds::max().
  return elapsed <= cold_.maxElapsed && needed <= cold_.maxElapsed - elapsed &&
         more <= cold_.maxElapsed - elapsed - needed;
}

RetryAction RetryMachine::startNextAttempt(std::int64_t now) {
  if (cancelFired()) {
    return stop(StopReason::cancelled);
  }
  if ((hot_.flags & kTimeBudget) != 0) {
    // The first attempt always starts; the waits before the others left
    // room for them, unless the driver's clock ran late.
    if (hot_.attempts > 0 && !budgetAllowsAttemptAfter(now, 0)) {
      return stop(StopReason::deadlineReached);
    }
    hot_.length =
        std::max<std::int64_t>(cold_.maxElapsed - (now - cold_.start), 0);
  }
  if (RetryBudget* budget = budgetToTell();
      budget != nullptr && hot_.attempts == 0) {
    // Asked before the breaker and the limiter: a call the throttle
    // refuses makes no attempt and takes nothing of either.
    if (!budget->tryRequest(nanoseconds(now))) {
      return stop(StopReason::throttled);
    }
    budget->recordRequest(nanoseconds(now));
  }
  if ((hot_.flags & kBreaker) != 0) {
    CircuitAdmission admission =
        hot_.callbacks->breaker->admit(nanoseconds(now));
    if (!admission) {
      return attemptRejected(now, admission.rejection());
    }
    cold_.permit = std::move(admission.permit());
  }
  // Asked after the breaker, so that an attempt the breaker rejects takes
  // no slot of the limit from the calls that do go out.
  if ((hot_.flags & kLimiter) != 0) {
    LimiterAdmission admission =
        hot_.callbacks->limiter->tryAcquire(nanoseconds(now));
    if (!admission) {
      return attemptLimited(now);
    }
    cold_.limiterPermit = std::move(admission.permit());
  }
  ++hot_.attempts;
  hot_.phase = Phase::attempting;
  return {RetryAction::Kind::startAttempt, {}};
}

RetryAction RetryMachine::attemptRejected(std::int64_t now,
                                          const CircuitRejection& rejection) {
  // The attempt counts, so that a breaker that stays open ends the run
  // after maxAttempts; but it never ran, so neither the retry budget nor
  // the breaker hears of it as a failure.
  ++hot_.attempts;
  ++cold_.rejected;
  hot_.phase = Phase::attempting;
  hot_.failure = byteOf(RetryEvent::Failure::rejected);
  clearError();
  notify(RetryEvent::Kind::attemptFailed);
  if (hot_.attempts >= hot_.maxAttempts || hot_.giveUpWhenRejected) {
    return stop(StopReason::circuitOpen);
  }
  // The time left open, as a retryAfter hint is; a half-open breaker whose
  // trials are all out names none, and the policy's backoff waits instead.
  const std::int64_t wait =
      rejection.retryAfter.count() > 0
          ? std::min<std::int64_t>(rejection.retryAfter.count(),
                                   cold_.maxRetryAfter)
          : nextBackoffWait();
  if ((hot_.flags & kTimeBudget) != 0 && !budgetAllowsAttemptAfter(now, wait)) {
    return stop(StopReason::circuitOpen);
  }
  hot_.length = wait;
  hot_.phase = Phase::waiting;
  notify(RetryEvent::Kind::waiting);
  return {RetryAction::Kind::wait, nanoseconds(wait)};
}

RetryAction RetryMachine::attemptLimited(std::int64_t now) {
  // The attempt never ran: the breaker's trial goes back unjudged, and
  // neither it nor the retry budget hears of the rejection. It counts as an
  // attempt, so that a limiter that stays full ends the run after
  // maxAttempts, and waits the policy's backoff: a full limiter names no
  // time at which a slot comes free.
  if (cold_.permit.holds()) {
    cold_.permit.ignored();
  }
  ++hot_.attempts;
  ++cold_.limited;
  hot_.phase = Phase::attempting;
  hot_.failure = byteOf(RetryEvent::Failure::limited);
  clearError();
  notify(RetryEvent::Kind::attemptFailed);
  if (hot_.attempts >= hot_.maxAttempts) {
    return stop(StopReason::limited);
  }
  const std::int64_t wait = nextBackoffWait();
  if ((hot_.flags & kTimeBudget) != 0 && !budgetAllowsAttemptAfter(now, wait)) {
    return stop(StopReason::limited);
  }
  hot_.length = wait;
  hot_.phase = Phase::waiting;
  notify(RetryEvent::Kind::waiting);
  return {RetryAction::Kind::wait, nanoseconds(wait)};
}

void RetryMachine::tellLimiterOfFailure(std::int64_t now) {
  LimiterPermit& permit = cold_.limiterPermit;
  if (!permit.holds()) {
    return;
  }
  // A permanent failure is an answer about the request, not the load (and
  // a fast one would teach a round trip no real call has), and one after a
  // cancel says nothing at all: both give the slot back unjudged. Any other
  // failure says the dependency could not serve the call now.
  if ((hot_.flags & kPermanent) != 0 || cancelFired()) {
    permit.release();
  } else if (hot_.failure == byteOf(RetryEvent::Failure::errorCode) &&
             cold_.lastCode == std::errc::timed_out) {
    permit.timedOut(nanoseconds(now));
  } else {
    permit.dropped(nanoseconds(now));
  }
}

std::int64_t RetryMachine::nextBackoffWait() {
  // A run with jitter and no seed draws its seed only now, as its first
  // wait is, so that a run that never waits never draws one.
  if ((hot_.flags & kSeeded) == 0) {
    hot_.schedule.reseed(detail::drawRunSeed());
    hot_.flags |= kSeeded;
  }
  return hot_.schedule.next().count();
}

void RetryMachine::tellBreaker(std::int64_t now, bool failed) {
  if (!cold_.permit.holds()) {
    return;
  }
  // An attempt that ends after a cancel says nothing of the dependency.
  if (cancelFired()) {
    cold_.permit.ignored();
  } else if (failed) {
    cold_.permit.failed(nanoseconds(now));
  } else {
    cold_.permit.succeeded(nanoseconds(now));
  }
}

RetryAction RetryMachine::attemptFailed(std::int64_t now,
                                        const RetryInput& what) {
  // The failure is told before it is classified, so that an observer sees
  // it even when the classifier throws; the breaker first of all, so that
  // it counts the failure whatever throws after.
  if ((hot_.flags & kBreaker) != 0) {
    tellBreaker(now, true);
  }
  RetryDecision decision = what.decision_;
  switch (what.kind_) {
    case RetryInput::Kind::failedWithCode:
      hot_.failure = byteOf(RetryEvent::Failure::errorCode);
      cold_.lastCode.assign(what.codeValue_, *what.codeCategory_);
      clearError();
      notify(RetryEvent::Kind::attemptFailed);
      if (!what.decided_) {
        decision = (hot_.flags & kClassifiesCodes) != 0
                       ? hot_.callbacks->retryOnError(cold_.lastCode)
                       : RetryDecision::stop();
      }
      break;
    case RetryInput::Kind::threw:
      hot_.failure = byteOf(RetryEvent::Failure::exception);
      cold_.lastError = what.error_;
      hot_.flags |= kHoldsError;
      notify(RetryEvent::Kind::attemptFailed);
      decision = (hot_.flags & kClassifiesExceptions) != 0
                     ? hot_.callbacks->retryOn(cold_.lastError)
                     : RetryDecision::stop();
      break;
    default:
      hot_.failure = byteOf(RetryEvent::Failure::value);
      clearError();
      notify(RetryEvent::Kind::attemptFailed);
      break;
  }
  // Read after the switch, which may have changed the flags (the error held).
  auto flags =
      static_cast<std::uint16_t>(hot_.flags & ~(kPermanent | kRetryAfter));
  if (decision.kind_ == RetryDecision::Kind::stop) {
    flags |= kPermanent;
  } else if (decision.kind_ == RetryDecision::Kind::retryAfter) {
    flags |= kRetryAfter;
    hot_.length = decision.wait_.count();
  }
  hot_.flags = flags;
  if ((flags & kLimiter) != 0) {
    tellLimiterOfFailure(now);
  }

  // A cancel that fired ends the run as cancelled, whatever the attempt
  // ended with; neither it nor a permanent failure is a failure that the
  // shared budget should count against other callers' retries.
  if (cancelFired()) {
    return stop(StopReason::cancelled);
  }
  if ((flags & kPermanent) != 0) {
    return stop(StopReason::notRetryable);
  }
  if (RetryBudget* budget = budgetToTell()) {
    budget->recordFailure(nanoseconds(now));
  }
  return decideNextWait(now);
}

RetryAction RetryMachine::decideNextWait(std::int64_t now) {
  if (hot_.attempts >= hot_.maxAttempts) {
    return stop(StopReason::attemptsExhausted);
  }
  const std::int64_t wait =
      (hot_.flags & kRetryAfter) != 0
          ? std::clamp<std::int64_t>(hot_.length, 0, cold_.maxRetryAfter)
          : nextBackoffWait();
  if ((hot_.flags & kTimeBudget) != 0 && !budgetAllowsAttemptAfter(now, wait)) {
    return stop(StopReason::deadlineReached);
  }
  // Asked last, so that a retry it grants is one that really follows.
  if (RetryBudget* budget = budgetToTell();
      budget != nullptr && !budget->tryRetry(nanoseconds(now))) {
    return stop(StopReason::budgetExhausted);
  }
  hot_.length = wait;
  hot_.phase = Phase::waiting;
  notify(RetryEvent::Kind::waiting);
  return {RetryAction::Kind::wait, nanoseconds(wait)};
}

void RetryMachine::clearError() noexcept {
  // Tested first: clearing an exception_ptr is a call into the runtime, and
  // this is the path of every failed attempt.
  if ((hot_.flags & kHoldsError) != 0) {
    cold_.lastError = nullptr;
    hot_.flags &= static_cast<std::uint16_t>(~kHoldsError);
  }
}

RetryAction RetryMachine::stop(StopReason reason) {
  hot_.reason = byteOf(reason);
  hot_.phase = Phase::done;
  notify(RetryEvent::Kind::gaveUp);
  return {RetryAction::Kind::done, {}};
}

Attempt RetryMachine::attempt() const {
  if (hot_.phase == Phase::idle) {
    misfit("attempt() before the run started");
  }
  Attempt context;
  context.number = hot_.attempts;
  context.cancel = hot_.callbacks->cancel;
  // Most runs set no time limit: they need nothing of the cold state. Once
  // the attempt has ended, the phase's length is no longer its time left.
  if ((hot_.flags & kTimeLimited) == 0 || hot_.phase != Phase::attempting) {
    return context;
  }
  const std::int64_t timeLeft =
      (hot_.flags & kTimeBudget) != 0 ? hot_.length : -1;
  if (timeLeft >= 0) {
    context.timeLeft = nanoseconds(timeLeft);
  }
  if (cold_.attemptTimeout >= 0 && timeLeft >= 0) {
    context.timeout = nanoseconds(std::min(cold_.attemptTimeout, timeLeft));
  } else if (cold_.attemptTimeout >= 0) {
    context.timeout = nanoseconds(cold_.attemptTimeout);
  } else {
    context.timeout = context.timeLeft;
  }
  return context;
}

RetryReport RetryMachine::report(nanoseconds now) const noexcept {
  RetryReport report;
  report.attempts = hot_.attempts;
  report.rejected = cold_.rejected;
  report.limited = cold_.limited;
  report.waited = nanoseconds(hot_.waited);
  report.elapsed = nanoseconds(now.count() - cold_.start);
  report.reason = static_cast<StopReason>(hot_.reason);
  return report;
}

std::exception_ptr RetryMachine::exceptionToRethrow() const noexcept {
  if ((hot_.flags & kHoldsError) == 0 || hot_.phase != Phase::done) {
    return nullptr;
  }
  if ((hot_.flags & kPermanent) != 0) {
    return cold_.lastError;
  }
  const auto reason = static_cast<StopReason>(hot_.reason);
  const bool gaveUp =
      reason != StopReason::succeeded && reason != StopReason::cancelled;
  return (hot_.flags & kRethrowOnGiveUp) != 0 && gaveUp ? cold_.lastError
                                                        : nullptr;
}

std::exception_ptr RetryMachine::takeError() noexcept {
  hot_.flags &= static_cast<std::uint16_t>(~kHoldsError);
  return std::move(cold_.lastError);
}

void RetryMachine::abandon() noexcept {
  if (hot_.phase == Phase::done) {
    return;
  }
  hot_.reason = byteOf(StopReason::notRetryable);
  hot_.phase = Phase::done;
  cold_.permit.ignored();
  cold_.limiterPermit.release();
  try {
    notify(RetryEvent::Kind::gaveUp);
  } catch (...) {
    // The exception that is passing out is the one the caller must see.
  }
}

void RetryMachine::sendEvent(RetryEvent::Kind kind) {
  // Made once: a default std::error_code asks the library for its category
  // each time, and every event of every run would pay for it.
  static const std::error_code noCode;
  const bool failed = kind == RetryEvent::Kind::attemptFailed;
  const auto failure = failed ? static_cast<RetryEvent::Failure>(hot_.failure)
                              : RetryEvent::Failure::none;
  const RetryEvent event{
      kind,
      hot_.attempts,
      failure,
      failed ? cold_.lastError : nullptr,
      failure == RetryEvent::Failure::errorCode ? cold_.lastCode : noCode,
      kind == RetryEvent::Kind::waiting ? nanoseconds(hot_.length)
                                        : nanoseconds{},
      static_cast<StopReason>(hot_.reason)};
  // Set while the observer runs: if it throws, it stays set, and the
  // observer is never called again.
  hot_.flags |= kObserverThrew;
  hot_.callbacks->observer(event);
  hot_.flags &= static_cast<std::uint16_t>(~kObserverThrew);
}

}  // namespace v3
}  // namespace idioms
