// The scenarios of the process benchmark. Each runs the programs it
// compares in rounds, prints its figures on standard output beside the
// goals, and throws when a program fails, or writes or waits other than it
// should.

#ifndef IDIOMS_BENCH_SCENARIOS_SCENARIOS_HPP
#define IDIOMS_BENCH_SCENARIOS_SCENARIOS_HPP

#include <cstddef>

namespace idioms::bench {

// Measures fanout beside its floor and one_line: `rounds` timed rounds, then
// `memoryRounds` traced rounds for the peaks.
void startup(std::size_t rounds, std::size_t memoryRounds);

// Measures retrydemo beside its floor in `rounds` rounds of one run each,
// and checks every run's bytes and length.
void retryDemo(std::size_t rounds);

}  // namespace idioms::bench

#endif  // IDIOMS_BENCH_SCENARIOS_SCENARIOS_HPP
