// The types of the circuit breaker's atomics and mutex. In the library they
// are std::atomic and std::mutex themselves, aliases that change neither the
// code nor the symbols. The interleavings test compiles the breaker's
// sources a second time with IDIOMS_CIRCUIT_SCHEDULE_POINTS defined, and
// then every atomic operation and every lock is a scheduling point of its
// explorer: those are the only steps at which the breaker's threads see one
// another (all else they share is guarded by the mutex), so switching
// threads there, and only there, covers every order that can matter.
// Internal to retry/src.

#ifndef IDIOMS_RETRY_SRC_CIRCUIT_SYNC_HPP
#define IDIOMS_RETRY_SRC_CIRCUIT_SYNC_HPP

#ifdef IDIOMS_CIRCUIT_SCHEDULE_POINTS
#include "testing/interleaved_sync.hpp"
#else
#include <atomic>
#include <mutex>
#endif

namespace idioms {
inline namespace v3 {
namespace detail {

#ifdef IDIOMS_CIRCUIT_SCHEDULE_POINTS
template <typename T>
using CircuitAtomic = idioms_testing::InterleavedAtomic<T>;
using CircuitMutex = idioms_testing::InterleavedMutex;
#else
template <typename T>
using CircuitAtomic = std::atomic<T>;
using CircuitMutex = std::mutex;
#endif

}  // namespace detail
}  // namespace v3
}  // namespace idioms

#endif  // IDIOMS_RETRY_SRC_CIRCUIT_SYNC_HPP
