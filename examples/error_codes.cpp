// Retries an operation that reports failure as a std::error_code, as the
// standard library, the filesystem library and Asio do. Only the codes named
// transient are retried; the last code comes back in the result.

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <idioms/retry.hpp>
#include <iostream>
#include <system_error>

using namespace std::chrono_literals;

namespace {

// A connection that is refused twice, then made.
std::error_code connectToService() {
  static int calls = 0;
  return ++calls <= 2 ? std::error_code(ECONNREFUSED, std::system_category())
                      : std::error_code();
}

// A lookup that is denied: retrying cannot help.
std::error_code readSecretFile() {
  return std::make_error_code(std::errc::permission_denied);
}

}  // namespace

int main() {
  idioms::RetryPolicy policy;
  policy.maxAttempts = 5;
  policy.backoff = {10ms, 2.0, 100ms, idioms::Jitter::full};

  // [snippet error-codes]
  idioms::RetryOptions options;
  // The system's ECONNREFUSED matches the portable condition.
  options.retryOnError = idioms::retryOnErrors(
      {std::errc::connection_refused, std::errc::timed_out});

  const auto connected = idioms::retry(connectToService, policy, options);
  std::cout << "connect: " << idioms::toString(connected.report.reason)
            << " after " << connected.report.attempts << " attempts\n";

  const auto denied = idioms::retry(readSecretFile, policy, options);
  std::cout << "read: " << idioms::toString(denied.report.reason) << " after "
            << denied.report.attempts << " attempt: " << denied.last->message()
            << '\n';
  // [end snippet]

  return connected.succeeded() && connected.report.attempts == 3 &&
                 denied.report.attempts == 1
             ? EXIT_SUCCESS
             : EXIT_FAILURE;
}
