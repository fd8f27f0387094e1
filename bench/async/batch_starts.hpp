// What each side of the callback comparisons starts in a batch: one
// operation per cancellation signal, each completing a handler bound to its
// signal's slot (never emitted, so that every side pays for installing and
// clearing what it puts in the slot, and for nothing else), which records
// the end in the scenario.

#ifndef IDIOMS_BENCH_ASYNC_BATCH_STARTS_HPP
#define IDIOMS_BENCH_ASYNC_BATCH_STARTS_HPP

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <system_error>
#include <utility>
#include <vector>

#include "bench/async/hand_written_hedge.hpp"
#include "bench/async/hand_written_retry.hpp"
#include "bench/async/hedge_scenario.hpp"
#include "bench/async/retry_scenario.hpp"
#include "idioms/retry/asio.hpp"
#include "idioms/retry/asio_hedge.hpp"

namespace idioms::bench {

// Starts asyncRetrys of `policy` and the scenario's options, one per signal.
inline void startAsyncRetries(asio::io_context& io, RetryScenario& scenario,
                              std::vector<asio::cancellation_signal>& signals,
                              const RetryPolicy& policy) {
  const RetryOptions options = scenarioOptions();
  for (asio::cancellation_signal& signal : signals) {
    asyncRetry(
        io,
        [&scenario](const Attempt& attempt, auto handler) {
          scenario.attempt(attempt.number, std::move(handler));
        },
        policy, options,
        asio::bind_cancellation_slot(
            signal.slot(),
            [&scenario](std::error_code code, const RetryReport& report) {
              scenario.ended(code, report.attempts == kAttempts);
            }));
  }
}

// Starts HandWrittenRetrys whose waits come from `waits`, one per signal.
template <class Waits>
void startHandWrittenRetries(asio::io_context& io, RetryScenario& scenario,
                             std::vector<asio::cancellation_signal>& signals,
                             const Waits& waits) {
  for (asio::cancellation_signal& signal : signals) {
    startHandWrittenRetry(io, scenario, waits,
                          asio::bind_cancellation_slot(
                              signal.slot(), [&scenario](std::error_code code) {
                                scenario.ended(code);
                              }));
  }
}

// Starts asyncHedges of two copies, the second after `delay`, one per
// signal.
inline void startAsyncHedges(asio::io_context& io, HedgeScenario& scenario,
                             std::vector<asio::cancellation_signal>& signals,
                             std::chrono::nanoseconds delay) {
  const HedgePolicy policy = scenarioHedgePolicy(delay);
  const RetryOptions options;
  for (asio::cancellation_signal& signal : signals) {
    asyncHedge(
        io,
        [&scenario](const Attempt& /*attempt*/, auto handler) {
          scenario.copy(std::move(handler));
        },
        policy, options,
        asio::bind_cancellation_slot(
            signal.slot(),
            [&scenario](std::error_code code, const HedgeReport& /*report*/) {
              scenario.ended(code);
            }));
  }
}

// Starts HandWrittenHedges, the second copy after `delay`, one per signal.
inline void startHandWrittenHedges(
    asio::io_context& io, HedgeScenario& scenario,
    std::vector<asio::cancellation_signal>& signals,
    std::chrono::nanoseconds delay) {
  for (asio::cancellation_signal& signal : signals) {
    startHandWrittenHedge(io, scenario, delay,
                          asio::bind_cancellation_slot(
                              signal.slot(), [&scenario](std::error_code code) {
                                scenario.ended(code);
                              }));
  }
}

}  // namespace idioms::bench

#endif  // IDIOMS_BENCH_ASYNC_BATCH_STARTS_HPP
