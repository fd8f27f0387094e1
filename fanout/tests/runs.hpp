// Runs the built fanout program many times and judges every run by its exit
// status, its standard error and the ordering rules of its standard output;
// shared by the process tests and the stress tool.

#ifndef FANOUT_TESTS_RUNS_HPP
#define FANOUT_TESTS_RUNS_HPP

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "output_rules.hpp"
#include "process.hpp"

namespace idioms::fanout {

struct RunPlan {
  int runs = 1;
  // Every pinEvery-th run, starting with the first, is confined to one CPU,
  // where the threads take turns instead of running side by side; 0 pins
  // none.
  int pinEvery = 0;
  std::vector<std::string> arguments;  // passed to every run
  std::size_t keptFailures = 3;        // failed runs kept in full
};

// A run that broke a rule, with everything it wrote.
struct FailedRun {
  int run = 0;  // counted from 0
  bool pinned = false;
  std::string reason;
  testing::ProcessResult result;
};

struct RunReport {
  int runs = 0;
  int pinnedRuns = 0;
  int failures = 0;
  std::vector<FailedRun> firstFailures;  // the first RunPlan::keptFailures
  // How many good runs wrote each ordering, keyed by Verdict::signature.
  std::map<std::string, int> orderings;
};

// Judges one run that should have gone to the end: exit status 0, no
// signal, nothing on standard error and standard output that obeys
// checkOutput. Returns the verdict of the first of these that fails.
Verdict judgeRun(const testing::ProcessResult& result);

// Runs the program at `path` as `plan` says and judges every run. Throws
// std::system_error when a run cannot be started, and std::runtime_error when
// runs are to be pinned but no CPU is allowed.
RunReport runAndJudge(const std::string& path, const RunPlan& plan);

// Returns the lowest-numbered CPU this process may run on, so that pinned
// runs also work where CPU 0 is not ours. Throws std::runtime_error when
// there is none.
int firstAllowedCpu();

// Returns a report of `report` for people: the counts and the kept failures
// with their outputs escaped.
std::string describe(const RunReport& report);

}  // namespace idioms::fanout

#endif  // FANOUT_TESTS_RUNS_HPP
