// Runs the built retrydemo as a process and checks all it writes and how it
// ends. Every run takes about three seconds of pauses, so each case is one run.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "testing/posix.hpp"
#include "testing/process.hpp"

namespace {

using idioms_testing::ProcessOptions;
using idioms_testing::ProcessResult;
using idioms_testing::readFile;
using idioms_testing::runProcess;
using idioms_testing::StdoutTarget;

struct ArgumentsCase {
  const char* name;
  std::vector<std::string> arguments;
};

class RetrydemoRun : public ::testing::TestWithParam<ArgumentsCase> {};

TEST_P(RetrydemoRun, WritesFixedOutputAndExitsZero) {
  const std::string expected = readFile(IDIOMS_RETRYDEMO_EXPECTED_PATH);
  ASSERT_EQ(expected.size(), 206U)
      << "the fixture " IDIOMS_RETRYDEMO_EXPECTED_PATH " has been changed";

  ProcessOptions options;
  options.arguments = GetParam().arguments;
  const auto start = std::chrono::steady_clock::now();
  const ProcessResult result = runProcess(IDIOMS_RETRYDEMO_PATH, options);
  const auto elapsed = std::chrono::steady_clock::now() - start;

  EXPECT_EQ(result.termSignal, 0);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out, expected);
  EXPECT_EQ(result.err, "");
  // Six pauses of 500 ms: four in the run that gives up, two in the one that
  // succeeds on its third attempt.
  EXPECT_GE(elapsed, std::chrono::milliseconds(3000));
}

INSTANTIATE_TEST_SUITE_P(
    Arguments, RetrydemoRun,
    ::testing::Values(ArgumentsCase{"None", {}},
                      ArgumentsCase{"Ignored",
                                    {"--help", "-n", "1", "two words", ""}}),
    [](const ::testing::TestParamInfo<ArgumentsCase>& paramInfo) {
      return std::string(paramInfo.param.name);
    });

struct WriteErrorCase {
  const char* name;
  StdoutTarget stdoutTarget;
  const char* message;
};

class RetrydemoWriteError : public ::testing::TestWithParam<WriteErrorCase> {};

TEST_P(RetrydemoWriteError, ReportsLostOutputAndExitsOne) {
  ProcessOptions options;
  options.stdoutTarget = GetParam().stdoutTarget;
  const ProcessResult result = runProcess(IDIOMS_RETRYDEMO_PATH, options);

  EXPECT_EQ(result.termSignal, 0);
  EXPECT_EQ(result.exitCode, 1);
  EXPECT_EQ(result.err, GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Targets, RetrydemoWriteError,
    ::testing::Values(
        WriteErrorCase{"DevFull", StdoutTarget::devFull,
                       "retrydemo: write error: No space left on device\n"},
        WriteErrorCase{"Closed", StdoutTarget::closed,
                       "retrydemo: write error: Bad file descriptor\n"}),
    [](const ::testing::TestParamInfo<WriteErrorCase>& paramInfo) {
      return std::string(paramInfo.param.name);
    });

}  // namespace
