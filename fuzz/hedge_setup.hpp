// Decodes the head of a fuzzer's input into what a HedgeMachine is made
// with: its policy (the delay's tracker is the caller's) and the flags of
// its options.

#ifndef IDIOMS_FUZZ_HEDGE_SETUP_HPP
#define IDIOMS_FUZZ_HEDGE_SETUP_HPP

#include <chrono>
#include <idioms/retry/hedge_policy.hpp>
#include <idioms/retry/latency_tracker.hpp>

#include "byte_reader.hpp"
#include "retry_setup.hpp"

namespace fuzzing {

inline idioms::HedgeDelay readHedgeDelay(ByteReader& bytes,
                                         idioms::LatencyTracker& tracker) {
  switch (bytes.byte() % 3U) {
    case 0:
      return idioms::HedgeDelay::fixed(
          std::chrono::nanoseconds(bytes.duration()));
    case 1:
      return idioms::HedgeDelay::allAtOnce();
    default: {
      const std::chrono::nanoseconds floor(bytes.duration());
      const std::chrono::nanoseconds ceiling(bytes.duration());
      return idioms::HedgeDelay::adaptive(&tracker, floor, ceiling);
    }
  }
}

inline idioms::HedgePolicy readHedgePolicy(ByteReader& bytes,
                                           idioms::LatencyTracker& tracker) {
  idioms::HedgePolicy policy;
  // Up to 13, past the cap of 10 that the machine applies.
  policy.maxAttempts = readMaxAttempts(bytes, 14);
  policy.delay = readHedgeDelay(bytes, tracker);
  policy.maxElapsed = readOptionalDuration(bytes);
  policy.attemptTimeout = readOptionalDuration(bytes);
  policy.maxRetryAfter = std::chrono::nanoseconds(bytes.duration());
  return policy;
}

}  // namespace fuzzing

#endif  // IDIOMS_FUZZ_HEDGE_SETUP_HPP
