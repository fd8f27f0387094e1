// Decodes the head of a fuzzer's input into what a RetryMachine is made
// with: its policy and its options.

#ifndef IDIOMS_FUZZ_RETRY_SETUP_HPP
#define IDIOMS_FUZZ_RETRY_SETUP_HPP

#include <chrono>
#include <cstdint>
#include <idioms/retry/backoff.hpp>
#include <idioms/retry/policy.hpp>
#include <limits>
#include <optional>

#include "byte_reader.hpp"

namespace fuzzing {

inline std::optional<std::chrono::nanoseconds> readOptionalDuration(
    ByteReader& bytes) {
  if (!bytes.flag()) {
    return std::nullopt;
  }
  return std::chrono::nanoseconds(bytes.duration());
}

inline idioms::Backoff readBackoff(ByteReader& bytes) {
  idioms::Backoff backoff;
  backoff.initial = std::chrono::nanoseconds(bytes.duration());
  // Multipliers below 1 and NaN are read as 1 by the schedule: both are
  // reachable, as are large ones that saturate within a few waits.
  const std::uint8_t multiplier = bytes.byte();
  backoff.multiplier = multiplier == 255
                           ? std::numeric_limits<double>::quiet_NaN()
                           : static_cast<double>(multiplier) / 16.0;
  backoff.cap = std::chrono::nanoseconds(bytes.duration());
  backoff.jitter = static_cast<idioms::Jitter>(bytes.byte() % 4U);
  return backoff;
}

// Mostly a handful of attempts, as policies have; now and then any count,
// which a short script never exhausts.
inline std::uint32_t readMaxAttempts(ByteReader& bytes, std::uint32_t usual) {
  const std::uint8_t pick = bytes.byte();
  return pick < 240 ? pick % usual : bytes.u32();
}

inline idioms::RetryPolicy readRetryPolicy(ByteReader& bytes) {
  idioms::RetryPolicy policy;
  policy.maxAttempts = readMaxAttempts(bytes, 12);
  policy.backoff = readBackoff(bytes);
  policy.maxElapsed = readOptionalDuration(bytes);
  policy.attemptTimeout = readOptionalDuration(bytes);
  policy.minAttemptTime = std::chrono::nanoseconds(bytes.duration());
  policy.maxRetryAfter = std::chrono::nanoseconds(bytes.duration());
  return policy;
}

// What the fuzzed run's options hold beyond the callbacks, which the run
// sets itself.
struct RetryFlags {
  std::uint64_t seed = 0;  // always set: a drawn seed would make runs differ
  bool rethrowOnGiveUp = true;
  bool classifies = false;   // retryOn and retryOnError set
  bool cancellable = false;  // the options' token belongs to a source
};

inline RetryFlags readRetryFlags(ByteReader& bytes) {
  RetryFlags flags;
  const std::uint8_t bits = bytes.byte();
  flags.rethrowOnGiveUp = (bits & 1U) != 0;
  flags.classifies = (bits & 2U) != 0;
  flags.cancellable = (bits & 4U) != 0;
  flags.seed = bytes.u64();
  return flags;
}

}  // namespace fuzzing

#endif  // IDIOMS_FUZZ_RETRY_SETUP_HPP
