// Tests of idioms::retry. Most go through the form that takes the stream and
// the pause, so that every call of the operation, every write and every pause
// land in one ordered trace and nothing sleeps; the last two run the std::cout
// form with real, short pauses.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <iostream>
#include <limits>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "idioms/retry.hpp"
#include "testing/cout_capture.hpp"
#include "testing/expect_throw.hpp"

namespace {

using std::chrono::microseconds;
using Trace = std::vector<std::string>;

const std::string retrying = "\n  retrying operation";
const std::string succeeded = "\n  operation succeeded\n";

std::string failedAfter(std::uint32_t maxRetries) {
  return "\n  operation failed after " + std::to_string(maxRetries) +
         " retries\n";
}

std::string pauseEvent(microseconds delay) {
  return "pause " + std::to_string(delay.count()) + "us";
}

// Runs retry with a pause that only records itself, and keeps one trace of
// the run: each call of the operation, each pause, and the output written
// between two of them, in the order they happened.
class Recorder {
 public:
  // Returns an operation that fails until its `succeedOn`-th call and
  // succeeds from then on; with 0 it never succeeds. The call counter lives
  // in the operation, so it belongs to whichever copy retry calls.
  idioms::Operation succeedingOnCall(std::uint32_t succeedOn) {
    return [this, succeedOn, calls = std::uint32_t{0}]() mutable {
      note("call");
      ++calls;
      return succeedOn != 0 && calls >= succeedOn;
    };
  }

  // Notes a call of the operation that did not return (yet).
  void noteCall() { note("call"); }

  bool run(idioms::Operation operation, std::uint32_t delayMs,
           std::uint32_t maxRetries) {
    return idioms::retry(
        std::move(operation), delayMs, maxRetries, out_,
        [this](microseconds delay) { note(pauseEvent(delay)); });
  }

  // Returns the trace so far, ending with whatever was written after the
  // last call or pause.
  Trace trace() {
    takeOutput();
    return trace_;
  }

 private:
  void note(const std::string& event) {
    takeOutput();
    trace_.push_back(event);
  }

  void takeOutput() {
    const std::string written = out_.str();
    if (written.size() > taken_) {
      trace_.push_back("write " + written.substr(taken_));
      taken_ = written.size();
    }
  }

  std::ostringstream out_;
  std::size_t taken_ = 0;
  Trace trace_;
};

// The trace of `count` failed attempts that each go on to a pause.
Trace failedAttempts(std::uint32_t count, microseconds delay) {
  Trace trace;
  for (std::uint32_t i = 0; i < count; ++i) {
    trace.insert(trace.end(), {"call", "write " + retrying, pauseEvent(delay)});
  }
  return trace;
}

// The trace of a run that makes `calls` attempts, pauses after each but the
// last, and ends with the last attempt writing `last`.
Trace runOf(std::uint32_t calls, microseconds delay, const std::string& last) {
  Trace trace = failedAttempts(calls - 1, delay);
  trace.insert(trace.end(), {"call", "write " + last});
  return trace;
}

struct ScriptCase {
  const char* name;
  std::uint32_t succeedOn;  // the call that first succeeds; 0 for never
  std::uint32_t delayMs;
  std::uint32_t maxRetries;
  bool result;
  std::uint32_t calls;
};

const ScriptCase scriptCases[] = {
    {"SucceedsOnFirstAttempt", /*succeedOn=*/1, /*delayMs=*/500,
     /*maxRetries=*/5, /*result=*/true, /*calls=*/1},
    {"SucceedsOnSecondAttempt", /*succeedOn=*/2, /*delayMs=*/500,
     /*maxRetries=*/5, /*result=*/true, /*calls=*/2},
    {"SucceedsOnThirdAttempt", /*succeedOn=*/3, /*delayMs=*/500,
     /*maxRetries=*/5, /*result=*/true, /*calls=*/3},
    {"SucceedsOnSeventhAttempt", /*succeedOn=*/7, /*delayMs=*/20,
     /*maxRetries=*/100, /*result=*/true, /*calls=*/7},
    {"SucceedsOnLastAllowedAttempt", /*succeedOn=*/5, /*delayMs=*/500,
     /*maxRetries=*/5, /*result=*/true, /*calls=*/5},
    {"GivesUpBeforeTheAttemptThatWouldSucceed", /*succeedOn=*/6,
     /*delayMs=*/500, /*maxRetries=*/5, /*result=*/false, /*calls=*/5},
    {"LimitZeroImmediateSuccess", /*succeedOn=*/1, /*delayMs=*/500,
     /*maxRetries=*/0, /*result=*/true, /*calls=*/1},
    {"LimitZeroAllowsOneAttempt", /*succeedOn=*/2, /*delayMs=*/500,
     /*maxRetries=*/0, /*result=*/false, /*calls=*/1},
    {"NeverSucceedsLimitZero", /*succeedOn=*/0, /*delayMs=*/500,
     /*maxRetries=*/0, /*result=*/false, /*calls=*/1},
    {"NeverSucceedsLimitOne", /*succeedOn=*/0, /*delayMs=*/500,
     /*maxRetries=*/1, /*result=*/false, /*calls=*/1},
    {"NeverSucceedsLimitFive", /*succeedOn=*/0, /*delayMs=*/500,
     /*maxRetries=*/5, /*result=*/false, /*calls=*/5},
    {"NeverSucceedsLimitThousand", /*succeedOn=*/0, /*delayMs=*/3,
     /*maxRetries=*/1000, /*result=*/false, /*calls=*/1000},
    {"DelayZeroNeverSucceeds", /*succeedOn=*/0, /*delayMs=*/0, /*maxRetries=*/3,
     /*result=*/false, /*calls=*/3},
    {"DelayZeroSucceedsOnFourthAttempt", /*succeedOn=*/4, /*delayMs=*/0,
     /*maxRetries=*/5, /*result=*/true, /*calls=*/4},
};

class RetryScript : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(RetryScript, CallsWritesAndPausesInOrder) {
  const ScriptCase& c = GetParam();
  Recorder recorder;

  const bool result = recorder.run(recorder.succeedingOnCall(c.succeedOn),
                                   c.delayMs, c.maxRetries);

  EXPECT_EQ(result, c.result);
  const microseconds delay = std::chrono::milliseconds(c.delayMs);
  const std::string last =
      c.result ? succeeded : retrying + failedAfter(c.maxRetries);
  EXPECT_EQ(recorder.trace(), runOf(c.calls, delay, last));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RetryScript, ::testing::ValuesIn(scriptCases),
    [](const ::testing::TestParamInfo<ScriptCase>& paramInfo) {
      return std::string(paramInfo.param.name);
    });

TEST(RetryOutput, WritesExactBytes) {
  struct Case {
    std::uint32_t succeedOn;
    std::uint32_t maxRetries;
    const char* output;
  };
  const Case cases[] = {
      {/*succeedOn=*/1, /*maxRetries=*/5, "\n  operation succeeded\n"},
      {/*succeedOn=*/3, /*maxRetries=*/5,
       "\n  retrying operation\n  retrying operation"
       "\n  operation succeeded\n"},
      {/*succeedOn=*/0, /*maxRetries=*/3,
       "\n  retrying operation\n  retrying operation\n  retrying operation"
       "\n  operation failed after 3 retries\n"},
      {/*succeedOn=*/0, /*maxRetries=*/0,
       "\n  retrying operation\n  operation failed after 0 retries\n"},
      {/*succeedOn=*/0, /*maxRetries=*/1,
       "\n  retrying operation\n  operation failed after 1 retries\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "succeedOn " << c.succeedOn
                                      << ", maxRetries " << c.maxRetries);
    std::ostringstream out;
    std::uint32_t calls = 0;
    idioms::retry([&calls, &c] { return ++calls == c.succeedOn; }, 0,
                  c.maxRetries, out, [](microseconds /*delay*/) {});
    EXPECT_EQ(out.str(), c.output);
  }
}

struct DelayCase {
  std::uint32_t delayMs;
  microseconds pause;
};

// Every 32-bit count of milliseconds must reach the pause unchanged in
// microseconds. From 4,294,968 ms up, the product no longer fits in 32 bits
// and would wrap round to a short pause (704 us for 4,294,968 ms).
const DelayCase delayCases[] = {
    {0, microseconds{0}},
    {1, microseconds{1'000}},
    {500, microseconds{500'000}},
    {4'294'967, microseconds{4'294'967'000}},
    {4'294'968, microseconds{4'294'968'000}},
    {std::numeric_limits<std::uint32_t>::max(),
     microseconds{4'294'967'295'000}},
};

class RetryDelay : public ::testing::TestWithParam<DelayCase> {};

TEST_P(RetryDelay, PausesForDelayInMicroseconds) {
  const DelayCase& c = GetParam();
  Recorder recorder;

  EXPECT_TRUE(recorder.run(recorder.succeedingOnCall(3), c.delayMs, 5));

  EXPECT_EQ(recorder.trace(), runOf(3, c.pause, succeeded));
}

INSTANTIATE_TEST_SUITE_P(
    Delays, RetryDelay, ::testing::ValuesIn(delayCases),
    [](const ::testing::TestParamInfo<DelayCase>& paramInfo) {
      return "Delay" + std::to_string(paramInfo.param.delayMs) + "ms";
    });

void noPause(microseconds /*delay*/) {}

TEST(RetryOperation, LeavesCallersOperationAndItsStateUntouched) {
  // The counter is the closure's own, so only the copy that retry calls may
  // advance; the caller's copy must still need three calls afterwards.
  idioms::Operation thirdCallSucceeds = [calls = 0]() mutable {
    return ++calls >= 3;
  };
  const std::string threeAttempts = retrying + retrying + succeeded;

  for (int run = 1; run <= 2; ++run) {
    SCOPED_TRACE(::testing::Message() << "run " << run);
    std::ostringstream out;
    EXPECT_TRUE(idioms::retry(thirdCallSucceeds, 0, 5, out, noPause));
    EXPECT_EQ(out.str(), threeAttempts);
    ASSERT_TRUE(thirdCallSucceeds);
  }
}

TEST(RetryOperation, SharedStateCarriesOverToTheNextRun) {
  // Like a counter with static storage: every copy of the operation works on
  // the same count, so a second run starts where the first one stopped.
  const auto callCount = std::make_shared<std::uint32_t>(0);
  const idioms::Operation succeedsOnThirdCall = [callCount] {
    ++*callCount;
    return *callCount > 2;
  };

  std::ostringstream first;
  EXPECT_TRUE(idioms::retry(succeedsOnThirdCall, 0, 5, first, noPause));
  EXPECT_EQ(first.str(), retrying + retrying + succeeded);
  EXPECT_EQ(*callCount, 3U);

  std::ostringstream second;
  EXPECT_TRUE(idioms::retry(succeedsOnThirdCall, 0, 5, second, noPause));
  EXPECT_EQ(second.str(), succeeded);
  EXPECT_EQ(*callCount, 4U);
}

TEST(RetryFailure, EmptyOperationThrowsAndWritesNothing) {
  Recorder recorder;

  EXPECT_THROW(recorder.run(idioms::Operation{}, 500, 5),
               std::bad_function_call);

  EXPECT_EQ(recorder.trace(), Trace{});
}

class OperationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

TEST(RetryFailure, ErrorFromOperationPassesOutUnchanged) {
  const std::uint32_t maxRetries = 5;
  for (const std::uint32_t throwOn : {1U, 2U, maxRetries}) {
    SCOPED_TRACE(::testing::Message() << "throws on call " << throwOn);
    Recorder recorder;
    const std::string message = "call " + std::to_string(throwOn) + " broke";
    std::uint32_t calls = 0;
    const idioms::Operation operation = [&] {
      recorder.noteCall();
      if (++calls == throwOn) {
        throw OperationError(message);
      }
      return false;
    };

    IDIOMS_EXPECT_THROW_MSG(recorder.run(operation, 500, maxRetries),
                            OperationError, message);

    // What the failed attempts wrote stays; nothing follows the throw.
    Trace expected = failedAttempts(throwOn - 1, microseconds{500'000});
    expected.emplace_back("call");
    EXPECT_EQ(recorder.trace(), expected);
  }
}

class RetryToCout : public ::testing::Test {
 protected:
  [[nodiscard]] std::string written() const { return cout_.text(); }

 private:
  idioms_testing::CoutCapture cout_;
};

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

TEST_F(RetryToCout, GivesUpAfterSleepingBetweenAttempts) {
  const Clock::time_point start = Clock::now();
  const bool result = idioms::retry([] { return false; }, 30, 3);
  const Clock::duration elapsed = Clock::now() - start;

  EXPECT_FALSE(result);
  EXPECT_EQ(written(),
            "\n  retrying operation\n  retrying operation\n  retrying operation"
            "\n  operation failed after 3 retries\n");
  EXPECT_GE(elapsed, milliseconds(2 * 30));
}

TEST_F(RetryToCout, SucceedsAfterSleepingBetweenAttempts) {
  std::uint32_t calls = 0;
  const Clock::time_point start = Clock::now();
  const bool result = idioms::retry([&calls] { return ++calls == 3; }, 40, 5);
  const Clock::duration elapsed = Clock::now() - start;

  EXPECT_TRUE(result);
  EXPECT_EQ(calls, 3U);
  EXPECT_EQ(written(),
            "\n  retrying operation\n  retrying operation"
            "\n  operation succeeded\n");
  EXPECT_GE(elapsed, milliseconds(2 * 40));
}

}  // namespace
