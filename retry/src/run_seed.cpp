// The seeds of runs that were given none: a generator per thread, seeded
// once from std::random_device and again in the child of a fork().

#include "run_seed.hpp"

#include <atomic>
#include <cstdint>
#include <random>

#include "splitmix64.hpp"

#if defined(__unix__) || defined(__APPLE__)
#include <pthread.h>
#endif

namespace idioms {
inline namespace v3 {
namespace detail {
namespace {

// One thread's generator. Constant-initialised and trivially destructible,
// so that a thread that never draws pays nothing for it, and reaching it
// needs no guard.
struct ThreadGenerator {
  std::uint64_t state = 0;
  bool seeded = false;
};

ThreadGenerator& generatorOfThisThread() noexcept {
  thread_local ThreadGenerator generator;
  return generator;
}

// The place of the calling thread among those that have seeded their
// generator so far, in this process.
std::uint64_t nextThreadPlace() noexcept {
  static std::atomic<std::uint64_t> seeded{0};
  return seeded.fetch_add(1, std::memory_order_relaxed);
}

// How far a thread's generator starts beyond its device's bits, per place:
// 2^40 steps. Should two threads' devices give the same bits (a device that
// is a fixed pseudo-random engine does), their generators still walk apart
// parts of the one cycle of 2^64 states, and meet only after one of them
// has drawn 2^40 seeds, or when 2^24 threads have been seeded between them.
constexpr std::uint64_t kThreadStride = kSplitMix64Step << 40U;

// 64 bits from a device made for it: with 32, two threads of different
// processes would start alike once some tens of thousands had been seeded.
std::uint64_t fromDevice() {
  std::random_device device;
  const std::uint64_t high = device();
  return (high << 32U) ^ device();
}

#if defined(__unix__) || defined(__APPLE__)
// A child of fork() starts with a copy of the forking thread's generator:
// without this it would draw the very seeds its parent draws next, and
// workers forked from one server would retry in lockstep. Runs in the
// child, on its only thread, which is the one that forked; it only clears
// a flag, as a handler after fork() must do nothing that is not
// async-signal-safe.
void reseedAfterFork() noexcept { generatorOfThisThread().seeded = false; }

void watchForks() {
  static const bool watching =
      pthread_atfork(nullptr, nullptr, &reseedAfterFork) == 0;
  static_cast<void>(watching);
}
#else
void watchForks() {}  // no fork() here
#endif

}  // namespace

std::uint64_t drawRunSeed() {
  ThreadGenerator& generator = generatorOfThisThread();
  if (!generator.seeded) {
    watchForks();
    generator.state = fromDevice() + nextThreadPlace() * kThreadStride;
    generator.seeded = true;
  }
  return nextSplitMix64(generator.state);
}

}  // namespace detail
}  // namespace v3
}  // namespace idioms
