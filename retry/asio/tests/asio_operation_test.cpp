// What asyncRetry's operation owes its handler, however it is set up and
// however it ends: the state freed before the handler runs, the slot left
// empty, a timeout that goes with its attempt, and the forms of the call
// (an execution context, a value that can only be moved).

#include <gtest/gtest.h>

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/bind_allocator.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <utility>
#include <vector>

#include "idioms/retry/asio.hpp"
#include "loopback.hpp"
#include "support.hpp"

namespace {

using namespace std::chrono_literals;
using idioms_testing::AllocationCounts;
using idioms_testing::CountingAllocator;
using idioms_testing::runUntil;
using idioms_testing::ScriptedAttempt;
using Clock = std::chrono::steady_clock;

const std::error_code kRefused = asio::error::connection_refused;
// An attempt timeout or a budget that a test never reaches, and one that it
// does.
constexpr std::chrono::nanoseconds kLong = std::chrono::seconds(10);
constexpr std::chrono::nanoseconds kShort = std::chrono::milliseconds(30);

idioms::RetryPolicy quickPolicy() {
  idioms::RetryPolicy policy;
  policy.maxAttempts = 5;
  policy.backoff = idioms::fixedWait(1ms);
  return policy;
}

idioms::RetryOptions networkOptions() {
  idioms::RetryOptions options;
  options.retryOnError = idioms::retryOnTransientNetworkErrors();
  return options;
}

// Two refusals, then a success, under every set-up that gives the
// operation more to hold (timeouts, a time budget, a retry budget, a cancel
// token, a slot): the handler's allocator holds nothing by the time the
// handler runs, and its slot holds no handler.
TEST(AsioRetryOperation, FreesItsStateBeforeTheHandlerRunsHoweverItIsSetUp) {
  struct Case {
    const char* name = "";
    std::optional<std::chrono::nanoseconds> attemptTimeout;
    std::optional<std::chrono::nanoseconds> maxElapsed;
    std::uint32_t hangs = 0;  // an attempt that only its timeout ends
    bool retryBudget = false;
    bool cancelToken = false;
  };
  const Case cases[] = {
      {"plain", {}, {}, 0, false, false},
      {"attemptTimeoutNeverReached", kLong, {}, 0, false, false},
      {"timeBudget", {}, kLong, 0, false, false},
      {"attemptTimeoutThatFires", kShort, {}, 2, false, false},
      {"retryBudget", {}, {}, 0, true, false},
      {"cancelToken", {}, {}, 0, false, true},
      {"everything", kLong, 2 * kLong, 0, true, true},
  };
  for (const Case& c : cases) {
    for (const bool withSlot : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (withSlot ? " with a slot" : ""));
      asio::io_context io;
      idioms::RetryPolicy policy = quickPolicy();
      policy.attemptTimeout = c.attemptTimeout;
      policy.maxElapsed = c.maxElapsed;
      idioms::RetryOptions options = networkOptions();
      idioms::TokenBucketBudget budget;
      if (c.retryBudget) {
        options.budget = &budget;
      }
      idioms::CancelSource source;
      if (c.cancelToken) {
        options.cancel = source.token();
      }
      ScriptedAttempt attempt{&io, {kRefused, kRefused}, c.hangs};
      if (c.hangs != 0) {
        attempt.codes = {kRefused};
      }
      AllocationCounts counts;
      asio::cancellation_signal signal;
      std::optional<int> blocksInHandler;
      std::optional<bool> slotHeldAHandler;
      std::optional<idioms::RetryReport> report;
      auto handler = asio::bind_allocator(
          CountingAllocator<void>(&counts),
          [&](std::error_code code, idioms::RetryReport got) {
            blocksInHandler = counts.blocks.load();
            slotHeldAHandler = signal.slot().has_handler();
            EXPECT_FALSE(code) << code.message();
            report = got;
          });
      if (withSlot) {
        idioms::asyncRetry(
            io, attempt, policy, options,
            asio::bind_cancellation_slot(signal.slot(), std::move(handler)));
        EXPECT_TRUE(signal.slot().has_handler());
      } else {
        idioms::asyncRetry(io, attempt, policy, options, std::move(handler));
      }
      EXPECT_GE(counts.blocks.load(), 1) << "the state, from the allocator";
      ASSERT_TRUE(runUntil(io, [&] { return report.has_value(); }));

      EXPECT_EQ(report->attempts, 3U);
      EXPECT_EQ(blocksInHandler, 0);
      EXPECT_EQ(slotHeldAHandler, false);
      EXPECT_EQ(counts.blocks.load(), 0);
      EXPECT_EQ(counts.bytes.load(), 0U);
    }
  }
}

// Attempt 1 hangs until its timeout; attempt 2 fails with a code that the
// classifier does not retry. That code is judged as itself, not as another
// timeout, and is what the operation completes with.
TEST(AsioRetryOperation, AfterATimeoutTheNextFailureIsJudgedByItsOwnCode) {
  asio::io_context io;
  idioms::RetryPolicy policy = quickPolicy();
  policy.attemptTimeout = kShort;
  idioms::RetryOptions options = networkOptions();
  std::vector<std::error_code> codes;
  options.observer = [&](const idioms::RetryEvent& event) {
    if (event.kind == idioms::RetryEvent::Kind::attemptFailed) {
      codes.push_back(event.code);
    }
  };
  const std::error_code denied = asio::error::access_denied;
  std::optional<std::error_code> done;
  idioms::RetryReport report;
  idioms::asyncRetry(io, ScriptedAttempt{&io, {{}, denied}, 1}, policy, options,
                     [&](std::error_code code, idioms::RetryReport got) {
                       done = code;
                       report = got;
                     });
  ASSERT_TRUE(runUntil(io, [&] { return done.has_value(); }));

  EXPECT_EQ(*done, denied) << done->message();
  EXPECT_EQ(report.reason, idioms::StopReason::notRetryable);
  EXPECT_EQ(report.attempts, 2U);
  ASSERT_EQ(codes.size(), 2U);
  EXPECT_EQ(codes[0], std::errc::timed_out);
  EXPECT_EQ(codes[1], denied);
}

// An attempt that succeeds at once, with a 10 s attempt timeout: the
// timeout is cancelled with it, so the io_context runs out of work at once
// and the handler has run by then.
TEST(AsioRetryOperation, ASuccessfulAttemptCancelsItsTimeout) {
  asio::io_context io;
  idioms::RetryPolicy policy = quickPolicy();
  policy.attemptTimeout = kLong;
  bool done = false;
  idioms::asyncRetry(io, ScriptedAttempt{&io, {}, 0}, policy, networkOptions(),
                     [&](std::error_code code, const idioms::RetryReport&) {
                       EXPECT_FALSE(code);
                       done = true;
                     });
  const auto start = Clock::now();
  io.run_for(5s);
  EXPECT_TRUE(done);
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(1))
      << "the timeout kept the io_context";
}

// A type-erased executor, which cannot tell whether this thread runs it:
// attempts that end inside their initiation and through a post are carried
// onto it once each, and the retry goes on to its success.
TEST(AsioRetryOperation, RunsOnAnExecutorThatCannotTellItsThread) {
  asio::io_context io;
  const asio::any_io_executor executor = io.get_executor();
  int attempts = 0;
  std::optional<std::error_code> result;
  idioms::asyncRetry(
      executor,
      [&](const idioms::Attempt& attempt, auto handler) {
        ++attempts;
        if (attempt.number == 1) {
          handler(std::error_code(kRefused));  // inside the initiation
        } else {
          idioms_testing::completeLater(
              io, attempt.number == 2 ? kRefused : std::error_code(),
              std::move(handler));
        }
      },
      quickPolicy(), networkOptions(),
      [&](std::error_code code, const idioms::RetryReport&) { result = code; });
  io.run_for(5s);
  ASSERT_TRUE(result.has_value());
  EXPECT_FALSE(*result) << result->message();
  EXPECT_EQ(attempts, 3);
}

// The handler's slot is empty once the operation is over, whichever way:
// completed (success, giving up, cancelled through the slot or the token)
// or abandoned by an exception; a later emit reaches nothing.
TEST(AsioRetryOperation, TheSlotHoldsNoHandlerAfterEveryWayOut) {
  enum class End : std::uint8_t { succeeds, givesUp, slot, token, throws };
  struct Case {
    const char* name = "";
    End end = End::succeeds;
  };
  const Case cases[] = {{"succeeds", End::succeeds},
                        {"givesUp", End::givesUp},
                        {"cancelledThroughTheSlot", End::slot},
                        {"cancelledThroughTheToken", End::token},
                        {"initiationThrows", End::throws}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    asio::cancellation_signal signal;
    idioms::CancelSource source;
    idioms::RetryPolicy policy = quickPolicy();
    policy.maxAttempts = 2;
    idioms::RetryOptions options = networkOptions();
    options.cancel = source.token();
    ScriptedAttempt script{&io, {}, 0};
    if (c.end == End::givesUp) {
      script.codes = {kRefused, kRefused};
    } else if (c.end == End::slot || c.end == End::token) {
      script.hangs = 1;
    }
    bool called = false;
    idioms::asyncRetry(
        io,
        [&, script](const idioms::Attempt& attempt, auto handler) {
          if (c.end == End::throws) {
            throw std::runtime_error("initiation failed");
          }
          script(attempt, std::move(handler));
        },
        policy, options,
        asio::bind_cancellation_slot(
            signal.slot(), [&](std::error_code, const idioms::RetryReport&) {
              EXPECT_FALSE(signal.slot().has_handler());
              called = true;
            }));
    bool threw = false;
    try {
      io.run_for(20ms);  // into the attempt that hangs, if there is one
      if (c.end == End::slot) {
        signal.emit(asio::cancellation_type::terminal);
      } else if (c.end == End::token) {
        source.cancel();
      }
      runUntil(
          io, [&] { return called; }, 2s);
    } catch (const std::runtime_error&) {
      threw = true;
    }
    EXPECT_EQ(threw, c.end == End::throws);
    EXPECT_EQ(called, c.end != End::throws);
    EXPECT_FALSE(signal.slot().has_handler());
    signal.emit(asio::cancellation_type::terminal);
    io.restart();
    io.run_for(20ms);
  }
}

// A value that can only be moved, with no default constructor and a const
// member: it comes back in the optional, or not at all when no attempt
// gave one. The execution context stands for its executor.
struct Connection {
  explicit Connection(std::uint32_t number)
      : attempt(number), resource(std::make_unique<int>(0)) {}
  const std::uint32_t attempt;
  std::unique_ptr<int> resource;
};

TEST(AsioRetryOperation, CompletesWithAValueThatCanOnlyBeMoved) {
  asio::io_context io;
  const auto connect = [&io](const idioms::Attempt& attempt, auto handler) {
    asio::post(io, [n = attempt.number, h = std::move(handler)]() mutable {
      std::move(h)(n < 3 ? kRefused : std::error_code(), Connection(n));
    });
  };
  std::optional<Connection> got;
  bool done = false;
  // [snippet async-retry-move-only]
  idioms::asyncRetry<Connection>(
      io, connect, quickPolicy(), networkOptions(),
      [&](std::error_code code, std::optional<Connection> value,
          const idioms::RetryReport& report) {
        EXPECT_FALSE(code);
        EXPECT_EQ(report.attempts, 3U);
        if (value) {
          got.emplace(std::move(*value));
        }
        done = true;
      });
  // [end snippet]
  ASSERT_TRUE(runUntil(io, [&] { return done; }));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->attempt, 3U);
  EXPECT_NE(got->resource, nullptr);

  // Cancelled before the first attempt: no value.
  idioms::CancelSource cancelled;
  cancelled.cancel();
  idioms::RetryOptions options = networkOptions();
  options.cancel = cancelled.token();
  std::optional<bool> hadValue;
  idioms::asyncRetry<Connection>(
      io, connect, quickPolicy(), options,
      [&](std::error_code code, std::optional<Connection> value,
          const idioms::RetryReport& report) {
        EXPECT_EQ(code, asio::error::operation_aborted);
        EXPECT_EQ(report.attempts, 0U);
        hadValue = value.has_value();
      });
  ASSERT_TRUE(runUntil(io, [&] { return hadValue.has_value(); }));
  EXPECT_FALSE(*hadValue);
}

// A connected socket as the value: each attempt connects a fresh socket of
// its own and hands it over, refused until the server listens.
TEST(AsioRetryOperation, CompletesWithTheSocketItConnected) {
  asio::io_context io;
  idioms_testing::LateListener server(io, std::chrono::milliseconds(50));
  const asio::ip::tcp::endpoint endpoint = server.endpoint();
  const auto connect = [&io, endpoint](const idioms::Attempt&, auto handler) {
    auto socket = std::make_unique<asio::ip::tcp::socket>(io);
    asio::ip::tcp::socket& connecting = *socket;
    // Read before the handler moves into the connect's own handler.
    const auto slot = asio::get_associated_cancellation_slot(handler);
    connecting.async_connect(
        endpoint,
        asio::bind_cancellation_slot(
            slot, [socket = std::move(socket),
                   h = std::move(handler)](std::error_code code) mutable {
              std::move(h)(code, std::move(*socket));
            }));
  };
  idioms::RetryPolicy policy = quickPolicy();
  policy.maxAttempts = 100;
  policy.backoff = idioms::fixedWait(std::chrono::milliseconds(5));
  std::optional<asio::ip::tcp::socket> connected;
  bool done = false;
  idioms::asyncRetry<asio::ip::tcp::socket>(
      io, connect, policy, networkOptions(),
      [&](std::error_code code, std::optional<asio::ip::tcp::socket> socket,
          const idioms::RetryReport& report) {
        EXPECT_FALSE(code) << code.message();
        EXPECT_GE(report.attempts, 2U);
        if (socket) {
          connected.emplace(std::move(*socket));
        }
        done = true;
      });
  ASSERT_TRUE(runUntil(io, [&] { return done && server.accepted() == 1; }));
  ASSERT_TRUE(connected.has_value());
  EXPECT_TRUE(connected->is_open());
  EXPECT_EQ(connected->remote_endpoint().port(), endpoint.port());
}

}  // namespace
