// Shows the retry routine giving up on an operation that never succeeds, then
// recovering with one that succeeds on its third call.

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <system_error>

#include "idioms/retry.hpp"

namespace {

// Counts the calls of succeedsOnThirdCall over the whole run; it is never
// reset, so a later retry of that operation would succeed at once.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
std::uint32_t callCount = 0;

// Flushes standard output and returns the exit status: 0 when everything
// written arrived, 1 (with the reason on standard error) when a write failed,
// so that output lost on a full disk or a closed stream is never reported as
// success.
int finishOutput() {
  errno = 0;
  std::cout.flush();
  if (std::cout) {
    return EXIT_SUCCESS;
  }
  const int error = errno;
  const std::string reason =
      error != 0 ? std::generic_category().message(error) : "unknown error";
  std::cerr << "retrydemo: write error: " << reason << '\n';
  return EXIT_FAILURE;
}

}  // namespace

int main() {
  constexpr std::uint32_t delayMs = 500;
  constexpr std::uint32_t maxRetries = 5;

  const auto alwaysFails = [] { return false; };
  const auto succeedsOnThirdCall = [] {
    ++callCount;
    return callCount > 2;
  };

  // Each call hands retry a copy of the wrapper; the results are only shown,
  // not acted on, so they are ignored.
  idioms::Operation operation = alwaysFails;
  idioms::retry(operation, delayMs, maxRetries);
  operation = succeedsOnThirdCall;
  idioms::retry(operation, delayMs, maxRetries);

  return finishOutput();
}
