// A library to preload into a program under test. It adds short random
// delays at the places where the order of a threaded program's output is
// decided, so that repeated runs show orderings that the scheduler alone
// rarely produces. It interposes two calls:
// - pthread_create, whose new thread sleeps before its routine runs;
// - fwrite, which sleeps before writing to stdout. libstdc++'s std::cout,
//   synchronised with stdio as it is by default, hands every insertion to
//   the C library with one fwrite, which takes the stream's lock and copies
//   the bytes into its buffer; the bytes reach write(2) only when the buffer
//   is flushed, all in one piece, so their order is fixed by then and
//   delaying write(2) would change nothing.
//
// The delays, each drawn uniformly at random:
// - every write to stdout waits 0 to 1000 us;
// - a new thread waits until 0 to 500 us after its creator started the
//   first of the threads it has started since its own last write (one
//   moment for a whole batch of threads, so that those started later are
//   not always later);
// - the creator's next write after such a batch of K threads waits until
//   0 to 3000/K us after the same moment, before its own write delay. Here
//   the interleaving is decided: with one new thread the creator may fall
//   behind by several of that thread's writes, or stay ahead of all of
//   them; with many, each new thread's first write is about as likely to
//   come before the creator's next one as after it.
// These sizes were measured to spread a program of the kind of fanout
// (one thread writing five lines beside its creator, then five threads
// writing one line each) over nearly all its orderings.
//
// PERTURB_SEED (a decimal number) seeds the delays; without it nothing is
// delayed. Each random number is a function of the seed, of the thread
// (numbered in the order of pthread_create calls, the initial thread 0) and
// of how many that thread has drawn before, so a seed draws the same numbers
// on every run. With PERTURB_TRACE set, every delay is reported on standard
// error as one line in the format of testing/perturb/trace.hpp, with the
// number drawn (for start and creator delays counted from the batch's first
// start, a moment that may have passed already), which shows a caller that
// the library is in place and what a seed drew.

#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <thread>

#include "testing/perturb/trace.hpp"

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t kWriteWindowUs = 1000;
constexpr std::uint64_t kStartWindowUs = 500;
constexpr std::uint64_t kCreatorWindowUs = 3000;

struct Settings {
  bool enabled = false;
  std::uint64_t seed = 0;
  bool trace = false;
};

// Read once, on the first call; nothing in the program changes its
// environment.
const Settings& settings() {
  static const Settings read = [] {
    using idioms_testing::perturb::kSeedVariable;
    using idioms_testing::perturb::kTraceVariable;
    Settings result;
    // NOLINTNEXTLINE(concurrency-mt-unsafe)
    const char* const seed = std::getenv(kSeedVariable);
    if (seed != nullptr) {
      result.enabled = true;
      result.seed = std::strtoull(seed, nullptr, 10);
    }
    // NOLINTNEXTLINE(concurrency-mt-unsafe)
    result.trace = std::getenv(kTraceVariable) != nullptr;
    return result;
  }();
  return read;
}

// Mixes its input into 64 well-spread bits (the finaliser of splitmix64).
std::uint64_t mix(std::uint64_t value) {
  value += 0x9e3779b97f4a7c15U;
  value = (value ^ (value >> 30U)) * 0xbf58476d1ce4e5b9U;
  value = (value ^ (value >> 27U)) * 0x94d049bb133111ebU;
  return value ^ (value >> 31U);
}

// What the library keeps for each thread.
struct ThreadState {
  // The thread's number, set by our pthread_create's start routine before
  // the thread's own routine runs, and how many random numbers it has drawn.
  std::uint64_t number = 0;
  std::uint64_t draws = 0;
  // How many threads this thread has started since its last write, and
  // when it started the first of them.
  std::uint64_t startedSinceWrite = 0;
  Clock::time_point batchStart;
};

ThreadState& thisThread() {
  thread_local ThreadState state;
  return state;
}

// Returns this thread's next random duration, 0 to `most` microseconds.
std::chrono::microseconds randomUpTo(std::uint64_t most) {
  ThreadState& state = thisThread();
  const std::uint64_t draw =
      mix(settings().seed ^ mix(state.number ^ mix(state.draws)));
  ++state.draws;
  return std::chrono::microseconds(draw % (most + 1));
}

// Writes one trace line straight to file descriptor 2, past stdio, so that
// tracing takes no stream lock and never reorders what the program writes.
void trace(idioms_testing::perturb::Delay delay,
           std::chrono::microseconds drawn) {
  const std::string line = idioms_testing::perturb::traceLine(
      delay, thisThread().number, drawn.count());
  // A lost trace line costs nothing but the trace.
  static_cast<void>(::write(STDERR_FILENO, line.data(), line.size()));
}

// Sleeps until `delay` after `from`, which may have passed already.
void pause(idioms_testing::perturb::Delay kind, Clock::time_point from,
           std::chrono::microseconds delay) {
  if (settings().trace) {
    trace(kind, delay);
  }
  std::this_thread::sleep_until(from + delay);
}

using PthreadCreate = int (*)(pthread_t*, const pthread_attr_t*,
                              void* (*)(void*), void*);
using Fwrite = std::size_t (*)(const void*, std::size_t, std::size_t,
                               std::FILE*);

template <typename Function>
Function realFunction(const char* name) {
  void* const symbol = ::dlsym(RTLD_NEXT, name);
  // dlsym hands out every symbol as void*; this one is a function.
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
  return reinterpret_cast<Function>(symbol);
}

// What a new thread needs before it can run the routine it was given; our
// pthread_create allocates it and hands it to the new thread.
struct Start {
  void* (*routine)(void*) = nullptr;
  void* argument = nullptr;
  std::uint64_t number = 0;
  Clock::time_point batchStart;  // its creator's batchStart
};

void* startThread(void* startArgument) {
  // Copied out and freed first: the routine may run as long as the process.
  const Start start =
      *std::unique_ptr<Start>(static_cast<Start*>(startArgument));
  thisThread().number = start.number;
  pause(idioms_testing::perturb::Delay::start, start.batchStart,
        randomUpTo(kStartWindowUs));
  return start.routine(start.argument);
}

}  // namespace

// Declared as glibc declares it, noexcept included, so that this definition
// replaces the one in <pthread.h> instead of clashing with it; glibc's
// parameter names are reserved ones, hence the different names.
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" int pthread_create(pthread_t* __restrict thread,
                              const pthread_attr_t* __restrict attributes,
                              void* (*routine)(void*),
                              void* __restrict argument) noexcept {
  static const auto real = realFunction<PthreadCreate>("pthread_create");
  if (real == nullptr) {
    return ENOSYS;
  }
  if (!settings().enabled) {
    return real(thread, attributes, routine, argument);
  }
  static std::atomic<std::uint64_t> started{0};
  ThreadState& creator = thisThread();
  if (creator.startedSinceWrite == 0) {
    creator.batchStart = Clock::now();
  }
  std::unique_ptr<Start> start;
  try {
    start = std::make_unique<Start>(
        Start{routine, argument, ++started, creator.batchStart});
  } catch (const std::bad_alloc&) {
    return EAGAIN;
  }
  const int result = real(thread, attributes, startThread, start.get());
  if (result != 0) {
    return result;
  }
  // The new thread owns it now.
  static_cast<void>(start.release());
  ++creator.startedSinceWrite;
  return 0;
}

// Declared as glibc declares it (without noexcept: fwrite may be a
// cancellation point).
// NOLINTNEXTLINE(readability-inconsistent-declaration-parameter-name)
extern "C" std::size_t fwrite(const void* __restrict bytes, std::size_t size,
                              std::size_t count, std::FILE* __restrict stream) {
  static const auto real = realFunction<Fwrite>("fwrite");
  if (real == nullptr) {
    errno = ENOSYS;
    return 0;
  }
  if (stream == stdout && settings().enabled) {
    ThreadState& writer = thisThread();
    if (writer.startedSinceWrite > 0) {
      pause(idioms_testing::perturb::Delay::creator, writer.batchStart,
            randomUpTo(kCreatorWindowUs / writer.startedSinceWrite));
      writer.startedSinceWrite = 0;
    }
    pause(idioms_testing::perturb::Delay::write, Clock::now(),
          randomUpTo(kWriteWindowUs));
  }
  return real(bytes, size, count, stream);
}
