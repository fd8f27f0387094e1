// Runs the built fanout program with a preloaded pthread_create that fails on
// a chosen call, to check what the program does when a thread or task cannot
// be started: call 1 starts the worker, calls 2 to 6 the five tasks.

#include <gtest/gtest.h>

#include <ostream>
#include <string>

#include "output_rules.hpp"
#include "process.hpp"
#include "runs.hpp"

namespace idioms::fanout {
namespace {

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
  testing::ProcessOptions options;
  options.environment = {
      std::string("LD_PRELOAD=") + FAIL_PTHREAD_CREATE_PATH,
      "FAIL_PTHREAD_CREATE_AT=" + std::to_string(row.failingCall)};

  // The tasks that did start still write in any order, so each case runs a
  // few times.
  for (int run = 0; run < 20; ++run) {
    SCOPED_TRACE("run " + std::to_string(run));
    const testing::ProcessResult result =
        testing::runProcess(FANOUT_PATH, options);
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
    ::testing::Values(StartFailureCase{"Worker", 1, Outcome::workerFails, 0},
                      StartFailureCase{"Task1", 2, Outcome::taskFails, 0},
                      StartFailureCase{"Task2", 3, Outcome::taskFails, 1},
                      StartFailureCase{"Task3", 4, Outcome::taskFails, 2},
                      StartFailureCase{"Task4", 5, Outcome::taskFails, 3},
                      StartFailureCase{"Task5", 6, Outcome::taskFails, 4},
                      StartFailureCase{"None", 1000, Outcome::nothingFails, 0}),
    [](const ::testing::TestParamInfo<StartFailureCase>& row) {
      return std::string(row.param.name);
    });

}  // namespace
}  // namespace idioms::fanout
