// What the fuzz targets in fuzz/ found, kept as tests: each input replayed
// through the target's own decoding and checks, and, for a fault of the
// library, the smallest call sequence that shows it, written out by hand.

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "circuit_breaker_check.hpp"
#include "hedge_machine_check.hpp"
#include "idioms/retry/cancel.hpp"
#include "idioms/retry/decision.hpp"
#include "idioms/retry/hedge_machine.hpp"
#include "idioms/retry/hedge_policy.hpp"
#include "idioms/retry/machine.hpp"
#include "idioms/retry/policy.hpp"
#include "idioms/retry/report.hpp"
#include "retry_machine_check.hpp"

namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

std::string replayRetry(const std::vector<std::uint8_t>& input) {
  return fuzzing::checkRetryMachine(input.data(), input.size());
}
std::string replayHedge(const std::vector<std::uint8_t>& input) {
  return fuzzing::checkHedgeMachine(input.data(), input.size());
}
std::string replayBreaker(const std::vector<std::uint8_t>& input) {
  return fuzzing::checkCircuitBreaker(input.data(), input.size());
}

// A time budget of nanoseconds::max() and a wait as long: were elapsed +
// wait + the least an attempt needs added with saturation, the sum would
// stop at the maximum and pass for one that fits the budget.
TEST(FuzzRegressions, NoWaitLeavesLessThanAnAttemptOfTheBudget) {
  idioms::RetryPolicy policy;
  policy.maxAttempts = 2;
  policy.maxElapsed = nanoseconds::max();
  policy.maxRetryAfter = nanoseconds::max();
  const idioms::RetryOptions options;
  idioms::RetryMachine machine(policy, options);
  ASSERT_EQ(machine.step(nanoseconds(0), idioms::RetryInput::start()).kind,
            idioms::RetryAction::Kind::startAttempt);

  const idioms::RetryAction action =
      machine.step(nanoseconds(0),
                   idioms::RetryInput::failed(
                       idioms::RetryDecision::retryAfter(nanoseconds::max())));

  // Waiting all of the budget leaves no nanosecond for the attempt after.
  EXPECT_EQ(action.kind, idioms::RetryAction::Kind::done)
      << "asked to wait " << action.wait.count() << " ns";
  EXPECT_EQ(machine.report(nanoseconds(0)).reason,
            idioms::StopReason::deadlineReached);
}

TEST(FuzzRegressions, RetryScriptWithAWaitOfTheWholeBudget) {
  // The same fault in a decoded script: maxElapsed near nanoseconds::max()
  // and a retryAfter hint as long, which the machine waits.
  const std::vector<std::uint8_t> input = {
      0x06, 0x00, 0x00, 0x00, 0x01, 0x01, 0x06, 0x00, 0x00,
      0x4e, 0x37, 0x66, 0x75, 0x7a, 0x7a, 0x00, 0x02, 0x00,
      0x95, 0x01, 0x02, 0x00, 0x4a, 0x00, 0x01, 0x02, 0x06};
  EXPECT_EQ(replayRetry(input), "");
}

// The options' token fires while attempt 1 runs, and the driver's next
// input is that attempt's end. The step reads the token before it takes
// the end, and must not then ask the driver to cancel the attempt that has
// just ended (here the winner).
TEST(FuzzRegressions, NoCancelOfTheAttemptWhoseEndTheStepTook) {
  idioms::HedgePolicy policy;
  policy.maxAttempts = 2;
  policy.delay = idioms::HedgeDelay::fixed(milliseconds(50));
  idioms::CancelSource source;
  idioms::RetryOptions options;
  options.cancel = source.token();
  idioms::HedgeMachine machine(policy, options);
  ASSERT_TRUE(
      machine.step(nanoseconds(0), idioms::HedgeInput::start()).starts(1));
  source.cancel();

  const idioms::HedgeAction action =
      machine.step(milliseconds(1), idioms::HedgeInput::succeeded(1));

  EXPECT_TRUE(action.done);
  EXPECT_FALSE(action.cancels(1))
      << "attempt 1 has ended; it is in flight no more";
}

TEST(FuzzRegressions, HedgeScriptWithATokenFiredBeforeAnEnd) {
  const std::vector<std::uint8_t> input = {0x00, 0x0d, 0x00, 0x00, 0x00, 0xed,
                                           0x61, 0x00, 0xed, 0xff, 0x00, 0x01,
                                           0x00, 0xff, 0x00, 0x01, 0x00, 0xff};
  EXPECT_EQ(replayHedge(input), "");
}

// The breaker's target once required every break to be longer than 0, but
// full jitter draws breaks from [0, v]: this script opens the breaker with
// a break of 0, which is within the rules.
TEST(FuzzRegressions, BreakOfZeroUnderFullJitterIsNoViolation) {
  const std::vector<std::uint8_t> input = {
      0xdf, 0x17, 0x17, 0xc2, 0x20, 0xff, 0x31, 0xfe, 0x29, 0xff, 0xff,
      0xff, 0xff, 0xff, 0xff, 0xff, 0xb3, 0x01, 0xe0, 0x99, 0x99, 0xa3,
      0xbd, 0x7c, 0x03, 0x59, 0x53, 0x5b, 0x8d, 0x5b, 0x08, 0x11, 0x91,
      0x58, 0x53, 0x44, 0x2c, 0x1f, 0x99, 0xa3, 0x18, 0x99, 0xa3, 0x07,
      0x00, 0xa3, 0x47, 0x47, 0x47, 0xa8, 0xa8, 0xa8, 0xa8, 0x17, 0x00};
  EXPECT_EQ(replayBreaker(input), "");
}

}  // namespace
