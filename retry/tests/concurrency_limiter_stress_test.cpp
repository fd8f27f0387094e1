// Sixteen threads on one limiter, for each rule (run it under the tsan
// preset): each thread takes permits with tryAcquire() and, one time in
// four, with waitForPermit() on real time, holds each for a moment, now and
// then passes it to another thread, and reports a random outcome or drops
// it unreported. A counter of the test's own, raised just after each permit
// is given and lowered just before it is given back, must never pass the
// limit: the fixed one, or an adaptive rule's maxLimit. At the end no
// permit is out and nobody is queued.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "idioms/retry/blocking_limiter.hpp"
#include "idioms/retry/clock.hpp"
#include "idioms/retry/concurrency_limiter.hpp"

namespace {

using idioms::AimdLimit;
using idioms::ConcurrencyLimiter;
using idioms::ConcurrencyLimiterPolicy;
using idioms::FixedLimit;
using idioms::GradientLimit;
using idioms::LimiterAdmission;
using idioms::LimiterPermit;
using idioms::LimitOutcome;
using std::chrono::nanoseconds;

constexpr int kThreads = 16;
constexpr int kCallsPerThread = 3000;

struct StressCase {
  const char* name;
  idioms::LimitRule rule;
  std::uint32_t ceiling;  // what the permits out may never pass
};

class LimiterStress : public testing::TestWithParam<StressCase> {};

TEST_P(LimiterStress, PermitsOutNeverPassTheLimit) {
  const StressCase& tested = GetParam();
  ConcurrencyLimiter limiter(ConcurrencyLimiterPolicy{tested.rule, 8});
  idioms::SteadyClock clock;
  std::atomic<std::uint32_t> out{0};
  std::atomic<std::uint32_t> peak{0};
  std::atomic<int> overLimit{0};
  std::atomic<int> admitted{0};
  std::atomic<bool> go{false};
  // Permits passed from thread to thread; one stays in it from the first
  // hand-over to the end, when the test gives it back.
  std::mutex handedOverMutex;
  std::vector<LimiterPermit> handedOver;

  const auto work = [&](std::uint64_t seed) {
    std::mt19937_64 random(seed);
    while (!go.load()) {
      std::this_thread::yield();
    }
    for (int call = 0; call < kCallsPerThread; ++call) {
      const bool waits = random() % 4 == 0;
      LimiterAdmission admission =
          waits ? idioms::waitForPermit(limiter, clock,
                                        [] {
                                          idioms::LimiterWait wait;
                                          wait.timeout =
                                              std::chrono::microseconds(200);
                                          return wait;
                                        }())
                : limiter.tryAcquire(clock.now());
      if (!admission) {
        continue;
      }
      const std::uint32_t now = out.fetch_add(1) + 1;
      if (now > tested.ceiling) {
        overLimit.fetch_add(1);
      }
      std::uint32_t seen = peak.load();
      while (now > seen && !peak.compare_exchange_weak(seen, now)) {
      }
      admitted.fetch_add(1);
      if (random() % 8 == 0) {
        std::this_thread::yield();
      }
      LimiterPermit permit = std::move(admission.permit());
      // Now and then the call ends on another thread, as an asynchronous
      // one does: the permit is passed on and another's taken up instead,
      // so that slots are given back far from where they were taken.
      if (random() % 4 == 0) {
        const std::lock_guard<std::mutex> lock(handedOverMutex);
        handedOver.push_back(std::move(permit));
        if (handedOver.size() == 1) {
          continue;  // the first: left for another thread to take up
        }
        permit = std::move(handedOver.front());
        handedOver.erase(handedOver.begin());
      }
      out.fetch_sub(1);
      const std::uint64_t draw = random() % 10;
      if (draw == 0) {
        permit.release();
      } else {
        permit.report(draw < 7   ? LimitOutcome::success
                      : draw < 9 ? LimitOutcome::dropped
                                 : LimitOutcome::timeout,
                      clock.now());
      }
    }
  };
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back(work,
                         std::random_device{}() + static_cast<unsigned>(t));
  }
  go.store(true);
  for (std::thread& thread : threads) {
    thread.join();
  }
  out.fetch_sub(static_cast<std::uint32_t>(handedOver.size()));
  handedOver.clear();

  EXPECT_EQ(overLimit.load(), 0) << "peak " << peak.load();
  EXPECT_LE(peak.load(), tested.ceiling);
  EXPECT_GT(admitted.load(), 0);
  EXPECT_EQ(limiter.snapshot().inFlight, 0U);
  EXPECT_EQ(limiter.snapshot().queued, 0U);
  const std::uint32_t limit = limiter.snapshot().limit;
  EXPECT_GE(limit, 1U);
  EXPECT_LE(limit, tested.ceiling);
}

GradientLimit smallGradient() {
  GradientLimit options;
  options.initialLimit = 4;
  options.maxLimit = 6;
  options.minRttRelearn = std::chrono::milliseconds(1);
  return options;
}

const StressCase kStressCases[] = {
    {"Fixed", FixedLimit{4}, 4},
    {"Aimd", AimdLimit{4, 1, 6, 0.9}, 6},
    {"Gradient", smallGradient(), 6},
};

INSTANTIATE_TEST_SUITE_P(
    ConcurrencyLimiter, LimiterStress, testing::ValuesIn(kStressCases),
    [](const testing::TestParamInfo<StressCase>& paramInfo) {
      return std::string(paramInfo.param.name);
    });

}  // namespace
