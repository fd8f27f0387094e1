// asyncHedge awaited in C++20 coroutines: the value and the report as a
// tuple, a failure as an exception, and a coroutine's own cancellation
// reaching the call.

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "hedge_loopback.hpp"
#include "idioms/retry/asio_hedge.hpp"

namespace {

using idioms::HedgeDelay;
using idioms::HedgePolicy;
using idioms::HedgeReport;
using idioms_hedge_testing::HedgeServer;
using idioms_hedge_testing::Reply;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Each test starts a loopback server whose lambda picks the reply to each request line, then
// spawns a coroutine that awaits a hedged call of at most two attempts. The coroutine writes its
// outcome into the test's locals by reference, and the checks read them once run_for has returned.
// Nothing of the coroutine runs before run_for, and it runs on the test's own thread, so the
// locals need no lock.
HedgePolicy oneHedgeAfter(milliseconds delay) {
  HedgePolicy policy;
  policy.maxAttempts = 2;
  policy.delay = HedgeDelay::fixed(delay);
  return policy;
}

// Captures io by reference, so it must outlive the call, and the endpoint by value. Attempt 2
// sends "0:2", which lets the server's lambda tell the copies apart.
auto askerFor(asio::io_context& io, const asio::ip::tcp::endpoint& server) {
  return [&io, server](const idioms::Attempt& attempt, auto handler) {
    idioms_hedge_testing::asyncAsk(io.get_executor(), server,
                                   "0:" + std::to_string(attempt.number),
                                   std::move(handler));
  };
}

// Whether the line is the first attempt's.
bool isFirst(const std::string& line) { return line == "0:1"; }

TEST(AsioHedgeCoroutine, AwaitsTheWinnersValueAndTheReportAsATuple) {
  HedgeServer server([](const std::string& line) {
    return isFirst(line) ? Reply{Reply::Kind::stall} : Reply{};
  });
  asio::io_context io;
  std::optional<std::string> value;
  HedgeReport report;
  // Starts as an error because a default code means success: a coroutine that never finished would
  // otherwise pass the first check below.
  std::error_code code = asio::error::would_block;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::tie(code, value, report) =
            co_await idioms::asyncHedge<std::string>(
                io, askerFor(io, server.endpoint()),
                oneHedgeAfter(milliseconds(5)), {},
                asio::experimental::as_tuple(asio::use_awaitable));
      },
      asio::detached);
  // Returns as soon as no work is left; the 20 seconds only bound a hang.
  io.run_for(seconds(20));
  EXPECT_FALSE(code);
  EXPECT_EQ(value, "ok 0:2");
  EXPECT_EQ(report.winner, 2U);
}

TEST(AsioHedgeCoroutine, AFailureIsThrownIntoTheCoroutine) {
  HedgeServer server(
      [](const std::string&) { return Reply{Reply::Kind::close}; });
  asio::io_context io;
  std::error_code thrown;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        try {
          // Without as_tuple, use_awaitable turns a non-zero code into a thrown std::system_error,
          // and the report is lost with it.
          co_await idioms::asyncHedge<std::string>(
              io, askerFor(io, server.endpoint()),
              oneHedgeAfter(milliseconds(5)), {}, asio::use_awaitable);
        } catch (const std::system_error& error) {
          thrown = error.code();
        }
      },
      asio::detached);
  io.run_for(seconds(20));
  EXPECT_EQ(thrown, asio::error::eof);
}

TEST(AsioHedgeCoroutine, TheCoroutinesCancellationReachesTheCall) {
  HedgeServer server(
      [](const std::string&) { return Reply{Reply::Kind::stall}; });
  asio::io_context io;
  asio::cancellation_signal signal;
  std::error_code code;
  HedgeReport report;
  // The cancel comes once both copies are out, from the executor, however
  // late a loaded machine runs the hedge's timer.
  const auto ask = askerFor(io, server.endpoint());
  const auto askThenCancelAfterTheSecond =
      [&io, &signal, ask](const idioms::Attempt& attempt, auto handler) {
        ask(attempt, std::move(handler));
        // Attempts count from 1, so this is the hedge. Posting lets its initiation return before
        // the signal fires.
        if (attempt.number == 2) {
          asio::post(io, [&signal] {
            signal.emit(asio::cancellation_type::terminal);
          });
        }
      };
  // The slot bound to the completion token feeds the coroutine's cancellation state, which passes
  // on to the pending co_await only terminal cancellation by default, hence the type emitted
  // above.
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        std::optional<std::string> value;
        std::tie(code, value, report) =
            co_await idioms::asyncHedge<std::string>(
                io, askThenCancelAfterTheSecond, oneHedgeAfter(milliseconds(2)),
                {}, asio::experimental::as_tuple(asio::use_awaitable));
      },
      asio::bind_cancellation_slot(signal.slot(), asio::detached));
  io.run_for(seconds(20));
  EXPECT_EQ(code, asio::error::operation_aborted);
  EXPECT_EQ(report.reason, idioms::StopReason::cancelled);
  // Shows that the cancel found both copies started.
  EXPECT_EQ(report.attempts, 2U);
}

}  // namespace
