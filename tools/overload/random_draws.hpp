// The draws that the overload tool's scenarios make from their seeds: the
// seeds of independent streams and exponential times.

#ifndef IDIOMS_OVERLOAD_RANDOM_DRAWS_HPP
#define IDIOMS_OVERLOAD_RANDOM_DRAWS_HPP

#include <cmath>
#include <cstdint>

#include "tools/common/random.hpp"

namespace idioms::overload {

// Returns a seed made from `seed` and `stream`, so that neighbouring values
// of either give unrelated seeds.
inline std::uint64_t mix(std::uint64_t seed, std::uint64_t stream) {
  std::uint64_t state = seed;
  state = tools::nextRandom(state) ^ stream;
  return tools::nextRandom(state);
}

// Returns a draw from the exponential distribution of mean 1, from 53
// random bits: a uniform in (0, 1], whose logarithm is finite.
inline double standardExponential(std::uint64_t& state) {
  constexpr double kUnit = 1.0 / 9007199254740992.0;  // 2^-53
  const double uniform =
      static_cast<double>((tools::nextRandom(state) >> 11U) + 1U) * kUnit;
  return -std::log(uniform);
}

// Times beyond this many nanoseconds (about 31 years) lie past the end of
// any run that checkModel allows; they are never scheduled, and never
// converted to an integer that could overflow.
inline constexpr double kNever = 1e18;

}  // namespace idioms::overload

#endif  // IDIOMS_OVERLOAD_RANDOM_DRAWS_HPP
