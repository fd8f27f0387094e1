// Runs the built fanout program many times and judges every run by its exit
// status, its standard error and the ordering rules of its standard output;
// shared by the process tests and the stress tool.

#ifndef IDIOMS_TESTING_FANOUT_RUNS_HPP
#define IDIOMS_TESTING_FANOUT_RUNS_HPP

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "testing/fanout/output_rules.hpp"
#include "testing/process.hpp"

namespace idioms_testing::fanout {

struct RunPlan {
  int runs = 1;
  // Every pinEvery-th run, starting with the first, is confined to one CPU,
  // where the threads take turns instead of running side by side; 0 pins
  // none.
  int pinEvery = 0;
  std::vector<std::string> arguments;  // passed to every run
  std::size_t keptFailures = 3;        // failed runs kept in full
  // How many runs go on at the same time. Runs are numbered in the order
  // they start, and the report counts them in that order whatever order
  // they end in.
  int jobs = 1;
  // When not empty, every run preloads this library (perturb_timing) with
  // PERTURB_SEED set to firstSeed plus the run's number, so that each run
  // gets delays of its own and a failed run can be repeated with its seed.
  std::string perturbLibrary{};
  std::uint64_t firstSeed = 0;
};

// A run that broke a rule, with everything it wrote.
struct FailedRun {
  int run = 0;  // counted from 0
  bool pinned = false;
  std::optional<std::uint64_t> seed;  // set for a perturbed run
  std::string reason;
  ProcessResult result;
};

// How often one ordering came up.
struct OrderingCount {
  int runs = 0;      // good runs that wrote it
  int firstRun = 0;  // the first of them, counted from 0
};

struct RunReport {
  int runs = 0;
  int pinnedRuns = 0;
  int failures = 0;
  std::vector<FailedRun> firstFailures;  // the first RunPlan::keptFailures
  // The orderings of the good runs, keyed by Verdict::signature.
  std::map<std::string, OrderingCount> orderings;
};

// Judges one run that should have gone to the end: exit status 0, no
// signal, nothing on standard error and standard output that obeys
// checkOutput. Returns the verdict of the first of these that fails.
Verdict judgeRun(const ProcessResult& result);

// Runs the program at `path` as `plan` says and judges every run. Throws
// std::system_error when a run or a job cannot be started, and
// std::runtime_error when runs are to be pinned but no CPU is allowed; runs
// already going on are waited for first.
RunReport runAndJudge(const std::string& path, const RunPlan& plan);

// Returns the lowest-numbered CPU this process may run on, so that pinned
// runs also work where CPU 0 is not ours. Throws std::runtime_error when
// there is none.
int firstAllowedCpu();

// Returns how many CPUs this process may run on (as `taskset` limits it),
// at least 1.
int allowedCpuCount();

// Returns a report of `report` for people: the counts and the kept failures
// with their outputs escaped.
std::string describe(const RunReport& report);

}  // namespace idioms_testing::fanout

#endif  // IDIOMS_TESTING_FANOUT_RUNS_HPP
