#include "idioms/retry.hpp"

#include <iostream>
#include <thread>
#include <utility>

namespace idioms {

// Takes the operation by value on purpose: a callable with state of its own
// (a mutable closure, say) advances only this copy, never the caller's.
// NOLINTNEXTLINE(performance-unnecessary-value-param)
bool retry(Operation operation, std::uint32_t delayMs, std::uint32_t maxRetries,
           std::ostream& out, const Pause& pause) {
  // Converted in 64-bit arithmetic: every 32-bit count of milliseconds is a
  // representable count of microseconds, so a long delay never wraps round
  // to a short one.
  const std::chrono::microseconds delay = std::chrono::milliseconds(delayMs);
  std::uint32_t attempts = 0;
  while (!operation()) {
    out << "\n  retrying operation";
    ++attempts;
    if (attempts >= maxRetries) {
      out << "\n  operation failed after " << maxRetries << " retries\n";
      return false;
    }
    pause(delay);
  }
  out << "\n  operation succeeded\n";
  return true;
}

bool retry(Operation operation, std::uint32_t delayMs,
           std::uint32_t maxRetries) {
  return retry(std::move(operation), delayMs, maxRetries, std::cout,
               [](std::chrono::microseconds delay) {
                 std::this_thread::sleep_for(delay);
               });
}

}  // namespace idioms
