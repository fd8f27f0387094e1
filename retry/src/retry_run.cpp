#include <chrono>
#include <cstdint>
#include <exception>
#include <limits>
#include <optional>
#include <random>

#include "idioms/retry/retry_loop.hpp"

namespace idioms {

const char* toString(StopReason reason) noexcept {
  switch (reason) {
    case StopReason::succeeded:
      return "succeeded";
    case StopReason::attemptsExhausted:
      return "attemptsExhausted";
    case StopReason::deadlineReached:
      return "deadlineReached";
    case StopReason::cancelled:
      return "cancelled";
    case StopReason::notRetryable:
      return "notRetryable";
  }
  return "unknown";
}

namespace detail {
namespace {

using std::chrono::nanoseconds;

// Returns a + b for non-negative durations, saturating at the maximum.
nanoseconds saturatingAdd(nanoseconds a, nanoseconds b) {
  return a > nanoseconds::max() - b ? nanoseconds::max() : a + b;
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
      maxElapsed_(policy.maxElapsed),
      backoff_(policy.backoff),
      clock_(options.clock != nullptr ? *options.clock : steadyClock_),
      start_(clock_.now()) {}

bool RetryRun::startAttempt() {
  if (options_.cancel.cancelled()) {
    stop(StopReason::cancelled);
    return false;
  }
  ++report_.attempts;
  return true;
}

void RetryRun::succeeded() {
  report_.reason = StopReason::succeeded;
  lastError_ = nullptr;
  notify(RetryEvent::Kind::succeeded);
}

void RetryRun::failed() {
  // Tested first: clearing an exception_ptr is a call into the runtime, and
  // this is the path of every failed attempt.
  if (lastError_) {
    lastError_ = nullptr;
  }
  retryAfter_.reset();
  notify(RetryEvent::Kind::attemptFailed);
}

bool RetryRun::threw(const std::exception_ptr& error) {
  lastError_ = error;
  notify(RetryEvent::Kind::attemptFailed);
  const RetryDecision decision =
      options_.retryOn ? options_.retryOn(error) : RetryDecision::stop();
  if (!decision.retries()) {
    // The exception passes out as it is; the report goes with it.
    lastError_ = nullptr;
    stop(StopReason::notRetryable);
    return false;
  }
  retryAfter_ = decision.wait();
  return true;
}

bool RetryRun::waitBeforeNextAttempt() {
  if (report_.attempts >= maxAttempts_) {
    stop(StopReason::attemptsExhausted);
    return false;
  }

  nanoseconds wait{};
  if (retryAfter_) {
    wait = std::max(*retryAfter_, nanoseconds{});
  } else {
    if (!schedule_) {
      schedule_.emplace(backoff_, options_.seed ? *options_.seed
                                  : backoff_.jitter == Jitter::none
                                      ? 0
                                      : freshSeed());
    }
    wait = schedule_->next();
  }

  if (maxElapsed_ &&
      saturatingAdd(clock_.now() - start_, wait) > *maxElapsed_) {
    stop(StopReason::deadlineReached);
    return false;
  }
  if (options_.cancel.cancelled()) {
    stop(StopReason::cancelled);
    return false;
  }

  notify(RetryEvent::Kind::waiting, wait);
  // A zero wait on real time is no wait at all. On an injected clock it is
  // still handed over, since that clock may count it; but reading the time
  // for it would cost more than the wait.
  if (wait.count() == 0 && &clock_ == &steadyClock_) {
    return true;
  }
  const nanoseconds before = wait.count() > 0 ? clock_.now() : nanoseconds{};
  if (!clock_.sleepFor(wait, options_.cancel)) {
    if (wait.count() > 0) {
      report_.waited = saturatingAdd(report_.waited, clock_.now() - before);
    }
    stop(StopReason::cancelled);
    return false;
  }
  report_.waited = saturatingAdd(report_.waited, wait);
  return true;
}

RetryReport RetryRun::finish() {
  report_.elapsed = clock_.now() - start_;
  if (lastError_ && (report_.reason == StopReason::attemptsExhausted ||
                     report_.reason == StopReason::deadlineReached)) {
    std::rethrow_exception(lastError_);
  }
  return report_;
}

void RetryRun::stop(StopReason reason) {
  report_.reason = reason;
  notify(RetryEvent::Kind::gaveUp);
}

void RetryRun::notify(RetryEvent::Kind kind, nanoseconds wait) {
  if (!options_.observer) {
    return;
  }
  RetryEvent event{
      kind, report_.attempts,
      kind == RetryEvent::Kind::attemptFailed ? lastError_ : nullptr};
  event.wait = wait;
  event.reason = report_.reason;
  options_.observer(event);
}

}  // namespace detail
}  // namespace idioms
