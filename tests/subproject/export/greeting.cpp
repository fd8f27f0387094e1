/*
 * Hands the whole job to idioms::retry, with a delay callback that does nothing.
 */
#include "greeting/greeting.hpp"

#include <chrono>
#include <ostream>

namespace greeting {

bool greetPatiently(const idioms::Operation& greet, std::ostream& log) {
  return idioms::retry(greet, 0, 5, log,
                       [](std::chrono::microseconds /*delay*/) {});
}

}  // namespace greeting
