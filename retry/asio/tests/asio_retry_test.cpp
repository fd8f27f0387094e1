// asyncRetry against real servers on 127.0.0.1, on one io_context thread
// whose every run is bounded by run_for: the completion styles, the policy's
// stop rules, attempt timeouts, the three ways to cancel and what is freed
// when the io_context goes away.

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <array>
#include <asio/bind_allocator.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "idioms/retry/asio.hpp"
#include "loopback.hpp"
#include "support.hpp"

namespace {

using namespace std::chrono_literals;
using asio::ip::tcp;
using idioms_testing::AllocationCounts;
using idioms_testing::asyncExchange;
using idioms_testing::CountingAllocator;
using idioms_testing::FlakyServer;
using idioms_testing::LateListener;
using idioms_testing::RefusingPort;
using idioms_testing::runUntil;
using idioms_testing::SilentServer;
using Clock = std::chrono::steady_clock;

// What one operation completed with.
struct Completion {
  std::error_code code;
  idioms::RetryReport report;
  std::string value;
};

// An attempt that connects a fresh socket to `server`.
struct Connect {
  std::shared_ptr<tcp::socket> socket;
  tcp::endpoint server;

  template <class Handler>
  void operator()(const idioms::Attempt& /*attempt*/, Handler&& handler) const {
    socket->close();
    socket->async_connect(server, std::forward<Handler>(handler));
  }
};

// The codes of the failed attempts an observer saw, in order.
struct FailureLog {
  std::vector<std::error_code> codes;
  std::vector<std::chrono::nanoseconds> waits;
  idioms::Observer observer() {
    return [this](const idioms::RetryEvent& event) {
      if (event.kind == idioms::RetryEvent::Kind::attemptFailed) {
        codes.push_back(event.code);
      } else if (event.kind == idioms::RetryEvent::Kind::waiting) {
        waits.push_back(event.wait);
      }
    };
  }
};

idioms::RetryOptions networkOptions() {
  idioms::RetryOptions options;
  options.seed = 7;
  options.retryOnError = idioms::retryOnTransientNetworkErrors();
  return options;
}

// Starts a request/response exchange with `server`, retried as `policy` and
// `options` say; `done` receives what it completed with.
void retryExchange(asio::io_context& io, const tcp::endpoint& server,
                   const idioms::RetryPolicy& policy,
                   const idioms::RetryOptions& options,
                   std::optional<Completion>& done) {
  idioms::asyncRetry<std::string>(
      io.get_executor(),
      [&io, server](const idioms::Attempt& /*attempt*/, auto handler) {
        asyncExchange(io, server, std::move(handler));
      },
      policy, options,
      [&done](std::error_code code, std::optional<std::string> reply,
              idioms::RetryReport report) {
        done = Completion{code, report, std::move(reply).value_or("")};
      });
}

// Retries the exchange on the codes a dropped connection gives.
idioms::ErrorClassifier retryOnDroppedConnections() {
  return [](const std::error_code& code) {
    const bool dropped = code == asio::error::connection_refused ||
                         code == asio::error::connection_reset ||
                         code == asio::error::broken_pipe ||
                         code == asio::error::eof;
    return dropped ? idioms::RetryDecision::retry()
                   : idioms::RetryDecision::stop();
  };
}

TEST(AsioRetryClassifier, RetriesTheNamedTransientNetworkErrors) {
  struct Case {
    const char* name = "";
    std::error_code code;
    bool retried = false;
  };
  const Case cases[] = {
      {"refused", asio::error::connection_refused, true},
      {"reset", asio::error::connection_reset, true},
      {"timedOut", asio::error::timed_out, true},
      {"hostUnreachable", asio::error::host_unreachable, true},
      {"networkUnreachable", asio::error::network_unreachable, true},
      {"tryAgain", asio::error::try_again, true},
      {"resolverTryAgain", asio::error::host_not_found_try_again, true},
      {"genericRefused", std::make_error_code(std::errc::connection_refused),
       true},
      {"systemRefused", std::error_code(ECONNREFUSED, std::system_category()),
       true},
      {"genericDenied", std::make_error_code(std::errc::permission_denied),
       false},
      {"aborted", asio::error::operation_aborted, false},
      {"accessDenied", asio::error::access_denied, false},
      {"hostNotFound", asio::error::host_not_found, false},
      {"eof", asio::error::eof, false},
  };
  const idioms::ErrorClassifier classify =
      idioms::retryOnTransientNetworkErrors();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(classify(c.code).retries(), c.retried);
  }
}

// The first connects are refused until the server listens, about 200 ms
// in; the retry connects, and its report counts the refusals.
TEST(AsioRetry, ConnectsToAServerThatStartsLate) {
  asio::io_context io;
  // Read before the server's 200 ms begin, so that no connect can look
  // early by the time it takes to make the server.
  const auto start = Clock::now();
  LateListener server(io, 200ms);
  auto socket = std::make_shared<tcp::socket>(io);
  idioms::RetryPolicy policy;
  policy.maxAttempts = 100;
  policy.backoff = idioms::fixedWait(20ms);
  idioms::RetryOptions options = networkOptions();
  FailureLog log;
  options.observer = log.observer();

  std::optional<Completion> done;
  // [snippet async-retry-callback]
  idioms::asyncRetry(io.get_executor(), Connect{socket, server.endpoint()},
                     policy, options,
                     [&](std::error_code code, idioms::RetryReport report) {
                       done = Completion{code, report, {}};
                     });
  // [end snippet]
  // The client's connect can complete before the server's accept handler
  // has run: wait for both.
  ASSERT_TRUE(
      runUntil(io, [&] { return done.has_value() && server.accepted() == 1; }));

  EXPECT_FALSE(done->code) << done->code.message();
  EXPECT_EQ(done->report.reason, idioms::StopReason::succeeded);
  EXPECT_TRUE(socket->is_open());
  EXPECT_EQ(server.accepted(), 1);
  ASSERT_GE(done->report.attempts, 3U);
  ASSERT_EQ(log.codes.size(), done->report.attempts - 1);
  for (const std::error_code& code : log.codes) {
    EXPECT_EQ(code, asio::error::connection_refused) << code.message();
  }
  EXPECT_GE(Clock::now() - start, std::chrono::milliseconds(200));
  EXPECT_GE(Clock::now(), server.listenedAt());
  EXPECT_GE(done->report.waited,
            std::chrono::milliseconds(20) * (done->report.attempts - 1));
}

// The server drops its first three connections unanswered; the exchange is
// retried until it gets its answer, and the value comes back.
TEST(AsioRetry, RetriesARequestUntilItIsAnswered) {
  asio::io_context io;
  FlakyServer server(io, 3);
  idioms::RetryPolicy policy;
  policy.maxAttempts = 10;
  policy.backoff = idioms::fixedWait(5ms);
  idioms::RetryOptions options = networkOptions();
  options.retryOnError = retryOnDroppedConnections();
  FailureLog log;
  options.observer = log.observer();

  std::optional<Completion> done;
  retryExchange(io, server.endpoint(), policy, options, done);
  ASSERT_TRUE(runUntil(io, [&] { return done.has_value(); }));

  EXPECT_FALSE(done->code) << done->code.message();
  EXPECT_EQ(done->value, "pong");
  EXPECT_EQ(done->report.attempts, 4U);
  EXPECT_EQ(log.codes.size(), 3U);
  EXPECT_EQ(server.dropped(), 3);
  EXPECT_EQ(server.answered(), 1);
}

// A failure that is not transient stops at once, and the completion gives
// the attempt's own code and its last value.
TEST(AsioRetry, StopsOnACodeTheClassifierDoesNotRetry) {
  asio::io_context io;
  FlakyServer server(io, 1);
  idioms::RetryPolicy policy;
  policy.backoff = idioms::fixedWait(1ms);
  // The dropped connection reads as eof or as a reset, depending on
  // whether the request arrived before the close: neither is retried.
  idioms::RetryOptions options;
  options.retryOnError = [](const std::error_code& code) {
    return code == asio::error::connection_refused
               ? idioms::RetryDecision::retry()
               : idioms::RetryDecision::stop();
  };

  std::optional<Completion> done;
  retryExchange(io, server.endpoint(), policy, options, done);
  ASSERT_TRUE(runUntil(io, [&] { return done.has_value(); }));

  EXPECT_EQ(done->report.reason, idioms::StopReason::notRetryable);
  EXPECT_EQ(done->report.attempts, 1U);
  EXPECT_TRUE(done->code) << "the attempt's failure";
  EXPECT_NE(done->code, asio::error::operation_aborted);
  EXPECT_EQ(done->value, "");
}

// Against a server that never answers, each attempt is cancelled at its
// timeout and counted as timed_out; the budget ends the retry on time.
TEST(AsioRetry, AttemptTimeoutsFireAndTheBudgetEndsTheRetryOnTime) {
  asio::io_context io;
  SilentServer server(io);
  idioms::RetryPolicy policy;
  policy.maxAttempts = 100;
  policy.backoff = idioms::fixedWait(20ms);
  policy.attemptTimeout = std::chrono::milliseconds(100);
  policy.maxElapsed = std::chrono::milliseconds(500);
  idioms::RetryOptions options = networkOptions();
  FailureLog log;
  options.observer = log.observer();

  std::optional<Completion> done;
  const auto start = Clock::now();
  retryExchange(io, server.endpoint(), policy, options, done);
  ASSERT_TRUE(runUntil(io, [&] { return done.has_value(); }));
  const auto elapsed = Clock::now() - start;

  EXPECT_EQ(done->report.reason, idioms::StopReason::deadlineReached);
  EXPECT_EQ(done->code, std::errc::timed_out) << done->code.message();
  // 100 ms attempts with 20 ms waits: four fit in 500 ms, and the last
  // ends at the budget.
  EXPECT_GE(done->report.attempts, 4U);
  EXPECT_LE(done->report.attempts, 5U);
  EXPECT_EQ(server.accepted(), static_cast<int>(done->report.attempts));
  ASSERT_EQ(log.codes.size(), done->report.attempts);
  for (const std::error_code& code : log.codes) {
    EXPECT_EQ(code, std::errc::timed_out) << code.message();
  }
  EXPECT_GE(elapsed, std::chrono::milliseconds(400));
  EXPECT_LE(elapsed, std::chrono::milliseconds(1500));
  EXPECT_LE(done->report.elapsed, std::chrono::milliseconds(1500));
}

// A cancel from another thread wakes a 10 s wait at once, while the same
// io_context keeps serving a ticking timer before and after it.
TEST(AsioRetry, ACancelFromAnotherThreadWakesTheWaitWhileOtherWorkGoesOn) {
  asio::io_context io;
  RefusingPort port(io);
  auto socket = std::make_shared<tcp::socket>(io);
  idioms::RetryPolicy policy;
  policy.maxAttempts = 5;
  policy.backoff = idioms::fixedWait(10s);
  idioms::CancelSource shutdown;
  idioms::RetryOptions options = networkOptions();
  options.cancel = shutdown.token();
  std::promise<void> waiting;
  options.observer = [&](const idioms::RetryEvent& event) {
    if (event.kind == idioms::RetryEvent::Kind::waiting) {
      waiting.set_value();
    }
  };

  // Other work on the same io_context: a timer that ticks every 5 ms.
  int ticks = 0;
  bool stopTicking = false;
  asio::steady_timer ticker(io);
  std::function<void()> tick = [&] {
    ticker.expires_after(5ms);
    ticker.async_wait([&](std::error_code code) {
      if (!code && !stopTicking) {
        ++ticks;
        tick();
      }
    });
  };
  tick();

  std::optional<Completion> done;
  int ticksAtCompletion = 0;
  idioms::asyncRetry(io.get_executor(), Connect{socket, port.endpoint()},
                     policy, options,
                     [&](std::error_code code, idioms::RetryReport report) {
                       done = Completion{code, report, {}};
                       ticksAtCompletion = ticks;
                     });
  std::chrono::steady_clock::time_point cancelledAt;
  std::thread canceller([&] {
    waiting.get_future().wait();
    std::this_thread::sleep_for(50ms);  // the wait is really pending
    cancelledAt = Clock::now();
    shutdown.cancel();
  });
  const bool finished = runUntil(io, [&] { return done.has_value(); });
  canceller.join();
  ASSERT_TRUE(finished);
  const auto wokeAfter = Clock::now() - cancelledAt;
  ASSERT_TRUE(runUntil(io, [&] { return ticks >= ticksAtCompletion + 3; }));
  stopTicking = true;
  ticker.cancel();

  EXPECT_EQ(done->report.reason, idioms::StopReason::cancelled);
  EXPECT_EQ(done->code, asio::error::operation_aborted);
  EXPECT_EQ(done->report.attempts, 1U);
  EXPECT_LT(wokeAfter, std::chrono::seconds(1));
  EXPECT_GE(done->report.waited, std::chrono::milliseconds(40));
  EXPECT_LT(done->report.waited, std::chrono::seconds(5));
  EXPECT_GE(ticksAtCompletion, 5) << "the io_context served the ticker";
}

// The operation's own cancellation slot cancels it in its wait, and in an
// attempt in flight, which is cancelled too.
TEST(AsioRetry, ThePerOperationSlotCancelsTheWaitAndTheAttemptInFlight) {
  asio::io_context io;
  RefusingPort refusing(io);
  SilentServer silent(io);
  struct Case {
    const char* name;
    bool inAttempt;
  };
  for (const Case& c : {Case{"inWait", false}, Case{"inAttempt", true}}) {
    SCOPED_TRACE(c.name);
    asio::cancellation_signal signal;
    idioms::RetryPolicy policy;
    policy.maxAttempts = 5;
    policy.backoff = idioms::fixedWait(10s);
    idioms::RetryOptions options = networkOptions();
    options.observer = [&](const idioms::RetryEvent& event) {
      if (!c.inAttempt && event.kind == idioms::RetryEvent::Kind::waiting) {
        asio::post(io, [&] { signal.emit(asio::cancellation_type::terminal); });
      }
    };
    std::optional<Completion> done;
    auto handler = asio::bind_cancellation_slot(
        signal.slot(),
        [&](std::error_code code, std::optional<std::string> reply,
            idioms::RetryReport report) {
          done = Completion{code, report, std::move(reply).value_or("")};
        });
    const tcp::endpoint server =
        c.inAttempt ? silent.endpoint() : refusing.endpoint();
    const int acceptedBefore = silent.accepted();
    idioms::asyncRetry<std::string>(
        io.get_executor(),
        [&](const idioms::Attempt&, auto attemptHandler) {
          asyncExchange(io, server, std::move(attemptHandler));
        },
        policy, options, std::move(handler));
    if (c.inAttempt) {
      ASSERT_TRUE(
          runUntil(io, [&] { return silent.accepted() > acceptedBefore; }));
      signal.emit(asio::cancellation_type::terminal);
    }
    const auto start = Clock::now();
    ASSERT_TRUE(runUntil(
        io, [&] { return done.has_value(); }, 2s));

    EXPECT_LT(Clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(done->report.reason, idioms::StopReason::cancelled);
    EXPECT_EQ(done->code, asio::error::operation_aborted);
    EXPECT_EQ(done->report.attempts, 1U);
  }
}

// A future, and a deferred operation started after the policy, the options
// and the initiation it was made from have gone.
TEST(AsioRetry, CompletesThroughAFutureAndADeferredOperation) {
  asio::io_context io;
  FlakyServer server(io, 2);
  const auto exchange = [&](const idioms::Attempt&, auto handler) {
    asyncExchange(io, server.endpoint(), std::move(handler));
  };
  const auto makeOptions = [] {
    idioms::RetryOptions options;
    options.retryOnError = retryOnDroppedConnections();
    return options;
  };

  auto deferred = [&] {
    idioms::RetryPolicy policy;
    policy.backoff = idioms::fixedWait(1ms);
    return idioms::asyncRetry<std::string>(io.get_executor(), exchange, policy,
                                           makeOptions(),
                                           asio::experimental::deferred);
  }();

  idioms::RetryPolicy policy;
  policy.maxAttempts = 5;
  policy.backoff = idioms::fixedWait(1ms);
  std::future<std::tuple<std::optional<std::string>, idioms::RetryReport>>
      future = idioms::asyncRetry<std::string>(
          io.get_executor(), exchange, policy, makeOptions(), asio::use_future);
  ASSERT_TRUE(runUntil(
      io, [&] { return future.wait_for(0s) == std::future_status::ready; }));
  const auto [reply, report] = future.get();
  EXPECT_EQ(reply, "pong");
  EXPECT_EQ(report.attempts, 3U);

  std::optional<Completion> done;
  std::move(deferred)([&](std::error_code code,
                          std::optional<std::string> value,
                          idioms::RetryReport deferredReport) {
    done = Completion{code, deferredReport, std::move(value).value_or("")};
  });
  ASSERT_TRUE(runUntil(io, [&] { return done.has_value(); }));
  EXPECT_FALSE(done->code);
  EXPECT_EQ(done->value, "pong");
  EXPECT_EQ(done->report.attempts, 1U);

  // A future whose retry fails holds the code as a std::system_error.
  RefusingPort refusing(io);
  auto socket = std::make_shared<tcp::socket>(io);
  idioms::RetryPolicy twice;
  twice.maxAttempts = 2;
  twice.backoff = idioms::fixedWait(1ms);
  // [snippet async-retry-future]
  std::future<idioms::RetryReport> failing = idioms::asyncRetry(
      io.get_executor(), Connect{socket, refusing.endpoint()}, twice,
      networkOptions(), asio::use_future);
  ASSERT_TRUE(runUntil(
      io, [&] { return failing.wait_for(0s) == std::future_status::ready; }));
  try {
    failing.get();
    ADD_FAILURE() << "no exception";
  } catch (const std::system_error& error) {
    EXPECT_EQ(error.code(), asio::error::connection_refused);
  }
  // [end snippet]

  // A future of a function of the completion keeps both the code and the
  // report.
  // [snippet async-retry-future-of-both]
  std::future<std::pair<std::error_code, idioms::RetryReport>> both =
      idioms::asyncRetry(
          io.get_executor(), Connect{socket, refusing.endpoint()}, twice,
          networkOptions(),
          asio::use_future(
              [](std::error_code code, const idioms::RetryReport& retryReport) {
                return std::make_pair(code, retryReport);
              }));
  // [end snippet]
  ASSERT_TRUE(runUntil(
      io, [&] { return both.wait_for(0s) == std::future_status::ready; }));
  const auto [bothCode, bothReport] = both.get();
  EXPECT_EQ(bothCode, asio::error::connection_refused);
  EXPECT_EQ(bothReport.attempts, 2U);
}

// Even when the run ends at once (already cancelled, or an attempt that
// completes inside its initiation), the handler runs from the io_context,
// not inside asyncRetry; and it runs on its associated executor.
TEST(AsioRetry, HandlersRunOnTheirExecutorNeverInsideTheInitiatingCall) {
  asio::io_context io;
  auto strand = asio::make_strand(io);
  idioms::CancelSource cancelled;
  cancelled.cancel();
  struct Case {
    const char* name;
    bool cancelledBefore;
    idioms::StopReason reason;
    std::uint32_t attempts;
  };
  const Case cases[] = {
      {"cancelledBeforeTheFirstAttempt", true, idioms::StopReason::cancelled,
       0},
      {"attemptCompletesInline", false, idioms::StopReason::succeeded, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    idioms::RetryOptions options;
    if (c.cancelledBefore) {
      options.cancel = cancelled.token();
    }
    std::optional<Completion> done;
    bool onStrand = false;
    idioms::asyncRetry(
        io.get_executor(),
        [](const idioms::Attempt&, auto handler) {
          handler(std::error_code());
        },
        idioms::RetryPolicy{}, options,
        asio::bind_executor(
            strand, [&](std::error_code code, idioms::RetryReport report) {
              onStrand = strand.running_in_this_thread();
              done = Completion{code, report, {}};
            }));
    EXPECT_FALSE(done.has_value()) << "ran inside the initiating call";
    ASSERT_TRUE(runUntil(io, [&] { return done.has_value(); }));
    EXPECT_TRUE(onStrand);
    EXPECT_EQ(done->report.reason, c.reason);
    EXPECT_EQ(done->report.attempts, c.attempts);
    EXPECT_EQ(done->code ? idioms::StopReason::cancelled
                         : idioms::StopReason::succeeded,
              c.reason);
  }
}

// Destroying the io_context with operations pending in a wait, in an
// attempt and in an attempt with a timeout frees every state and handler
// without calling any handler, and leaves no handler in their slots.
// (ASan checks the rest of the memory.)
TEST(AsioRetry, DestroyingTheIoContextFreesPendingOperations) {
  AllocationCounts counts;
  auto handlerAlive = std::make_shared<int>(0);
  bool called = false;
  // The slots' signals outlive the io_context, as they must.
  std::array<asio::cancellation_signal, 3> signals;
  {
    auto io = std::make_unique<asio::io_context>();
    // Servers go before the io_context does, as any I/O object must.
    std::optional<RefusingPort> refusing(std::in_place, *io);
    std::optional<SilentServer> silent(std::in_place, *io);
    idioms::CancelSource source;
    idioms::RetryPolicy policy;
    policy.maxAttempts = 10;
    policy.backoff = idioms::fixedWait(10s);
    idioms::RetryOptions options = networkOptions();
    options.cancel = source.token();
    idioms::RetryPolicy timed = policy;
    timed.attemptTimeout = 10s;
    auto exchangeWith = [&io](tcp::endpoint server) {
      return [&io, server](const idioms::Attempt&, auto handler) {
        asyncExchange(*io, server, std::move(handler));
      };
    };
    const auto start = [&](const tcp::endpoint& server,
                           const idioms::RetryPolicy& p,
                           asio::cancellation_signal& signal) {
      idioms::asyncRetry<std::string>(
          io->get_executor(), exchangeWith(server), p, options,
          asio::bind_cancellation_slot(
              signal.slot(),
              asio::bind_allocator(
                  CountingAllocator<void>(&counts),
                  [&called, alive = handlerAlive](
                      std::error_code, const std::optional<std::string>&,
                      idioms::RetryReport) { called = true; })));
    };
    // A 10 s wait, an attempt that never ends, the same with a timeout.
    start(refusing->endpoint(), policy, signals[0]);
    start(silent->endpoint(), policy, signals[1]);
    start(silent->endpoint(), timed, signals[2]);
    ASSERT_TRUE(runUntil(*io, [&] { return silent->accepted() == 2; }));
    io->run_for(20ms);
    EXPECT_EQ(handlerAlive.use_count(), 4);
    for (asio::cancellation_signal& signal : signals) {
      EXPECT_TRUE(signal.slot().has_handler());
    }
    EXPECT_GE(counts.blocks.load(), 3);
    io->stop();
    silent.reset();
    refusing.reset();
    io.reset();
    // A cancel after the io_context is gone finds nothing registered.
    source.cancel();
  }
  EXPECT_FALSE(called);
  EXPECT_EQ(handlerAlive.use_count(), 1);
  EXPECT_EQ(counts.blocks.load(), 0);
  EXPECT_EQ(counts.bytes.load(), 0U);
  for (asio::cancellation_signal& signal : signals) {
    EXPECT_FALSE(signal.slot().has_handler());
    signal.emit(asio::cancellation_type::terminal);  // reaches nothing
  }
}

// A thousand retries at once on one thread against one server that drops
// every third connection: all get their answer.
TEST(AsioRetry, AThousandConcurrentRetriesOnOneThreadAllEndCorrectly) {
  // Two descriptors per exchange in flight, client and server.
  rlimit limit{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  if (limit.rlim_cur < 4096 && limit.rlim_max > limit.rlim_cur) {
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_max, 4096);
    setrlimit(RLIMIT_NOFILE, &limit);
  }
  constexpr int kRetries = 1000;
  asio::io_context io(1);
  FlakyServer server(io, 0, 3);
  idioms::RetryPolicy policy;
  policy.maxAttempts = 20;
  policy.backoff = {1ms, 2.0, 20ms, idioms::Jitter::full};
  idioms::RetryOptions options;
  options.retryOnError = retryOnDroppedConnections();

  std::vector<std::optional<Completion>> done(kRetries);
  int completed = 0;
  for (int i = 0; i < kRetries; ++i) {
    idioms::asyncRetry<std::string>(
        io.get_executor(),
        [&](const idioms::Attempt&, auto handler) {
          asyncExchange(io, server.endpoint(), std::move(handler));
        },
        policy, options,
        [&, i](std::error_code code, std::optional<std::string> reply,
               idioms::RetryReport report) {
          done[static_cast<std::size_t>(i)] =
              Completion{code, report, std::move(reply).value_or("")};
          ++completed;
        });
  }
  ASSERT_TRUE(runUntil(
      io, [&] { return completed == kRetries; }, 20s));

  unsigned attempts = 0;
  for (const auto& d : done) {
    ASSERT_TRUE(d.has_value());
    EXPECT_FALSE(d->code) << d->code.message();
    EXPECT_EQ(d->value, "pong");
    attempts += d->report.attempts;
  }
  EXPECT_EQ(server.answered(), kRetries);
  EXPECT_EQ(static_cast<int>(attempts), server.accepted());
  EXPECT_EQ(server.accepted(), kRetries + server.dropped());
  EXPECT_GE(server.dropped(), kRetries / 3);
}

}  // namespace
