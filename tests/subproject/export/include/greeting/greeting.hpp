// A parent project's library whose header includes the retry library's, so
// that whoever links it needs idioms::retry too.

#ifndef GREETING_GREETING_HPP
#define GREETING_GREETING_HPP

#include <idioms/retry.hpp>
#include <iosfwd>

namespace greeting {

// Calls `greet` until it succeeds, at most 5 attempts in all and without a
// pause, reporting each step on `log`; returns whether it succeeded.
bool greetPatiently(const idioms::Operation& greet, std::ostream& log);

}  // namespace greeting

#endif  // GREETING_GREETING_HPP
