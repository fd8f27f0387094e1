// Measures what a concurrency limiter that is not full costs a call:
// tryAcquire() and the permit's end, on one thread and on 16 threads that
// share one limiter, the way the callers of one dependency do. The limiter
// reads no clock, so each call passes a time of its own making (a count),
// and only the limiter's work is timed.
//
// It prints, from the median of several rounds:
//   limiter fixed, 1 thread: X ns
//   limiter fixed, 16 threads: Y ns
//   limiter aimd, 1 thread: Z ns
//   limiter aimd, 16 threads: W ns
// where a call's time on 16 threads is the wall time of a round divided by
// the calls each thread made in it: how long one call takes while 15 other
// threads make theirs. The fixed limit's permits are released (a bulkhead
// learns nothing from a report); AIMD's are reported as successes, which
// take its lock to count the window. The limits are far above 16, so no
// call is rejected; a round in which one was is an error.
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
#include "idioms/retry/concurrency_limiter.hpp"

namespace {

using std::chrono::nanoseconds;

constexpr int kManyThreads = 16;
constexpr double kOneThreadGoalNs = 25;
constexpr double kManyThreadsGoalNs = 120;

// Calls made by each thread in one round, and the rounds of each figure.
struct Sizes {
  std::uint64_t calls;
  int rounds;
};

// How a benchmarked permit ends.
enum class Ending { release, success };

// `calls` acquisitions on `limiter`, each ended as `ending` says; returns
// how many were rejected.
std::uint64_t calls(idioms::ConcurrencyLimiter& limiter, std::uint64_t count,
                    Ending ending) {
  std::uint64_t rejected = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    const nanoseconds now(static_cast<nanoseconds::rep>(i));
    idioms::LimiterAdmission admission = limiter.tryAcquire(now);
    benchmark::DoNotOptimize(admission);
    if (!admission) {
      ++rejected;
    } else if (ending == Ending::success) {
      admission.permit().succeeded(now);
    } else {
      admission.permit().release();
    }
  }
  return rejected;
}

// A limit that 16 threads never reach and that AIMD's growth never moves
// past its bounds.
idioms::LimitRule ruleFor(Ending ending) {
  if (ending == Ending::release) {
    return idioms::FixedLimit{1000};
  }
  return idioms::AimdLimit{1000, 1000, 2000, 0.9};
}

// One round on `threads` threads sharing one limiter: the wall time from
// their common start to the last one's end, per call of one thread;
// nothing, after saying why on std::cerr, if a call was rejected.
std::optional<double> roundNsPerCall(int threads, std::uint64_t count,
                                     Ending ending) {
  idioms::ConcurrencyLimiter limiter(ruleFor(ending));
  // Every thread is made and waiting before the clock starts, so that the
  // round times the calls and not the threads' start.
  std::atomic<int> ready{0};
  std::atomic<bool> go{false};
  std::atomic<std::uint64_t> rejected{0};
  std::vector<std::thread> workers;
  workers.reserve(static_cast<std::size_t>(threads));
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      ready.fetch_add(1);
      while (!go.load()) {
        std::this_thread::yield();
      }
      rejected.fetch_add(calls(limiter, count, ending));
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
  if (rejected.load() != 0) {
    std::cerr << rejected.load() << " calls were rejected in a round\n";
    return std::nullopt;
  }
  return took.count() / static_cast<double>(count);
}

// The median of the rounds on `threads` threads, timed as one benchmark
// iteration each; nothing if a round went wrong.
std::optional<double> medianNsPerCall(benchmark::State& state, int threads,
                                      const Sizes& sizes, Ending ending) {
  return idioms::bench::medianNsPerCall(
      state, sizes.calls, "a call was rejected",
      [&] { return roundNsPerCall(threads, sizes.calls, ending); });
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = idioms::bench::shortForm();
  const Sizes sizes = quick ? Sizes{20'000, 1} : Sizes{2'000'000, 7};
  struct Figure {
    const char* name;
    int threads;
    Ending ending;
    std::optional<double> ns;
  };
  std::vector<Figure> figures = {
      {"limiter_fixed/threads:1", 1, Ending::release, std::nullopt},
      {"limiter_fixed/threads:16", kManyThreads, Ending::release, std::nullopt},
      {"limiter_aimd/threads:1", 1, Ending::success, std::nullopt},
      {"limiter_aimd/threads:16", kManyThreads, Ending::success, std::nullopt},
  };
  for (Figure& figure : figures) {
    benchmark::RegisterBenchmark(figure.name,
                                 [&figure, &sizes](benchmark::State& state) {
                                   figure.ns =
                                       medianNsPerCall(state, figure.threads,
                                                       sizes, figure.ending);
                                 })
        ->Iterations(sizes.rounds)
        ->UseManualTime();
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
    return 2;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (const Figure& figure : figures) {
    if (!figure.ns) {
      return 1;
    }
  }
  const auto line = [](const Figure& figure, bool withGoal) {
    std::cout << "limiter "
              << (figure.ending == Ending::release ? "fixed" : "aimd") << ", "
              << figure.threads
              << (figure.threads == 1 ? " thread: " : " threads: ")
              << *figure.ns << " ns";
    if (withGoal) {
      std::cout << idioms::bench::goalAtMost(
          *figure.ns,
          figure.threads == 1 ? kOneThreadGoalNs : kManyThreadsGoalNs);
    }
    std::cout << "\n";
  };
  // The goals are the bulkhead's: acquisition and release alone.
  line(figures[0], true);
  line(figures[1], true);
  line(figures[2], false);
  line(figures[3], false);
  return 0;
}
