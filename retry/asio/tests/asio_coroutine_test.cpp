// asyncRetry awaited from C++20 coroutines (built as C++20 beside the C++17
// library): the result as a tuple or as an exception, and the coroutine's
// cancellation reaching the retry and its attempt.

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <variant>

#include "idioms/retry/asio.hpp"
#include "loopback.hpp"
#include "support.hpp"

namespace {

using namespace std::chrono_literals;
using namespace asio::experimental::awaitable_operators;
using asio::ip::tcp;
using idioms_testing::LateListener;
using idioms_testing::RefusingPort;
using idioms_testing::SilentServer;
using Clock = std::chrono::steady_clock;

// With this token co_await returns the error code and the other results as a tuple instead of
// throwing, so a test can still read the report of a retry that failed.
constexpr auto asTuple = asio::experimental::as_tuple(asio::use_awaitable);

// Connects a fresh socket to `server` each attempt.
auto connectTo(tcp::socket& socket, tcp::endpoint server) {
  return [&socket, server](const idioms::Attempt&, auto handler) {
    // A failed attempt leaves the socket open, and each attempt should start from a closed one,
    // which async_connect opens again for the endpoint's protocol. The socket is captured by
    // reference, so it must outlive the retry.
    socket.close();
    socket.async_connect(server, std::move(handler));
  };
}

idioms::RetryOptions networkOptions() {
  idioms::RetryOptions options;
  options.retryOnError = idioms::retryOnTransientNetworkErrors();
  return options;
}

// Runs `io` until `done` holds or `limit` passes.
template <class Done>
void runUntil(asio::io_context& io, Done done,
              std::chrono::milliseconds limit = 5s) {
  // Reaching the limit is not reported, so callers must check afterwards that what they waited for
  // has happened.
  const auto end = Clock::now() + limit;
  while (!done() && Clock::now() < end) {
    // An io_context that ran out of work stays stopped, and run_for would then return at once
    // without running handlers added since.
    if (io.stopped()) {
      io.restart();
    }
    // Short slices let the condition be checked about every 10 ms even while handlers are still
    // pending.
    io.run_for(10ms);
  }
}

// Spawns `coroutine` and records how it ended.
struct Outcome {
  // Tells a coroutine that ended normally, which also leaves the error null, from one that never
  // ended.
  bool finished = false;
  std::exception_ptr error;
};
// The completion handler writes to the outcome by reference, so the outcome must live until the
// coroutine ends. co_spawn keeps its own copy of the function object, so a lambda's captures stay
// usable while the coroutine is suspended.
template <class Coroutine>
void spawn(asio::io_context& io, Coroutine coroutine, Outcome& outcome) {
  asio::co_spawn(io, std::move(coroutine), [&outcome](std::exception_ptr e) {
    outcome.finished = true;
    outcome.error = std::move(e);
  });
}

TEST(AsioRetryCoroutine, AwaitsTheCodeAndTheReportAsATuple) {
  asio::io_context io;
  LateListener server(io, 200ms);
  tcp::socket socket(io);
  idioms::RetryPolicy policy;
  // A hundred attempts 20 ms apart cover about 2 s, well beyond the listener's 200 ms. Some ten
  // attempts fit into that delay, yet the test asks for only three, which leaves room for a slow
  // machine.
  policy.maxAttempts = 100;
  policy.backoff = idioms::fixedWait(20ms);
  // Starts as an error, so the check for success cannot pass on a value that was never assigned.
  std::error_code code = asio::error::fault;
  idioms::RetryReport report;

  Outcome outcome;
  spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::tie(code, report) = co_await idioms::asyncRetry(
            io.get_executor(), connectTo(socket, server.endpoint()), policy,
            networkOptions(), asTuple);
      },
      outcome);
  // The client's connect can complete before the server's accept handler
  // has run: wait for both.
  runUntil(io, [&] { return outcome.finished && server.accepted() == 1; });

  ASSERT_TRUE(outcome.finished);
  EXPECT_FALSE(outcome.error);
  EXPECT_FALSE(code) << code.message();
  EXPECT_EQ(report.reason, idioms::StopReason::succeeded);
  EXPECT_GE(report.attempts, 3U);
  EXPECT_EQ(server.accepted(), 1);
}

// Three attempts 1 ms apart use up the policy. With plain use_awaitable the final error code
// leaves co_await as an exception, which ends the coroutine and reaches the outcome through the
// completion handler.
TEST(AsioRetryCoroutine, AFailureWithoutATupleIsThrownAsASystemError) {
  asio::io_context io;
  RefusingPort port(io);
  tcp::socket socket(io);
  idioms::RetryPolicy policy;
  policy.maxAttempts = 3;
  policy.backoff = idioms::fixedWait(1ms);

  Outcome outcome;
  spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await idioms::asyncRetry(io.get_executor(),
                                    connectTo(socket, port.endpoint()), policy,
                                    networkOptions(), asio::use_awaitable);
      },
      outcome);
  runUntil(io, [&] { return outcome.finished; });

  ASSERT_TRUE(outcome.finished);
  // Must stop the test here, since rethrowing a null exception_ptr is undefined.
  ASSERT_TRUE(outcome.error);
  try {
    std::rethrow_exception(outcome.error);
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), asio::error::connection_refused);
  }
}

// A coroutine cancelled through the slot it was spawned with: its retry,
// waiting or in an attempt, stops with operation_aborted.
TEST(AsioRetryCoroutine, TheCoroutinesCancellationCancelsTheRetry) {
  asio::io_context io;
  RefusingPort refusing(io);
  SilentServer silent(io);
  struct Case {
    const char* name;
    bool inAttempt;
  };
  for (const Case& c : {Case{"inWait", false}, Case{"inAttempt", true}}) {
    SCOPED_TRACE(c.name);
    idioms::RetryPolicy policy;
    policy.maxAttempts = 5;
    // Longer than both the 5 s limit of runUntil and the 2 s bound below, so the inWait case can
    // pass only if the cancellation cuts the wait short.
    policy.backoff = idioms::fixedWait(10s);
    // Stays empty unless the coroutine goes on after co_await, so a value proves that it was
    // resumed and not merely destroyed.
    std::optional<std::error_code> code;
    idioms::RetryReport report;
    asio::cancellation_signal signal;
    bool finished = false;
    const tcp::endpoint server =
        c.inAttempt ? silent.endpoint() : refusing.endpoint();
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          std::error_code got;
          std::optional<std::string> reply;
          std::tie(got, reply, report) =
              co_await idioms::asyncRetry<std::string>(
                  io.get_executor(),
                  [&](const idioms::Attempt&, auto handler) {
                    idioms_testing::asyncExchange(io, server,
                                                  std::move(handler));
                  },
                  policy, networkOptions(), asTuple);
          code = got;
        },
        asio::bind_cancellation_slot(
            signal.slot(),
            [&](const std::exception_ptr&) { finished = true; }));
    // In the wait after the refusal, or in a read that never ends.
    asio::steady_timer settle(io, 100ms);
    // The signal is emitted from a handler on the one thread that runs the io_context, so it
    // cannot race with the coroutine. Terminal is the kind of cancellation a spawned coroutine
    // lets through by default.
    settle.async_wait([&](std::error_code) {
      signal.emit(asio::cancellation_type::terminal);
    });
    const auto start = Clock::now();
    runUntil(io, [&] { return finished; });

    ASSERT_TRUE(finished);
    ASSERT_TRUE(code.has_value());
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(*code, asio::error::operation_aborted);
    EXPECT_EQ(report.reason, idioms::StopReason::cancelled);
    // One attempt in both cases: the first is either already refused, with the retry waiting for
    // the second, or still reading.
    EXPECT_EQ(report.attempts, 1U);
  }
}

// Awaited against a timer with ||: the timer wins, and the retry, which
// the operator cancels, is over by the time the coroutine goes on.
TEST(AsioRetryCoroutine, LosingARaceCancelsTheRetry) {
  asio::io_context io;
  RefusingPort port(io);
  tcp::socket socket(io);
  idioms::RetryPolicy policy;
  // A thousand attempts 20 ms apart would take about 20 s, so the retry cannot run out of attempts
  // before the 150 ms timer fires.
  policy.maxAttempts = 1000;
  policy.backoff = idioms::fixedWait(20ms);
  idioms::RetryOptions options = networkOptions();
  int gaveUp = 0;
  options.observer = [&](const idioms::RetryEvent& event) {
    if (event.kind == idioms::RetryEvent::Kind::gaveUp) {
      ++gaveUp;
      EXPECT_EQ(event.reason, idioms::StopReason::cancelled);
    }
  };
  std::optional<std::size_t> winner;

  Outcome outcome;
  spawn(
      io,
      [&]() -> asio::awaitable<void> {
        asio::steady_timer timer(io, std::chrono::milliseconds(150));
        const auto result =
            co_await (idioms::asyncRetry(io.get_executor(),
                                         connectTo(socket, port.endpoint()),
                                         policy, options, asTuple) ||
                      timer.async_wait(asio::use_awaitable));
        winner = result.index();
      },
      outcome);
  const auto start = Clock::now();
  runUntil(io, [&] { return outcome.finished; });

  ASSERT_TRUE(outcome.finished);
  EXPECT_FALSE(outcome.error);
  EXPECT_EQ(winner, 1U);
  // The operator resumes the coroutine only when both operands are done, so the event has been
  // counted by now, exactly once.
  EXPECT_EQ(gaveUp, 1);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
}

// A coroutine awaits a retry (with a 10 s wait) on an io_context that
// another thread runs, and a third thread cancels it through the token: the
// coroutine resumes with operation_aborted, as a std::system_error.
TEST(AsioRetryCoroutine, ACancelFromAnotherThreadEndsTheAwait) {
  asio::io_context io;
  auto work = asio::make_work_guard(io);
  RefusingPort port(io);
  tcp::socket socket(io);
  idioms::RetryPolicy policy;
  policy.maxAttempts = 5;
  policy.backoff = idioms::fixedWait(10s);
  idioms::CancelSource source;
  idioms::RetryOptions options = networkOptions();
  options.cancel = source.token();
  std::promise<void> waiting;
  options.observer = [&](const idioms::RetryEvent& event) {
    // The canceller is released only when the wait has begun, so the cancel meets the 10 s wait
    // and not the connect. A promise can be set only once; that holds because the cancel comes
    // before a second wait could start.
    if (event.kind == idioms::RetryEvent::Kind::waiting) {
      waiting.set_value();
    }
  };
  std::promise<std::exception_ptr> finished;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        co_await idioms::asyncRetry(io, connectTo(socket, port.endpoint()),
                                    policy, options, asio::use_awaitable);
      },
      [&](const std::exception_ptr& error) { finished.set_value(error); });
  std::thread runner([&] { io.run_for(20s); });
  std::thread canceller([&] {
    waiting.get_future().wait();
    source.cancel();
  });
  std::future<std::exception_ptr> result = finished.get_future();
  // The result is kept and asserted only after both joins: a failed ASSERT returns from the test,
  // and destroying a joinable std::thread calls std::terminate.
  const bool ready = result.wait_for(10s) == std::future_status::ready;
  canceller.join();
  // Giving up the work guard and stopping the io_context lets run_for return at once instead of
  // using up its 20 s, so the join below is short.
  work.reset();
  io.stop();
  runner.join();
  ASSERT_TRUE(ready);
  const std::exception_ptr error = result.get();
  ASSERT_TRUE(error);
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), asio::error::operation_aborted);
  }
}

// What the initiation, the observer or the classifier throws while a
// coroutine awaits the retry passes out of the io_context's run, after one
// gaveUp event; the coroutine is destroyed without resuming, and nothing
// calls std::terminate.
TEST(AsioRetryCoroutine, AnExceptionPassesOutOfRunNotTerminate) {
  enum class Thrower : std::uint8_t {
    initiation,
    handOn,
    observer,
    classifier
  };
  struct Case {
    const char* name = "";
    Thrower thrower = Thrower::initiation;
  };
  const Case cases[] = {{"firstInitiation", Thrower::initiation},
                        {"initiationAfterHandingItsHandlerOn", Thrower::handOn},
                        {"observer", Thrower::observer},
                        {"classifier", Thrower::classifier}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    idioms::RetryPolicy policy;
    policy.maxAttempts = 3;
    policy.backoff = idioms::fixedWait(1ms);
    idioms::RetryOptions options = networkOptions();
    int gaveUp = 0;
    options.observer = [&](const idioms::RetryEvent& event) {
      if (event.kind == idioms::RetryEvent::Kind::gaveUp) {
        ++gaveUp;
      }
      // Thrown on the first failed attempt, which comes before any gaveUp event.
      if (c.thrower == Thrower::observer &&
          event.kind == idioms::RetryEvent::Kind::attemptFailed) {
        throw std::runtime_error("thrown");
      }
    };
    if (c.thrower == Thrower::classifier) {
      // The return type has to be spelled out, because a body that only throws would be deduced as
      // returning void.
      options.retryOnError =
          [](const std::error_code&) -> idioms::RetryDecision {
        throw std::runtime_error("thrown");
      };
    }
    const auto initiation = [&](const idioms::Attempt&, auto handler) {
      if (c.thrower == Thrower::initiation) {
        throw std::runtime_error("thrown");
      }
      idioms_testing::completeLater(io, asio::error::connection_refused,
                                    std::move(handler));
      // By now the handler has been moved into completeLater, so the retry has to cope with an
      // initiation that throws although its handler was handed on.
      if (c.thrower == Thrower::handOn) {
        throw std::runtime_error("thrown");
      }
    };
    bool resumed = false;
    bool spawnCompleted = false;
    // No thread runs the io_context yet, so the coroutine is only queued here, and even a throw
    // from the first initiation comes out of run_for below.
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          co_await idioms::asyncRetry(io, initiation, policy, options, asTuple);
          resumed = true;
        },
        [&](const std::exception_ptr&) { spawnCompleted = true; });
    // Stays empty if nothing is thrown, and an empty optional does not equal the expected text.
    std::optional<std::string> thrown;
    try {
      io.run_for(5s);
    } catch (const std::runtime_error& error) {
      thrown = error.what();
    }
    EXPECT_EQ(thrown, "thrown");
    io.restart();
    // Runs whatever the exception left queued, such as a handler handed on before the throw. This
    // call is outside the try block, so a second exception would fail the test.
    io.run_for(5s);
    // Stopped means that the io_context ran out of work, not that the 5 s passed, so no timer or
    // operation of the retry is still pending.
    EXPECT_TRUE(io.stopped());
    // An observer that threw is not called again.
    EXPECT_EQ(gaveUp, c.thrower == Thrower::observer ? 0 : 1);
    EXPECT_FALSE(resumed);
    EXPECT_FALSE(spawnCompleted);
  }
}

}  // namespace
