// Runs the built fanout program with the perturb_timing library preloaded:
// the library must reach every place where fanout's interleaving is decided,
// draw the same delays for the same seed, and fanout must obey its ordering
// rules under the delays.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "testing/fanout/output_rules.hpp"
#include "testing/fanout/runs.hpp"
#include "testing/perturb/trace.hpp"
#include "testing/process.hpp"

namespace idioms_testing::fanout {
namespace {

using perturb::Delay;
using perturb::TraceEntry;

// Runs fanout once with the library tracing its delays and returns the run,
// after checking that it went well.
ProcessResult tracedRun(std::uint64_t seed) {
  ProcessOptions options;
  options.environment =
      perturb::environment(IDIOMS_PERTURB_TIMING_PATH, seed, true);
  ProcessResult result = runProcess(IDIOMS_FANOUT_PATH, options);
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

// Returns how many of `entries` are delays of `kind`, taken by `thread`
// when one is given.
std::size_t delaysOf(const std::vector<TraceEntry>& entries, Delay kind,
                     std::optional<std::uint64_t> thread = std::nullopt) {
  return static_cast<std::size_t>(
      std::count_if(entries.begin(), entries.end(), [&](const TraceEntry& e) {
        return e.delay == kind && (!thread || e.thread == *thread);
      }));
}

TEST(FanoutPerturbed, DelaysEveryThreadStartAndEveryWrite) {
  const std::string err = tracedRun(7).err;
  const std::vector<TraceEntry> entries = perturb::parseTrace(err);
  // The worker and five tasks; main's line after starting the worker and
  // its line after starting the tasks; one write per piece.
  EXPECT_EQ(delaysOf(entries, Delay::start), 6U);
  EXPECT_EQ(delaysOf(entries, Delay::creator, 0), 2U);
  EXPECT_EQ(delaysOf(entries, Delay::write), kPieceCount);
  EXPECT_EQ(sortedTrace(err).size(), 6U + 2U + kPieceCount);
}

TEST(FanoutPerturbed, DrawsTheSameDelaysForTheSameSeed) {
  const std::vector<std::string> first = sortedTrace(tracedRun(42).err);
  EXPECT_EQ(sortedTrace(tracedRun(42).err), first);
  EXPECT_NE(sortedTrace(tracedRun(43).err), first);
}

TEST(FanoutPerturbed, DelaysNothingWithoutASeed) {
  ProcessOptions options;
  options.environment =
      perturb::environment(IDIOMS_PERTURB_TIMING_PATH, std::nullopt, true);
  const ProcessResult result = runProcess(IDIOMS_FANOUT_PATH, options);
  EXPECT_EQ(judgeRun(result).error, std::nullopt);
}

// Many perturbed runs side by side, each with a seed of its own.
TEST(FanoutPerturbed, EveryRunObeysTheOrderingRules) {
  RunPlan plan;
  plan.runs = 300;
  plan.jobs = 2 * allowedCpuCount();
  plan.perturbLibrary = IDIOMS_PERTURB_TIMING_PATH;
  plan.firstSeed = 1000;
  const RunReport report = runAndJudge(IDIOMS_FANOUT_PATH, plan);

  EXPECT_EQ(report.runs, plan.runs);
  EXPECT_EQ(report.failures, 0) << describe(report);
  RecordProperty("distinctOrderings",
                 static_cast<int>(report.orderings.size()));
  std::cout << describe(report);
}

}  // namespace
}  // namespace idioms_testing::fanout
