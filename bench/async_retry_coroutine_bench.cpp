// Measures idioms::asyncRetry awaited in a coroutine (asio::use_awaitable)
// against the loop an Asio user writes instead in a coroutine: await the
// attempt, and after a transient failure set the timer and await its wait.
// Both do the work of bench/async/retry_scenario.hpp, 10,000 retries at once
// on one io_context thread, in batches run in turn, in rounds. It prints
//   async retry (use_awaitable) / hand-written coroutine: R2   (goal <= 1)
// the ratio of the median batch times. Each coroutine is started with
// co_spawn, its completion handler bound to a cancellation slot that is
// never emitted: co_spawn hands the slot to the coroutine, and each
// operation it awaits (asyncRetry; the attempt and the timer's wait)
// installs its own handler in it, so that both sides pay for honouring a
// cancel. Every batch checks that each retry made its four attempts and
// succeeded; one that did not fails the run. A missed goal is reported,
// never a failure.
//
// C++20, for the coroutines: built apart from async_retry_bench (C++17),
// which runs it last and passes on what it prints. With IDIOMS_BENCH_SHORT
// set to anything but "" or "0", it runs a few batches of 1,000 only.

#include <benchmark/benchmark.h>

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <system_error>
#include <vector>

#include "bench/async/batches.hpp"
#include "bench/async/retry_scenario.hpp"
#include "bench/harness/short_form.hpp"
#include "idioms/retry/asio.hpp"

namespace {

using idioms::bench::goalAtMost;
using idioms::bench::kAttempts;
using idioms::bench::kFailures;
using idioms::bench::kRetryWait;
using idioms::bench::RetryScenario;
using idioms::bench::Rounds;
using idioms::bench::runInRounds;
using idioms::bench::timeBatch;
using Signals = std::vector<asio::cancellation_signal>;

// The loop written by hand. A failed attempt arrives as a code, not as an
// exception (redirect_error), as the library sees it: three exceptions a
// retry would time the unwinder, not the loop.
asio::awaitable<void> handWrittenRetry(RetryScenario& scenario) {
  const idioms::ErrorClassifier& classify =
      idioms::bench::transientNetworkErrors();
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (std::uint32_t number = 1;; ++number) {
    std::error_code code;
    co_await scenario.asyncAttempt(
        number, asio::redirect_error(asio::use_awaitable, code));
    if (!code) {
      scenario.ended(code);
      co_return;
    }
    if (number >= kAttempts || !classify(code).retries()) {
      throw std::system_error(code);
    }
    timer.expires_after(kRetryWait);
    co_await timer.async_wait(asio::use_awaitable);
  }
}

// asyncRetry awaited on the coroutine's executor, as the timer of the loop
// above runs on it. The policy and the options must outlive the coroutine.
asio::awaitable<void> awaitedAsyncRetry(RetryScenario& scenario,
                                        const idioms::RetryPolicy& policy,
                                        const idioms::RetryOptions& options) {
  const idioms::RetryReport report = co_await idioms::asyncRetry(
      co_await asio::this_coro::executor,
      [&scenario](const idioms::Attempt& attempt, auto handler) {
        scenario.attempt(attempt.number, std::move(handler));
      },
      policy, options, asio::use_awaitable);
  scenario.ended(std::error_code(), report.attempts == kAttempts);
  co_return;
}

// The completion of a coroutine that records a failure: a coroutine that
// succeeds has recorded its end itself.
auto recordFailure(RetryScenario& scenario) {
  return [&scenario](const std::exception_ptr& error) {
    if (!error) {
      return;
    }
    try {
      std::rethrow_exception(error);
    } catch (const std::system_error& failure) {
      scenario.ended(failure.code());
    } catch (...) {
      scenario.ended(std::make_error_code(std::errc::state_not_recoverable));
    }
  };
}

// What the run measured.
struct Figures {
  int size = 10000;
  Rounds rounds;
  std::size_t handWritten = 0;
  std::size_t library = 0;
};

void addKinds(Figures& figures) {
  const int size = figures.size;
  figures.handWritten = figures.rounds.add("hand-written coroutine", [size] {
    return timeBatch<RetryScenario>(
        "hand-written coroutine", size,
        [](asio::io_context& io, RetryScenario& scenario, Signals& signals) {
          for (asio::cancellation_signal& signal : signals) {
            asio::co_spawn(io, handWrittenRetry(scenario),
                           asio::bind_cancellation_slot(
                               signal.slot(), recordFailure(scenario)));
          }
        });
  });
  figures.library = figures.rounds.add("async retry (use_awaitable)", [size] {
    // Made before the coroutines, which refer to them until they end.
    const idioms::RetryPolicy policy =
        idioms::bench::scenarioPolicy(kRetryWait);
    const idioms::RetryOptions options = idioms::bench::scenarioOptions();
    return timeBatch<RetryScenario>(
        "async retry (use_awaitable)", size,
        [&policy, &options](asio::io_context& io, RetryScenario& scenario,
                            Signals& signals) {
          for (asio::cancellation_signal& signal : signals) {
            asio::co_spawn(io, awaitedAsyncRetry(scenario, policy, options),
                           asio::bind_cancellation_slot(
                               signal.slot(), recordFailure(scenario)));
          }
        });
  });
}

int run(int argc, char** argv) {
  Figures figures;
  const bool quick = idioms::bench::shortForm();
  if (quick) {
    figures.size = 1000;
  }
  addKinds(figures);

  const Rounds& rounds = figures.rounds;
  if (!runInRounds(
          argc, argv, "coroutine_retries_in_rounds", figures.rounds,
          quick ? 3 : 30, figures.library, [&](benchmark::State& state) {
            state.counters["hand_written_ms"] =
                rounds.medianMs(figures.handWritten);
            state.counters["retry_ms"] = rounds.medianMs(figures.library);
          })) {
    return EXIT_FAILURE;
  }

  const double handWrittenMs = figures.rounds.medianMs(figures.handWritten);
  const double libraryMs = figures.rounds.medianMs(figures.library);
  std::cout << "coroutines: " << figures.size << " concurrent retries, each "
            << kFailures << " failures and " << kFailures << " waits of 1 ms\n"
            << "hand-written coroutine, median batch: " << handWrittenMs
            << " ms\n"
            << "async retry (use_awaitable), median batch: " << libraryMs
            << " ms\n"
            << "async retry (use_awaitable) / hand-written coroutine: "
            << libraryMs / handWrittenMs
            << goalAtMost(libraryMs / handWrittenMs, 1) << "\n";
  return EXIT_SUCCESS;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& error) {
    std::cerr << "async_retry_coroutine_bench: " << error.what() << "\n";
  }
  return EXIT_FAILURE;
}
