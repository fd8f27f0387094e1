// asyncRetry and asyncHedge behind a concurrency limiter: a rejected
// attempt is never initiated, a run that ends on a rejection completes with
// LimiterErrc::full (LimiterErrc::throttled when client-side throttling
// refused it), each attempt's permit is reported from its outcome (an
// attempt timeout as a timeout), and an initiation that throws leaves no
// slot out. The retries read a manual clock that each wait moves on by its
// length; the hedges read the steady clock.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "idioms/retry/asio.hpp"
#include "idioms/retry/asio_hedge.hpp"
#include "idioms/retry/budget.hpp"
#include "idioms/retry/concurrency_limiter.hpp"
#include "support.hpp"

namespace {

using idioms::AimdLimit;
using idioms::ConcurrencyLimiter;
using idioms::FixedLimit;
using idioms::LimiterPermit;
using idioms::RetryReport;
using idioms::StopReason;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

const std::error_code kRefused =
    std::make_error_code(std::errc::connection_refused);

struct Ended {
  std::error_code code;
  RetryReport report;
};

// The options of a run behind `limiter` on `clock`, which every wait moves
// on by its length as the wait begins; `onWait` runs then too.
template <class OnWait>
idioms::RetryOptions optionsBehind(ConcurrencyLimiter& limiter,
                                   idioms::ManualClock& clock, OnWait onWait) {
  idioms::RetryOptions options;
  options.limiter = &limiter;
  options.clock = &clock;
  options.retryOnError = idioms::retryOnErrors({std::errc::connection_refused});
  options.observer = [&clock, onWait](const idioms::RetryEvent& event) {
    if (event.kind == idioms::RetryEvent::Kind::waiting) {
      clock.advance(event.wait);
      onWait();
    }
  };
  return options;
}

idioms::RetryPolicy retryPolicy(std::uint32_t maxAttempts) {
  idioms::RetryPolicy policy;
  policy.maxAttempts = maxAttempts;
  policy.backoff = idioms::fixedWait(milliseconds(1));
  return policy;
}

TEST(AsioRetryBehindALimiter, ARunEndedByARejectionCompletesWithLimiterFull) {
  idioms::ManualClock clock(std::chrono::seconds(1));
  ConcurrencyLimiter limiter(FixedLimit{1});
  const LimiterPermit held =
      std::move(limiter.tryAcquire(clock.now()).permit());
  asio::io_context io;
  int initiated = 0;
  std::optional<Ended> ended;
  idioms::asyncRetry(
      io,
      [&](const idioms::Attempt&, auto handler) {
        ++initiated;
        idioms_testing::completeLater(io, {}, std::move(handler));
      },
      retryPolicy(2), optionsBehind(limiter, clock, [] {}),
      [&](std::error_code code, const RetryReport& report) {
        ended = Ended{code, report};
      });
  io.run_for(std::chrono::seconds(20));
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, idioms::LimiterErrc::full);
  EXPECT_EQ(ended->code.category().name(), std::string("idioms.limiter"));
  EXPECT_EQ(ended->report.reason, StopReason::limited);
  EXPECT_EQ(ended->report.limited, 2U);
  EXPECT_EQ(ended->report.waited, milliseconds(1));  // the policy's backoff
  EXPECT_EQ(initiated, 0);
}

// Attempt 1 is rejected; the slot comes free during the wait; attempt 2
// is refused by the server and dropped, which gives its slot back for
// attempt 3, which succeeds: one slot serves the whole run, through
// use_future as well as a callback.
TEST(AsioRetryBehindALimiter, ReportsEachAttemptAndGivesEverySlotBack) {
  idioms::ManualClock clock(std::chrono::seconds(1));
  ConcurrencyLimiter limiter(AimdLimit{4, 1, 10, 0.5});
  LimiterPermit held[4];
  for (LimiterPermit& permit : held) {
    permit = std::move(limiter.tryAcquire(clock.now()).permit());
  }
  asio::io_context io;
  idioms_testing::ScriptedAttempt attempt{&io, {{}, kRefused}, 0};
  std::future<std::pair<std::error_code, RetryReport>> result =
      idioms::asyncRetry(
          io, attempt, retryPolicy(3),
          optionsBehind(limiter, clock,
                        [&] {
                          for (LimiterPermit& permit : held) {
                            permit.release();
                          }
                        }),
          asio::use_future([](std::error_code code, RetryReport report) {
            return std::make_pair(code, report);
          }));
  io.run_for(std::chrono::seconds(20));
  ASSERT_EQ(result.wait_for(std::chrono::seconds(0)),
            std::future_status::ready);
  const auto [code, report] = result.get();
  EXPECT_FALSE(code) << code.message();
  EXPECT_EQ(report.attempts, 3U);
  EXPECT_EQ(report.limited, 1U);
  const idioms::LimiterSnapshot after = limiter.snapshot();
  EXPECT_EQ(after.inFlight, 0U);
  EXPECT_EQ(after.limit, 2U);  // the drop halved it; one success raises none
}

// An attempt that runs past its timeout is cancelled and reported as a
// timeout, which cuts the limit.
TEST(AsioRetryBehindALimiter, AnAttemptTimeoutIsReportedAsATimeout) {
  idioms::ManualClock clock(std::chrono::seconds(1));
  ConcurrencyLimiter limiter(AimdLimit{4, 1, 10, 0.5});
  asio::io_context io;
  idioms_testing::ScriptedAttempt attempt{&io, {}, 1};
  idioms::RetryPolicy policy = retryPolicy(2);
  policy.attemptTimeout = milliseconds(5);
  std::optional<Ended> ended;
  idioms::asyncRetry(io, attempt, policy, optionsBehind(limiter, clock, [] {}),
                     [&](std::error_code code, const RetryReport& report) {
                       ended = Ended{code, report};
                     });
  io.run_for(std::chrono::seconds(20));
  ASSERT_TRUE(ended);
  EXPECT_FALSE(ended->code) << ended->code.message();
  EXPECT_EQ(ended->report.attempts, 2U);
  EXPECT_EQ(limiter.snapshot().limit, 2U);
  EXPECT_EQ(limiter.snapshot().inFlight, 0U);
}

// An initiation that throws abandons the run: its slot comes back.
TEST(AsioRetryBehindALimiter, AnInitiationThatThrowsGivesTheSlotBack) {
  idioms::ManualClock clock(std::chrono::seconds(1));
  ConcurrencyLimiter limiter(FixedLimit{1});
  asio::io_context io;
  bool completed = false;
  idioms::asyncRetry(
      io,
      [](const idioms::Attempt&, auto /*handler*/) {
        throw std::runtime_error("cannot start");
      },
      retryPolicy(3), optionsBehind(limiter, clock, [] {}),
      [&](std::error_code, const RetryReport&) { completed = true; });
  EXPECT_THROW(io.run(), std::runtime_error);
  io.run();  // what the abandoned run still has to do
  EXPECT_FALSE(completed);
  EXPECT_EQ(limiter.snapshot().inFlight, 0U);
}

// A call that client-side throttling refuses initiates nothing and
// completes with LimiterErrc::throttled.
TEST(AsioRetryBehindAThrottle, ARefusedCallCompletesWithThrottled) {
  idioms::ManualClock clock(std::chrono::seconds(1));
  idioms::ThrottlingBudget::Options throttleOptions;
  throttleOptions.seed = 3;
  idioms::ThrottlingBudget throttle(throttleOptions);
  for (int i = 0; i < 1'000'000; ++i) {  // nothing accepted: p is almost 1
    static_cast<void>(throttle.tryRequest(clock.now()));
  }
  ConcurrencyLimiter limiter(FixedLimit{1});
  idioms::RetryOptions options = optionsBehind(limiter, clock, [] {});
  options.budget = &throttle;
  asio::io_context io;
  int initiated = 0;
  std::optional<Ended> ended;
  idioms::asyncRetry(
      io,
      [&](const idioms::Attempt&, auto handler) {
        ++initiated;
        idioms_testing::completeLater(io, {}, std::move(handler));
      },
      retryPolicy(2), options,
      [&](std::error_code code, const RetryReport& report) {
        ended = Ended{code, report};
      });
  io.run_for(std::chrono::seconds(20));
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, idioms::LimiterErrc::throttled);
  EXPECT_EQ(ended->report.reason, StopReason::throttled);
  EXPECT_EQ(ended->report.attempts, 0U);
  EXPECT_EQ(initiated, 0);
}

idioms::HedgePolicy hedgePolicy(std::uint32_t maxAttempts) {
  idioms::HedgePolicy policy;
  policy.maxAttempts = maxAttempts;
  policy.delay = idioms::HedgeDelay::fixed(milliseconds(2));
  return policy;
}

idioms::RetryOptions hedgeOptions(ConcurrencyLimiter& limiter) {
  idioms::RetryOptions options;
  options.limiter = &limiter;
  return options;
}

struct HedgeEnded {
  std::error_code code;
  idioms::HedgeReport report;
};

// The first attempt holds the only slot while it hangs (until its 50 ms
// timeout): the hedge due at 2 ms is rejected and never initiated, the one
// after it too, and the call fails as limited once the first has timed
// out. Had the hedge been sent, the scripted attempt 2 would have won.
TEST(AsioHedgeBehindALimiter, ACopyTheLimiterRejectsIsNotSent) {
  ConcurrencyLimiter limiter(FixedLimit{1});
  asio::io_context io;
  int initiated = 0;
  idioms_testing::ScriptedAttempt script{&io, {}, 1};
  idioms::HedgePolicy policy = hedgePolicy(3);
  policy.attemptTimeout = milliseconds(50);
  std::optional<HedgeEnded> ended;
  idioms::asyncHedge(
      io,
      [&](const idioms::Attempt& attempt, auto handler) {
        ++initiated;
        script(attempt, std::move(handler));
      },
      policy, hedgeOptions(limiter),
      [&](std::error_code code, const idioms::HedgeReport& report) {
        ended = HedgeEnded{code, report};
      });
  io.run_for(std::chrono::seconds(20));
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->code, idioms::LimiterErrc::full);
  EXPECT_EQ(ended->report.reason, StopReason::limited);
  EXPECT_EQ(ended->report.attempts, 3U);
  EXPECT_EQ(ended->report.limited, 2U);
  EXPECT_EQ(initiated, 1);
  EXPECT_EQ(limiter.snapshot().inFlight, 0U);
}

TEST(AsioHedgeBehindALimiter, AWinnerAndItsLosersGiveEverySlotBack) {
  ConcurrencyLimiter limiter(FixedLimit{2});
  asio::io_context io;
  // Attempt 1 hangs until it is cancelled as the loser; attempt 2 wins.
  idioms_testing::ScriptedAttempt script{&io, {}, 1};
  std::optional<HedgeEnded> ended;
  idioms::asyncHedge(
      io, script, hedgePolicy(2), hedgeOptions(limiter),
      [&](std::error_code code, const idioms::HedgeReport& report) {
        ended = HedgeEnded{code, report};
      });
  io.run_for(std::chrono::seconds(20));
  ASSERT_TRUE(ended);
  EXPECT_FALSE(ended->code) << ended->code.message();
  EXPECT_EQ(ended->report.winner, 2U);
  EXPECT_EQ(ended->report.limited, 0U);
  EXPECT_EQ(limiter.snapshot().inFlight, 0U);
}

TEST(AsioHedgeBehindALimiter, AnInitiationThatThrowsGivesTheSlotBack) {
  ConcurrencyLimiter limiter(FixedLimit{1});
  asio::io_context io;
  bool completed = false;
  idioms::asyncHedge(
      io,
      [](const idioms::Attempt&, auto /*handler*/) {
        throw std::runtime_error("cannot start");
      },
      hedgePolicy(2), hedgeOptions(limiter),
      [&](std::error_code, const idioms::HedgeReport&) { completed = true; });
  EXPECT_THROW(io.run(), std::runtime_error);
  io.run();  // what the abandoned call still has to do
  EXPECT_FALSE(completed);
  EXPECT_EQ(limiter.snapshot().inFlight, 0U);
}

}  // namespace
