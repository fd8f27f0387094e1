// Shows the retry routine giving up on an operation that never succeeds, then
// recovering with one that succeeds on its third call.

#include <cstdint>

#include "console/finish_output.hpp"
#include "idioms/retry.hpp"

namespace {

// Counts the calls of succeedsOnThirdCall over the whole run; it is never
// reset, so a later retry of that operation would succeed at once.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-non-const-global-variables)
std::uint32_t callCount = 0;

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

  return idioms::console::finishOutput("retrydemo");
}
