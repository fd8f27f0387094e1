// How the simulated clients use a circuit breaker: the policy each breaker
// follows, and how long a retry waits after its breaker rejected an attempt.

#ifndef IDIOMS_OVERLOAD_BREAKER_RULES_HPP
#define IDIOMS_OVERLOAD_BREAKER_RULES_HPP

#include <chrono>
#include <cstdint>
#include <optional>

#include "idioms/retry/circuit_breaker.hpp"
#include "tools/overload/random_draws.hpp"

namespace idioms::overload {

// Returns `policy` with the seed of its breaks' jitter made from the run's
// `seed` and `breaker`, the breaker's number within the run, whatever seed
// `policy` had: a seed repeats the run, and no two breakers of one run
// share their breaks.
inline CircuitBreakerPolicy breakerPolicy(CircuitBreakerPolicy policy,
                                          std::uint64_t seed,
                                          std::uint64_t breaker) {
  constexpr std::uint64_t kBreakerStreams = 1000;
  policy.seed = mix(seed, kBreakerStreams + breaker);
  return policy;
}

// Returns how long a retry waits after a rejection, or nothing when it
// should give up: the rejection's retryAfter, the time left of the break,
// exactly, when it is no longer than `cap`, the longest wait of the
// retries' backoff; nothing when it is longer, since a retry sent before
// the break ends is sure to be rejected too (an isolated breaker's
// nanoseconds::max() included); and `backoffWait`, the wait the retry's
// schedule gives, when the rejection names no time (a half-open breaker
// whose trials are all out).
inline std::optional<std::chrono::nanoseconds> waitAfterRejection(
    const CircuitRejection& rejection, std::chrono::nanoseconds backoffWait,
    std::chrono::nanoseconds cap) {
  if (rejection.retryAfter <= std::chrono::nanoseconds{0}) {
    return backoffWait;
  }
  if (rejection.retryAfter > cap) {
    return std::nullopt;
  }
  return rejection.retryAfter;
}

}  // namespace idioms::overload

#endif  // IDIOMS_OVERLOAD_BREAKER_RULES_HPP
