// Runs the built fanout program as a process, many times, and checks every
// run against the ordering rules, plus its handling of write errors.

#include "testing/process.hpp"

#include <gtest/gtest.h>

#include <iostream>
#include <ostream>
#include <string>
#include <vector>

#include "testing/fanout/runs.hpp"

namespace {

using idioms_testing::ProcessOptions;
using idioms_testing::ProcessResult;
using idioms_testing::runProcess;
using idioms_testing::StdoutTarget;
using idioms_testing::fanout::describe;
using idioms_testing::fanout::runAndJudge;
using idioms_testing::fanout::RunPlan;
using idioms_testing::fanout::RunReport;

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
  const RunReport report = runAndJudge(IDIOMS_FANOUT_PATH, plan);

  EXPECT_EQ(report.failures, 0) << describe(report);
  RecordProperty("runs", report.runs);
  RecordProperty("distinctOrderings",
                 static_cast<int>(report.orderings.size()));
  std::cout << describe(report);
}

INSTANTIATE_TEST_SUITE_P(
    Plans, FanoutRuns,
    ::testing::Values(
        Plan{"AllCpus",
             {/*runs=*/150, /*pinEvery=*/0, /*arguments=*/{},
              /*keptFailures=*/3}},
        Plan{"OneCpu",
             {/*runs=*/75, /*pinEvery=*/1, /*arguments=*/{},
              /*keptFailures=*/3}},
        // Arguments are ignored: they change neither output nor status.
        Plan{"WithArguments",
             {/*runs=*/75,
              /*pinEvery=*/3,
              /*arguments=*/
              {"--help", "-n", "3", "", "two words", "\n  msg #6"},
              /*keptFailures=*/3}}),
    [](const ::testing::TestParamInfo<Plan>& row) {
      return std::string(row.param.name);
    });

struct WriteErrorCase {
  const char* name;
  StdoutTarget target;
  const char* expectedError;
};

void PrintTo(const WriteErrorCase& row, std::ostream* out) { *out << row.name; }

class FanoutWriteError : public ::testing::TestWithParam<WriteErrorCase> {};

// Output that cannot be written must not end in a successful exit.
TEST_P(FanoutWriteError, ExitsWithOneAndSaysWhy) {
  ProcessOptions options;
  options.stdoutTarget = GetParam().target;
  const ProcessResult result = runProcess(IDIOMS_FANOUT_PATH, options);

  EXPECT_EQ(result.termSignal, 0);
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.err, GetParam().expectedError);
}

INSTANTIATE_TEST_SUITE_P(
    Targets, FanoutWriteError,
    ::testing::Values(
        WriteErrorCase{"DevFull", StdoutTarget::devFull,
                       "fanout: write error: No space left on device\n"},
        WriteErrorCase{"Closed", StdoutTarget::closed,
                       "fanout: write error: Bad file descriptor\n"}),
    [](const ::testing::TestParamInfo<WriteErrorCase>& row) {
      return std::string(row.param.name);
    });

}  // namespace
