// Measures what a closed circuit breaker costs a call: admit() and the
// report of a success, on one thread and on 16 threads that share one
// breaker, the way the callers of one dependency do. The breaker reads no
// clock, so each call passes a time of its own making (a count), and only
// the breaker's work is timed.
//
// It prints, from the median of several rounds:
//   breaker closed path, 1 thread: X ns
//   breaker closed path, 16 threads: Y ns
//   breaker closed path, 16 threads, 1% failures: Z ns
// where a call's time on 16 threads is the wall time of a round divided by
// the calls each thread made in it: how long one call takes while 15 other
// threads make theirs. The first two time successes only, which a healthy
// breaker absorbs without writing anything; the third has each thread fail
// one call in 100, spread out so that the breaker stays closed, and then
// most reports find a failure still in the window and are recorded, as a
// breaker that sees a few failures records them.
//
// With IDIOMS_BENCH_SHORT set to anything but "" or "0", it makes a few
// calls only: enough to show that it still works.

#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <optional>
#include <thread>
#include <vector>

#include "bench/harness/goal.hpp"
#include "bench/harness/short_form.hpp"
#include "bench/harness/timed_rounds.hpp"
#include "idioms/retry/circuit_breaker.hpp"

namespace {

using std::chrono::nanoseconds;

constexpr int kManyThreads = 16;
constexpr double kOneThreadGoalNs = 20;
constexpr double kManyThreadsGoalNs = 100;
// One failure in this many calls, for the figure of a realistic mix.
constexpr std::uint64_t kCallsPerFailure = 100;

// Calls made by each thread in one round, and the rounds of each figure.
struct Sizes {
  std::uint64_t calls;
  int rounds;
};

// Which of a thread's calls fail: those whose number is `offset` modulo
// `every`; none when `every` is 0.
struct Failures {
  std::uint64_t every = 0;
  std::uint64_t offset = 0;
};

// `calls` admissions and reports on `breaker`, at times of their own.
void closedCalls(idioms::CircuitBreaker& breaker, std::uint64_t calls,
                 Failures failures) {
  for (std::uint64_t i = 0; i < calls; ++i) {
    const nanoseconds now(static_cast<nanoseconds::rep>(i));
    idioms::CircuitAdmission admission = breaker.admit(now);
    benchmark::DoNotOptimize(admission);
    if (failures.every != 0 && i % failures.every == failures.offset) {
      admission.permit().failed(now);
    } else {
      admission.permit().succeeded(now);
    }
  }
}

// One round on `threads` threads sharing one closed breaker, each failing
// one call in `callsPerFailure` (none if 0), the threads' failures spread
// evenly: the wall time from their common start to the last one's end, per
// call of one thread; nothing, after saying why on std::cerr, if the
// breaker did not stay closed.
std::optional<double> roundNsPerCall(int threads, std::uint64_t calls,
                                     std::uint64_t callsPerFailure) {
  idioms::CircuitBreaker breaker(idioms::CircuitBreakerPolicy{});
  // Every thread is made and waiting before the clock starts, so that the
  // round times the calls and not the threads' start.
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::vector<std::thread> workers;
  workers.reserve(static_cast<std::size_t>(threads));
  for (int t = 0; t < threads; ++t) {
    const Failures failures{callsPerFailure,
                            callsPerFailure * static_cast<std::uint64_t>(t) /
                                static_cast<std::uint64_t>(threads)};
    workers.emplace_back([&breaker, &ready, &go, calls, failures] {
      ready.fetch_add(1);
      while (!go.load()) {
        std::this_thread::yield();
      }
      closedCalls(breaker, calls, failures);
    });
  }
  while (ready.load() < threads) {
    std::this_thread::yield();
  }
  const auto began = std::chrono::steady_clock::now();
  go.store(true);
  for (std::thread& worker : workers) {
    worker.join();
  }
  const std::chrono::duration<double, std::nano> took =
      std::chrono::steady_clock::now() - began;
  if (breaker.snapshot(nanoseconds(0)).state != idioms::CircuitState::closed) {
    std::cerr << "the breaker left closed during a round\n";
    return std::nullopt;
  }
  return took.count() / static_cast<double>(calls);
}

// The median of the rounds on `threads` threads, timed as one benchmark
// iteration each; nothing if a round went wrong.
std::optional<double> medianNsPerCall(benchmark::State& state, int threads,
                                      const Sizes& sizes,
                                      std::uint64_t callsPerFailure = 0) {
  return idioms::bench::medianNsPerCall(
      state, sizes.calls, "the breaker left closed",
      [&] { return roundNsPerCall(threads, sizes.calls, callsPerFailure); });
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = idioms::bench::shortForm();
  const Sizes sizes = quick ? Sizes{20'000, 1} : Sizes{2'000'000, 7};
  std::optional<double> oneThread;
  std::optional<double> manyThreads;
  std::optional<double> manyThreadsFailing;
  benchmark::RegisterBenchmark("breaker_closed_path/threads:1",
                               [&](benchmark::State& state) {
                                 oneThread = medianNsPerCall(state, 1, sizes);
                               })
      ->Iterations(sizes.rounds)
      ->UseManualTime();
  benchmark::RegisterBenchmark("breaker_closed_path/threads:16",
                               [&](benchmark::State& state) {
                                 manyThreads = medianNsPerCall(
                                     state, kManyThreads, sizes);
                               })
      ->Iterations(sizes.rounds)
      ->UseManualTime();
  benchmark::RegisterBenchmark("breaker_closed_path/threads:16/failures:1%",
                               [&](benchmark::State& state) {
                                 manyThreadsFailing =
                                     medianNsPerCall(state, kManyThreads, sizes,
                                                     kCallsPerFailure);
                               })
      ->Iterations(sizes.rounds)
      ->UseManualTime();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 2;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (!oneThread || !manyThreads || !manyThreadsFailing) {
    return 1;
  }
  std::cout << "breaker closed path, 1 thread: " << *oneThread << " ns"
            << idioms::bench::goalAtMost(*oneThread, kOneThreadGoalNs) << "\n"
            << "breaker closed path, " << kManyThreads
            << " threads: " << *manyThreads << " ns"
            << idioms::bench::goalAtMost(*manyThreads, kManyThreadsGoalNs)
            << "\n"
            << "breaker closed path, " << kManyThreads << " threads, "
            << 100 / kCallsPerFailure << "% failures: " << *manyThreadsFailing
            << " ns\n";
  return 0;
}
