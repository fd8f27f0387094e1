// What an Asio user writes instead of asyncHedge for two copies: a struct
// owned by a std::shared_ptr that each handler holds, which starts the first
// copy, starts the second when its timer goes off unless the call is decided
// by then, lets the first copy to end decide the call (a success wins, a
// failure ends it), cancels the other through its cancellation_signal, and
// completes a handler void(std::error_code) once both copies have ended. It
// honours the cancellation slot bound to that handler, as asyncHedge does.
// It runs on one io_context thread, so it needs no strand.

#ifndef IDIOMS_BENCH_ASYNC_HAND_WRITTEN_HEDGE_HPP
#define IDIOMS_BENCH_ASYNC_HAND_WRITTEN_HEDGE_HPP

#include <array>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <system_error>
#include <type_traits>
#include <utility>

#include "bench/async/hedge_scenario.hpp"

namespace idioms::bench {

// One hedged call of the scenario's copies, made and started by start(); it
// frees itself when the last handler that holds it has run.
template <class Handler>
class HandWrittenHedge
    : public std::enable_shared_from_this<HandWrittenHedge<Handler>> {
 public:
  HandWrittenHedge(asio::io_context& io, HedgeScenario& scenario,
                   Handler handler)
      : scenario_(scenario), timer_(io), handler_(std::move(handler)) {}

  HandWrittenHedge(const HandWrittenHedge&) = delete;
  HandWrittenHedge& operator=(const HandWrittenHedge&) = delete;
  HandWrittenHedge(HandWrittenHedge&&) = delete;
  HandWrittenHedge& operator=(HandWrittenHedge&&) = delete;
  // A call that never finished (its io_context went first) leaves nothing
  // in the caller's slot that points to it.
  ~HandWrittenHedge() { stopWatchingSlot(); }

  // Starts the call; `handler` is called once, with the code of the copy
  // that decided it, or with operation_aborted after a cancel through its
  // slot.
  static void start(asio::io_context& io, HedgeScenario& scenario,
                    std::chrono::nanoseconds delay, Handler handler) {
    const auto hedge =
        std::make_shared<HandWrittenHedge>(io, scenario, std::move(handler));
    hedge->watchSlot();
    hedge->startCopy(0);
    hedge->timer_.expires_after(delay);
    hedge->timer_.async_wait(
        [self = hedge->shared_from_this()](std::error_code code) {
          self->delayEnded(code);
        });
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
    if (decided_ || (type & (asio::cancellation_type::terminal |
                             asio::cancellation_type::partial)) ==
                        asio::cancellation_type::none) {
      return;
    }
    decide(asio::error::operation_aborted);
  }

  void startCopy(std::size_t copy) {
    ++running_;
    scenario_.copy(asio::bind_cancellation_slot(
        signals_[copy].slot(),
        [self = this->shared_from_this(), copy](std::error_code code) {
          self->copyEnded(copy, code);
        }));
  }

  void delayEnded(std::error_code code) {
    if (!code && !decided_) {
      startCopy(1);
    }
  }

  void copyEnded(std::size_t copy, std::error_code code) {
    --running_;
    // Nothing of the copy is left for the signal to reach.
    signals_[copy].slot().clear();
    if (!decided_) {
      decide(code);
    }
    if (running_ == 0) {
      finish();
    }
  }

  // The call's outcome is `code`: no second copy goes out after it, and the
  // copy still running is cancelled.
  void decide(std::error_code code) {
    decided_ = true;
    result_ = code;
    timer_.cancel();
    for (asio::cancellation_signal& signal : signals_) {
      signal.emit(asio::cancellation_type::terminal);
    }
  }

  // Runs inside one of the call's own handlers, so on the io_context's
  // thread and never inside start(): the handler may be called directly.
  void finish() {
    stopWatchingSlot();
    Handler handler(std::move(handler_));
    handler(result_);
  }

  HedgeScenario& scenario_;
  asio::steady_timer timer_;
  std::array<asio::cancellation_signal, 2> signals_;
  Handler handler_;
  std::error_code result_;
  int running_ = 0;
  bool decided_ = false;
  bool watchingSlot_ = false;
};

// Makes and starts a HandWrittenHedge for `handler`.
template <class Handler>
void startHandWrittenHedge(asio::io_context& io, HedgeScenario& scenario,
                           std::chrono::nanoseconds delay, Handler&& handler) {
  HandWrittenHedge<std::decay_t<Handler>>::start(
      io, scenario, delay, std::forward<Handler>(handler));
}

}  // namespace idioms::bench

#endif  // IDIOMS_BENCH_ASYNC_HAND_WRITTEN_HEDGE_HPP
