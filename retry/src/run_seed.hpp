// The seed of a run that was given none. Internal to retry/src.

#ifndef IDIOMS_RETRY_SRC_RUN_SEED_HPP
#define IDIOMS_RETRY_SRC_RUN_SEED_HPP

#include <cstdint>

namespace idioms {
inline namespace v3 {
namespace detail {

// Returns a seed for one run's jitter, drawn from a generator of the calling
// thread, so that no two runs and no two threads share a sequence of waits.
// The thread's generator is seeded from std::random_device on the thread's
// first draw only, and again in a child process after fork(); every other
// draw costs a few nanoseconds and takes no lock. Throws what
// std::random_device throws when it has no source of entropy (on the first
// draw of a thread only).
std::uint64_t drawRunSeed();

}  // namespace detail
}  // namespace v3
}  // namespace idioms

#endif  // IDIOMS_RETRY_SRC_RUN_SEED_HPP
