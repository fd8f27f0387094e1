/*
 * Checks a policy field by field and throws at the first rule it breaks, so a caller learns of one
 * fault at a time. CircuitCore runs this while initializing policy_, before it builds the window
 * and the break schedule from it, and its arithmetic relies on these ranges.
 */
#include "circuit_policy_check.hpp"

#include <chrono>
#include <stdexcept>
#include <string>

#include "idioms/retry/circuit_breaker.hpp"

namespace idioms {
inline namespace v3 {
namespace detail {
namespace {

// Whether `rate` lies in (0, 1]; NaN does not.
bool isRate(double rate) { return rate > 0.0 && rate <= 1.0; }

void require(bool holds, const char* what) {
  if (!holds) {
    throw std::invalid_argument(std::string("CircuitBreakerPolicy: ") + what);
  }
}

}  // namespace

CircuitBreakerPolicy checkedCircuitPolicy(CircuitBreakerPolicy policy) {
  const FailureThreshold& threshold = policy.failureThreshold;
  if (threshold.kind() == FailureThreshold::Kind::rate) {
    // A rate of 0 would be reached without a single failure, as the breaker opens once the
    // measured rate is at or above the threshold.
    require(isRate(threshold.failureRate()),
            "the failure rate must lie in (0, 1]");
  } else {
    require(threshold.failures() >= 1,
            "the consecutive failures must be at least 1");
  }

  const CircuitWindow& window = policy.window;
  if (window.kind() == CircuitWindow::Kind::calls) {
    require(window.calls() >= 1 && window.calls() <= CircuitWindow::kMaxCalls,
            "a count window holds 1 to CircuitWindow::kMaxCalls calls");
    // A window of 10 calls never counts more than 10, so a minimum of 20 would keep the rates from
    // ever being judged.
    require(policy.minimumCalls <= window.calls(),
            "minimumCalls must not exceed the calls of a count window");
  } else {
    require(
        window.buckets() >= 1 && window.buckets() <= CircuitWindow::kMaxBuckets,
        "a time window has 1 to CircuitWindow::kMaxBuckets buckets");
    // The bucket count was checked above, so the remainder cannot divide by zero. 1000 ns in 3
    // buckets is refused: widths of 333 ns would cover only 999.
    require(window.length() > std::chrono::nanoseconds{} &&
                window.length().count() % window.buckets() == 0,
            "a time window's length must be positive and a whole number "
            "of nanoseconds per bucket");
  }
  require(policy.minimumCalls >= 1, "minimumCalls must be at least 1");

  if (policy.slowCall) {
    require(policy.slowCall->duration > std::chrono::nanoseconds{},
            "the slow-call duration must be positive");
    require(isRate(policy.slowCall->rate),
            "the slow-call rate must lie in (0, 1]");
  }

  require(policy.halfOpenTrials >= 1 &&
              policy.halfOpenTrials <= CircuitBreakerPolicy::kMaxHalfOpenTrials,
          "halfOpenTrials must lie in 1 to kMaxHalfOpenTrials");
  // Keeps halfOpenTrials - closeAfter, the bad trials a half-open period tolerates, from falling
  // below zero. With 5 trials and closeAfter 3, two may go bad and the third reopens the breaker.
  require(policy.closeAfter >= 1 && policy.closeAfter <= policy.halfOpenTrials,
          "closeAfter must lie in 1 to halfOpenTrials");
  require(
      !policy.maxHalfOpen || *policy.maxHalfOpen > std::chrono::nanoseconds{},
      "maxHalfOpen must be positive");
  require(policy.breakDuration.initial > std::chrono::nanoseconds{} &&
              policy.breakDuration.cap > std::chrono::nanoseconds{},
          "the break duration's initial wait and cap must be positive");
  return policy;
}

}  // namespace detail
}  // namespace v3
}  // namespace idioms
