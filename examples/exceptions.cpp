// Exceptions and retries: by default every exception passes out at once;
// the types named transient are retried; when the attempts run out on one,
// it is rethrown unchanged, or handed back in the result when asked.

#include <chrono>
#include <cstdlib>
#include <idioms/retry.hpp>
#include <iostream>
#include <stdexcept>

using namespace std::chrono_literals;

namespace {

// Worth another try: the other side did not answer in time.
class Timeout : public std::runtime_error {
 public:
  Timeout() : std::runtime_error("no answer in time") {}
};

}  // namespace

int main() {
  bool ok = true;
  int calls = 0;
  idioms::RetryPolicy policy;
  policy.maxAttempts = 3;
  policy.backoff = idioms::fixedWait(1ms);

  // [snippet transient-exceptions]
  idioms::RetryOptions options;
  options.retryOn = idioms::retryOnExceptions<Timeout>();  // and derived types
  try {
    idioms::retry(
        [&calls] {
          ++calls;
          throw Timeout();
        },
        policy, options);
  } catch (const Timeout& error) {
    // Rethrown as it was, after the last of the 3 attempts.
    std::cout << "gave up after " << calls << " attempts: " << error.what()
              << '\n';
  }
  // [end snippet]
  ok = ok && calls == 3;

  // Any other exception is not retried: it passes out of the first attempt.
  calls = 0;
  try {
    idioms::retry(
        [&calls] {
          ++calls;
          throw std::logic_error("bad request");
        },
        policy, options);
    ok = false;
  } catch (const std::logic_error&) {
    ok = ok && calls == 1;
  }

  // [snippet exception-in-result]
  options.rethrowOnGiveUp = false;
  const auto result =
      idioms::retry([]() -> bool { throw Timeout(); }, policy, options);
  if (result.error) {  // the last exception, kept instead of rethrown
    try {
      std::rethrow_exception(result.error);
    } catch (const Timeout& error) {
      std::cout << idioms::toString(result.report.reason) << ": "
                << error.what() << '\n';
    }
  }
  // [end snippet]
  ok = ok && result.error &&
       result.report.reason == idioms::StopReason::attemptsExhausted &&
       result.report.attempts == 3;

  std::cout << (ok ? "exceptions: as documented\n"
                   : "exceptions: UNEXPECTED\n");
  return ok ? EXIT_SUCCESS : EXIT_FAILURE;
}
