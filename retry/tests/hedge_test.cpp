// Tests of the blocking hedge(): attempts on real threads that stall on
// their cancel token or answer at once, so that each test shows who won,
// who was cancelled, and that every thread has returned when hedge() does.
// Real sleeps are short and bounded from above generously (the tsan preset
// runs these under ThreadSanitizer).

#include "idioms/retry/hedge.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <vector>

#include "idioms/retry/budget.hpp"
#include "idioms/retry/cancel.hpp"
#include "idioms/retry/circuit_breaker.hpp"
#include "idioms/retry/decision.hpp"
#include "idioms/retry/outcome.hpp"

namespace {

using idioms::Attempt;
using idioms::HedgeDelay;
using idioms::HedgePolicy;
using idioms::RetryOptions;
using idioms::StopReason;
using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr auto kStall = seconds(20);  // far longer than any test waits

// Counts the attempts that are running, and those whose token fired.
struct Attempts {
  // Attempts run on threads of their own, so the counts are atomic. Reading 0 here after hedge()
  // is back shows that no body is still inside.
  std::atomic<int> running{0};
  std::atomic<int> started{0};
  std::atomic<int> cancelled{0};

  // Runs as an attempt: `body` inside the count.
  template <class Body>
  auto operator()(const Attempt& attempt, Body body) {
    ++running;
    ++started;
    // A body without a result needs its own branch, because a void value cannot be kept in
    // `returned`. Both branches lower the count on a throw too and pass the exception on, so that
    // hedge() sees it.
    if constexpr (std::is_void_v<decltype(body(attempt))>) {
      try {
        body(attempt);
      } catch (...) {
        --running;
        throw;
      }
      --running;
    } else {
      try {
        // The result is kept so that the count goes down before this call returns it to hedge().
        auto returned = body(attempt);
        --running;
        return returned;
      } catch (...) {
        --running;
        throw;
      }
    }
  }

  // Waits until the attempt is cancelled; true if it was.
  bool stall(const Attempt& attempt) {
    // sleepFor() returns false when the token fires before the time is up. If no cancel came, the
    // stall would end after 20 s with false, and a test would fail instead of hanging.
    if (!attempt.cancel.sleepFor(kStall)) {
      ++cancelled;
      return true;
    }
    return false;
  }
};

// Sets the number of attempts and the delay and leaves the rest at its defaults; a test that needs
// a timeout sets it on the returned copy.
HedgePolicy policyOf(std::uint32_t maxAttempts, HedgeDelay delay) {
  HedgePolicy policy;
  policy.maxAttempts = maxAttempts;
  policy.delay = delay;
  return policy;
}

// Attempt 1 gives no answer of its own accord, so hedge() can return quickly only if the win of
// attempt 2 cancels it.
TEST(Hedge, ASecondAttemptAnswersForAFirstThatStalls) {
  Attempts attempts;
  const auto started = std::chrono::steady_clock::now();
  const auto result = idioms::hedge(
      [&](const Attempt& attempt) {
        return attempts(attempt, [&](const Attempt& a) -> std::optional<int> {
          if (a.number == 1) {
            attempts.stall(a);
            // An empty optional counts as a failure. It comes after the win, so it does not change
            // the result.
            return std::nullopt;
          }
          return 42;
        });
      },
      policyOf(2, HedgeDelay::fixed(milliseconds(5))));
  // Half of the 20 s stall: if the cancel were lost, hedge() would have to wait for the whole
  // stall and this check would fail.
  EXPECT_LT(std::chrono::steady_clock::now() - started, seconds(10));
  ASSERT_TRUE(result.succeeded());
  EXPECT_EQ(result.value, 42);
  EXPECT_EQ(result.report.winner, 2U);
  EXPECT_EQ(result.report.attempts, 2U);
  EXPECT_EQ(result.report.cancelled, 1U);
  // Attempt 2 is sent by the timer, as attempt 1 does not fail before it, so the call lasts at
  // least the delay of 5 ms.
  EXPECT_GE(result.report.elapsed, milliseconds(5));
  EXPECT_EQ(attempts.cancelled.load(), 1) << "the loser saw its cancel";
  EXPECT_EQ(attempts.running.load(), 0) << "every attempt had returned";
}

// The delay of 5 s is far longer than the test should take. Three attempts within less than that
// show that the failures sent the next ones, not the timer.
TEST(Hedge, AllFailingEndsWithTheLastFailure) {
  Attempts attempts;
  RetryOptions options;
  options.retryOnError = idioms::retryOnErrors({std::errc::connection_refused});
  const auto result = idioms::hedge(
      [&](const Attempt& attempt) {
        return attempts(attempt, [](const Attempt&) {
          return std::make_error_code(std::errc::connection_refused);
        });
      },
      policyOf(3, HedgeDelay::fixed(seconds(5))), options);
  EXPECT_EQ(result.report.reason, StopReason::attemptsExhausted);
  EXPECT_EQ(result.report.attempts, 3U) << "each failure sent the next at once";
  EXPECT_EQ(result.last, std::make_error_code(std::errc::connection_refused));
  EXPECT_LT(result.report.elapsed, seconds(5));
  EXPECT_EQ(attempts.running.load(), 0);
}

TEST(Hedge, APermanentFailureCancelsTheRest) {
  Attempts attempts;
  const auto result = idioms::hedge(
      [&](const Attempt& attempt) {
        return attempts(attempt, [&](const Attempt& a) {
          if (a.number == 1) {
            attempts.stall(a);
            // This failure arrives after the call was settled by attempt 2, and must not replace
            // "forbidden" as the last one.
            return idioms::fail(std::string("stalled"));
          }
          // The decision travels with the failure, so no classifier is needed to make it
          // permanent.
          return idioms::fail(std::string("forbidden"),
                              idioms::RetryDecision::stop());
        });
      },
      policyOf(2, HedgeDelay::fixed(milliseconds(2))));
  EXPECT_EQ(result.report.reason, StopReason::notRetryable);
  EXPECT_EQ(result.report.attempts, 2U);
  EXPECT_EQ(result.report.cancelled, 1U);
  EXPECT_EQ(result.last, "forbidden");
  EXPECT_EQ(attempts.cancelled.load(), 1);
  EXPECT_EQ(attempts.running.load(), 0);
}

// Attempt 3 answers true only once it has seen all three arrive, so a success proves that they ran
// side by side.
TEST(Hedge, DelayZeroRunsEveryAttemptAtOnce) {
  Attempts attempts;
  std::atomic<int> arrived{0};
  const auto result = idioms::hedge(
      [&](const Attempt& attempt) {
        return attempts(attempt, [&](const Attempt& a) {
          ++arrived;
          // Only the last to arrive answers, and only once all three are
          // running: so all three were started together.
          if (a.number != 3) {
            attempts.stall(a);
            return false;
          }
          // A bounded wait: if the others did not arrive within 10 s, the attempt would return
          // false and the test would fail, not hang.
          const auto until = std::chrono::steady_clock::now() + seconds(10);
          while (arrived.load() < 3 &&
                 std::chrono::steady_clock::now() < until) {
            std::this_thread::yield();
          }
          return arrived.load() == 3;
        });
      },
      policyOf(3, HedgeDelay::allAtOnce()));
  EXPECT_TRUE(result.succeeded());
  EXPECT_EQ(result.report.winner, 3U);
  EXPECT_EQ(result.report.cancelled, 2U);
  EXPECT_EQ(attempts.cancelled.load(), 2);
  EXPECT_EQ(attempts.running.load(), 0);
}

// No attempt answers by itself, so the call can end early only through the shared token.
TEST(Hedge, ACancelFromAnotherThreadStopsEveryAttempt) {
  Attempts attempts;
  idioms::CancelSource shutdown;
  RetryOptions options;
  options.cancel = shutdown.token();
  std::thread canceller([&] {
    // Waits for two attempts so that the cancel has more than the first to stop. With a delay of 2
    // ms the third may have started as well, hence "at least 2" in the check below.
    while (attempts.started.load() < 2) {
      std::this_thread::sleep_for(milliseconds(1));
    }
    shutdown.cancel();
  });
  const auto result = idioms::hedge(
      [&](const Attempt& attempt) {
        return attempts(attempt, [&](const Attempt& a) {
          attempts.stall(a);
          return false;
        });
      },
      policyOf(3, HedgeDelay::fixed(milliseconds(2))), options);
  // The thread uses locals of this test by reference, so it is joined before they go away.
  canceller.join();
  EXPECT_EQ(result.report.reason, StopReason::cancelled);
  EXPECT_GE(result.report.attempts, 2U);
  // Compared with the number started and not with a fixed one, because either two or three
  // attempts may have been running.
  EXPECT_EQ(attempts.cancelled.load(), attempts.started.load());
  EXPECT_EQ(attempts.running.load(), 0);
}

TEST(Hedge, ARefusedHedgeIsNotSent) {
  Attempts attempts;
  idioms::TokenBucketBudget empty({0, 0});  // refuses every retry
  RetryOptions options;
  options.budget = &empty;
  const auto result = idioms::hedge(
      [&](const Attempt& attempt) {
        return attempts(attempt, [](const Attempt&) {
          // 20 ms gives the timer of 1 ms ample time to ask for a hedge while attempt 1 is still
          // running, so the refusal is really put to the test.
          std::this_thread::sleep_for(milliseconds(20));
          return true;
        });
      },
      policyOf(3, HedgeDelay::fixed(milliseconds(1))), options);
  EXPECT_TRUE(result.succeeded());
  EXPECT_EQ(result.report.attempts, 1U);
  EXPECT_EQ(attempts.started.load(), 1);
}

TEST(Hedge, AnAttemptTimeoutCancelsTheAttemptAndHedgesAgain) {
  Attempts attempts;
  // With a hedge delay of 5 s, attempt 2 can come early only through the timeout of 20 ms on
  // attempt 1.
  HedgePolicy policy = policyOf(2, HedgeDelay::fixed(seconds(5)));
  policy.attemptTimeout = milliseconds(20);
  const auto result = idioms::hedge(
      [&](const Attempt& attempt) {
        return attempts(attempt, [&](const Attempt& a) {
          // No time budget is set that could shorten it, so both attempts get the full 20 ms.
          EXPECT_EQ(a.timeout, milliseconds(20));
          // stall() returns true when it was cancelled, so attempt 1 answers false, a failure, and
          // attempt 2 succeeds at once.
          return a.number == 1 ? !attempts.stall(a) : true;
        });
      },
      policy);
  EXPECT_TRUE(result.succeeded());
  EXPECT_EQ(result.report.winner, 2U);
  EXPECT_EQ(attempts.cancelled.load(), 1);
  EXPECT_LT(result.report.elapsed, seconds(5));
}

TEST(Hedge, APermanentExceptionPassesOutAfterTheLosersReturned) {
  Attempts attempts;
  EXPECT_THROW(idioms::hedge(
                   [&](const Attempt& attempt) {
                     // This body returns nothing and so takes the void branch of Attempts.
                     attempts(attempt, [&](const Attempt& a) {
                       if (a.number == 1) {
                         attempts.stall(a);
                         // Attempt 1 returns normally after its cancel, which would count as a
                         // success, yet the exception of attempt 2 has already settled the call.
                         return;
                       }
                       throw std::logic_error("permanent");
                     });
                   },
                   policyOf(2, HedgeDelay::fixed(milliseconds(2)))),
               std::logic_error);
  // Read right after the exception came out: the loser had seen its cancel and returned before
  // hedge() let the exception pass.
  EXPECT_EQ(attempts.cancelled.load(), 1);
  EXPECT_EQ(attempts.running.load(), 0);
}

TEST(Hedge, WhatTheObserverThrowsPassesOutAfterTheLosersReturned) {
  Attempts attempts;
  int gaveUp = 0;
  RetryOptions options;
  options.observer = [&gaveUp](const idioms::RetryEvent& event) {
    if (event.kind == idioms::RetryEvent::Kind::hedgeSent) {
      // Thrown as the hedge is announced, before attempt 2 has a thread, so attempt 1 is the one
      // left to cancel and wait for.
      throw std::runtime_error("observer");
    }
    gaveUp += event.kind == idioms::RetryEvent::Kind::gaveUp ? 1 : 0;
  };
  EXPECT_THROW(idioms::hedge(
                   [&](const Attempt& attempt) {
                     return attempts(attempt, [&](const Attempt& a) {
                       attempts.stall(a);
                       // A late answer from the cancelled attempt does not hide the observer's
                       // exception.
                       return true;
                     });
                   },
                   policyOf(2, HedgeDelay::fixed(milliseconds(2))), options),
               std::runtime_error);
  EXPECT_EQ(attempts.started.load(), 1) << "the hedge was never started";
  EXPECT_EQ(attempts.cancelled.load(), 1);
  EXPECT_EQ(attempts.running.load(), 0);
  EXPECT_EQ(gaveUp, 0) << "the observer is not called again once it threw";
}

TEST(Hedge, TheFirstExampleOfTheDocs) {
  // Answers after 1 ms, well before the hedge delay of 10 ms. On a slow machine the hedge may
  // still go out and win, so the test checks the value and not the winner.
  const auto lookUp =
      [](const std::string& key,
         const idioms::CancelToken& cancel) -> std::optional<std::string> {
    if (!cancel.sleepFor(milliseconds(1))) {
      return std::nullopt;  // a losing copy, cancelled
    }
    return "value of " + key;
  };
  // [snippet first-hedge]
  // Hedges for 5% of the calls, plus one a second.
  idioms::RatioBudget budget({0.05, 1.0, seconds(10)});
  idioms::RetryOptions options;
  options.budget = &budget;

  idioms::HedgePolicy policy;
  policy.maxAttempts = 2;  // the first copy and one hedge
  policy.delay = idioms::HedgeDelay::fixed(milliseconds(10));

  const auto result = idioms::hedge(
      [&](const idioms::Attempt& attempt) {
        return lookUp("user:42", attempt.cancel);  // stops when cancelled
      },
      policy, options);
  if (result.value) {
    std::cout << *result.value << " from attempt " << result.report.winner
              << '\n';
  }
  // [end snippet]
  EXPECT_EQ(result.value, "value of user:42");
}

// Runs 8 threads with 5 calls each. Attempt 1 needs 200 ms, so a thread takes about a second at
// most in its calls, well within the 10 s over which the budget counts.
TEST(Hedge, ManyHedgedCallsFromManyThreadsShareOneBudget) {
  // Only the floor of 10 retries per 10 s: exactly 10 hedges may go out
  // between all the calls.
  idioms::RatioBudget budget({0.0, 1.0, seconds(10)});
  RetryOptions options;
  options.budget = &budget;
  std::atomic<int> hedgesWon{0};
  std::atomic<int> succeeded{0};
  std::vector<std::thread> callers;
  callers.reserve(8);
  for (int t = 0; t < 8; ++t) {
    callers.emplace_back([&] {
      for (int i = 0; i < 5; ++i) {
        // A granted hedge answers at once and wins. The token then wakes attempt 1, whose
        // sleepFor() gives false. In a call whose hedge is refused, attempt 1 sleeps its 200 ms
        // and succeeds.
        const auto result = idioms::hedge(
            [](const Attempt& a) {
              // The first answers late unless it is cancelled first.
              return a.number != 1 || a.cancel.sleepFor(milliseconds(200));
            },
            policyOf(2, HedgeDelay::fixed(milliseconds(1))), options);
        hedgesWon += result.report.winner == 2 ? 1 : 0;
        succeeded += result.succeeded() ? 1 : 0;
      }
    });
  }
  // The counts are complete once all callers are joined, and the budget and options they share
  // have to live until then.
  for (std::thread& caller : callers) {
    caller.join();
  }
  // 8 x 5 = 40: a refused hedge makes a call slower but does not make it fail.
  EXPECT_EQ(succeeded.load(), 40);
  // An exact number, because the threads race for the same 10 retries: more would mean that two of
  // them took the same one, fewer that one was lost.
  EXPECT_EQ(hedgesWon.load(), 10);
}

// Eight callers hedge three copies each at once into a half-open breaker of
// two trials. The trials' attempts block until the test lets them go, so
// that the breaker stays half-open for as long as the others run: exactly
// two attempts start among all the calls, every other call fails at once as
// circuitOpen.
TEST(Hedge, ManyCallsIntoAHalfOpenBreakerStartExactlyItsTrials) {
  idioms::CircuitBreakerPolicy breakerPolicy;
  breakerPolicy.failureThreshold = idioms::FailureThreshold::consecutive(1);
  breakerPolicy.breakDuration = idioms::fixedWait(milliseconds(1));
  breakerPolicy.halfOpenTrials = 2;
  breakerPolicy.closeAfter = 2;
  breakerPolicy.seed = 1;
  idioms::CircuitBreaker breaker(breakerPolicy);
  // Opened a second ago on hedge()'s own clock: half-open now.
  const auto opened =
      std::chrono::steady_clock::now().time_since_epoch() - seconds(1);
  breaker.admit(opened).permit().failed(opened);
  RetryOptions options;
  options.breaker = &breaker;

  std::mutex mutex;
  std::condition_variable changed;
  bool release = false;
  std::set<int> admittedCallers;  // the callers with an attempt started
  int started = 0;
  int returned = 0;
  int circuitOpen = 0;
  constexpr int kCallers = 8;
  std::vector<std::thread> callers;
  callers.reserve(kCallers);
  for (int t = 0; t < kCallers; ++t) {
    callers.emplace_back([&, t] {
      const auto trial = [&] {
        std::unique_lock<std::mutex> lock(mutex);
        ++started;
        admittedCallers.insert(t);
        changed.notify_all();
        changed.wait(lock, [&] { return release; });
        return true;
      };
      const auto result =
          idioms::hedge(trial, policyOf(3, HedgeDelay::allAtOnce()), options);
      const std::lock_guard<std::mutex> lock(mutex);
      ++returned;
      circuitOpen += result.report.reason == StopReason::circuitOpen ? 1 : 0;
      changed.notify_all();
    });
  }
  {
    // Released only once every call that started no attempt has returned,
    // so that none can ask the breaker after the trials have closed it.
    std::unique_lock<std::mutex> lock(mutex);
    changed.wait(lock, [&] {
      return started == 2 &&
             returned == kCallers - static_cast<int>(admittedCallers.size());
    });
    release = true;
    changed.notify_all();
  }
  for (std::thread& caller : callers) {
    caller.join();
  }
  EXPECT_EQ(started, 2);
  EXPECT_EQ(circuitOpen, kCallers - static_cast<int>(admittedCallers.size()));
  // Two callers' trials both succeed and close it. One caller's two
  // copies give one success: the loser's outcome is not told, and its
  // trial's place goes back, so that the breaker is still half-open.
  EXPECT_EQ(
      breaker.snapshot(std::chrono::steady_clock::now().time_since_epoch())
          .state,
      admittedCallers.size() == 2 ? idioms::CircuitState::closed
                                  : idioms::CircuitState::halfOpen);
}

}  // namespace
