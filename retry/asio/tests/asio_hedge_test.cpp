// asyncHedge against a server on 127.0.0.1 that answers each attempt as the
// test says: who wins, who is cancelled, every way the call ends, every
// completion token of C++17, cancels from another thread and from the
// handler's slot, exceptions, the allocator, and a thousand hedged calls at
// once on an io_context run by four threads (run it under the tsan preset).

#include "idioms/retry/asio_hedge.hpp"

#include <gtest/gtest.h>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "hedge_loopback.hpp"
#include "idioms/retry/budget.hpp"
#include "idioms/retry/cancel.hpp"
#include "idioms/retry/decision.hpp"
#include "support.hpp"

namespace {

using idioms::HedgeDelay;
using idioms::HedgePolicy;
using idioms::HedgeReport;
using idioms::RetryOptions;
using idioms::StopReason;
using idioms_hedge_testing::HedgeServer;
using idioms_hedge_testing::Reply;
using idioms_testing::AllocationCounts;
using idioms_testing::CountingAllocator;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Limits both the runs and the polling loops. run_for returns as soon as the io_context has no
// work left, so a test that passes does not wait this long.
constexpr auto kBound = seconds(20);  // no test comes near it

// Leaves the attempt timeout and the limit on the whole call at their defaults; a test that wants
// them sets them on the result.
HedgePolicy policyOf(std::uint32_t maxAttempts, HedgeDelay delay) {
  HedgePolicy policy;
  policy.maxAttempts = maxAttempts;
  policy.delay = delay;
  return policy;
}

// The attempt of these tests: asks the server "<call>:<attempt>".
struct Asker {
  // Not owned: the io_context must outlive every copy of the Asker.
  asio::io_context* io;
  asio::ip::tcp::endpoint server;
  // Stays 0 where a test makes a single call. The test with a thousand calls numbers them, so that
  // the server and the handler can tell them apart.
  int call = 0;
  template <class Handler>
  void operator()(const idioms::Attempt& attempt, Handler&& handler) const {
    // The handler is passed on whole, with the cancellation slot it carries, because that slot is
    // how a losing attempt is told to stop.
    idioms_hedge_testing::asyncAsk(
        io->get_executor(), server,
        std::to_string(call) + ":" + std::to_string(attempt.number),
        std::forward<Handler>(handler));
  }
};

// The attempt number in a request line "<call>:<attempt>".
int attemptOf(const std::string& line) {
  // For "0:2" the colon is at 1, so the text from 2 on is "2". In a line with no colon, npos + 1
  // wraps to 0 and the whole line is parsed.
  return std::stoi(line.substr(line.find(':') + 1));
}

// What the handler was given. The count of calls starts at 0 and shows both a handler that never
// ran and one that ran twice.
struct Completion {
  int calls = 0;
  std::error_code code;
  std::optional<std::string> value;
  HedgeReport report;
};

// Runs one asyncHedge<std::string> to its end with a callback.
Completion runOne(asio::io_context& io, const Asker& asker,
                  const HedgePolicy& policy, const RetryOptions& options) {
  // The handler writes here by reference, which holds because the io_context is run before this
  // function returns.
  Completion done;
  // [snippet async-hedge]
  // asker(attempt, handler) starts one exchange that completes the handler
  // with (std::error_code, std::string) and honours its cancellation slot.
  idioms::asyncHedge<std::string>(
      io, asker, policy, options,
      [&done](std::error_code code, std::optional<std::string> value,
              HedgeReport report) {
        ++done.calls;
        done.code = code;
        done.value = std::move(value);
        done.report = report;
      });
  // [end snippet]
  io.run_for(kBound);
  return done;
}

// Attempt 1 never answers, so the hedge sent at 5 ms wins and exactly one attempt is left to
// cancel.
TEST(AsioHedge, ASecondAttemptAnswersForAFirstThatStalls) {
  HedgeServer server([](const std::string& line) {
    return attemptOf(line) == 1 ? Reply{Reply::Kind::stall} : Reply{};
  });
  asio::io_context io;
  const Completion done =
      runOne(io, {&io, server.endpoint()},
             policyOf(2, HedgeDelay::fixed(milliseconds(5))), {});
  EXPECT_EQ(done.calls, 1);
  EXPECT_FALSE(done.code);
  EXPECT_EQ(done.value, "ok 0:2");
  EXPECT_EQ(done.report.winner, 2U);
  EXPECT_EQ(done.report.cancelled, 1U);
  // The winner was not sent before the delay had passed, so the call cannot have taken less than
  // that.
  EXPECT_GE(done.report.elapsed, milliseconds(5));
  // The loser was cancelled through its slot: its connection closed.
  const auto until = std::chrono::steady_clock::now() + kBound;
  // The server sees the connection close in its own time, perhaps after runOne has returned, so
  // the count is polled rather than read once.
  while (server.abandoned() < 1 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  EXPECT_EQ(server.abandoned(), 1);
}

// The delay of 5 s is there to be skipped: a failure with nothing else in flight must start the
// next attempt at once. Waiting out the delay before attempts 2 and 3 would take 10 s and break
// the bound on elapsed.
TEST(AsioHedge, AllFailingCompletesWithTheLastFailure) {
  asio::io_context io;
  const idioms_hedge_testing::Refusing refusing(io);
  RetryOptions options;
  // Asio 1.22's own system category maps to no standard condition, so the
  // code is compared as it comes.
  options.retryOnError = [](const std::error_code& code) {
    // Any other code would stop the call as not retryable, and the reason checked below would then
    // not be attemptsExhausted.
    return code == asio::error::connection_refused
               ? idioms::RetryDecision::retry()
               : idioms::RetryDecision::stop();
  };
  const Completion done =
      runOne(io, {&io, refusing.endpoint()},
             policyOf(3, HedgeDelay::fixed(seconds(5))), options);
  EXPECT_EQ(done.calls, 1);
  EXPECT_EQ(done.code, asio::error::connection_refused);
  EXPECT_EQ(done.report.reason, StopReason::attemptsExhausted);
  EXPECT_EQ(done.report.attempts, 3U);
  EXPECT_LT(done.report.elapsed, seconds(5));
}

// Attempt 1 is still stalled when attempt 2's connection is closed. The default options do not
// retry eof, so the call ends there instead of waiting for attempt 1.
TEST(AsioHedge, APermanentFailureCancelsTheRest) {
  HedgeServer server([](const std::string& line) {
    return Reply{attemptOf(line) == 1 ? Reply::Kind::stall
                                      : Reply::Kind::close};
  });
  asio::io_context io;
  const Completion done =
      runOne(io, {&io, server.endpoint()},
             policyOf(2, HedgeDelay::fixed(milliseconds(2))), {});
  EXPECT_EQ(done.calls, 1);
  EXPECT_EQ(done.code, asio::error::eof);
  EXPECT_EQ(done.report.reason, StopReason::notRetryable);
  EXPECT_EQ(done.report.cancelled, 1U);
}

// Only attempt 3 answers, so the call can succeed only if all three are sent while the first two
// stall. One wins and 3 - 1 = 2 are cancelled.
TEST(AsioHedge, DelayZeroSendsEveryAttemptAtOnce) {
  HedgeServer server([](const std::string& line) {
    return attemptOf(line) == 3 ? Reply{} : Reply{Reply::Kind::stall};
  });
  asio::io_context io;
  const Completion done = runOne(io, {&io, server.endpoint()},
                                 policyOf(3, HedgeDelay::allAtOnce()), {});
  EXPECT_FALSE(done.code);
  EXPECT_EQ(done.value, "ok 0:3");
  EXPECT_EQ(done.report.attempts, 3U);
  EXPECT_EQ(done.report.cancelled, 2U);
  EXPECT_LT(done.report.elapsed, seconds(5));
}

// The hedge falls due at 1 ms, well before the answer at 30 ms, so the budget is asked while
// attempt 1 is still in flight. Its refusal must not fail the call, which goes on to attempt 1's
// answer.
TEST(AsioHedge, ARefusedHedgeIsNotSent) {
  HedgeServer server([](const std::string&) {
    return Reply{Reply::Kind::answer, milliseconds(30)};
  });
  idioms::TokenBucketBudget empty({0, 0});
  RetryOptions options;
  // The options hold a pointer, so the budget has to live until the call is over.
  options.budget = &empty;
  asio::io_context io;
  const Completion done =
      runOne(io, {&io, server.endpoint()},
             policyOf(3, HedgeDelay::fixed(milliseconds(1))), options);
  EXPECT_FALSE(done.code);
  EXPECT_EQ(done.report.attempts, 1U);
  // Counted at the server too, so the test does not rest on the report alone.
  EXPECT_EQ(server.requests(), 1);
}

TEST(AsioHedge, ACancelFromAnotherThreadEndsTheCall) {
  HedgeServer server(
      [](const std::string&) { return Reply{Reply::Kind::stall}; });
  idioms::CancelSource shutdown;
  RetryOptions options;
  options.cancel = shutdown.token();
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  std::thread runner([&io] { io.run_for(kBound); });
  // Started from this thread while another runs the io_context, and
  // completed through a future of the code: a future that held the code as
  // an exception would hand the exception object across the threads by a
  // count that ThreadSanitizer cannot see (libstdc++ is not instrumented).
  auto future = idioms::asyncHedge<std::string>(
      io, Asker{&io, server.endpoint()},
      policyOf(2, HedgeDelay::fixed(milliseconds(2))), options,
      asio::use_future([](std::error_code code,
                          const std::optional<std::string>& /*value*/,
                          const HedgeReport& report) {
        return std::make_pair(code, report.reason);
      }));
  const auto until = std::chrono::steady_clock::now() + kBound;
  while (server.requests() < 2 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(1));
  }
  shutdown.cancel();
  const auto [code, reason] = future.get();
  EXPECT_EQ(code, asio::error::operation_aborted);
  EXPECT_EQ(reason, StopReason::cancelled);
  work.reset();
  runner.join();
}

TEST(AsioHedge, TheHandlersSlotCancelsTheCallAndIsClearedAfter) {
  HedgeServer server(
      [](const std::string&) { return Reply{Reply::Kind::stall}; });
  asio::io_context io;
  asio::cancellation_signal signal;
  Completion done;
  idioms::asyncHedge<std::string>(
      io, Asker{&io, server.endpoint()},
      policyOf(2, HedgeDelay::fixed(milliseconds(2))), {},
      asio::bind_cancellation_slot(
          signal.slot(),
          [&done](std::error_code code, const std::optional<std::string>&,
                  HedgeReport report) {
            ++done.calls;
            done.code = code;
            done.report = report;
          }));
  // By 20 ms the hedge due at 2 ms has had time to go out. The timer also puts the emit on the
  // thread that runs the io_context, as the signal does no locking.
  asio::steady_timer later(io, milliseconds(20));
  later.async_wait([&signal](std::error_code) {
    signal.emit(asio::cancellation_type::terminal);
  });
  io.run_for(kBound);
  EXPECT_EQ(done.calls, 1);
  EXPECT_EQ(done.code, asio::error::operation_aborted);
  EXPECT_EQ(done.report.reason, StopReason::cancelled);
  // A handler left in the slot would let a later emit reach an operation that has ended.
  EXPECT_FALSE(signal.slot().has_handler());
}

TEST(AsioHedge, DeferredStartsWhenLaunched) {
  HedgeServer server([](const std::string&) { return Reply{}; });
  asio::io_context io;
  // The deferred token packs the call into a function object, which starts nothing until it is
  // given a handler. This test also passes an executor where the others pass the io_context.
  auto deferred = idioms::asyncHedge<std::string>(
      io.get_executor(), Asker{&io, server.endpoint()},
      policyOf(2, HedgeDelay::fixed(seconds(1))), {},
      asio::experimental::deferred);
  io.run_for(milliseconds(20));
  EXPECT_EQ(server.requests(), 0) << "nothing before it is launched";
  // The run above found no work and left the io_context stopped. Without a restart the next
  // run_for would return at once.
  io.restart();
  int calls = 0;
  // Launched as an rvalue, so what it stored can be moved into the operation. Attempt 1 answers
  // long before the hedge due at 1 s, hence winner 1.
  std::move(deferred)([&calls](std::error_code code,
                               const std::optional<std::string>& value,
                               HedgeReport report) {
    EXPECT_EQ(value, "ok 0:1");
    ++calls;
    EXPECT_FALSE(code);
    EXPECT_EQ(report.winner, 1U);
  });
  io.run_for(kBound);
  EXPECT_EQ(calls, 1);
}

TEST(AsioHedge, WhatTheObserverThrowsPassesOutAndTheHandlerIsNeverCalled) {
  HedgeServer server(
      [](const std::string&) { return Reply{Reply::Kind::stall}; });
  int gaveUp = 0;
  RetryOptions options;
  options.observer = [&gaveUp](const idioms::RetryEvent& event) {
    if (event.kind == idioms::RetryEvent::Kind::hedgeSent) {
      throw std::runtime_error("observer");
    }
    gaveUp += event.kind == idioms::RetryEvent::Kind::gaveUp ? 1 : 0;
  };
  asio::io_context io;
  const Asker asker{&io, server.endpoint()};
  // Counted as the call starts them: whether the server has read the first
  // request by the time the hedge is due depends on the scheduler.
  int started = 0;
  int calls = 0;
  idioms::asyncHedge<std::string>(
      io,
      [asker, &started](const idioms::Attempt& attempt, auto handler) {
        ++started;
        asker(attempt, std::move(handler));
      },
      policyOf(2, HedgeDelay::fixed(milliseconds(2))), options,
      [&calls](std::error_code, const std::optional<std::string>&,
               HedgeReport) { ++calls; });
  EXPECT_THROW(io.run_for(kBound), std::runtime_error);
  io.run_for(kBound);  // the first attempt is cancelled and ends
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(gaveUp, 0);
  EXPECT_EQ(started, 1) << "the hedge the observer refused is never sent";
}

// Here the observer itself has not failed, so it is still told once that the call gave up, unlike
// in the test above.
TEST(AsioHedge, WhatTheInitiationThrowsPassesOutAfterOneGaveUp) {
  HedgeServer server(
      [](const std::string&) { return Reply{Reply::Kind::stall}; });
  int gaveUp = 0;
  RetryOptions options;
  options.observer = [&gaveUp](const idioms::RetryEvent& event) {
    gaveUp += event.kind == idioms::RetryEvent::Kind::gaveUp ? 1 : 0;
  };
  asio::io_context io;
  const Asker asker{&io, server.endpoint()};
  int calls = 0;
  idioms::asyncHedge<std::string>(
      io,
      [asker](const idioms::Attempt& attempt, auto handler) {
        // Throws before the handler is handed on, so attempt 2 has no exchange that could complete
        // it. Attempt 1 is in flight at that moment and ends in the second run.
        if (attempt.number == 2) {
          throw std::runtime_error("initiation");
        }
        asker(attempt, std::move(handler));
      },
      policyOf(2, HedgeDelay::fixed(milliseconds(2))), options,
      [&calls](std::error_code, const std::optional<std::string>&,
               HedgeReport) { ++calls; });
  EXPECT_THROW(io.run_for(kBound), std::runtime_error);
  io.run_for(kBound);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(gaveUp, 1);
}

// A handler bound to a counting allocator, which notes how many blocks were
// still out when it ran; for asyncHedge<std::string> and asyncHedge<void>.
struct CountingHandler {
  using allocator_type = CountingAllocator<void>;
  AllocationCounts* counts;
  int* outWhenCalled;
  [[nodiscard]] allocator_type get_allocator() const noexcept {
    return allocator_type(counts);
  }
  void operator()(std::error_code /*code*/,
                  const std::optional<std::string>& /*value*/,
                  HedgeReport /*report*/) const {
    *outWhenCalled = counts->blocks.load();
  }
  void operator()(std::error_code /*code*/, HedgeReport /*report*/) const {
    *outWhenCalled = counts->blocks.load();
  }
};

// The same exchange, for a hedge whose attempts return no value: the string
// is dropped, and the slot is handed on, so that the stalled loser can be
// stopped.
struct VoidAsker {
  Asker asker;
  template <class Handler>
  void operator()(const idioms::Attempt& attempt, Handler handler) const {
    auto slot = asio::get_associated_cancellation_slot(handler);
    asker(attempt, asio::bind_cancellation_slot(
                       slot, [h = std::move(handler)](
                                 std::error_code code,
                                 const std::string& /*line*/) mutable {
                         std::move(h)(code);
                       }));
  }
};

// The first copy stalls and the hedge answers, with a cancel token, a
// budget, a timeout and a time budget held meanwhile; the handler's
// allocator holds nothing by the time the handler runs, whether the call
// completes with a value or with none (two ways out of the operation).
TEST(AsioHedge, TheStateIsFreedBeforeTheHandlerRuns) {
  HedgeServer server([](const std::string& line) {
    return attemptOf(line) == 1 ? Reply{Reply::Kind::stall} : Reply{};
  });
  idioms::CancelSource source;  // a token that can fire, and a budget
  idioms::TokenBucketBudget budget;
  RetryOptions options;
  options.cancel = source.token();
  options.budget = &budget;
  HedgePolicy policy = policyOf(2, HedgeDelay::fixed(milliseconds(5)));
  policy.attemptTimeout = seconds(10);
  policy.maxElapsed = seconds(15);
  const auto expectFreedBeforeTheHandler = [&](auto launch) {
    asio::io_context io;
    AllocationCounts counts;
    int outWhenCalled = -1;
    launch(io, CountingHandler{&counts, &outWhenCalled});
    EXPECT_GT(counts.blocks.load(), 0);
    const auto started = std::chrono::steady_clock::now();
    io.run_for(kBound);
    EXPECT_EQ(outWhenCalled, 0);
    EXPECT_EQ(counts.blocks.load(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - started, seconds(5))
        << "no timer was left waiting";
  };
  {
    SCOPED_TRACE("asyncHedge<std::string>");
    expectFreedBeforeTheHandler([&](asio::io_context& io, auto handler) {
      idioms::asyncHedge<std::string>(io, Asker{&io, server.endpoint()}, policy,
                                      options, std::move(handler));
    });
  }
  {
    SCOPED_TRACE("asyncHedge<void>");
    expectFreedBeforeTheHandler([&](asio::io_context& io, auto handler) {
      idioms::asyncHedge(io, VoidAsker{Asker{&io, server.endpoint()}}, policy,
                         options, std::move(handler));
    });
  }
}

TEST(AsioHedge, AThousandHedgedCallsAtOnceOnFourThreads) {
  constexpr int kCalls = 1000;
  // The first attempt of every tenth call stalls; the rest answer at once.
  HedgeServer server([](const std::string& line) {
    // For "20:1" the call is 20 and the attempt 1, so it stalls; "20:2" and "21:1" are answered.
    const int call = std::stoi(line.substr(0, line.find(':')));
    return call % 10 == 0 && attemptOf(line) == 1 ? Reply{Reply::Kind::stall}
                                                  : Reply{};
  });
  asio::io_context io(4);
  auto work = asio::make_work_guard(io);
  std::vector<std::thread> runners;
  runners.reserve(4);
  for (int t = 0; t < 4; ++t) {
    // 60 s, longer than the 40 s for which the main thread polls, so the runners do not leave
    // first.
    runners.emplace_back([&io] { io.run_for(kBound * 3); });
  }
  // The handlers run on any of the four threads, possibly at once, so the counts are atomic.
  std::atomic<int> completed{0};
  std::atomic<int> wrong{0};
  std::atomic<int> hedgesWon{0};
  for (int call = 0; call < kCalls; ++call) {
    idioms::asyncHedge<std::string>(
        io, Asker{&io, server.endpoint(), call},
        policyOf(2, HedgeDelay::fixed(milliseconds(20))), {},
        [&, call](std::error_code code, const std::optional<std::string>& value,
                  HedgeReport report) {
          // Built from the reported winner, not from a fixed attempt: on a slow machine the hedge
          // may also win a call whose first attempt did not stall. The call number shows that no
          // call was given another's answer.
          const std::string expected = "ok " + std::to_string(call) + ":" +
                                       std::to_string(report.winner);
          wrong += code || value != expected ? 1 : 0;
          hedgesWon += report.winner == 2 ? 1 : 0;
          // Counted last, so once the main thread reads 1000 the other two counts are final.
          ++completed;
        });
  }
  const auto until = std::chrono::steady_clock::now() + kBound * 2;
  while (completed.load() < kCalls &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(milliseconds(5));
  }
  work.reset();
  for (std::thread& runner : runners) {
    runner.join();
  }
  EXPECT_EQ(completed.load(), kCalls);
  EXPECT_EQ(wrong.load(), 0);
  // Calls 0, 10, up to 990 stall at first, which makes 100 that only a hedge can win. More may be
  // won by chance, so this is a lower bound.
  EXPECT_GE(hedgesWon.load(), kCalls / 10);
}

}  // namespace
