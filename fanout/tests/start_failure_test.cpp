// Runs the built fanout program with a preloaded pthread_create that fails on
// a chosen call, to check what the program does when a thread or task cannot
// be started: call 1 starts the worker, calls 2 to 6 the five tasks.

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "testing/fanout/output_rules.hpp"
#include "testing/fanout/runs.hpp"
#include "testing/process.hpp"

namespace {

using idioms_testing::ProcessOptions;
using idioms_testing::ProcessResult;
using idioms_testing::runProcess;
using idioms_testing::fanout::checkOutputAfterStartFailure;
using idioms_testing::fanout::escape;
using idioms_testing::fanout::judgeRun;
using idioms_testing::fanout::Verdict;

constexpr const char* kStartError =
    "fanout: cannot start thread: Resource temporarily unavailable\n";

enum class Outcome { workerFails, taskFails, nothingFails };

struct StartFailureCase {
  const char* name;
  int failingCall;
  Outcome outcome;
  int startedTasks;  // for Outcome::taskFails
};

void PrintTo(const StartFailureCase& row, std::ostream* out) {
  *out << row.name;
}

class FanoutStartFailure : public ::testing::TestWithParam<StartFailureCase> {};

TEST_P(FanoutStartFailure, StopsAndSaysWhy) {
  const StartFailureCase& row = GetParam();
  ProcessOptions options;
  options.environment = {
      std::string("LD_PRELOAD=") + IDIOMS_FAIL_PTHREAD_CREATE_PATH,
      "FAIL_PTHREAD_CREATE_AT=" + std::to_string(row.failingCall)};

  // The tasks that did start still write in any order, so each case runs a
  // few times.
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const ProcessResult result = runProcess(IDIOMS_FANOUT_PATH, options);
    switch (row.outcome) {
      case Outcome::workerFails:
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.out, "");
        EXPECT_EQ(result.err, kStartError);
        break;
      case Outcome::taskFails: {
        EXPECT_EQ(result.exitCode, 1);
        const Verdict verdict =
            checkOutputAfterStartFailure(result.out, row.startedTasks);
        EXPECT_TRUE(verdict.ok())
            << *verdict.error << "\n  stdout: \"" << escape(result.out) << "\"";
        EXPECT_EQ(result.err, kStartError);
        break;
      }
      case Outcome::nothingFails: {
        const Verdict verdict = judgeRun(result);
        EXPECT_TRUE(verdict.ok())
            << *verdict.error << "\n  stdout: \"" << escape(result.out) << "\"";
        break;
      }
    }
    if (::testing::Test::HasFailure()) {
      break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Calls, FanoutStartFailure,
    ::testing::Values(
        StartFailureCase{"Worker", /*failingCall=*/1, Outcome::workerFails,
                         /*startedTasks=*/0},
        StartFailureCase{"Task1", /*failingCall=*/2, Outcome::taskFails,
                         /*startedTasks=*/0},
        StartFailureCase{"Task2", /*failingCall=*/3, Outcome::taskFails,
                         /*startedTasks=*/1},
        StartFailureCase{"Task3", /*failingCall=*/4, Outcome::taskFails,
                         /*startedTasks=*/2},
        StartFailureCase{"Task4", /*failingCall=*/5, Outcome::taskFails,
                         /*startedTasks=*/3},
        StartFailureCase{"Task5", /*failingCall=*/6, Outcome::taskFails,
                         /*startedTasks=*/4},
        StartFailureCase{"None", /*failingCall=*/1000, Outcome::nothingFails,
                         /*startedTasks=*/0}),
    [](const ::testing::TestParamInfo<StartFailureCase>& row) {
      return std::string(row.param.name);
    });

}  // namespace
