// One measured run of a program, and the programs a scenario compares.

#ifndef IDIOMS_BENCH_HARNESS_RUN_HPP
#define IDIOMS_BENCH_HARNESS_RUN_HPP

#include <string>
#include <vector>

namespace idioms::bench {

// One run of a program: the time from just before it was started until it
// had been waited for, the processor time its threads used (user and
// system), and the largest resident set it reached.
struct Sample {
  double wallUs = 0;
  double cpuUs = 0;
  long maxRssKiB = 0;
};

// Runs `path` with no arguments, its standard input on /dev/null and its
// standard error shared with this process, waits for it and returns what it
// cost, as the kernel accounts it for the child. Standard output goes to
// /dev/null or, when `output` is given, to a pipe that is read to its end
// into `*output` before the wait. Throws when the program cannot be started
// or does not exit with 0.
Sample runOnce(const std::string& path, std::string* output = nullptr);

// A program under measurement and the runs measured so far: timed runs,
// and the peaks of the runs stopped at their exit.
struct Program {
  const char* name;
  std::string path;
  std::vector<Sample> samples;
  std::vector<double> exitPeaksKiB;
};

// Returns one field of every sample of `program`, as the statistics take
// them.
template <typename Field>
std::vector<double> column(const Program& program, Field Sample::*field) {
  std::vector<double> values;
  values.reserve(program.samples.size());
  for (const Sample& sample : program.samples) {
    values.push_back(static_cast<double>(sample.*field));
  }
  return values;
}

}  // namespace idioms::bench

#endif  // IDIOMS_BENCH_HARNESS_RUN_HPP
