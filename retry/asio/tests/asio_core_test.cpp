// What asyncRetry and asyncHedge promise alike, tried on both: attempts
// that complete their handler off the step executor on 4 and 8 threads, a
// cancel emitted right after the call from the caller's thread, an
// initiating call that runs out of memory at any allocation, an attempt's
// slot that a later attempt does not fill, an initiation that drops the
// handler's slot, and an observer that throws. Run it under the asan and
// tsan presets too: most of these faults corrupt memory or race before they
// show in a result.

#include <gtest/gtest.h>

#include <asio/bind_allocator.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <new>
#include <numeric>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "idioms/retry/asio.hpp"
#include "idioms/retry/asio_hedge.hpp"
#include "idioms/retry/cancel.hpp"
#include "idioms/retry/decision.hpp"
#include "support.hpp"

namespace {

using namespace std::chrono_literals;
using idioms_testing::AllocationCounts;
using idioms_testing::CountingAllocator;
using idioms_testing::ThreadPool;

const std::error_code kRefused = asio::error::connection_refused;

// Which of the two operations a case runs.
enum class Operation { retry, hedge };

std::string nameOf(Operation operation) {
  return operation == Operation::retry ? "asyncRetry" : "asyncHedge";
}

// What a finished call gave its handler.
struct Ended {
  std::error_code code;
  idioms::StopReason reason = idioms::StopReason::succeeded;
  std::uint32_t attempts = 0;
};

// Starts one call of `operation` on `executor` (asyncRetry takes it as it
// is, asyncHedge makes its own strand over it): at most three attempts, the
// retry waiting 1 ms between them, the hedge sending its second after 1 ms
// or at once after a transient failure; connection_refused is transient.
template <class Executor, class Initiation, class Token>
void startCall(Operation operation, const Executor& executor,
               Initiation initiation, Token&& token,
               std::optional<std::chrono::nanoseconds> attemptTimeout = {},
               idioms::RetryOptions options = {}) {
  options.retryOnError = idioms::retryOnTransientNetworkErrors();
  if (operation == Operation::retry) {
    idioms::RetryPolicy policy;
    policy.maxAttempts = 3;
    policy.backoff = idioms::fixedWait(1ms);
    policy.attemptTimeout = attemptTimeout;
    idioms::asyncRetry(executor, std::move(initiation), policy, options,
                       std::forward<Token>(token));
  } else {
    idioms::HedgePolicy policy;
    policy.maxAttempts = 3;
    policy.delay = idioms::HedgeDelay::fixed(1ms);
    policy.attemptTimeout = attemptTimeout;
    idioms::asyncHedge(executor, std::move(initiation), policy, options,
                       std::forward<Token>(token));
  }
}

// A handler for either operation that notes how the call ended.
template <class Note>
auto noting(Note note) {
  return [note](std::error_code code, const auto& report) {
    note(Ended{code, report.reason, report.attempts});
  };
}

// Attempts written the way many are, keeping their timer alive in the
// lambda: the lambda names no executor, so the handler runs on whichever
// thread finishes the wait. Attempt 1 is refused, the others succeed.
struct OffExecutorAttempt {
  asio::io_context* io;
  template <class Handler>
  void operator()(const idioms::Attempt& attempt, Handler&& handler) const {
    auto timer = std::make_shared<asio::steady_timer>(*io, 200us);
    const std::error_code code =
        attempt.number == 1 ? kRefused : std::error_code();
    timer->async_wait([timer, code, h = std::forward<Handler>(handler)](
                          std::error_code) mutable { std::move(h)(code); });
  }
};

struct ThreadsCase {
  Operation operation;
  int threads;
};

class OffExecutorCompletions : public testing::TestWithParam<ThreadsCase> {};

// Every call ends once, with a success after the refused first attempt,
// though every attempt completes on some thread other than the step
// executor's own.
TEST_P(OffExecutorCompletions, EveryCallEndsOnceWithItsResult) {
  const ThreadsCase c = GetParam();
  constexpr int kCalls = 1000;
  std::atomic<int> succeeded{0};
  std::atomic<int> calls{0};
  std::promise<void> allEnded;
  {
    ThreadPool pool(c.threads);
    asio::io_context& io = pool.io();
    const auto note = [&](const Ended& ended) {
      if (!ended.code && ended.reason == idioms::StopReason::succeeded) {
        ++succeeded;
      }
      if (++calls == kCalls) {
        allEnded.set_value();
      }
    };
    for (int i = 0; i < kCalls; ++i) {
      if (c.operation == Operation::retry) {
        // Steps on a strand, as several threads run the io_context.
        startCall(c.operation, asio::make_strand(io), OffExecutorAttempt{&io},
                  noting(note));
      } else {
        startCall(c.operation, io.get_executor(), OffExecutorAttempt{&io},
                  noting(note));
      }
    }
    ASSERT_EQ(allEnded.get_future().wait_for(60s), std::future_status::ready)
        << calls.load() << " of " << kCalls << " calls ended";
  }
  EXPECT_EQ(calls.load(), kCalls);
  EXPECT_EQ(succeeded.load(), kCalls);
}

INSTANTIATE_TEST_SUITE_P(
    AsioOperationCore, OffExecutorCompletions,
    testing::Values(ThreadsCase{Operation::retry, 4},
                    ThreadsCase{Operation::retry, 8},
                    ThreadsCase{Operation::hedge, 4},
                    ThreadsCase{Operation::hedge, 8}),
    [](const testing::TestParamInfo<ThreadsCase>& paramInfo) {
      return nameOf(paramInfo.param.operation) + "On" +
             std::to_string(paramInfo.param.threads) + "Threads";
    });

// An attempt that waits 10 s on a timer that honours the handler's slot.
struct SlowAttempt {
  asio::io_context* io;
  template <class Handler>
  void operator()(const idioms::Attempt& /*attempt*/, Handler&& handler) const {
    auto timer = std::make_shared<asio::steady_timer>(*io, 10s);
    auto slot = asio::get_associated_cancellation_slot(handler);
    timer->async_wait(asio::bind_cancellation_slot(
        slot, [timer, h = std::forward<Handler>(handler)](
                  std::error_code code) mutable { std::move(h)(code); }));
  }
};

class CancelRightAfterTheCall : public testing::TestWithParam<Operation> {};

// A terminal cancel emitted by the caller as soon as the call returns, while
// three other threads run the io_context, ends the call as cancelled: the
// slot is watched from inside the initiating call. Were it watched only from
// the first step, the cancel would be lost and the call would succeed when
// its first attempt's 10 s had passed.
TEST_P(CancelRightAfterTheCall, EndsTheCallAsCancelled) {
  const Operation operation = GetParam();
  ThreadPool pool(3);
  asio::io_context& io = pool.io();
  for (int round = 0; round < 50; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    asio::cancellation_signal signal;
    std::promise<Ended> ended;
    auto handler = asio::bind_cancellation_slot(
        signal.slot(),
        noting([&ended](const Ended& e) { ended.set_value(e); }));
    if (operation == Operation::retry) {
      startCall(operation, asio::make_strand(io), SlowAttempt{&io},
                std::move(handler));
    } else {
      startCall(operation, io.get_executor(), SlowAttempt{&io},
                std::move(handler));
    }
    signal.emit(asio::cancellation_type::terminal);
    std::future<Ended> result = ended.get_future();
    ASSERT_EQ(result.wait_for(20s), std::future_status::ready);
    const Ended e = result.get();
    EXPECT_EQ(e.code, asio::error::operation_aborted);
    EXPECT_EQ(e.reason, idioms::StopReason::cancelled);
  }
}

INSTANTIATE_TEST_SUITE_P(
    AsioOperationCore, CancelRightAfterTheCall,
    testing::Values(Operation::retry, Operation::hedge),
    [](const testing::TestParamInfo<Operation>& paramInfo) {
      return nameOf(paramInfo.param);
    });

class ACancelJustBeforeTheEnd : public testing::TestWithParam<Operation> {};

// The first attempt posts its success, then the caller's slot is emitted
// within the same step: the cancel is carried to the executor behind the
// attempt's end, and runs only once the call is over and its handler has
// been called. It must change nothing then: the handler is called once,
// with the success, and the state goes with the cancel's step, the last
// that holds it. A step that ran on a state already freed shows under the
// asan preset.
TEST_P(ACancelJustBeforeTheEnd, ChangesNothingOnceTheCallIsOver) {
  AllocationCounts counts;
  int calls = 0;
  Ended ended;
  {
    asio::io_context io;
    asio::cancellation_signal signal;
    const auto succeedThenCancel = [&](const idioms::Attempt& /*attempt*/,
                                       auto handler) {
      asio::post(io, [h = std::move(handler)]() mutable {
        std::move(h)(std::error_code());
      });
      signal.emit(asio::cancellation_type::terminal);
    };
    startCall(GetParam(), io.get_executor(), succeedThenCancel,
              asio::bind_cancellation_slot(
                  signal.slot(),
                  asio::bind_allocator(CountingAllocator<void>(&counts),
                                       noting([&](const Ended& e) {
                                         ++calls;
                                         ended = e;
                                       }))));
    io.run();
  }
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(ended.code) << ended.code.message();
  EXPECT_EQ(ended.reason, idioms::StopReason::succeeded);
  EXPECT_EQ(ended.attempts, 1U);
  EXPECT_EQ(counts.blocks.load(), 0) << "blocks not given back";
}

INSTANTIATE_TEST_SUITE_P(
    AsioOperationCore, ACancelJustBeforeTheEnd,
    testing::Values(Operation::retry, Operation::hedge),
    [](const testing::TestParamInfo<Operation>& paramInfo) {
      return nameOf(paramInfo.param);
    });

// Runs `io` until run() returns, restarting it after each exception that
// passes out (memory running out inside a step); false if it had not
// returned after 10 s, when it is stopped.
bool runReturns(asio::io_context& io) {
  std::future<void> run = std::async(std::launch::async, [&io] {
    for (;;) {
      try {
        io.run();
        return;
      } catch (const std::bad_alloc&) {
        io.restart();
      }
    }
  });
  if (run.wait_for(10s) == std::future_status::ready) {
    run.get();
    return true;
  }
  io.stop();
  run.get();
  return false;
}

class MemoryRunningOut : public testing::TestWithParam<Operation> {};

// Memory that runs out at any allocation with the handler's allocator, the
// initiating call's own included, leaves the io_context as it was: work
// posted afterwards runs, run() returns (nothing left holds counted work),
// and every block comes back.
TEST_P(MemoryRunningOut, LeavesTheIoContextRunningPostedWork) {
  const Operation operation = GetParam();
  bool completedOnce = false;
  // The handler below sets it, through a capture cppcheck does not follow.
  // cppcheck-suppress knownConditionTrueFalse
  for (int failAt = 1; failAt <= 40 && !completedOnce; ++failAt) {
    SCOPED_TRACE("allocation " + std::to_string(failAt) + " fails");
    AllocationCounts counts;
    counts.failAt = failAt;
    {
      asio::io_context io;
      bool called = false;
      try {
        startCall(operation, io.get_executor(),
                  idioms_testing::ScriptedAttempt{&io, {kRefused}},
                  asio::bind_allocator(
                      CountingAllocator<void>(&counts),
                      noting([&called](const Ended&) { called = true; })),
                  10s);
      } catch (const std::bad_alloc&) {
        EXPECT_FALSE(called);
      }
      bool posted = false;
      asio::post(io, [&posted] { posted = true; });
      EXPECT_TRUE(runReturns(io)) << "run() did not return";
      EXPECT_TRUE(posted) << "the io_context was left stopped";
      completedOnce = called;
    }
    EXPECT_EQ(counts.blocks.load(), 0) << "blocks not given back";
  }
  EXPECT_TRUE(completedOnce) << "some allocation of the run failed always";
}

INSTANTIATE_TEST_SUITE_P(
    AsioOperationCore, MemoryRunningOut,
    testing::Values(Operation::retry, Operation::hedge),
    [](const testing::TestParamInfo<Operation>& paramInfo) {
      return nameOf(paramInfo.param);
    });

// The slot of asyncRetry's attempts is one signal: attempt 1 fills it (its
// timer honours it) and ends; attempt 2 leaves it alone and overruns its
// timeout, which emits on the signal. The handler attempt 1's timer left
// there must be gone by then (AddressSanitizer sees a use after free if
// not). Attempt 2, which cannot be stopped through the slot, sees its own
// token fire at its timeout, and is waited for: it succeeds after all.
TEST(AsioOperationCore, AnAttemptsTimeoutNeverReachesAnEndedAttemptsSlot) {
  asio::io_context io;
  bool secondSawItsToken = false;
  const auto attempt = [&io, &secondSawItsToken](const idioms::Attempt& a,
                                                 auto handler) {
    if (a.number == 1) {
      auto timer = std::make_shared<asio::steady_timer>(io, 1ms);
      auto slot = asio::get_associated_cancellation_slot(handler);
      timer->async_wait(asio::bind_cancellation_slot(
          slot, [timer, h = std::move(handler)](std::error_code) mutable {
            std::move(h)(kRefused);
          }));
      return;
    }
    auto timer = std::make_shared<asio::steady_timer>(io, 100ms);
    timer->async_wait([timer, token = a.cancel, &secondSawItsToken,
                       h = std::move(handler)](std::error_code) mutable {
      secondSawItsToken = token.cancelled();
      std::move(h)(std::error_code());
    });
  };
  int calls = 0;
  Ended ended;
  startCall(Operation::retry, io.get_executor(), attempt,
            noting([&](const Ended& e) {
              ++calls;
              ended = e;
            }),
            20ms);
  io.run_for(20s);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(ended.code);
  EXPECT_EQ(ended.attempts, 2U);
  EXPECT_TRUE(secondSawItsToken);
}

// asyncRetry's attempts with a timeout share one token until it fires:
// attempt 1 ends in time, so attempt 2 is handed the same token; attempt 2
// overruns its timeout and sees that token fire; attempt 3 gets a fresh
// one, which no earlier stop has cancelled, and succeeds.
TEST(AsioOperationCore, ARetrysAttemptTokenFiresOnlyForTheAttemptStopped) {
  asio::io_context io;
  std::vector<idioms::CancelToken> tokens;
  std::vector<bool> cancelledAtStart;
  bool secondSawItsToken = false;
  const auto attempt = [&](const idioms::Attempt& a, auto handler) {
    tokens.push_back(a.cancel);
    cancelledAtStart.push_back(a.cancel.cancelled());
    const auto lasts = a.number == 2 ? 100ms : 1ms;
    auto timer = std::make_shared<asio::steady_timer>(io, lasts);
    timer->async_wait([timer, number = a.number, token = a.cancel,
                       &secondSawItsToken,
                       h = std::move(handler)](std::error_code) mutable {
      if (number == 2) {
        secondSawItsToken = token.cancelled();
      }
      std::move(h)(number == 3 ? std::error_code() : kRefused);
    });
  };
  int calls = 0;
  Ended ended;
  startCall(Operation::retry, io.get_executor(), attempt,
            noting([&](const Ended& e) {
              ++calls;
              ended = e;
            }),
            20ms);
  io.run_for(20s);
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(ended.code);
  ASSERT_EQ(tokens.size(), 3U);
  EXPECT_EQ(cancelledAtStart, std::vector<bool>(3, false));
  EXPECT_TRUE(secondSawItsToken);
  EXPECT_TRUE(tokens[0].cancelled());  // the token attempt 2 was handed
  EXPECT_FALSE(tokens[2].cancelled());
}

// A hedge keeps state only for the attempts its policy may send, the
// policy's maxAttempts held between 1 and the cap: every one of them is
// sent (all at once) and fails, and none is sent beyond them (under
// AddressSanitizer, an attempt beyond the state kept is a heap overflow).
struct HedgeWidthCase {
  std::uint32_t asked;
  std::uint32_t sent;
};

class AHedgesAttempts : public testing::TestWithParam<HedgeWidthCase> {};

TEST_P(AHedgesAttempts, AreAsManyAsItsPolicyAllows) {
  asio::io_context io;
  std::vector<std::uint32_t> numbers;
  const auto attempt = [&](const idioms::Attempt& a, auto handler) {
    numbers.push_back(a.number);
    asio::post(io,
               [h = std::move(handler)]() mutable { std::move(h)(kRefused); });
  };
  idioms::HedgePolicy policy;
  policy.maxAttempts = GetParam().asked;
  policy.delay = idioms::HedgeDelay::allAtOnce();
  idioms::RetryOptions options;
  options.retryOnError = idioms::retryOnTransientNetworkErrors();
  int calls = 0;
  Ended ended;
  idioms::asyncHedge(io, attempt, policy, options, noting([&](const Ended& e) {
                       ++calls;
                       ended = e;
                     }));
  io.run_for(20s);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(ended.code, kRefused);
  EXPECT_EQ(ended.reason, idioms::StopReason::attemptsExhausted);
  EXPECT_EQ(ended.attempts, GetParam().sent);
  std::vector<std::uint32_t> expected(GetParam().sent);
  std::iota(expected.begin(), expected.end(), 1U);
  EXPECT_EQ(numbers, expected);
}

INSTANTIATE_TEST_SUITE_P(
    AsioOperationCore, AHedgesAttempts,
    testing::Values(HedgeWidthCase{0, 1}, HedgeWidthCase{2, 2},
                    HedgeWidthCase{idioms::HedgePolicy::kMaxAttempts,
                                   idioms::HedgePolicy::kMaxAttempts},
                    HedgeWidthCase{50, idioms::HedgePolicy::kMaxAttempts}),
    [](const testing::TestParamInfo<HedgeWidthCase>& paramInfo) {
      return "asked" + std::to_string(paramInfo.param.asked);
    });

// A hedge whose initiation wraps the handler in a lambda of its own, which
// drops the handler's slot: the losing copy can still be stopped, through
// the token of its Attempt, which fires as it loses. Without it the call
// would wait 10 s for the slow copy, which would then end with success.
TEST(AsioOperationCore, AHedgesLosingCopyStopsOnItsTokenWithoutTheSlot) {
  asio::io_context io;
  std::error_code slowCopyEnded;
  const auto attempt = [&io, &slowCopyEnded](const idioms::Attempt& a,
                                             auto handler) {
    const bool slow = a.number == 1;
    auto timer = std::make_shared<asio::steady_timer>(io, slow ? 10s : 5ms);
    // Cancels the wait when the attempt's token fires; the callback runs on
    // the strand's thread, which is this io_context's only one.
    auto stop = std::make_shared<idioms::CancelCallback>(
        a.cancel, [timer] { timer->cancel(); });
    timer->async_wait([timer, stop, slow, &slowCopyEnded,
                       h = std::move(handler)](std::error_code code) mutable {
      if (slow) {
        slowCopyEnded = code;
      }
      std::move(h)(slow ? code : std::error_code());
    });
  };
  idioms::HedgePolicy policy;
  policy.maxAttempts = 2;
  policy.delay = idioms::HedgeDelay::fixed(1ms);
  int calls = 0;
  idioms::HedgeReport report;
  idioms::asyncHedge(io, attempt, policy, idioms::RetryOptions(),
                     [&](std::error_code code, idioms::HedgeReport r) {
                       ++calls;
                       EXPECT_FALSE(code);
                       report = r;
                     });
  io.run_for(20s);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(report.winner, 2U);
  EXPECT_EQ(slowCopyEnded, asio::error::operation_aborted);
}

struct ObserverCase {
  Operation operation;
  idioms::RetryEvent::Kind throwsOn;
};

std::string kindName(idioms::RetryEvent::Kind kind) {
  switch (kind) {
    case idioms::RetryEvent::Kind::attemptFailed:
      return "AttemptFailed";
    case idioms::RetryEvent::Kind::waiting:
      return "Waiting";
    case idioms::RetryEvent::Kind::hedgeSent:
      return "HedgeSent";
    default:
      return "AFinalEvent";
  }
}

class AnObserverThatThrows : public testing::TestWithParam<ObserverCase> {};

// An observer that throws on an event that is not the last is never called
// again, by either operation: not for the gaveUp that ends the run, since
// whatever it keeps may be half updated. The exception passes out of run()
// and the handler is never called.
TEST_P(AnObserverThatThrows, IsNeverCalledAgain) {
  const ObserverCase c = GetParam();
  asio::io_context io;
  int eventsAfterTheThrow = 0;
  bool threw = false;
  idioms::RetryOptions options;
  options.observer = [&, c](const idioms::RetryEvent& event) {
    if (threw) {
      ++eventsAfterTheThrow;
    }
    if (event.kind == c.throwsOn) {
      threw = true;
      throw std::runtime_error("observer");
    }
  };
  int calls = 0;
  startCall(c.operation, io.get_executor(),
            idioms_testing::ScriptedAttempt{&io, {kRefused, kRefused}, 0},
            noting([&calls](const Ended&) { ++calls; }), {}, options);
  EXPECT_THROW(io.run_for(20s), std::runtime_error);
  io.restart();
  io.run_for(20s);
  EXPECT_TRUE(threw);
  EXPECT_EQ(calls, 0);
  EXPECT_EQ(eventsAfterTheThrow, 0);
}

INSTANTIATE_TEST_SUITE_P(
    AsioOperationCore, AnObserverThatThrows,
    testing::Values(
        ObserverCase{Operation::retry, idioms::RetryEvent::Kind::attemptFailed},
        ObserverCase{Operation::retry, idioms::RetryEvent::Kind::waiting},
        ObserverCase{Operation::hedge, idioms::RetryEvent::Kind::attemptFailed},
        ObserverCase{Operation::hedge, idioms::RetryEvent::Kind::hedgeSent}),
    [](const testing::TestParamInfo<ObserverCase>& paramInfo) {
      return nameOf(paramInfo.param.operation) + "On" +
             kindName(paramInfo.param.throwsOn);
    });

// An operation as a cancel from outside finds it, and nothing more: its
// count of references, its step executor, and the step a cancel it posts
// runs there.
struct CancelledOperation {
  using HandlerAllocator = std::allocator<void>;
  using StepExecutor = asio::io_context::executor_type;

  idioms::detail::ReferenceCount& references() noexcept { return count; }
  [[nodiscard]] StepExecutor stepExecutor() const noexcept { return executor; }
  [[nodiscard]] static HandlerAllocator handlerAllocator() noexcept {
    return {};
  }
  static void release(CancelledOperation* operation) noexcept {
    operation->count.drop();
  }
  static void cancelArrived(
      idioms::detail::OperationRef<CancelledOperation> ref) {
    ++ref.get()->cancelsArrived;
  }
  static void begin(idioms::detail::OperationRef<CancelledOperation> /*ref*/) {}
  static void finishLate(
      idioms::detail::OperationRef<CancelledOperation> /*ref*/) {}

  explicit CancelledOperation(StepExecutor on) : executor(std::move(on)) {}
  idioms::detail::ReferenceCount count;  // one, the operation's own
  StepExecutor executor;
  int cancelsArrived = 0;
};

// A cancel from the slot or the token may come in on another thread just
// as the last reference goes and the state is freed: it must find the
// count at zero and post nothing, since nothing may touch the state again.
// A cancel while a reference is left is carried to the step executor.
TEST(AsioOperationCore, ACancelArrivingAsTheStateIsFreedIsDropped) {
  asio::io_context io;
  CancelledOperation operation(io.get_executor());

  idioms::detail::postCancel(&operation);
  EXPECT_EQ(io.poll(), 1U);
  EXPECT_EQ(operation.cancelsArrived, 1);

  ASSERT_TRUE(operation.count.drop());  // the last reference: being freed
  idioms::detail::postCancel(&operation);
  io.restart();
  EXPECT_EQ(io.poll(), 0U) << "a step was posted for a state being freed";
  EXPECT_EQ(operation.cancelsArrived, 1);
}

}  // namespace
