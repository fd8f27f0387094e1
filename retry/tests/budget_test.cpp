// Tests of the retry budgets: each rule as a table of steps on simulated
// time, how odd options are read, the arithmetic at the extremes, and eight
// threads sharing one budget with an exact count at the end (the tsan
// preset runs them under ThreadSanitizer).

#include "idioms/retry/budget.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "idioms/retry/clock.hpp"

namespace {

using idioms::ManualClock;
using idioms::RatioBudget;
using idioms::RetryBudget;
using idioms::TokenBucketBudget;
using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// One step of a rule's table: something the budget is told `times` times at
// the clock's time (or the clock moving on), and what it must say.
struct Step {
  enum class Act { request, success, failure, retry, wait };
  Act act;
  int times = 1;
  nanoseconds wait{};    // for Act::wait
  bool allowed = false;  // what each tryRetry of Act::retry returns
  double after = 0.0;    // the tokens or the balance after the step
};

Step requests(int times, double after) {
  return {Step::Act::request, times, {}, false, after};
}
Step succeeds(int times, double after) {
  return {Step::Act::success, times, {}, false, after};
}
Step fails(int times, double after) {
  return {Step::Act::failure, times, {}, false, after};
}
Step retries(int times, bool allowed, double after) {
  return {Step::Act::retry, times, {}, allowed, after};
}
Step waits(nanoseconds wait, double after) {
  return {Step::Act::wait, 1, wait, false, after};
}

// Plays `steps` on `budget` with a clock starting at 5 s, checking after each
// step the value `read` gives at the clock's time.
void play(RetryBudget& budget, const std::vector<Step>& steps,
          const std::function<double(nanoseconds)>& read) {
  ManualClock clock(seconds(5));
  for (std::size_t index = 0; index < steps.size(); ++index) {
    const Step& step = steps[index];
    SCOPED_TRACE("step " + std::to_string(index + 1));
    for (int time = 0; time < step.times; ++time) {
      switch (step.act) {
        case Step::Act::request:
          budget.recordRequest(clock.now());
          break;
        case Step::Act::success:
          budget.recordSuccess(clock.now());
          break;
        case Step::Act::failure:
          budget.recordFailure(clock.now());
          break;
        case Step::Act::retry:
          ASSERT_EQ(budget.tryRetry(clock.now()), step.allowed)
              << "tryRetry " << time + 1;
          break;
        case Step::Act::wait:
          clock.advance(step.wait);
          break;
      }
    }
    EXPECT_DOUBLE_EQ(read(clock.now()), step.after);
  }
}

struct TokenBucketCase {
  const char* rule = "";
  TokenBucketBudget::Options options;
  std::vector<Step> steps;
};

TEST(TokenBucketBudget, FollowsTheRule) {
  const TokenBucketCase cases[] = {
      {"starts full; a failure takes one token",
       {/*maxTokens=*/10, /*tokenRatio=*/0.5},
       {retries(1, true, 10), fails(1, 9), retries(1, true, 9)}},
      {"refuses at exactly half, allows just above",
       {/*maxTokens=*/10, /*tokenRatio=*/0.5},
       {fails(5, 5), retries(1, false, 5), succeeds(1, 5.5),
        retries(1, true, 5.5)}},
      {"never below 0; refuses until successes refill past half",
       {/*maxTokens=*/10, /*tokenRatio=*/0.5},
       {fails(25, 0), retries(1, false, 0), succeeds(10, 5),
        retries(1, false, 5), succeeds(1, 5.5), retries(1, true, 5.5)}},
      {"never below 0 after a fractional refill either",
       {/*maxTokens=*/10, /*tokenRatio=*/0.5},
       {fails(10, 0), succeeds(1, 0.5), fails(1, 0), retries(1, false, 0)}},
      {"never above the maximum",
       {/*maxTokens=*/10, /*tokenRatio=*/0.5},
       {succeeds(3, 10), fails(1, 9), succeeds(3, 10)}},
      {"a retry takes nothing; requests and time change nothing",
       {/*maxTokens=*/4, /*tokenRatio=*/1},
       {fails(1, 3), retries(5, true, 3), requests(100, 3), waits(hours(1), 3),
        fails(1, 2), retries(1, false, 2), waits(hours(1), 2),
        retries(1, false, 2)}},
      {"ratio 0: successes give nothing back",
       {/*maxTokens=*/10, /*tokenRatio=*/0},
       {fails(6, 4), succeeds(1000, 4), retries(1, false, 4)}},
      {"the defaults: 100 tokens, ratio 0.1",
       {},
       {fails(49, 51), retries(1, true, 51), fails(1, 50),
        retries(1, false, 50), succeeds(1, 50.1), retries(1, true, 50.1)}},
      {"an odd maximum keeps its half",
       {/*maxTokens=*/3, /*tokenRatio=*/1},
       {fails(1, 2), retries(1, true, 2), fails(1, 1), retries(1, false, 1)}},
      {"a ratio of a thousandth adds up exactly",
       {/*maxTokens=*/1, /*tokenRatio=*/0.001},
       {fails(1, 0), succeeds(500, 0.5), retries(1, false, 0.5),
        succeeds(1, 0.501), retries(1, true, 0.501)}},
  };
  for (const TokenBucketCase& c : cases) {
    SCOPED_TRACE(c.rule);
    TokenBucketBudget budget(c.options);
    play(budget, c.steps, [&budget](nanoseconds) { return budget.tokens(); });
  }
}

TEST(TokenBucketBudget, DefaultConstructorHasTheDefaultOptions) {
  const TokenBucketBudget budget;
  EXPECT_DOUBLE_EQ(budget.maxTokens(), 100.0);
  EXPECT_DOUBLE_EQ(budget.tokenRatio(), 0.1);
  EXPECT_DOUBLE_EQ(budget.tokens(), 100.0);
}

TEST(TokenBucketBudget, ReadsOddOptionsAsDocumented) {
  struct Case {
    const char* name = "";
    TokenBucketBudget::Options options;
    double maxTokens = 0;
    double tokenRatio = 0;
  };
  const Case cases[] = {
      {"NaN", {kNaN, kNaN}, 0, 0},
      {"negative", {-5, -1}, 0, 0},
      {"zero", {0, 0}, 0, 0},
      {"infinite", {kInfinity, kInfinity}, 1e12, 1e12},
      {"huge", {1e300, 0.5}, 1e12, 0.5},
      {"ratio below a thousandth", {10, 1e-9}, 10, 0.001},
      {"ratio rounded to thousandths", {10, 0.1234}, 10, 0.123},
      {"tokens rounded to thousandths", {2.0004, 0.1}, 2, 0.1},
      {"ratio above the maximum", {10, 50}, 10, 10},
      {"maximum that rounds to 0", {0.0004, 1}, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TokenBucketBudget budget(c.options);
    EXPECT_DOUBLE_EQ(budget.maxTokens(), c.maxTokens);
    EXPECT_DOUBLE_EQ(budget.tokenRatio(), c.tokenRatio);
    EXPECT_DOUBLE_EQ(budget.tokens(), c.maxTokens);
    // A full bucket allows a retry unless it holds nothing.
    EXPECT_EQ(budget.tryRetry(nanoseconds(0)), c.maxTokens > 0);
  }
}

TEST(TokenBucketBudget, KeepsHugeCountsExact) {
  TokenBucketBudget budget({/*maxTokens=*/1e12, /*tokenRatio=*/0.001});
  for (int i = 0; i < 1000; ++i) {
    budget.recordFailure(nanoseconds(0));
  }
  EXPECT_DOUBLE_EQ(budget.tokens(), 1e12 - 1000);
  budget.recordSuccess(nanoseconds(0));
  EXPECT_DOUBLE_EQ(budget.tokens(), 1e12 - 999.999);
  EXPECT_TRUE(budget.tryRetry(nanoseconds(0)));

  // A ratio as large as the bucket refills it with one success.
  TokenBucketBudget refilled({/*maxTokens=*/1e12, /*tokenRatio=*/kInfinity});
  refilled.recordFailure(nanoseconds(0));
  refilled.recordSuccess(nanoseconds(0));
  EXPECT_DOUBLE_EQ(refilled.tokens(), 1e12);
}

// Runs `work(thread)` on eight threads at once and waits for all of them.
void onEightThreads(const std::function<void(int thread)>& work) {
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int thread = 0; thread < kThreads; ++thread) {
    threads.emplace_back(work, thread);
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
}

TEST(TokenBucketBudget, EightThreadsKeepAnExactCount) {
  TokenBucketBudget budget({/*maxTokens=*/1'000'000, /*tokenRatio=*/0.1});
  const nanoseconds now(0);
  onEightThreads([&](int) {
    for (int i = 0; i < 62'500; ++i) {
      budget.recordFailure(now);
      static_cast<void>(budget.tryRetry(now));
    }
  });
  EXPECT_DOUBLE_EQ(budget.tokens(), 500'000);

  // Each thread takes 20 000 tokens and gives back 10 000 in between; the
  // count stays far from both ends, so nothing is clamped whatever the
  // interleaving, and only lost updates could change the sum.
  onEightThreads([&](int) {
    for (int i = 0; i < 20'000; ++i) {
      budget.recordFailure(now);
      for (int j = 0; j < 5; ++j) {
        budget.recordSuccess(now);
      }
      budget.recordRequest(now);
      static_cast<void>(budget.tryRetry(now));
    }
  });
  EXPECT_DOUBLE_EQ(budget.tokens(), 420'000);
  EXPECT_FALSE(budget.tryRetry(now));
}

TEST(TokenBucketBudget, EightThreadsClampAtBothEnds) {
  TokenBucketBudget budget({/*maxTokens=*/100, /*tokenRatio=*/1});
  const nanoseconds now(0);
  onEightThreads([&](int) {
    for (int i = 0; i < 1000; ++i) {
      budget.recordFailure(now);
    }
  });
  EXPECT_DOUBLE_EQ(budget.tokens(), 0);
  onEightThreads([&](int thread) {
    for (int i = 0; i < 1000; ++i) {
      // Half the threads also fail now and then; the successes win.
      if (thread % 2 == 0 && i % 10 == 0) {
        budget.recordFailure(now);
      }
      budget.recordSuccess(now);
    }
  });
  EXPECT_DOUBLE_EQ(budget.tokens(), 100);
}

struct RatioCase {
  const char* rule = "";
  RatioBudget::Options options;
  std::vector<Step> steps;
};

TEST(RatioBudget, FollowsTheRule) {
  const RatioCase cases[] = {
      {"the floor alone: minRetriesPerSecond times the window",
       {/*retryRatio=*/0, /*minRetriesPerSecond=*/1, seconds(10)},
       {retries(10, true, 0), retries(1, false, 0)}},
      {"a share of the requests, a whole retry at a time",
       {/*retryRatio=*/0.2, /*minRetriesPerSecond=*/0, seconds(10)},
       {requests(4, 0.8), retries(1, false, 0.8), requests(1, 1),
        retries(1, true, 0), retries(1, false, 0)}},
      {"deposits expire 0.9 to 1.0 window after they were made",
       {/*retryRatio=*/0.5, /*minRetriesPerSecond=*/0, seconds(10)},
       // The clock starts at 5 s, at the start of a slice of 1 s.
       {requests(2, 1), waits(milliseconds(500), 1), requests(2, 2),
        waits(milliseconds(9499), 2), waits(milliseconds(1), 0)}},
      {"withdrawals expire too and give the floor back",
       {/*retryRatio=*/0, /*minRetriesPerSecond=*/1, seconds(10)},
       {retries(10, true, 0), waits(seconds(5), 0), retries(1, false, 0),
        waits(seconds(5), 10), retries(1, true, 9)}},
      {"retries beyond the deposits spend the floor",
       {/*retryRatio=*/0.5, /*minRetriesPerSecond=*/1, seconds(10)},
       {requests(4, 12), retries(12, true, 0), retries(1, false, 0),
        waits(seconds(10), 10)}},
      {"a jump far ahead leaves only the floor",
       {/*retryRatio=*/1, /*minRetriesPerSecond=*/1, seconds(10)},
       {requests(5, 15), retries(2, true, 13), waits(hours(24 * 365), 10)}},
      {"successes and failures change nothing",
       {/*retryRatio=*/0.2, /*minRetriesPerSecond=*/10, seconds(10)},
       {succeeds(100, 100), fails(100, 100)}},
      {"the defaults: 20% of requests plus 10 a second over 10 s",
       {},
       {requests(100, 120), retries(120, true, 0), retries(1, false, 0),
        waits(seconds(10), 100)}},
      {"a short window, its floor scaled down",
       {/*retryRatio=*/1, /*minRetriesPerSecond=*/10, milliseconds(100)},
       {retries(1, true, 0), retries(1, false, 0), requests(3, 3),
        waits(milliseconds(100), 1)}},
  };
  for (const RatioCase& c : cases) {
    SCOPED_TRACE(c.rule);
    RatioBudget budget(c.options);
    play(budget, c.steps,
         [&budget](nanoseconds now) { return budget.balance(now); });
  }
}

TEST(RatioBudget, DefaultConstructorHasTheDefaultOptions) {
  RatioBudget budget;
  EXPECT_DOUBLE_EQ(budget.balance(nanoseconds(0)), 100);
  budget.recordRequest(nanoseconds(0));
  EXPECT_DOUBLE_EQ(budget.balance(nanoseconds(0)), 100.2);
  EXPECT_DOUBLE_EQ(budget.balance(seconds(10)), 100);
}

TEST(RatioBudget, CountsATimeEarlierThanOneSeenAsTheLatest) {
  RatioBudget budget(
      {/*retryRatio=*/1, /*minRetriesPerSecond=*/0, seconds(10)});
  budget.recordRequest(seconds(20));
  // Made "at 3 s", this deposit lives as one made at 20 s: it has not
  // expired at 29 s, nor does balance() at an older time see less.
  budget.recordRequest(seconds(3));
  EXPECT_DOUBLE_EQ(budget.balance(seconds(29)), 2);
  EXPECT_DOUBLE_EQ(budget.balance(seconds(0)), 2);
  EXPECT_TRUE(budget.tryRetry(seconds(1)));
  EXPECT_DOUBLE_EQ(budget.balance(seconds(29)), 1);
  EXPECT_DOUBLE_EQ(budget.balance(seconds(30)), 0);
}

TEST(RatioBudget, SlicesBeforeTimeZeroAreAsWideAsTheOthers) {
  // A clock may start anywhere. A deposit at −0.5 s lies in the slice from
  // −1 s to 0 s and expires at 9 s, as one at 0.5 s would at 10 s.
  RatioBudget budget(
      {/*retryRatio=*/1, /*minRetriesPerSecond=*/0, seconds(10)});
  budget.recordRequest(milliseconds(-500));
  EXPECT_DOUBLE_EQ(budget.balance(milliseconds(8999)), 1);
  EXPECT_DOUBLE_EQ(budget.balance(seconds(9)), 0);
}

TEST(RatioBudget, BalanceAtALaterTimeChangesNothing) {
  RatioBudget budget(
      {/*retryRatio=*/1, /*minRetriesPerSecond=*/0, seconds(10)});
  budget.recordRequest(seconds(0));
  EXPECT_DOUBLE_EQ(budget.balance(seconds(60)), 0);
  EXPECT_DOUBLE_EQ(budget.balance(seconds(5)), 1);
  EXPECT_TRUE(budget.tryRetry(seconds(5)));
}

TEST(RatioBudget, ReadsOddOptionsAsDocumented) {
  struct Case {
    const char* name = "";
    RatioBudget::Options options;
    double floor = 0;          // the balance before any request
    double afterRequests = 0;  // after 10 requests
    nanoseconds expiry{};      // when those deposits are gone
  };
  const Case cases[] = {
      {"NaN", {kNaN, kNaN, seconds(10)}, 0, 0, seconds(10)},
      {"negative", {-1, -1, seconds(10)}, 0, 0, seconds(10)},
      {"infinite",
       {kInfinity, kInfinity, seconds(10)},
       1e7,
       1e7 + 1e4,
       seconds(10)},
      {"huge", {1e300, 1e300, seconds(1)}, 1e6, 1e6 + 1e4, seconds(1)},
      {"no window", {1, 1000, nanoseconds(0)}, 1, 11, milliseconds(1)},
      {"negative window", {1, 1000, seconds(-10)}, 1, 11, milliseconds(1)},
      {"endless window",
       {1, 1e6, nanoseconds::max()},
       1e12,
       1e12 + 10,
       seconds(1'000'000)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RatioBudget budget(c.options);
    EXPECT_DOUBLE_EQ(budget.balance(nanoseconds(0)), c.floor);
    for (int i = 0; i < 10; ++i) {
      budget.recordRequest(nanoseconds(0));
    }
    EXPECT_DOUBLE_EQ(budget.balance(nanoseconds(0)), c.afterRequests);
    EXPECT_DOUBLE_EQ(budget.balance(c.expiry - nanoseconds(1)),
                     c.afterRequests);
    EXPECT_DOUBLE_EQ(budget.balance(c.expiry), c.floor);
  }
}

TEST(RatioBudget, KeepsHugeCountsAndExtremeTimesSane) {
  RatioBudget budget(
      {/*retryRatio=*/1000, /*minRetriesPerSecond=*/0, seconds(10)});
  for (int i = 0; i < 1'000'000; ++i) {
    budget.recordRequest(nanoseconds(0));
  }
  EXPECT_DOUBLE_EQ(budget.balance(nanoseconds(0)), 1e9);

  // The ends of the clock's range, and a jump from one to the other.
  RatioBudget extremes(
      {/*retryRatio=*/1, /*minRetriesPerSecond=*/1, seconds(10)});
  extremes.recordRequest(nanoseconds::min());
  EXPECT_DOUBLE_EQ(extremes.balance(nanoseconds::min()), 11);
  EXPECT_TRUE(extremes.tryRetry(nanoseconds::min() + seconds(9)));
  EXPECT_DOUBLE_EQ(extremes.balance(nanoseconds::min() + seconds(9)), 10);
  EXPECT_DOUBLE_EQ(extremes.balance(nanoseconds::max()), 10);
  extremes.recordRequest(nanoseconds::max());
  EXPECT_DOUBLE_EQ(extremes.balance(nanoseconds::max()), 11);
}

TEST(RatioBudget, EightThreadsKeepAnExactBalance) {
  RatioBudget budget(
      {/*retryRatio=*/0.2, /*minRetriesPerSecond=*/10, seconds(10)});
  ManualClock clock(seconds(100));
  // Each thread deposits one retry (five requests) before each retry it
  // asks for, so the balance never falls below the floor of 100 and every
  // retry goes ahead.
  std::atomic<int> granted{0};
  onEightThreads([&](int) {
    for (int i = 0; i < 1000; ++i) {
      for (int j = 0; j < 5; ++j) {
        budget.recordRequest(clock.now());
      }
      budget.recordSuccess(clock.now());
      if (budget.tryRetry(clock.now())) {
        granted.fetch_add(1);
      }
    }
  });
  EXPECT_EQ(granted.load(), 8000);
  EXPECT_DOUBLE_EQ(budget.balance(clock.now()), 100);

  // 400 asks for the 100 retries left: exactly 100 go ahead.
  granted = 0;
  onEightThreads([&](int) {
    for (int i = 0; i < 50; ++i) {
      if (budget.tryRetry(clock.now())) {
        granted.fetch_add(1);
      }
    }
  });
  EXPECT_EQ(granted.load(), 100);
  EXPECT_DOUBLE_EQ(budget.balance(clock.now()), 0);

  // Ten seconds on, every deposit and withdrawal has expired.
  clock.advance(seconds(10));
  EXPECT_DOUBLE_EQ(budget.balance(clock.now()), 100);
}

// A caller that keeps a budget as a RetryBudget and looks for its rule: the
// concrete types' information must leave a shared library as well, or this
// does not even link.
TEST(RetryBudget, ACallerFindsTheRuleBehindTheBase) {
  TokenBucketBudget bucket;
  RatioBudget ratio;
  const RetryBudget& bucketBase = bucket;
  const RetryBudget& ratioBase = ratio;
  EXPECT_EQ(dynamic_cast<const TokenBucketBudget*>(&bucketBase), &bucket);
  EXPECT_EQ(dynamic_cast<const RatioBudget*>(&bucketBase), nullptr);
  EXPECT_EQ(dynamic_cast<const RatioBudget*>(&ratioBase), &ratio);
  EXPECT_EQ(dynamic_cast<const TokenBucketBudget*>(&ratioBase), nullptr);
}

}  // namespace
