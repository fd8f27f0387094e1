// Runs the built fanout program with the perturb_timing library preloaded:
// the library must reach every place where fanout's interleaving is decided,
// draw the same delays for the same seed, and fanout must obey its ordering
// rules under the delays.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "output_rules.hpp"
#include "process.hpp"
#include "runs.hpp"

namespace idioms::fanout {
namespace {

// Runs fanout once with the library tracing its delays and returns the run,
// after checking that it went well.
testing::ProcessResult tracedRun(const std::string& seed) {
  testing::ProcessOptions options;
  options.environment = {std::string("LD_PRELOAD=") + PERTURB_TIMING_PATH,
                         "PERTURB_SEED=" + seed, "PERTURB_TRACE=1"};
  testing::ProcessResult result = testing::runProcess(FANOUT_PATH, options);
  EXPECT_EQ(result.exitCode, 0);
  const Verdict verdict = checkOutput(result.out);
  EXPECT_TRUE(verdict.ok()) << *verdict.error;
  return result;
}

// Returns the trace lines of a run, sorted: the threads run side by side, so
// only the set of lines, not their order, follows from the seed.
std::vector<std::string> sortedTrace(const std::string& err) {
  std::vector<std::string> lines;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::size_t linesStartingWith(const std::vector<std::string>& lines,
                              const std::string& prefix) {
  return static_cast<std::size_t>(std::count_if(
      lines.begin(), lines.end(),
      [&](const std::string& line) { return line.rfind(prefix, 0) == 0; }));
}

TEST(FanoutPerturbed, DelaysEveryThreadStartAndEveryWrite) {
  const std::vector<std::string> trace = sortedTrace(tracedRun("7").err);
  // The worker and five tasks; main's line after starting the worker and
  // its line after starting the tasks; one write per piece.
  EXPECT_EQ(linesStartingWith(trace, "perturb: start "), 6U);
  EXPECT_EQ(linesStartingWith(trace, "perturb: creator 0 "), 2U);
  EXPECT_EQ(linesStartingWith(trace, "perturb: write "), kPieceCount);
  EXPECT_EQ(trace.size(), 6U + 2U + kPieceCount);
}

TEST(FanoutPerturbed, DrawsTheSameDelaysForTheSameSeed) {
  const std::vector<std::string> first = sortedTrace(tracedRun("42").err);
  EXPECT_EQ(sortedTrace(tracedRun("42").err), first);
  EXPECT_NE(sortedTrace(tracedRun("43").err), first);
}

TEST(FanoutPerturbed, DelaysNothingWithoutASeed) {
  testing::ProcessOptions options;
  options.environment = {std::string("LD_PRELOAD=") + PERTURB_TIMING_PATH,
                         "PERTURB_TRACE=1"};
  const testing::ProcessResult result =
      testing::runProcess(FANOUT_PATH, options);
  EXPECT_EQ(judgeRun(result).error, std::nullopt);
}

// Many perturbed runs side by side, each with a seed of its own.
TEST(FanoutPerturbed, EveryRunObeysTheOrderingRules) {
  RunPlan plan;
  plan.runs = 300;
  plan.jobs = 2 * allowedCpuCount();
  plan.perturbLibrary = PERTURB_TIMING_PATH;
  plan.firstSeed = 1000;
  const RunReport report = runAndJudge(FANOUT_PATH, plan);

  EXPECT_EQ(report.runs, plan.runs);
  EXPECT_EQ(report.failures, 0) << describe(report);
  RecordProperty("distinctOrderings",
                 static_cast<int>(report.orderings.size()));
  std::cout << describe(report);
}

}  // namespace
}  // namespace idioms::fanout
