#include "idioms/retry/retry_run.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <random>
#include <system_error>

#include "idioms/retry/budget.hpp"

namespace idioms {
inline namespace v3 {
namespace detail {
namespace {

using std::chrono::nanoseconds;

// Returns a + b for non-negative durations, saturating at the maximum.
nanoseconds saturatingAdd(nanoseconds a, nanoseconds b) {
  return a > nanoseconds::max() - b ? nanoseconds::max() : a + b;
}

std::optional<nanoseconds> nonNegative(std::optional<nanoseconds> duration) {
  if (!duration) {
    return std::nullopt;
  }
  return std::max(*duration, nanoseconds{});
}

// A seed drawn for one call, so that callers who give none never share a
// sequence of waits; std::random_device keeps no state of ours between
// calls.
std::uint64_t freshSeed() {
  std::random_device device;
  return (std::uint64_t{device()} << 32U) ^ device();
}

}  // namespace

RetryRun::RetryRun(const RetryPolicy& policy, const RetryOptions& options)
    : options_(options),
      maxAttempts_(policy.maxAttempts == 0 ? 1 : policy.maxAttempts),
      maxElapsed_(nonNegative(policy.maxElapsed)),
      attemptTimeout_(nonNegative(policy.attemptTimeout)),
      minAttemptTime_(std::max(policy.minAttemptTime, nanoseconds{})),
      maxRetryAfter_(std::max(policy.maxRetryAfter, nanoseconds{})),
      backoff_(policy.backoff),
      clock_(options.clock != nullptr ? *options.clock : steadyClock_),
      start_(clock_.now()) {}

bool RetryRun::budgetAllowsAttemptAfter(nanoseconds more) {
  // At least a nanosecond must be left: an attempt never starts with
  // nothing of the budget.
  const nanoseconds needed = std::max(minAttemptTime_, nanoseconds(1));
  return saturatingAdd(saturatingAdd(clock_.now() - start_, more), needed) <=
         *maxElapsed_;
}

bool RetryRun::startAttempt() {
  if (options_.cancel.cancelled()) {
    stop(StopReason::cancelled);
    return false;
  }
  if (maxElapsed_) {
    // The first attempt always starts; the waits before the others left
    // room for them, unless the clock ran late.
    if (report_.attempts > 0 && !budgetAllowsAttemptAfter(nanoseconds{})) {
      stop(StopReason::deadlineReached);
      return false;
    }
    timeLeft_ = std::max(*maxElapsed_ - (clock_.now() - start_), nanoseconds{});
  }
  if (report_.attempts == 0 && options_.budget != nullptr) {
    options_.budget->recordRequest(clock_.now());
  }
  ++report_.attempts;
  return true;
}

Attempt RetryRun::attempt() const {
  Attempt context;
  context.number = report_.attempts;
  context.timeLeft = timeLeft_;
  if (attemptTimeout_ && timeLeft_) {
    context.timeout = std::min(*attemptTimeout_, *timeLeft_);
  } else {
    context.timeout = attemptTimeout_ ? attemptTimeout_ : timeLeft_;
  }
  context.cancel = options_.cancel;
  return context;
}

void RetryRun::succeeded() {
  report_.reason = StopReason::succeeded;
  failure_ = RetryEvent::Failure::none;
  lastError_ = nullptr;
  if (options_.budget != nullptr) {
    options_.budget->recordSuccess(clock_.now());
  }
  ended_ = true;
  notify(RetryEvent::Kind::succeeded);
}

void RetryRun::takeDecision(const RetryDecision& decision) {
  permanent_ = decision.kind_ == RetryDecision::Kind::stop;
  hasRetryAfter_ = decision.kind_ == RetryDecision::Kind::retryAfter;
  retryAfter_ = decision.wait_;
}

void RetryRun::recordFailure(RetryEvent::Failure kind,
                             const RetryDecision& decision) {
  failure_ = kind;
  takeDecision(decision);
  if (options_.budget != nullptr) {
    options_.budget->recordFailure(clock_.now());
  }
  notify(RetryEvent::Kind::attemptFailed);
}

void RetryRun::failed(RetryEvent::Failure kind, const RetryDecision& decision) {
  // Tested first: clearing an exception_ptr is a call into the runtime, and
  // this is the path of every failed attempt.
  if (lastError_) {
    lastError_ = nullptr;
  }
  recordFailure(kind, decision);
}

void RetryRun::failedWithCode(const std::error_code& code,
                              const std::optional<RetryDecision>& decision) {
  if (lastError_) {
    lastError_ = nullptr;
  }
  lastCode_ = code;
  // Recorded as permanent until classified: the event goes out before the
  // classifier runs, so that an observer sees the failure even when the
  // classifier throws.
  recordFailure(RetryEvent::Failure::errorCode,
                decision.value_or(RetryDecision::stop()));
  if (!decision && options_.retryOnError) {
    takeDecision(options_.retryOnError(code));
  }
}

bool RetryRun::threw(const std::exception_ptr& error) {
  lastError_ = error;
  // As above: the event first, then the classifier.
  recordFailure(RetryEvent::Failure::exception, RetryDecision::stop());
  if (options_.retryOn) {
    takeDecision(options_.retryOn(error));
  }
  if (permanent_) {
    // The exception passes out as it is; the report goes with it.
    lastError_ = nullptr;
    stop(StopReason::notRetryable);
    return false;
  }
  return true;
}

// Inline, and so used only in this file: it is the body of both nextWait()
// and the blocking wait, which is on the path of every failed attempt.
inline bool RetryRun::decideNextWait() {
  if (permanent_) {
    stop(StopReason::notRetryable);
    return false;
  }
  if (report_.attempts >= maxAttempts_) {
    stop(StopReason::attemptsExhausted);
    return false;
  }

  nanoseconds wait{};
  if (hasRetryAfter_) {
    wait = std::clamp(retryAfter_, nanoseconds{}, maxRetryAfter_);
  } else {
    if (!schedule_) {
      schedule_.emplace(backoff_, options_.seed ? *options_.seed
                                  : backoff_.jitter == Jitter::none
                                      ? 0
                                      : freshSeed());
    }
    wait = schedule_->next();
  }

  if (maxElapsed_ && !budgetAllowsAttemptAfter(wait)) {
    stop(StopReason::deadlineReached);
    return false;
  }
  if (options_.cancel.cancelled()) {
    stop(StopReason::cancelled);
    return false;
  }
  // Asked last, so that a retry it grants is one that really follows.
  if (options_.budget != nullptr && !options_.budget->tryRetry(clock_.now())) {
    stop(StopReason::budgetExhausted);
    return false;
  }

  notify(RetryEvent::Kind::waiting, wait);
  nextWait_ = wait;
  return true;
}

std::optional<nanoseconds> RetryRun::nextWait() {
  if (!decideNextWait()) {
    return std::nullopt;
  }
  return nextWait_;
}

bool RetryRun::waited(nanoseconds waitedFor, bool completed) {
  report_.waited =
      saturatingAdd(report_.waited, std::max(waitedFor, nanoseconds{}));
  if (!completed) {
    stop(StopReason::cancelled);
  }
  return completed;
}

bool RetryRun::waitBeforeNextAttempt() {
  if (!decideNextWait()) {
    return false;
  }
  const nanoseconds wait = nextWait_;
  // A zero wait on real time is no wait at all. On an injected clock it is
  // still handed over, since that clock may count it; but reading the time
  // for it would cost more than the wait.
  if (wait.count() == 0) {
    return &clock_ == &steadyClock_ ||
           waited({}, clock_.sleepFor(wait, options_.cancel));
  }
  const nanoseconds before = clock_.now();
  if (!clock_.sleepFor(wait, options_.cancel)) {
    return waited(clock_.now() - before, false);
  }
  return waited(wait, true);
}

RetryReport RetryRun::finish() {
  report_.elapsed = clock_.now() - start_;
  if (lastError_ && options_.rethrowOnGiveUp &&
      report_.reason != StopReason::succeeded &&
      report_.reason != StopReason::cancelled) {
    std::rethrow_exception(lastError_);
  }
  return report_;
}

void RetryRun::abandon() noexcept {
  if (ended_ || observerThrew_) {
    return;
  }
  try {
    stop(StopReason::notRetryable);
  } catch (...) {
    // The exception that is passing out is the one the caller must see.
  }
}

void RetryRun::stop(StopReason reason) {
  report_.reason = reason;
  ended_ = true;
  notify(RetryEvent::Kind::gaveUp);
}

void RetryRun::sendEvent(RetryEvent::Kind kind, nanoseconds wait) {
  // Made once: a default std::error_code asks the library for its category
  // each time, and every event of every run would pay for it.
  static const std::error_code noCode;
  const bool failed = kind == RetryEvent::Kind::attemptFailed;
  const RetryEvent event{
      kind,
      report_.attempts,
      failed ? failure_ : RetryEvent::Failure::none,
      failed ? lastError_ : nullptr,
      failed && failure_ == RetryEvent::Failure::errorCode ? lastCode_ : noCode,
      wait,
      report_.reason};
  // Set while the observer runs: if it throws, it stays set, and the
  // observer is never called again.
  observerThrew_ = true;
  options_.observer(event);
  observerThrew_ = false;
}

}  // namespace detail
}  // namespace v3
}  // namespace idioms
