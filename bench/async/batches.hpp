// Timed batches of asynchronous operations on one io_context thread, and
// the rounds that interleave batches of several kinds, for the benchmarks
// that compare the library with code written by hand.

#ifndef IDIOMS_BENCH_ASYNC_BATCHES_HPP
#define IDIOMS_BENCH_ASYNC_BATCHES_HPP

#include <benchmark/benchmark.h>

#include <asio/cancellation_signal.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bench/harness/goal.hpp"
#include "bench/harness/statistics.hpp"

namespace idioms::bench {

// Times one batch of `size` operations, `name` in what it reports: makes a
// fresh io_context, a Scenario on it (from `scenarioArguments`) and a
// cancellation signal per operation, calls `start(io, scenario, signals)`,
// which starts them all, and runs the io_context until nothing is left.
// Returns the seconds from the first start to the end of the run, or
// nothing, after writing what went wrong to std::cerr, when the scenario
// says that not every operation did its work. The signals are the caller's
// and are made before the clock starts; an operation that binds one to its
// handler installs and clears its own handler in it inside the timed span.
template <class Scenario, class Start, class... Arguments>
std::optional<double> timeBatch(const std::string& name, int size,
                                Start&& start,
                                Arguments&&... scenarioArguments) {
  // Declared before the io_context, so that they outlive the operations
  // that an early end of the run would leave in it.
  std::vector<asio::cancellation_signal> signals(
      static_cast<std::size_t>(size));
  asio::io_context io(1);
  Scenario scenario(io, std::forward<Arguments>(scenarioArguments)...);
  const auto began = std::chrono::steady_clock::now();
  std::forward<Start>(start)(io, scenario, signals);
  io.run();
  const std::chrono::duration<double> took =
      std::chrono::steady_clock::now() - began;
  if (!scenario.allSucceeded(size)) {
    std::cerr << name << ": a batch of " << size << " went wrong: ";
    scenario.describe(std::cerr);
    std::cerr << "\n";
    return std::nullopt;
  }
  return took.count();
}

// Batches of several kinds run in rounds: each round runs one batch of
// every kind, the first kind moving on by one each round, so that a drift
// of the machine's speed, and what each kind leaves in the caches for the
// next, touch all kinds alike.
class Rounds {
 public:
  // Times one batch, or returns nothing when it went wrong.
  using Batch = std::function<std::optional<double>()>;

  // Adds a kind of batch; returns its index, for seconds().
  std::size_t add(std::string name, Batch batch) {
    kinds_.push_back(Kind{std::move(name), std::move(batch), {}});
    return kinds_.size() - 1;
  }

  // Runs one round; returns false, as soon as one batch went wrong, with its
  // kind named on std::cerr.
  bool runOne() {
    for (std::size_t i = 0; i < kinds_.size(); ++i) {
      Kind& kind = kinds_[(rounds_ + i) % kinds_.size()];
      const std::optional<double> took = kind.batch();
      if (!took) {
        std::cerr << "the batch of " << kind.name << " went wrong\n";
        return false;
      }
      kind.seconds.push_back(*took);
    }
    ++rounds_;
    return true;
  }

  // The times of the batches of kind `kind`, one per round so far.
  [[nodiscard]] const std::vector<double>& seconds(std::size_t kind) const {
    return kinds_.at(kind).seconds;
  }

  // The median time of kind `kind`, in milliseconds.
  [[nodiscard]] double medianMs(std::size_t kind) const {
    return median(seconds(kind)) * 1e3;
  }

 private:
  struct Kind {
    std::string name;
    Batch batch;
    std::vector<double> seconds;
  };
  std::vector<Kind> kinds_;
  std::size_t rounds_ = 0;
};

// Runs `rounds` under Google Benchmark, with the program's command line, as
// one benchmark `name` of `iterations` rounds, each iteration timed as its
// batch of kind `timed` took; `counters` adds the figures to show beside it
// once the rounds are done. Returns false, with nothing left to print, when
// a batch went wrong or the command line held what Google Benchmark does
// not know.
inline bool runInRounds(
    int argc, char** argv, const char* name, Rounds& rounds, int iterations,
    std::size_t timed, const std::function<void(benchmark::State&)>& counters) {
  bool wentWrong = false;
  benchmark::RegisterBenchmark(
      name,
      [&](benchmark::State& state) {
        for (auto _ : state) {
          if (!rounds.runOne()) {
            wentWrong = true;
            state.SkipWithError("an operation of a batch did not do its work");
            break;
          }
          state.SetIterationTime(rounds.seconds(timed).back());
        }
        counters(state);
      })
      ->Iterations(iterations)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  std::vector<char*> arguments(argv, argv + argc);
  int count = static_cast<int>(arguments.size());
  arguments.push_back(nullptr);
  benchmark::Initialize(&count, arguments.data());
  if (benchmark::ReportUnrecognizedArguments(count, arguments.data())) {
    return false;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return !wentWrong;
}

}  // namespace idioms::bench

#endif  // IDIOMS_BENCH_ASYNC_BATCHES_HPP
