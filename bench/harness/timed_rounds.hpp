// Benchmarks that time their rounds themselves (UseManualTime): each round
// makes a number of calls and says how long one took, and the figure is the
// median over the rounds.

#ifndef IDIOMS_BENCH_HARNESS_TIMED_ROUNDS_HPP
#define IDIOMS_BENCH_HARNESS_TIMED_ROUNDS_HPP

#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "bench/harness/statistics.hpp"

namespace idioms::bench {

// Runs `round` once per iteration of `state`, each a round of
// `callsPerRound` calls that returns its nanoseconds per call, or nothing
// when it went wrong, and gives the iteration the round's time. Returns the
// median nanoseconds per call; nothing, with the benchmark marked failed
// with `failure`, when a round went wrong.
template <class Round>
std::optional<double> medianNsPerCall(benchmark::State& state,
                                      std::uint64_t callsPerRound,
                                      const char* failure, Round&& round) {
  std::vector<double> rounds;
  for (auto _ : state) {
    const std::optional<double> ns = round();
    if (!ns) {
      state.SkipWithError(failure);
      return std::nullopt;
    }
    rounds.push_back(*ns);
    state.SetIterationTime(*ns * 1e-9 * static_cast<double>(callsPerRound));
  }
  return median(rounds);
}

}  // namespace idioms::bench

#endif  // IDIOMS_BENCH_HARNESS_TIMED_ROUNDS_HPP
