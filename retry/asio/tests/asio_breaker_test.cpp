// asyncRetry and asyncHedge behind a circuit breaker: a rejected attempt is
// never initiated and its wait is the break's rest, a run that ends on a
// rejection completes with CircuitErrc::open, and a trial's permit that an
// initiation that throws leaves behind gives the trial's place back. The
// retries and the breaker read a manual clock, which each wait moves on by
// its length, so that no wait depends on how fast the machine is; a hedge
// reads the steady clock, and its breaker is opened on that clock's time.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "idioms/retry/asio.hpp"
#include "idioms/retry/asio_hedge.hpp"
#include "idioms/retry/circuit_breaker.hpp"

namespace {

using idioms::CircuitBreaker;
using idioms::CircuitBreakerPolicy;
using idioms::CircuitState;
using idioms::RetryReport;
using idioms::StopReason;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Opens at the first failure, for breaks of `pause`; one trial closes it.
CircuitBreakerPolicy breakerPolicy(nanoseconds pause) {
  CircuitBreakerPolicy policy;
  policy.failureThreshold = idioms::FailureThreshold::consecutive(1);
  policy.breakDuration = idioms::fixedWait(pause);
  policy.halfOpenTrials = 1;
  policy.closeAfter = 1;
  policy.seed = 1;
  return policy;
}

struct Ended {
  std::error_code code;
  RetryReport report;
};

// The options of a run behind `breaker` on `clock`, which every wait moves
// on by its length as the wait begins.
idioms::RetryOptions optionsBehind(CircuitBreaker& breaker,
                                   idioms::ManualClock& clock) {
  idioms::RetryOptions options;
  options.breaker = &breaker;
  options.clock = &clock;
  options.observer = [&clock](const idioms::RetryEvent& event) {
    if (event.kind == idioms::RetryEvent::Kind::waiting) {
      clock.advance(event.wait);
    }
  };
  return options;
}

// Runs one asyncRetry of at most `maxAttempts` attempts behind `breaker`,
// each attempt completing with success by a post, and returns how it ended
// and how many attempts were initiated.
std::pair<std::optional<Ended>, int> retryBehind(CircuitBreaker& breaker,
                                                 idioms::ManualClock& clock,
                                                 std::uint32_t maxAttempts) {
  asio::io_context io;
  int initiated = 0;
  idioms::RetryPolicy policy;
  policy.maxAttempts = maxAttempts;
  policy.backoff = idioms::fixedWait(milliseconds(1));
  policy.maxRetryAfter = milliseconds(50);
  std::optional<Ended> ended;
  idioms::asyncRetry(
      io,
      [&](const idioms::Attempt&, auto handler) {
        ++initiated;
        asio::post(io, [h = std::move(handler)]() mutable {
          std::move(h)(std::error_code());
        });
      },
      policy, optionsBehind(breaker, clock),
      [&](std::error_code code, const RetryReport& report) {
        ended = Ended{code, report};
      });
  io.run_for(std::chrono::seconds(20));
  return {ended, initiated};
}

TEST(AsioRetryBehindABreaker, WaitsOutTheBreakThenItsTrialCloses) {
  idioms::ManualClock clock(std::chrono::seconds(1));
  CircuitBreaker breaker(breakerPolicy(milliseconds(30)));
  breaker.admit(clock.now()).permit().failed(clock.now());
  clock.advance(milliseconds(10));
  ASSERT_EQ(breaker.snapshot(clock.now()).state, CircuitState::open);

  const auto [ended, initiated] = retryBehind(breaker, clock, 3);
  ASSERT_TRUE(ended);
  EXPECT_FALSE(ended->code) << ended->code.message();
  EXPECT_EQ(initiated, 1);
  EXPECT_EQ(ended->report.attempts, 2U);
  EXPECT_EQ(ended->report.rejected, 1U);
  EXPECT_EQ(ended->report.waited, milliseconds(20));  // the break's rest
  EXPECT_EQ(breaker.snapshot(clock.now()).state, CircuitState::closed);
}

TEST(AsioRetryBehindABreaker, ARunEndedByARejectionCompletesWithCircuitOpen) {
  idioms::ManualClock clock(std::chrono::seconds(1));
  CircuitBreaker breaker(breakerPolicy(milliseconds(30)));
  breaker.isolate(clock.now());

  const auto [ended, initiated] = retryBehind(breaker, clock, 2);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, idioms::CircuitErrc::open);
  EXPECT_EQ(ended->code.category().name(), std::string("idioms.circuit"));
  EXPECT_EQ(ended->report.reason, StopReason::circuitOpen);
  EXPECT_EQ(ended->report.rejected, 2U);
  EXPECT_EQ(initiated, 0);
}

// The run holds the breaker's only trial when its initiation throws: the
// run is abandoned, and the trial's place comes back for the next caller.
TEST(AsioRetryBehindABreaker, AnInitiationThatThrowsGivesTheTrialBack) {
  idioms::ManualClock clock(std::chrono::seconds(1));
  CircuitBreaker breaker(breakerPolicy(milliseconds(1)));
  breaker.admit(clock.now()).permit().failed(clock.now());
  clock.advance(milliseconds(2));  // the break is over: one trial is free

  asio::io_context io;
  bool completed = false;
  idioms::asyncRetry(
      io,
      [](const idioms::Attempt&, auto /*handler*/) {
        throw std::runtime_error("cannot start");
      },
      idioms::RetryPolicy{}, optionsBehind(breaker, clock),
      [&](std::error_code, const RetryReport&) { completed = true; });
  EXPECT_THROW(io.run(), std::runtime_error);
  io.run();  // what the abandoned run still has to do
  EXPECT_FALSE(completed);

  idioms::CircuitAdmission next = breaker.admit(clock.now());
  ASSERT_TRUE(next);
  EXPECT_TRUE(next.permit().trial());
}

// The steady clock's time now, which asyncHedge gives the breaker.
nanoseconds steadyNow() {
  return std::chrono::steady_clock::now().time_since_epoch();
}

struct HedgeRejectedCase {
  const char* name;
  bool giveUpWhenRejected;
  std::uint32_t rejected;
};

class AsioHedgeBehindAnIsolatedBreaker
    : public testing::TestWithParam<HedgeRejectedCase> {};

// Held open, the breaker rejects every copy: either the first rejection
// ends the call, or the copy after it waits the break's rest (cut to 1 ms)
// and is rejected too, the last the policy allows.
TEST_P(AsioHedgeBehindAnIsolatedBreaker, CompletesWithCircuitOpen) {
  CircuitBreaker breaker(breakerPolicy(milliseconds(30)));
  breaker.isolate(steadyNow());
  asio::io_context io;
  int initiated = 0;
  idioms::HedgePolicy policy;
  policy.maxAttempts = 2;
  policy.maxRetryAfter = milliseconds(1);
  idioms::RetryOptions options;
  options.breaker = &breaker;
  options.giveUpWhenRejected = GetParam().giveUpWhenRejected;
  std::optional<std::pair<std::error_code, idioms::HedgeReport>> ended;
  idioms::asyncHedge(
      io,
      [&](const idioms::Attempt&, auto handler) {
        ++initiated;
        asio::post(io, [h = std::move(handler)]() mutable {
          std::move(h)(std::error_code());
        });
      },
      policy, options,
      [&](std::error_code code, const idioms::HedgeReport& report) {
        ended.emplace(code, report);
      });
  io.run_for(std::chrono::seconds(20));
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->first, idioms::CircuitErrc::open);
  EXPECT_EQ(ended->second.reason, StopReason::circuitOpen);
  EXPECT_EQ(ended->second.attempts, GetParam().rejected);
  EXPECT_EQ(ended->second.rejected, GetParam().rejected);
  EXPECT_EQ(initiated, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, AsioHedgeBehindAnIsolatedBreaker,
    testing::Values(HedgeRejectedCase{"waitsThenRejectedAgain", false, 2},
                    HedgeRejectedCase{"givesUpAtOnce", true, 1}),
    [](const testing::TestParamInfo<HedgeRejectedCase>& paramInfo) {
      return paramInfo.param.name;
    });

TEST(AsioHedgeBehindABreaker, AnInitiationThatThrowsGivesTheTrialBack) {
  CircuitBreaker breaker(breakerPolicy(milliseconds(1)));
  const nanoseconds opened = steadyNow() - std::chrono::seconds(1);
  breaker.admit(opened).permit().failed(opened);  // half-open by now

  asio::io_context io;
  bool completed = false;
  idioms::asyncHedge(
      io,
      [](const idioms::Attempt&, auto /*handler*/) {
        throw std::runtime_error("cannot start");
      },
      idioms::HedgePolicy{},
      [&] {
        idioms::RetryOptions options;
        options.breaker = &breaker;
        return options;
      }(),
      [&](std::error_code, const idioms::HedgeReport&) { completed = true; });
  EXPECT_THROW(io.run(), std::runtime_error);
  io.run();  // what the abandoned call still has to do
  EXPECT_FALSE(completed);

  idioms::CircuitAdmission next = breaker.admit(steadyNow());
  ASSERT_TRUE(next);
  EXPECT_TRUE(next.permit().trial());
}

}  // namespace
