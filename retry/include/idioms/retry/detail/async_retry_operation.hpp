// The operation behind asyncRetry, a thin driver of a RetryMachine on Asio:
// it holds the machine, the timer and the attempt in flight, and turns what
// completes into inputs; every decision is the machine's. What every
// asynchronous operation does besides (the handler, its slot and memory,
// the references, the threads, the cancels, the completion) is its core's.
//
// Internal to <idioms/retry/asio.hpp>: may change in any release.

#ifndef IDIOMS_RETRY_DETAIL_ASYNC_RETRY_OPERATION_HPP
#define IDIOMS_RETRY_DETAIL_ASYNC_RETRY_OPERATION_HPP

#include <asio/cancellation_signal.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>

#include "idioms/retry/attempt.hpp"
#include "idioms/retry/cancel.hpp"
#include "idioms/retry/detail/async_operation_core.hpp"
#include "idioms/retry/machine.hpp"
#include "idioms/retry/policy.hpp"

namespace idioms {
inline namespace v3 {
namespace detail {

// One asyncRetry operation, allocated once with the completion handler's
// allocator and never moved. Every step runs on the executor it was given
// (a strand when several threads run it), so one thread at a time touches
// the members.
template <class Handler, class Executor, class Initiation, class T>
class AsyncRetryOperation
    : public AsyncOperationCore<
          AsyncRetryOperation<Handler, Executor, Initiation, T>, Handler,
          Executor> {
  using Core = AsyncOperationCore<AsyncRetryOperation, Handler, Executor>;

 public:
  using StepExecutor = Executor;
  using Value = T;
  struct NoValue {};
  using Ref = typename Core::Ref;
  // Both kinds the caller may mean: stop at once, or stop as soon as
  // nothing is lost.
  static constexpr asio::cancellation_type kSlotCancels =
      asio::cancellation_type::terminal | asio::cancellation_type::partial;

  // Allocates the operation and posts its first step; runs nothing of the
  // caller's (the first attempt starts from the executor, never inside the
  // initiating call, where under some tokens nothing may throw).
  template <class H, class I>
  static void start(H&& handler, const Executor& executor, I&& initiation,
                    const RetryPolicy& policy, const RetryOptions& options) {
    Core::launch(std::forward<H>(handler), executor,
                 std::forward<I>(initiation), policy, options);
  }

  // The executor every step runs on, kept in the timer (read non-const).
  [[nodiscard]] StepExecutor stepExecutor() noexcept {
    return timer_.get_executor();
  }
  [[nodiscard]] asio::cancellation_slot attemptSlot(
      std::uint32_t /*attempt*/) noexcept {
    return attemptSignal_.slot();
  }

 private:
  friend Core;
  friend HandlerMemory<AsyncRetryOperation>;
  using Timer =
      asio::basic_waitable_timer<std::chrono::steady_clock,
                                 asio::wait_traits<std::chrono::steady_clock>,
                                 Executor>;
  using ValueSlot =
      std::conditional_t<std::is_void_v<T>, NoValue, std::optional<T>>;
  // The timer's tag for a wait between attempts; an attempt's timeout is
  // tagged with the attempt's number, never 0.
  static constexpr std::uint32_t kWaitTag = 0;

  template <class H, class I>
  AsyncRetryOperation(H&& handler, const Executor& executor, I&& initiation,
                      const RetryPolicy& policy, const RetryOptions& options)
      : Core(std::forward<H>(handler)),
        attempting_(false),
        waiting_(false),
        timeoutArmed_(false),
        timedOut_(false),
        initiation_(std::forward<I>(initiation)),
        // Of the options, only what the run calls is kept.
        callbacks_(static_cast<const RetryCallbacks&>(options)),
        machine_(policy, options, callbacks_),
        timer_(executor) {}

  // What the core asks of its derived operations.
  // The handler's fallback is the step executor, as for Asio's own
  // operations.
  [[nodiscard]] Executor completionExecutor() noexcept {
    return stepExecutor();
  }
  [[nodiscard]] const CancelToken& cancelToken() const noexcept {
    return callbacks_.cancel;
  }
  [[nodiscard]] bool finished() const noexcept { return machine_.done(); }
  [[nodiscard]] bool live() const noexcept {
    return !this->abandoned() && !machine_.done();
  }

  void started(Ref& self) {
    perform(self, machine_.step(readClock(), RetryInput::start()));
  }

  void cancelled(Ref& self) {
    perform(self, machine_.step(time(), RetryInput::cancel()));
  }

  template <class V>
  void attemptFinished(Ref& self, std::uint32_t attempt, std::error_code code,
                       V&& value) {
    if (!live() || !attempting_ || attempt != attempt_.number) {
      return;
    }
    attempting_ = false;
    if (timeoutArmed_) {
      timeoutArmed_ = false;
      timer_.cancel();  // its handler sees no attempt in flight
    }
    if constexpr (!std::is_void_v<T> &&
                  !std::is_same_v<std::decay_t<V>, NoValue>) {
      value_.emplace(std::forward<V>(value));
    }
    const std::chrono::nanoseconds now = time();
    if (!code) {
      perform(self, machine_.step(now, RetryInput::succeeded()));
    } else if (timedOut_) {
      const auto timedOut = std::make_error_code(std::errc::timed_out);
      perform(self, machine_.step(now, RetryInput::failedWith(
                                           timedOut, RetryDecision::retry())));
    } else {
      perform(self, machine_.step(now, RetryInput::failedWith(code)));
    }
  }

  // A wait between attempts ended (tag 0), or the timeout of attempt
  // number `tag` came.
  void timerFinished(Ref& self, std::error_code code, std::uint32_t tag) {
    if (!live()) {
      return;
    }
    if (tag == kWaitTag) {
      if (waiting_) {
        waitEnded(self, code);
      }
    } else if (!code && attempting_ && tag == attempt_.number) {
      // Still in flight at its timeout: ask it to stop; it ends through
      // its handler, as a timed-out attempt.
      timedOut_ = true;
      stopAttempt();
    }
  }

  [[nodiscard]] std::chrono::nanoseconds readClock() const {
    return callbacks_.clock != nullptr
               ? callbacks_.clock->now()
               : std::chrono::steady_clock::now().time_since_epoch();
  }
  // The time for a step: read only when the machine needs it, which it
  // ignores otherwise.
  [[nodiscard]] std::chrono::nanoseconds time() const {
    return machine_.needsTime() ? readClock() : std::chrono::nanoseconds{};
  }

  void perform(Ref& self, RetryAction action) {
    switch (action.kind) {
      case RetryAction::Kind::startAttempt:
        startAttempt(self);
        return;
      case RetryAction::Kind::wait:
        startWait(self, action.wait);
        return;
      case RetryAction::Kind::interrupt:
        interrupt();
        return;
      case RetryAction::Kind::none:
      case RetryAction::Kind::done:
        return;  // done: completes once nothing of it is pending
    }
  }

  void startAttempt(Ref& self) {
    attempt_ = machine_.attempt();
    timedOut_ = false;
    // An attempt that can be stopped (by its timeout, or by a cancel of
    // this operation alone through the handler's slot) gets a token of its
    // own, fired when it is stopped, for an initiation that cannot hand the
    // slot on; the others see the call's token, at no cost. One source
    // serves attempt after attempt until it fires: an attempt that ended
    // has nothing left to stop, so it may share its token with the next.
    if (attempt_.timeout || this->slotWatched()) {
      if (!attemptSource_ || attemptSource_->cancelled()) {
        attemptSource_.emplace();
      }
      attempt_.cancel = attemptSource_->token();
    }
    attempting_ = true;
    if (attempt_.timeout) {
      timeoutArmed_ = true;
      timer_.expires_after(*attempt_.timeout);
      this->armTimer(self, timer_, attempt_.number);
    }
    initiation_(std::as_const(attempt_), AttemptHandler<AsyncRetryOperation>(
                                             this->newRef(), attempt_.number));
  }

  void startWait(Ref& self, std::chrono::nanoseconds wait) {
    waiting_ = true;
    timer_.expires_after(wait);
    this->armTimer(self, timer_, kWaitTag);
  }

  void waitEnded(Ref& self, std::error_code code) {
    waiting_ = false;
    if (!code) {
      perform(self, machine_.step(time(), RetryInput::waited()));
      return;
    }
    // Cut short by a cancel: it lasted from when it began (its expiry less
    // its length) until now.
    const auto began =
        timer_.expiry() -
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            machine_.waitInProgress());
    const std::chrono::nanoseconds lasted =
        std::chrono::steady_clock::now() - began;
    perform(self, machine_.step(time(), RetryInput::waitCut(lasted)));
  }

  // Asks the attempt in flight to stop, through its slot and its own token.
  void stopAttempt() {
    attemptSignal_.emit(asio::cancellation_type::terminal);
    if (attemptSource_) {
      attemptSource_->cancel();
    }
  }

  // Stops what is in flight: wakes the wait (or drops the attempt's
  // timeout, which a stopped attempt no longer needs), stops the attempt.
  void interrupt() {
    timer_.cancel();
    if (attempting_) {
      stopAttempt();
    }
  }

  // An exception passes out of a step: one gaveUp event, the timer and the
  // attempt told to stop.
  void abandonRun() noexcept {
    machine_.abandon();
    try {
      interrupt();
    } catch (...) {
      // The exception passing out is the one to see.
    }
  }

  // Builds the completion's arguments from the finished run, and completes.
  void complete() {
    const RetryReport report = machine_.report(readClock());
    const std::error_code code =
        completionCodeFor(report.reason, machine_.lastCode());
    if constexpr (std::is_void_v<T>) {
      this->completeWith(code, report);
    } else {
      this->completeWith(code, std::optional<T>(std::move(value_)), report);
    }
  }

  // NOLINTBEGIN(modernize-use-default-member-init)
  bool attempting_ : 1;    // an attempt is in flight
  bool waiting_ : 1;       // a wait between attempts is pending
  bool timeoutArmed_ : 1;  // the timer holds the attempt's timeout
  bool timedOut_ : 1;      // the attempt in flight hit its timeout
  // NOLINTEND(modernize-use-default-member-init)
  ValueSlot value_;  // the last value an attempt gave, for asyncRetry<T>
  Initiation initiation_;
  RetryCallbacks callbacks_;
  RetryMachine machine_;  // refers to callbacks_
  Timer timer_;           // its executor is the step executor
  Attempt attempt_;       // what the attempt in flight was given
  asio::cancellation_signal attemptSignal_;
  std::optional<CancelSource> attemptSource_;  // the attempts' own token
};

}  // namespace detail
}  // namespace v3
}  // namespace idioms

#endif  // IDIOMS_RETRY_DETAIL_ASYNC_RETRY_OPERATION_HPP
