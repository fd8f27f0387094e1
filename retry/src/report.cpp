/*
 * Maps the two enums to names through plain switches; each result points to a string literal, so
 * it needs no freeing and stays valid for the whole program.
 */
#include "idioms/retry/report.hpp"

namespace idioms {
inline namespace v3 {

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
    case StopReason::budgetExhausted:
      return "budgetExhausted";
    case StopReason::circuitOpen:
      return "circuitOpen";
    case StopReason::limited:
      return "limited";
    case StopReason::throttled:
      return "throttled";
  }
  // Kept outside the switch, with no default label, so compilers can still warn about an
  // enumerator without a case; a value matching none ends here.
  return "unknown";
}

// Both overloads can return "succeeded" or "unknown", so the text alone does not tell which enum
// it came from.
const char* toString(RetryEvent::Kind kind) noexcept {
  switch (kind) {
    case RetryEvent::Kind::attemptFailed:
      return "attemptFailed";
    case RetryEvent::Kind::waiting:
      return "waiting";
    case RetryEvent::Kind::succeeded:
      return "succeeded";
    case RetryEvent::Kind::gaveUp:
      return "gaveUp";
    case RetryEvent::Kind::hedgeSent:
      return "hedgeSent";
  }
  return "unknown";
}

}  // namespace v3
}  // namespace idioms
