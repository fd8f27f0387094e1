#include "idioms/retry/hedge_machine.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "idioms/retry/budget.hpp"
#include "idioms/retry/latency_tracker.hpp"

namespace idioms {
inline namespace v3 {
namespace {

using std::chrono::nanoseconds;

// An absent limit becomes -1, so a limit is set when it is >= 0; a negative duration becomes 0, a
// limit that has already run out.
std::int64_t orNone(const std::optional<nanoseconds>& duration) {
  return duration ? std::max<std::int64_t>(duration->count(), 0) : -1;
}

// Attempts count from 1, so attempt 3 is 1 << 2 = 4. Attempt 0 would shift by far too much, so
// step() checks the range before it calls this.
std::uint16_t bitOf(std::uint32_t attempt) {
  return static_cast<std::uint16_t>(1U << (attempt - 1));
}

// a + b for b >= 0, saturating.
std::int64_t later(std::int64_t a, std::int64_t b) {
  return a > INT64_MAX - b ? INT64_MAX : a + b;
}

}  // namespace

HedgeMachine::HedgeMachine(const HedgePolicy& policy,
                           const RetryOptions& options)
    : HedgeMachine(
          policy, options,
          RetryCallbacks(static_cast<const RetryCallbacks&>(options))) {}

HedgeMachine::HedgeMachine(const HedgePolicy& policy, RetryOptions&& options)
    : HedgeMachine(policy, options, static_cast<RetryCallbacks&&>(options)) {}

HedgeMachine::HedgeMachine(const HedgePolicy& policy, const RetryOptions& flags,
                           RetryCallbacks&& callbacks)
    : maxAttempts_(std::clamp<std::uint32_t>(policy.maxAttempts, 1, kMax)),
      delay_(policy.delay),
      maxElapsed_(orNone(policy.maxElapsed)),
      attemptTimeout_(orNone(policy.attemptTimeout)),
      maxRetryAfter_(std::max<std::int64_t>(policy.maxRetryAfter.count(), 0)),
      rethrowOnGiveUp_(flags.rethrowOnGiveUp),
      giveUpWhenRejected_(flags.giveUpWhenRejected),
      callbacks_(std::move(callbacks)) {
  deadline_.fill(-1);
  if (callbacks_.breaker != nullptr || callbacks_.limiter != nullptr) {
    permits_ = std::make_unique<AttemptPermits[]>(maxAttempts_);
  }
}

void HedgeMachine::ignoreEveryPermit() noexcept {
  if (permits_) {
    for (std::uint32_t n = 1; n <= maxAttempts_; ++n) {
      permits_[n - 1].breaker.ignored();
      permits_[n - 1].limiter.release();
    }
  }
}

HedgeAction HedgeMachine::step(nanoseconds now, const HedgeInput& what) {
  const std::int64_t time = now.count();
  const bool isEnd = what.kind_ == HedgeInput::Kind::succeeded ||
                     what.kind_ == HedgeInput::Kind::failed ||
                     what.kind_ == HedgeInput::Kind::failedWithCode ||
                     what.kind_ == HedgeInput::Kind::threw;
  if ((what.kind_ == HedgeInput::Kind::start) == started_ ||
      (isEnd && (what.attempt_ < 1 || what.attempt_ > sent_ ||
                 (inFlight_ & bitOf(what.attempt_)) == 0))) {
    throw std::logic_error(
        "HedgeMachine: an input that does not fit what is in flight");
  }
  // A failure must say what failed: a clear code is no error at all, and a
  // null exception could be neither classified nor rethrown.
  if ((what.kind_ == HedgeInput::Kind::failedWithCode &&
       what.codeValue_ == 0) ||
      (what.kind_ == HedgeInput::Kind::threw && !what.error_)) {
    throw std::logic_error("HedgeMachine: a failure with no error");
  }
  starting_ = 0;
  cancelling_ = 0;
  if (done()) {
    return actionFor(time);
  }
  stepping_ = true;
  // Read first, so that no hedge starts after the cancel.
  if (started_ && !decided_ && !cancelled_ && callbacks_.cancel.cancelled()) {
    cancelAll(time);
  }
  switch (what.kind_) {
    case HedgeInput::Kind::start:
      begin(time);
      break;
    case HedgeInput::Kind::timer:
      onTimer(time);
      break;
    case HedgeInput::Kind::cancel:
      cancelAll(time);
      break;
    default:
      ended(time, what);
      break;
  }
  if (!decided_ && !cancelled_ && callbacks_.cancel.cancelled()) {
    cancelAll(time);
  }
  // The token read before the input may have marked the attempt whose end
  // this step took: only an attempt still in flight is the driver's to
  // cancel.
  cancelling_ &= inFlight_;
  stepping_ = false;
  return actionFor(time);
}

void HedgeMachine::begin(std::int64_t now) {
  started_ = true;
  start_ = now;
  if (callbacks_.cancel.cancelled()) {
    cancelled_ = true;
    decide(now, StopReason::cancelled);
    return;
  }
  if (callbacks_.budget != nullptr) {
    // Asked before the breaker and the limiter: a call the throttle
    // refuses sends no copy and takes nothing of either.
    if (!callbacks_.budget->tryRequest(nanoseconds(now))) {
      decide(now, StopReason::throttled);
      return;
    }
    callbacks_.budget->recordRequest(nanoseconds(now));
  }
  sendNext(now);
  sendHedgesDue(now);
  decideIfNothingLeft(now);
}

void HedgeMachine::sendHedgesDue(std::int64_t now) {
  // With no delay, each copy leaves the next one due at once, unless the
  // breaker held it back.
  while (nextHedgeAt_ >= 0 && nextHedgeAt_ <= now && mayHedge()) {
    sendHedge(now);
  }
}

bool HedgeMachine::sendNext(std::int64_t now) {
  CircuitPermit permit;
  if (callbacks_.breaker != nullptr) {
    CircuitAdmission admission = callbacks_.breaker->admit(nanoseconds(now));
    if (!admission) {
      rejected(now, admission.rejection());
      return false;
    }
    permit = std::move(admission.permit());
  }
  // Asked after the breaker, so that a copy it rejects takes no slot of the
  // limit; a copy the limiter rejects is not sent, and the breaker's
  // permit, dropped here, tells the breaker nothing.
  LimiterPermit limiterPermit;
  if (callbacks_.limiter != nullptr) {
    LimiterAdmission admission =
        callbacks_.limiter->tryAcquire(nanoseconds(now));
    if (!admission) {
      limited(now);
      return false;
    }
    limiterPermit = std::move(admission.permit());
  }
  // Asked after the guards, so that a hedge they reject spends nothing; a
  // hedge the budget refuses is never sent, and its permits, dropped here,
  // tell the guards nothing.
  if (admittedAny_ && callbacks_.budget != nullptr &&
      !callbacks_.budget->tryRetry(nanoseconds(now))) {
    stopSending(StopReason::budgetExhausted);
    return false;
  }
  admittedAny_ = true;
  send(now, std::move(permit), std::move(limiterPermit));
  return true;
}

void HedgeMachine::limited(std::int64_t now) {
  // As a breaker's rejection: the copy takes its number and counts in
  // maxAttempts, and neither the budget nor the breaker hears of it. But a
  // full limiter names no time at which a slot comes free, and holds back
  // nothing else: the next copy goes out after the delay, or at once when
  // an attempt in flight fails and so gives its slot back.
  const std::uint32_t n = ++sent_;
  report_.attempts = sent_;
  ++report_.limited;
  startedAt_[n - 1] = now;
  nextHedgeAt_ = -1;
  failure_ = RetryEvent::Failure::limited;
  lastError_ = nullptr;
  notify(RetryEvent::Kind::attemptFailed, n);
  const std::int64_t wait = std::max<std::int64_t>(delay_.current().count(), 0);
  if (sent_ >= maxAttempts_ || wait == 0 ||
      (maxElapsed_ >= 0 && later(now, wait) - start_ >= maxElapsed_)) {
    stopSending(StopReason::limited);
    return;
  }
  nextHedgeAt_ = later(now, wait);
}

void HedgeMachine::rejected(std::int64_t now,
                            const CircuitRejection& rejection) {
  // The attempt takes its number, so that a breaker that stays open ends
  // the call after maxAttempts; it never ran, so neither the budget nor the
  // breaker hears of it as a failure.
  const std::uint32_t n = ++sent_;
  report_.attempts = sent_;
  ++report_.rejected;
  startedAt_[n - 1] = now;
  nextHedgeAt_ = -1;
  failure_ = RetryEvent::Failure::rejected;
  lastError_ = nullptr;
  notify(RetryEvent::Kind::attemptFailed, n);
  // The time left open, as a retryAfter hint is; a half-open breaker whose
  // trials are all out names none, and the hedge delay waits instead. A
  // wait of 0 would only be rejected again at once.
  const std::int64_t wait =
      rejection.retryAfter.count() > 0
          ? std::min<std::int64_t>(rejection.retryAfter.count(), maxRetryAfter_)
          : std::max<std::int64_t>(delay_.current().count(), 0);
  if (giveUpWhenRejected_ || sent_ >= maxAttempts_ || wait == 0 ||
      (maxElapsed_ >= 0 && later(now, wait) - start_ >= maxElapsed_)) {
    stopSending(StopReason::circuitOpen);
    return;
  }
  heldUntil_ = later(now, wait);
  nextHedgeAt_ = heldUntil_;
}

void HedgeMachine::send(std::int64_t now, CircuitPermit&& permit,
                        LimiterPermit&& limiterPermit) {
  const std::uint32_t n = ++sent_;
  const std::uint16_t bit = bitOf(n);
  inFlight_ |= bit;
  starting_ |= bit;
  startedAt_[n - 1] = now;
  if (permits_) {
    permits_[n - 1].breaker = std::move(permit);
    permits_[n - 1].limiter = std::move(limiterPermit);
  }
  const Attempt context = attempt(n);
  deadline_[n - 1] =
      context.timeout ? later(now, context.timeout->count()) : -1;
  nextHedgeAt_ =
      sent_ < maxAttempts_
          ? later(now, std::max<std::int64_t>(delay_.current().count(), 0))
          : -1;
  if (nextHedgeAt_ >= 0 && maxElapsed_ >= 0 &&
      nextHedgeAt_ - start_ >= maxElapsed_) {
    // The time budget ends before the next hedge would go out.
    stopSending(StopReason::deadlineReached);
  }
  report_.attempts = sent_;
}

void HedgeMachine::sendHedge(std::int64_t now) {
  nextHedgeAt_ = -1;
  if (maxElapsed_ >= 0 && now - start_ >= maxElapsed_) {
    stopSending(StopReason::deadlineReached);
    return;
  }
  if (sendNext(now)) {
    notify(RetryEvent::Kind::hedgeSent, sent_, nanoseconds(now - start_));
  }
}

void HedgeMachine::tellBreaker(std::uint32_t attempt, std::int64_t now,
                               HedgeInput::Kind outcome) {
  if (!permits_ || !permits_[attempt - 1].breaker.holds()) {
    return;  // no breaker, or told already (at its timeout, or its cancel)
  }
  CircuitPermit& permit = permits_[attempt - 1].breaker;
  if (outcome == HedgeInput::Kind::succeeded) {
    permit.succeeded(nanoseconds(now));
  } else {
    permit.failed(nanoseconds(now));
  }
}

void HedgeMachine::tellLimiter(std::uint32_t attempt, std::int64_t now,
                               LimitOutcome outcome) {
  if (!permits_ || !permits_[attempt - 1].limiter.holds()) {
    return;  // no limiter, or told already (at its timeout, or its cancel)
  }
  permits_[attempt - 1].limiter.report(outcome, nanoseconds(now));
}

void HedgeMachine::ended(std::int64_t now, const HedgeInput& what) {
  const std::uint32_t n = what.attempt_;
  const std::uint16_t bit = bitOf(n);
  inFlight_ &= static_cast<std::uint16_t>(~bit);
  const bool timedOut = (timedOut_ & bit) != 0;
  // First of all, so that the breaker counts the outcome whatever throws
  // after; an attempt the call cancelled was reported as ignored then.
  tellBreaker(n, now, what.kind_);
  // The limiter's slot, though, is held until the copy has ended, however
  // it was stopped, so that the calls really in flight never pass the
  // limit: a copy that timed out is a timeout, and one the call cancelled
  // (a loser, or every copy after a cancel) says nothing of the load.
  if (timedOut) {
    tellLimiter(n, now, LimitOutcome::timeout);
  } else if (decided_ || cancelled_) {
    tellLimiter(n, now, LimitOutcome::ignored);
  }
  if (decided_) {
    return;  // a loser: cancelled, or draining after a permanent failure
  }
  if (what.kind_ == HedgeInput::Kind::succeeded) {
    if (!timedOut && delay_.tracker() != nullptr) {
      delay_.tracker()->record(nanoseconds(now - startedAt_[n - 1]));
    }
    report_.winner = n;
    tellLimiter(n, now, LimitOutcome::success);
    if (callbacks_.budget != nullptr) {
      callbacks_.budget->recordSuccess(nanoseconds(now));
    }
    decide(now, StopReason::succeeded);
    return;
  }
  lastFailed_ = n;
  if (timedOut) {
    // Whatever the attempt said as it was cut short, it timed out.
    lastCode_ = std::make_error_code(std::errc::timed_out);
    lastError_ = nullptr;
    failure_ = RetryEvent::Failure::errorCode;
    notify(RetryEvent::Kind::attemptFailed, n);
    retryable(now, RetryDecision::retry());
    return;
  }
  failedAttempt(now, what);
}

void HedgeMachine::failedAttempt(std::int64_t now, const HedgeInput& what) {
  const std::uint32_t n = what.attempt_;
  RetryDecision decision = what.decision_;
  lastError_ = nullptr;
  if (what.kind_ == HedgeInput::Kind::failed) {
    failure_ = RetryEvent::Failure::value;
  } else if (what.kind_ == HedgeInput::Kind::failedWithCode) {
    failure_ = RetryEvent::Failure::errorCode;
    lastCode_ = what.code();
  } else {
    failure_ = RetryEvent::Failure::exception;
    lastError_ = what.error_;
  }
  // The event goes out before the classifier runs, so that an observer sees
  // the failure even when the classifier throws.
  notify(RetryEvent::Kind::attemptFailed, n);
  if (cancelled_) {
    decideIfNothingLeft(now);
    return;
  }
  if (what.kind_ == HedgeInput::Kind::failedWithCode) {
    decision = callbacks_.retryOnError ? callbacks_.retryOnError(what.code())
                                       : RetryDecision::stop();
  } else if (what.kind_ == HedgeInput::Kind::threw) {
    decision = callbacks_.retryOn ? callbacks_.retryOn(what.error_)
                                  : RetryDecision::stop();
  }
  // A permanent failure is an answer about the request, not the load: its
  // slot goes back unjudged. Any other failure says the dependency could
  // not serve the call now.
  const bool timedOut = failure_ == RetryEvent::Failure::errorCode &&
                        lastCode_ == std::errc::timed_out;
  tellLimiter(n, now,
              !decision.retries() ? LimitOutcome::ignored
              : timedOut          ? LimitOutcome::timeout
                                  : LimitOutcome::dropped);
  if (!decision.retries()) {
    permanent_ = true;
    decide(now, StopReason::notRetryable);
    return;
  }
  retryable(now, decision);
}

void HedgeMachine::retryable(std::int64_t now, const RetryDecision& decision) {
  if (callbacks_.budget != nullptr) {
    callbacks_.budget->recordFailure(nanoseconds(now));
  }
  if (mayHedge()) {
    const std::optional<nanoseconds> hint = decision.wait();
    std::int64_t at = hint && hint->count() > 0
                          ? later(now, std::min(hint->count(), maxRetryAfter_))
                          : now;
    // A break that the breaker named holds every copy back until its end.
    at = std::max(at, heldUntil_);
    if (at > now) {
      nextHedgeAt_ = at;
      if (maxElapsed_ >= 0 && nextHedgeAt_ - start_ >= maxElapsed_) {
        stopSending(StopReason::deadlineReached);
      }
    } else {
      sendHedge(now);
    }
  }
  decideIfNothingLeft(now);
}

// The run stays open while an attempt is in flight or a hedge is planned, as either could still
// win. After that a cancel outranks the reason hedging stopped, and attemptsExhausted is what
// remains.
void HedgeMachine::decideIfNothingLeft(std::int64_t now) {
  if (decided_ || inFlight_ != 0 || nextHedgeAt_ >= 0) {
    return;
  }
  decide(now, cancelled_ ? StopReason::cancelled
              : stopped_ ? stopReason_
                         : StopReason::attemptsExhausted);
}

void HedgeMachine::onTimer(std::int64_t now) {
  if (decided_) {
    return;
  }
  for (std::uint32_t n = 1; n <= sent_; ++n) {
    const std::uint16_t bit = bitOf(n);
    if ((inFlight_ & bit) != 0 && (timedOut_ & bit) == 0 &&
        deadline_[n - 1] >= 0 && deadline_[n - 1] <= now) {
      timedOut_ |= bit;
      cancelling_ |= bit;
      if (delay_.tracker() != nullptr) {
        delay_.tracker()->record(nanoseconds(now - startedAt_[n - 1]));
      }
      // It failed at its timeout, whenever its end comes.
      tellBreaker(n, now, HedgeInput::Kind::failed);
    }
  }
  sendHedgesDue(now);
  decideIfNothingLeft(now);
}

void HedgeMachine::cancelAll(std::int64_t now) {
  if (decided_) {
    return;
  }
  cancelled_ = true;
  nextHedgeAt_ = -1;
  cancelling_ |= static_cast<std::uint16_t>(inFlight_ & ~timedOut_);
  // What they do now says nothing of the dependency; their limiter slots
  // come back as they end.
  if (permits_) {
    for (std::uint32_t n = 1; n <= maxAttempts_; ++n) {
      permits_[n - 1].breaker.ignored();
    }
  }
  decideIfNothingLeft(now);
}

void HedgeMachine::decide(std::int64_t now, StopReason reason) {
  decided_ = true;
  nextHedgeAt_ = -1;
  report_.reason = reason;
  report_.elapsed = nanoseconds(now - start_);
  // The losers: cancelled, and counted in the tracker with the time they
  // had run, which is at least what they would have taken.
  for (std::uint32_t n = 1; n <= sent_; ++n) {
    const std::uint16_t bit = bitOf(n);
    if ((inFlight_ & bit) != 0) {
      ++report_.cancelled;
      if ((timedOut_ & bit) == 0 && delay_.tracker() != nullptr &&
          reason == StopReason::succeeded) {
        delay_.tracker()->record(nanoseconds(now - startedAt_[n - 1]));
      }
      // Cancelled: how it ends says nothing of the dependency.
      if (permits_) {
        permits_[n - 1].breaker.ignored();
      }
    }
  }
  cancelling_ |= static_cast<std::uint16_t>(inFlight_ & ~timedOut_);
  if (reason == StopReason::succeeded) {
    lastError_ = nullptr;
    notify(RetryEvent::Kind::succeeded, report_.winner);
  } else {
    notify(RetryEvent::Kind::gaveUp, sent_);
  }
  finalSent_ = true;
}

HedgeAction HedgeMachine::actionFor(std::int64_t /*now*/) {
  HedgeAction action;
  action.start = starting_;
  action.cancel = cancelling_;
  action.done = done();
  // The timer is the earliest of the planned hedge and the live deadlines: a hedge at 60 with
  // deadlines 50 and 80 gives 50. Once decided, no timer is needed.
  if (!decided_) {
    std::int64_t at = nextHedgeAt_;
    for (std::uint32_t n = 1; n <= sent_; ++n) {
      const std::uint16_t bit = bitOf(n);
      if ((inFlight_ & bit) != 0 && (timedOut_ & bit) == 0 &&
          deadline_[n - 1] >= 0 && (at < 0 || deadline_[n - 1] < at)) {
        at = deadline_[n - 1];
      }
    }
    if (at >= 0) {
      action.timerAt = nanoseconds(at);
    }
  }
  return action;
}

HedgeAction HedgeMachine::abandon(std::uint16_t neverStarted) noexcept {
  // What a step that threw was about to start never started.
  if (stepping_) {
    inFlight_ &= static_cast<std::uint16_t>(~starting_);
    stepping_ = false;
  }
  inFlight_ &= static_cast<std::uint16_t>(~neverStarted);
  starting_ = 0;
  cancelling_ = 0;
  ignoreEveryPermit();
  if (!decided_) {
    decided_ = true;
    nextHedgeAt_ = -1;
    report_.reason = StopReason::notRetryable;
    report_.cancelled = 0;
    for (std::uint32_t n = 1; n <= sent_; ++n) {
      if ((inFlight_ & bitOf(n)) != 0) {
        ++report_.cancelled;
      }
    }
  }
  cancelling_ = static_cast<std::uint16_t>(inFlight_ & ~timedOut_);
  if (!finalSent_ && !observerThrew_) {
    finalSent_ = true;
    try {
      notify(RetryEvent::Kind::gaveUp, sent_);
    } catch (...) {
      // The exception that is passing out is the one the caller must see.
    }
  }
  finalSent_ = true;
  HedgeAction action;
  action.cancel = cancelling_;
  action.done = done();
  return action;
}

Attempt HedgeMachine::attempt(std::uint32_t n) const {
  if (n < 1 || n > sent_) {
    throw std::logic_error("HedgeMachine: attempt() of an attempt not sent");
  }
  Attempt context;
  context.number = n;
  context.cancel = callbacks_.cancel;
  const std::int64_t startedAt = startedAt_[n - 1];
  std::optional<nanoseconds> timeLeft;
  if (maxElapsed_ >= 0) {
    timeLeft = nanoseconds(
        std::max<std::int64_t>(maxElapsed_ - (startedAt - start_), 0));
  }
  context.timeLeft = timeLeft;
  if (attemptTimeout_ >= 0) {
    context.timeout = nanoseconds(attemptTimeout_);
    if (timeLeft && *timeLeft < *context.timeout) {
      context.timeout = timeLeft;
    }
  } else {
    context.timeout = timeLeft;
  }
  return context;
}

std::exception_ptr HedgeMachine::exceptionToRethrow() const noexcept {
  if (!decided_ || !lastError_ || report_.reason == StopReason::succeeded ||
      report_.reason == StopReason::cancelled) {
    return nullptr;
  }
  return permanent_ || rethrowOnGiveUp_ ? lastError_ : nullptr;
}

void HedgeMachine::notify(RetryEvent::Kind kind, std::uint32_t attempt,
                          nanoseconds wait) {
  if (!callbacks_.observer || observerThrew_) {
    return;
  }
  const bool failed = kind == RetryEvent::Kind::attemptFailed;
  RetryEvent event;
  event.kind = kind;
  event.attempt = attempt;
  event.failure = failed ? failure_ : RetryEvent::Failure::none;
  event.error = failed ? lastError_ : nullptr;
  if (failed && failure_ == RetryEvent::Failure::errorCode) {
    event.code = lastCode_;
  }
  event.wait = wait;
  event.reason = report_.reason;
  // Set while the observer runs: if it throws, it stays set, and the
  // observer is never called again.
  observerThrew_ = true;
  callbacks_.observer(event);
  observerThrew_ = false;
}

}  // namespace v3
}  // namespace idioms
