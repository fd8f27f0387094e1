// The random numbers of the simulations: our own generator, so that a seed
// gives the same run with every standard library.

#ifndef IDIOMS_TOOLS_RANDOM_HPP
#define IDIOMS_TOOLS_RANDOM_HPP

#include <cstdint>

namespace idioms::tools {

// Advances `state` by one step of the splitmix64 generator and returns its
// output: a full period over 64 bits of state and well-mixed output, enough
// for network delays, arrivals, work and seeds.
inline std::uint64_t nextRandom(std::uint64_t& state) {
  state += 0x9e3779b97f4a7c15ULL;
  std::uint64_t z = state;
  z = (z ^ (z >> 30U)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27U)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31U);
}

}  // namespace idioms::tools

#endif  // IDIOMS_TOOLS_RANDOM_HPP
