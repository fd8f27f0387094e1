// Runs the built fanout program as a process, many times, and checks every
// run against the ordering rules, plus its handling of write errors.

#include "process.hpp"

#include <gtest/gtest.h>

#include <iostream>
#include <ostream>
#include <string>
#include <vector>

#include "runs.hpp"

namespace idioms::fanout {
namespace {

struct Plan {
  const char* name;
  RunPlan plan;
};

void PrintTo(const Plan& row, std::ostream* out) { *out << row.name; }

class FanoutRuns : public ::testing::TestWithParam<Plan> {};

// The threads' writes interleave differently from run to run, so a single
// run proves little; many runs, some of them with every thread on one CPU,
// give the scheduler room to produce the rarer orders.
TEST_P(FanoutRuns, EveryRunObeysTheOrderingRules) {
  const RunPlan& plan = GetParam().plan;
  const RunReport report = runAndJudge(FANOUT_PATH, plan);

  EXPECT_EQ(report.failures, 0) << describe(report);
  RecordProperty("runs", report.runs);
  RecordProperty("distinctOrderings",
                 static_cast<int>(report.orderings.size()));
  std::cout << describe(report);
}

INSTANTIATE_TEST_SUITE_P(
    Plans, FanoutRuns,
    ::testing::Values(
        Plan{"AllCpus", {150, 0, {}, 3}}, Plan{"OneCpu", {75, 1, {}, 3}},
        // Arguments are ignored: they change neither output nor status.
        Plan{"WithArguments",
             {75, 3, {"--help", "-n", "3", "", "two words", "\n  msg #6"}, 3}}),
    [](const ::testing::TestParamInfo<Plan>& row) {
      return std::string(row.param.name);
    });

struct WriteErrorCase {
  const char* name;
  testing::StdoutTarget target;
  const char* expectedError;
};

void PrintTo(const WriteErrorCase& row, std::ostream* out) { *out << row.name; }

class FanoutWriteError : public ::testing::TestWithParam<WriteErrorCase> {};

// Output that cannot be written must not end in a successful exit.
TEST_P(FanoutWriteError, ExitsWithOneAndSaysWhy) {
  testing::ProcessOptions options;
  options.stdoutTarget = GetParam().target;
  const testing::ProcessResult result =
      testing::runProcess(FANOUT_PATH, options);

  EXPECT_EQ(result.termSignal, 0);
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.err, GetParam().expectedError);
}

INSTANTIATE_TEST_SUITE_P(
    Targets, FanoutWriteError,
    ::testing::Values(
        WriteErrorCase{"DevFull", testing::StdoutTarget::devFull,
                       "fanout: write error: No space left on device\n"},
        WriteErrorCase{"Closed", testing::StdoutTarget::closed,
                       "fanout: write error: Bad file descriptor\n"}),
    [](const ::testing::TestParamInfo<WriteErrorCase>& row) {
      return std::string(row.param.name);
    });

}  // namespace
}  // namespace idioms::fanout
