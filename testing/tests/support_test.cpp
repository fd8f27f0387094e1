// The shared test support itself: the child-process runner, the std::cout
// capture and the exception-message check, which every other test trusts.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <iostream>
#include <stdexcept>
#include <streambuf>
#include <string>
#include <system_error>

#include "testing/cout_capture.hpp"
#include "testing/expect_throw.hpp"
#include "testing/fanout/runs.hpp"
#include "testing/process.hpp"

namespace {

using idioms_testing::ProcessOptions;
using idioms_testing::ProcessResult;
using idioms_testing::runProcess;

constexpr const char* kShell = "/bin/sh";

// Runs `script` through "sh -c". The pair goes in front of the caller's own arguments, since sh
// takes what follows the script as $0, $1 and so on; `options` is a copy, so the caller's list
// stays unchanged.
ProcessResult shell(const std::string& script, ProcessOptions options = {}) {
  options.arguments.insert(options.arguments.begin(), {"-c", script});
  return runProcess(kShell, options);
}

TEST(ProcessRunner, CollectsBothStreamsAndTheExitStatus) {
  // Standard output is written on both sides of the standard error text, so the expected strings
  // hold only if the streams are kept apart and read to their end.
  const ProcessResult result =
      shell("printf 'to out'; printf 'to err' >&2; printf ' again'; exit 3");
  EXPECT_EQ(result.out, "to out again");
  EXPECT_EQ(result.err, "to err");
  EXPECT_EQ(result.exitCode, 3);
  EXPECT_EQ(result.termSignal, 0);
  EXPECT_GT(result.wallTime.count(), 0);
  EXPECT_GT(result.maxRssKiB, 0);
}

TEST(ProcessRunner, ReportsTheSignalThatEndedTheChild) {
  // The shell puts its own process id for $$ and so ends itself with SIGTERM, number 15; an
  // exitCode of -1 marks a child that never returned a status.
  const ProcessResult result = shell("kill -TERM $$");
  EXPECT_EQ(result.exitCode, -1);
  EXPECT_EQ(result.termSignal, 15);
}

TEST(ProcessRunner, AddsAndReplacesEnvironmentEntries) {
  ProcessOptions options;
  options.environment = {"IDIOMS_SUPPORT_ADDED=new", "HOME=/replaced"};
  const ProcessResult result =
      shell(R"(printf '%s %s' "$IDIOMS_SUPPORT_ADDED" "$HOME")", options);
  EXPECT_EQ(result.out, "new /replaced");
}

TEST(ProcessRunner, GivesTheChildAnEmptyStandardInputOnRequest) {
  ProcessOptions options;
  options.stdinSource = idioms_testing::StdinSource::devNull;
  // wc reads until end of file, so a count of 0 shows that the input ended at once.
  const ProcessResult result = shell("wc -c", options);
  EXPECT_EQ(result.exitCode, 0);
  EXPECT_EQ(result.out, "0\n");
}

TEST(ProcessRunner, ConfinesAChildToOneCpuAndLeavesThisThreadAsItWas) {
  cpu_set_t before;
  ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
  ProcessOptions options;
  options.cpu = idioms_testing::fanout::firstAllowedCpu();
  // The CPU mask passes from the shell to sed through fork and exec, so sed's own status file
  // shows what the runner set. One CPU is listed as a bare number, such as "3", while a wider mask
  // gives "0-3" and fails the comparison.
  const ProcessResult result =
      shell("sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status",
            options);
  EXPECT_EQ(result.out, std::to_string(*options.cpu) + "\n");

  cpu_set_t after;
  // Process id 0 means the calling thread, whose mask must not have changed while the child's was
  // set.
  ASSERT_EQ(sched_getaffinity(0, sizeof after, &after), 0);
  EXPECT_TRUE(CPU_EQUAL(&before, &after));
}

TEST(ProcessRunner, ThrowsWhenTheProgramCannotBeStarted) {
  IDIOMS_EXPECT_THROW_MSG(runProcess("/nonexistent/program"), std::system_error,
                          "cannot start /nonexistent/program: No such file or "
                          "directory");
}

TEST(CoutCapture, CollectsWhatIsWrittenAndPutsTheBufferBack) {
  std::streambuf* const original = std::cout.rdbuf();
  {
    // Captures nest: the inner one must hand std::cout back to the outer one's buffer, not to the
    // original, or "again" would be missing from the outer text.
    const idioms_testing::CoutCapture outer;
    std::cout << "outer ";
    {
      const idioms_testing::CoutCapture inner;
      std::cout << "inner";
      EXPECT_EQ(inner.text(), "inner");
    }
    std::cout << "again";
    EXPECT_EQ(outer.text(), "outer again");
  }
  EXPECT_EQ(std::cout.rdbuf(), original);
}

TEST(ExpectThrowMessage, PassesOnTheTypeAndMessage) {
  IDIOMS_EXPECT_THROW_MSG(throw std::runtime_error("broke"), std::runtime_error,
                          "broke");
  // A derived type is the type, as for EXPECT_THROW.
  IDIOMS_EXPECT_THROW_MSG(throw std::out_of_range("far"), std::logic_error,
                          "far");
}

TEST(ExpectThrowMessage, FailsOnAnotherMessageTypeOrNoThrow) {
  // EXPECT_NONFATAL_FAILURE passes only when its statement adds exactly one non-fatal failure
  // containing the given text, so a macro that wrongly stayed silent fails here.
  EXPECT_NONFATAL_FAILURE(
      IDIOMS_EXPECT_THROW_MSG(throw std::runtime_error("broke"),
                              std::runtime_error, "mended"),
      "saying \"broke\" instead of \"mended\"");
  EXPECT_NONFATAL_FAILURE(
      IDIOMS_EXPECT_THROW_MSG(throw std::logic_error("broke"),
                              std::runtime_error, "broke"),
      "it threw an exception saying \"broke\", not a std::runtime_error");
  // An int has no what() to quote, so the report can only say what kind of thing was thrown.
  EXPECT_NONFATAL_FAILURE(
      IDIOMS_EXPECT_THROW_MSG(throw 7, std::runtime_error, "broke"),
      "that is no std::exception");
  EXPECT_NONFATAL_FAILURE(
      IDIOMS_EXPECT_THROW_MSG(static_cast<void>(0), std::runtime_error, "x"),
      "it threw nothing");
}

}  // namespace
