// What an Asio user writes instead of asyncRetry when the retry is a
// callback state machine: a struct with a steady_timer, owned by a
// std::shared_ptr that each handler holds, which starts an attempt, waits
// after a transient failure, tries again and completes a handler
// void(std::error_code) at the end. It honours the cancellation slot bound
// to that handler, as asyncRetry does: a cancel stops the wait and is handed
// on to the attempt in flight through a slot of its own.

#ifndef IDIOMS_BENCH_ASYNC_HAND_WRITTEN_RETRY_HPP
#define IDIOMS_BENCH_ASYNC_HAND_WRITTEN_RETRY_HPP

#include <asio/associated_cancellation_slot.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <system_error>
#include <type_traits>
#include <utility>

#include "bench/async/retry_scenario.hpp"
#include "idioms/retry/decision.hpp"

namespace idioms::bench {

// The same wait after every failed attempt.
class FixedWaits {
 public:
  explicit FixedWaits(std::chrono::nanoseconds wait) : wait_(wait) {}
  [[nodiscard]] std::chrono::nanoseconds next() const { return wait_; }

 private:
  std::chrono::nanoseconds wait_;
};

// Full jitter: each wait uniform in [0, wait], drawn from a generator that
// the caller seeded once and shares between all its retries on one thread.
class FullJitterWaits {
 public:
  FullJitterWaits(std::chrono::nanoseconds wait, std::mt19937_64& random)
      : wait_(wait), random_(&random) {}
  [[nodiscard]] std::chrono::nanoseconds next() const {
    std::uniform_int_distribution<std::chrono::nanoseconds::rep> draw(
        0, wait_.count());
    return std::chrono::nanoseconds(draw(*random_));
  }

 private:
  std::chrono::nanoseconds wait_;
  std::mt19937_64* random_;
};

// One retry of the scenario's attempts, made and started by start(); it
// frees itself when the last handler that holds it has run.
template <class Waits, class Handler>
class HandWrittenRetry
    : public std::enable_shared_from_this<HandWrittenRetry<Waits, Handler>> {
 public:
  HandWrittenRetry(asio::io_context& io, RetryScenario& scenario,
                   const ErrorClassifier& classify, Waits waits,
                   Handler handler)
      : scenario_(scenario),
        classify_(classify),
        waits_(waits),
        timer_(io),
        handler_(std::move(handler)) {}

  HandWrittenRetry(const HandWrittenRetry&) = delete;
  HandWrittenRetry& operator=(const HandWrittenRetry&) = delete;
  HandWrittenRetry(HandWrittenRetry&&) = delete;
  HandWrittenRetry& operator=(HandWrittenRetry&&) = delete;
  // A retry that never finished (its io_context went first) leaves nothing
  // in the caller's slot that points to it.
  ~HandWrittenRetry() { stopWatchingSlot(); }

  // Starts retrying; `handler` is called once with the last attempt's code,
  // or with operation_aborted after a cancel through its slot.
  static void start(asio::io_context& io, RetryScenario& scenario,
                    const ErrorClassifier& classify, Waits waits,
                    Handler handler) {
    const auto retry = std::make_shared<HandWrittenRetry>(
        io, scenario, classify, waits, std::move(handler));
    retry->watchSlot();
    retry->startAttempt();
  }

 private:
  void watchSlot() {
    auto slot = asio::get_associated_cancellation_slot(handler_);
    if (slot.is_connected()) {
      // The object outlives what the slot holds: it empties the slot
      // before it completes, and as it goes.
      slot.assign([this](asio::cancellation_type type) { cancel(type); });
      watchingSlot_ = true;
    }
  }

  void stopWatchingSlot() {
    if (watchingSlot_) {
      watchingSlot_ = false;
      asio::get_associated_cancellation_slot(handler_).clear();
    }
  }

  void cancel(asio::cancellation_type type) {
    if ((type & (asio::cancellation_type::terminal |
                 asio::cancellation_type::partial)) ==
        asio::cancellation_type::none) {
      return;
    }
    cancelled_ = true;
    timer_.cancel();
    attemptSignal_.emit(type);
  }

  void startAttempt() {
    ++attempts_;
    scenario_.attempt(
        attempts_, asio::bind_cancellation_slot(
                       attemptSignal_.slot(),
                       [self = this->shared_from_this()](std::error_code code) {
                         self->attemptEnded(code);
                       }));
  }

  void attemptEnded(std::error_code code) {
    if (code && cancelled_) {
      finish(asio::error::operation_aborted);
    } else if (!code || attempts_ >= kAttempts || !classify_(code).retries()) {
      finish(code);  // a success, the last attempt or a permanent failure
    } else {
      timer_.expires_after(waits_.next());
      timer_.async_wait(
          [self = this->shared_from_this()](std::error_code waitCode) {
            self->waited(waitCode);
          });
    }
  }

  void waited(std::error_code code) {
    if (code || cancelled_) {
      finish(asio::error::operation_aborted);
    } else {
      startAttempt();
    }
  }

  // Runs inside one of the retry's own handlers, so on the io_context's
  // thread and never inside start(): the handler may be called directly.
  void finish(std::error_code code) {
    stopWatchingSlot();
    Handler handler(std::move(handler_));
    handler(code);
  }

  RetryScenario& scenario_;
  const ErrorClassifier& classify_;
  Waits waits_;
  asio::steady_timer timer_;
  asio::cancellation_signal attemptSignal_;
  Handler handler_;
  std::uint32_t attempts_ = 0;
  bool cancelled_ = false;
  bool watchingSlot_ = false;
};

// Makes and starts a HandWrittenRetry for `handler`.
template <class Waits, class Handler>
void startHandWrittenRetry(asio::io_context& io, RetryScenario& scenario,
                           Waits waits, Handler&& handler) {
  HandWrittenRetry<Waits, std::decay_t<Handler>>::start(
      io, scenario, transientNetworkErrors(), waits,
      std::forward<Handler>(handler));
}

}  // namespace idioms::bench

#endif  // IDIOMS_BENCH_ASYNC_HAND_WRITTEN_RETRY_HPP
