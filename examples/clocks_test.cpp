// Testing code that retries, with GoogleTest: simulated time that a wait
// moves on at once, for a loop on the test's own thread, and simulated time
// that a test thread moves on, for a loop in a thread of its own.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <idioms/retry.hpp>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// [snippet manual-clock-test]
TEST(RetryOnManualClock, RunsHoursOfWaitsAtOnce) {
  idioms::ManualClock clock;
  idioms::RetryOptions options;
  options.clock = &clock;
  idioms::RetryPolicy policy;
  policy.maxAttempts = 5;
  policy.backoff = idioms::fixedWait(1h);

  int calls = 0;
  const auto result =
      idioms::retry([&calls] { return ++calls == 5; }, policy, options);

  EXPECT_TRUE(result.succeeded());
  EXPECT_EQ(result.report.attempts, 5U);
  EXPECT_EQ(result.report.waited, 4h);  // four waits of an hour, in no time
  EXPECT_EQ(clock.now(), 4h);
}
// [end snippet]

// [snippet seeded-jitter-test]
TEST(RetryOnManualClock, SeedRepeatsTheJitter) {
  const auto waitsWithSeed = [](std::uint64_t seed) {
    idioms::ManualClock clock;
    std::vector<std::chrono::nanoseconds> waits;
    idioms::RetryOptions options;
    options.clock = &clock;
    options.seed = seed;
    options.observer = [&waits](const idioms::RetryEvent& event) {
      if (event.kind == idioms::RetryEvent::Kind::waiting) {
        waits.push_back(event.wait);
      }
    };
    idioms::RetryPolicy policy;
    policy.maxAttempts = 6;
    (void)idioms::retry([] { return false; }, policy, options);
    return waits;
  };

  EXPECT_EQ(waitsWithSeed(7), waitsWithSeed(7));
  EXPECT_NE(waitsWithSeed(7), waitsWithSeed(8));
}
// [end snippet]

// [snippet blocking-manual-clock-test]
TEST(RetryOnBlockingManualClock, TestThreadStepsTheWorker) {
  idioms::BlockingManualClock clock;
  idioms::CancelSource shutdown;
  idioms::RetryOptions options;
  options.clock = &clock;
  options.cancel = shutdown.token();
  idioms::RetryPolicy policy;
  policy.maxAttempts = 10;
  policy.backoff = idioms::fixedWait(30s);

  std::atomic<int> attempts{0};
  idioms::RetryReport report;
  std::thread worker([&] {
    report = idioms::retry(
                 [&attempts] {
                   ++attempts;
                   return false;
                 },
                 policy, options)
                 .report;
  });

  clock.waitForPendingWaits(1);  // the worker waits after its first attempt
  EXPECT_EQ(attempts.load(), 1);
  clock.advance(30s);  // the wait ends: the second attempt, then a wait
  clock.waitForPendingWaits(1);
  EXPECT_EQ(attempts.load(), 2);
  shutdown.cancel();  // during the second wait
  worker.join();

  EXPECT_EQ(report.reason, idioms::StopReason::cancelled);
  EXPECT_EQ(report.attempts, 2U);
  EXPECT_EQ(clock.now(), 30s);
}
// [end snippet]

}  // namespace
