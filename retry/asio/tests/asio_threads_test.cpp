// asyncRetry as threaded programs use it: started from a thread that does
// not run the io_context, on an io_context that four threads run (each
// retry given a strand as its executor, as the contract asks), with
// handlers bound to strands or not, and cancelled from yet other threads,
// through a future too. ThreadSanitizer and AddressSanitizer runs of these
// find the races and the use after free that a step run in the wrong place
// makes.

#include <gtest/gtest.h>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "idioms/retry/asio.hpp"
#include "support.hpp"

namespace {

using namespace std::chrono_literals;
using idioms_testing::ScriptedAttempt;
using idioms_testing::ThreadPool;

const std::error_code kRefused = asio::error::connection_refused;

// How one of the concurrent retries is set up.
struct RetrySetup {
  bool handlerOnStrand = false;    // the handler bound to a strand of its own
  bool handlerOnExecutor = false;  // bound to the strand given as executor
  bool attemptTimeout = false;     // with a timeout that some attempts hit
  bool cancelToken = false;        // with a token that is never cancelled
};

// 400 retries started from the test's thread on an io_context that four
// other threads run, in every combination of the set-ups above; attempts
// complete from whichever thread runs the io_context (and one in three
// hangs until its timeout). Each handler runs once, with a success.
TEST(AsioRetryThreads, ManyRetriesStartedFromAnotherThreadOnFourThreads) {
  constexpr int kRetries = 400;
  std::atomic<int> succeeded{0};
  std::atomic<int> calls{0};
  std::promise<void> allDone;
  {
    ThreadPool pool(4);
    asio::io_context& io = pool.io();
    for (int i = 0; i < kRetries; ++i) {
      const auto bits = static_cast<unsigned>(i);
      const RetrySetup setup{(bits & 1U) != 0, (bits & 2U) != 0,
                             (bits & 4U) != 0, (bits & 8U) != 0};
      idioms::RetryPolicy policy;
      policy.maxAttempts = 5;
      policy.backoff = idioms::fixedWait(1ms);
      ScriptedAttempt attempt{&io, {kRefused, kRefused}, 0};
      if (setup.attemptTimeout) {
        policy.attemptTimeout = std::chrono::milliseconds(20);
        attempt.hangs = i % 3 == 0 ? 2 : 0;
      }
      idioms::CancelSource source;
      idioms::RetryOptions options;
      options.retryOnError = idioms::retryOnTransientNetworkErrors();
      if (setup.cancelToken) {
        options.cancel = source.token();
      }
      auto handler = [&](std::error_code code, const idioms::RetryReport&) {
        if (!code) {
          ++succeeded;
        }
        if (++calls == kRetries) {
          allDone.set_value();
        }
      };
      auto strand = asio::make_strand(io);
      auto own = asio::make_strand(io);
      if (setup.handlerOnExecutor) {
        idioms::asyncRetry(strand, attempt, policy, options,
                           asio::bind_executor(strand, handler));
      } else if (setup.handlerOnStrand) {
        idioms::asyncRetry(strand, attempt, policy, options,
                           asio::bind_executor(own, handler));
      } else {
        idioms::asyncRetry(strand, attempt, policy, options, handler);
      }
    }
    ASSERT_EQ(allDone.get_future().wait_for(30s), std::future_status::ready);
  }
  EXPECT_EQ(calls.load(), kRetries);
  EXPECT_EQ(succeeded.load(), kRetries);
}

// On an io_context that one thread runs, its executor serialises the steps
// with no strand: retries started from the test's thread on
// io.get_executor(), whose attempts complete on a second io_context's
// thread (half of them with an attempt timeout armed and then cancelled),
// each complete once, with a success, and every event is seen on the
// io_context's thread.
TEST(AsioRetryThreads, OneIoThreadNeedsNoStrandWhenAttemptsEndElsewhere) {
  constexpr int kRetries = 200;
  std::atomic<int> succeeded{0};
  std::atomic<int> calls{0};
  std::atomic<int> eventsElsewhere{0};
  std::promise<void> allDone;
  {
    ThreadPool steps(1);
    ThreadPool attempts(1);
    const auto executor = steps.io().get_executor();
    for (int i = 0; i < kRetries; ++i) {
      idioms::RetryPolicy policy;
      policy.maxAttempts = 5;
      policy.backoff = idioms::fixedWait(1ms);
      if (i % 2 == 0) {
        policy.attemptTimeout = std::chrono::seconds(10);
      }
      idioms::RetryOptions options;
      options.retryOnError = idioms::retryOnTransientNetworkErrors();
      options.observer = [&](const idioms::RetryEvent&) {
        if (!executor.running_in_this_thread()) {
          ++eventsElsewhere;
        }
      };
      idioms::asyncRetry(
          executor, ScriptedAttempt{&attempts.io(), {kRefused, kRefused}, 0},
          policy, options,
          [&](std::error_code code, const idioms::RetryReport&) {
            if (!code) {
              ++succeeded;
            }
            if (++calls == kRetries) {
              allDone.set_value();
            }
          });
    }
    ASSERT_EQ(allDone.get_future().wait_for(30s), std::future_status::ready);
  }
  EXPECT_EQ(calls.load(), kRetries);
  EXPECT_EQ(succeeded.load(), kRetries);
  EXPECT_EQ(eventsElsewhere.load(), 0);
}

// Retries awaited through futures, each cancelled from another thread at a
// different moment (in an attempt, in a wait, as it starts), on an
// io_context that four threads run: every future holds operation_aborted,
// and every event, the final one that the cancel's step sends included, is
// seen on the retry's strand, never on the thread that cancelled.
TEST(AsioRetryThreads, FuturesCancelledFromAnotherThread) {
  constexpr int kRetries = 60;
  ThreadPool pool(4);
  asio::io_context& io = pool.io();
  std::vector<idioms::CancelSource> sources(kRetries);
  std::vector<std::future<idioms::RetryReport>> futures;
  std::vector<asio::strand<asio::io_context::executor_type>> strands;
  std::atomic<int> eventsOffTheStrand{0};
  std::atomic<int> gaveUp{0};
  strands.reserve(kRetries);
  for (int i = 0; i < kRetries; ++i) {
    strands.push_back(asio::make_strand(io));
  }
  for (int i = 0; i < kRetries; ++i) {
    idioms::RetryPolicy policy;
    policy.maxAttempts = 1000;
    policy.backoff = idioms::fixedWait(std::chrono::microseconds(200 * i));
    idioms::RetryOptions options;
    options.retryOnError = idioms::retryOnTransientNetworkErrors();
    options.cancel = sources[static_cast<std::size_t>(i)].token();
    const auto strand = strands[static_cast<std::size_t>(i)];
    options.observer = [&, strand](const idioms::RetryEvent& event) {
      if (!strand.running_in_this_thread()) {
        ++eventsOffTheStrand;
      }
      if (event.kind == idioms::RetryEvent::Kind::gaveUp) {
        ++gaveUp;
      }
    };
    // Every attempt is refused, except that one in four hangs.
    ScriptedAttempt attempt{&io, std::vector<std::error_code>(1000, kRefused),
                            i % 4 == 0 ? 3U : 0U};
    futures.push_back(
        idioms::asyncRetry(strand, attempt, policy, options, asio::use_future));
  }
  std::thread canceller([&] {
    for (idioms::CancelSource& source : sources) {
      std::this_thread::sleep_for(std::chrono::microseconds(300));
      source.cancel();
    }
  });
  canceller.join();
  for (auto& future : futures) {
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    try {
      future.get();
      ADD_FAILURE() << "every attempt was refused";
    } catch (const std::system_error& error) {
      EXPECT_EQ(error.code(), asio::error::operation_aborted)
          << error.code().message();
    }
  }
  EXPECT_EQ(gaveUp.load(), kRetries);
  EXPECT_EQ(eventsOffTheStrand.load(), 0);
}

// Where a cancel from another thread comes in: the options' token, or the
// handler's cancellation slot.
enum class CancelFrom { token, slot };

class AsioRetryCancelFromAnotherThread
    : public ::testing::TestWithParam<CancelFrom> {};

// Attempts that hang until their slot fires, each on its retry's strand,
// cancelled from the test's thread: the cancel is carried onto the strand
// before it stops the attempt, so that every attempt's slot is emitted
// there, never on the thread that cancelled. The handler's slot is emitted
// only once every attempt is hanging, when nothing else touches it: the
// retry clears it on the strand only after the cancel has been carried
// there.
TEST_P(AsioRetryCancelFromAnotherThread, StopsTheAttemptOnItsStrand) {
  constexpr int kRetries = 40;
  ThreadPool pool(4);
  asio::io_context& io = pool.io();
  std::vector<idioms::CancelSource> sources(kRetries);
  std::vector<std::unique_ptr<asio::cancellation_signal>> signals;
  std::vector<asio::strand<asio::io_context::executor_type>> strands;
  std::vector<std::future<idioms::RetryReport>> futures;
  std::atomic<int> hanging{0};
  std::atomic<int> stoppedOffTheStrand{0};
  for (int i = 0; i < kRetries; ++i) {
    signals.push_back(std::make_unique<asio::cancellation_signal>());
    strands.push_back(asio::make_strand(io));
  }
  for (int i = 0; i < kRetries; ++i) {
    const auto index = static_cast<std::size_t>(i);
    const auto strand = strands[index];
    const auto hangUntilStopped =
        [&, strand](const idioms::Attempt& /*attempt*/, auto handler) {
          auto slot = asio::get_associated_cancellation_slot(handler);
          slot.assign([&, strand, h = std::move(handler)](
                          asio::cancellation_type /*type*/) mutable {
            if (!strand.running_in_this_thread()) {
              ++stoppedOffTheStrand;
            }
            asio::post(io, [h = std::move(h)]() mutable {
              std::move(h)(asio::error::operation_aborted);
            });
          });
          ++hanging;
        };
    idioms::RetryOptions options;
    options.cancel = sources[index].token();
    futures.push_back(idioms::asyncRetry(
        strand, hangUntilStopped, idioms::RetryPolicy{}, options,
        asio::bind_cancellation_slot(signals[index]->slot(),
                                     asio::use_future)));
  }
  const auto until =
      std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (hanging.load() < kRetries &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(1ms);
  }
  ASSERT_EQ(hanging.load(), kRetries);
  for (int i = 0; i < kRetries; ++i) {
    const auto index = static_cast<std::size_t>(i);
    if (GetParam() == CancelFrom::token) {
      sources[index].cancel();
    } else {
      signals[index]->emit(asio::cancellation_type::terminal);
    }
  }
  for (auto& future : futures) {
    ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
    EXPECT_THROW(future.get(), std::system_error);
  }
  EXPECT_EQ(stoppedOffTheStrand.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(From, AsioRetryCancelFromAnotherThread,
                         ::testing::Values(CancelFrom::token, CancelFrom::slot),
                         [](const auto& paramInfo) {
                           return paramInfo.param == CancelFrom::token
                                      ? std::string("TheToken")
                                      : std::string("TheHandlersSlot");
                         });

// The handler's slot emitted from the strand given as the executor, while
// four threads run the io_context: the retry stops, cancelled, once.
TEST(AsioRetryThreads, TheSlotEmittedOnTheStrandItWasGiven) {
  ThreadPool pool(4);
  asio::io_context& io = pool.io();
  constexpr int kRetries = 50;
  std::atomic<int> cancelled{0};
  std::atomic<int> calls{0};
  std::promise<void> allDone;
  std::vector<std::unique_ptr<asio::cancellation_signal>> signals;
  std::vector<asio::strand<asio::io_context::executor_type>> strands;
  for (int i = 0; i < kRetries; ++i) {
    signals.push_back(std::make_unique<asio::cancellation_signal>());
    strands.push_back(asio::make_strand(io));
  }
  for (int i = 0; i < kRetries; ++i) {
    const auto index = static_cast<std::size_t>(i);
    idioms::RetryPolicy policy;
    policy.maxAttempts = 1000;
    policy.backoff = idioms::fixedWait(1ms);
    idioms::RetryOptions options;
    options.retryOnError = idioms::retryOnTransientNetworkErrors();
    ScriptedAttempt attempt{&io, std::vector<std::error_code>(1000, kRefused),
                            i % 2 == 0 ? 5U : 0U};
    // [snippet async-retry-on-a-strand]
    asio::post(strands[index], [&, index, attempt, policy, options] {
      idioms::asyncRetry(
          strands[index], attempt, policy, options,
          asio::bind_cancellation_slot(
              signals[index]->slot(),
              asio::bind_executor(
                  strands[index],
                  [&](std::error_code code, const idioms::RetryReport& report) {
                    if (code == asio::error::operation_aborted &&
                        report.reason == idioms::StopReason::cancelled) {
                      ++cancelled;
                    }
                    if (++calls == kRetries) {
                      allDone.set_value();
                    }
                  })));
    });
    // [end snippet]
  }
  std::this_thread::sleep_for(20ms);
  for (int i = 0; i < kRetries; ++i) {
    const auto index = static_cast<std::size_t>(i);
    asio::post(strands[index], [&, index] {
      signals[index]->emit(asio::cancellation_type::terminal);
    });
  }
  ASSERT_EQ(allDone.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_EQ(cancelled.load(), kRetries);
}

}  // namespace
