// How the hedge's composition tests write what the observer saw: a short
// phrase for each event, so that a case states the events it expects as
// one line of text.

#ifndef IDIOMS_RETRY_TESTS_HEDGE_EVENT_TEXT_HPP
#define IDIOMS_RETRY_TESTS_HEDGE_EVENT_TEXT_HPP

#include <chrono>
#include <string>
#include <system_error>

#include "idioms/retry/report.hpp"

namespace idioms_testing {

// "hedge N at MS", "failed N" (or "rejected N" for a circuit breaker's
// rejection, "limited N" for a concurrency limiter's, and " timed out"
// after an attempt that ran out of time), "succeeded N", "gave up N
// REASON".
inline std::string describeHedgeEvent(const idioms::RetryEvent& event) {
  using idioms::RetryEvent;
  const std::string n = std::to_string(event.attempt);
  switch (event.kind) {
    case RetryEvent::Kind::hedgeSent:
      return "hedge " + n + " at " +
             std::to_string(
                 std::chrono::duration_cast<std::chrono::milliseconds>(
                     event.wait)
                     .count());
    case RetryEvent::Kind::attemptFailed: {
      const char* what =
          event.failure == RetryEvent::Failure::rejected  ? "rejected "
          : event.failure == RetryEvent::Failure::limited ? "limited "
                                                          : "failed ";
      return what + n +
             (event.code == std::errc::timed_out ? " timed out" : "");
    }
    case RetryEvent::Kind::succeeded:
      return "succeeded " + n;
    case RetryEvent::Kind::gaveUp:
      return "gave up " + n + " " + idioms::toString(event.reason);
    case RetryEvent::Kind::waiting:
      break;
  }
  return "?";
}

}  // namespace idioms_testing

#endif  // IDIOMS_RETRY_TESTS_HEDGE_EVENT_TEXT_HPP
