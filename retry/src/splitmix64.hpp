// The one small generator of the library, shared by the backoff schedules
// and the seeds of runs that were given none. Internal to retry/src.

#ifndef IDIOMS_RETRY_SRC_SPLITMIX64_HPP
#define IDIOMS_RETRY_SRC_SPLITMIX64_HPP

#include <cstdint>

namespace idioms {
inline namespace v3 {
namespace detail {

// What each step adds to the state: odd, so that the state runs through all
// 2^64 values before it repeats.
constexpr std::uint64_t kSplitMix64Step = 0x9e3779b97f4a7c15ULL;

// One step of the splitmix64 generator: a 64-bit state, a full period and
// well-mixed output, which is all that spreading waits apart needs; being
// our own, a seed gives the same waits with every standard library. The
// output is a bijection of the new state, so two states that never meet
// never give the same number.
inline std::uint64_t nextSplitMix64(std::uint64_t& state) noexcept {
  state += kSplitMix64Step;
  std::uint64_t z = state;
  z = (z ^ (z >> 30U)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27U)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31U);
}

}  // namespace detail
}  // namespace v3
}  // namespace idioms

#endif  // IDIOMS_RETRY_SRC_SPLITMIX64_HPP
