// The operation behind asyncRetry: a thin driver of a RetryMachine on Asio.
// It holds the machine, the timer and the attempt in flight, turns what
// completes into the machine's inputs and does what the machine answers;
// every decision is the machine's.
//
// Internal to <idioms/retry/asio.hpp>: may change in any release.

#ifndef IDIOMS_RETRY_DETAIL_ASYNC_RETRY_OP_HPP
#define IDIOMS_RETRY_DETAIL_ASYNC_RETRY_OP_HPP

#include <asio/associated_allocator.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/bind_allocator.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/dispatch.hpp>
#include <asio/error.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>

#include "idioms/retry/attempt.hpp"
#include "idioms/retry/cancel.hpp"
#include "idioms/retry/detail/async_retry_handlers.hpp"
#include "idioms/retry/machine.hpp"
#include "idioms/retry/policy.hpp"
#include "idioms/retry/report.hpp"

namespace idioms {
inline namespace v3 {
namespace detail {

// Whether an executor is a strand already, so that steps run on it need no
// strand of their own.
template <class Executor>
struct IsStrand : std::false_type {};
template <class Inner>
struct IsStrand<asio::strand<Inner>> : std::true_type {};

// One asyncRetry operation, allocated once with the completion handler's
// allocator and never moved. Every step runs on its strand (the executor
// it was given, when that is a strand, else one made over it), so the
// members are touched by one thread at a time. The count of references is
// atomic because a cancel that arrives on another thread takes one there.
template <class Handler, class Executor, class Initiation, class T>
class AsyncRetryOperation {
 public:
  using IoExecutor = Executor;
  using StepExecutor = std::conditional_t<IsStrand<Executor>::value, Executor,
                                          asio::strand<Executor>>;
  using HandlerAllocator = asio::associated_allocator_t<Handler>;
  using Value = T;
  struct NoValue {};
  using Ref = OperationRef<AsyncRetryOperation>;

  AsyncRetryOperation(const AsyncRetryOperation&) = delete;
  AsyncRetryOperation& operator=(const AsyncRetryOperation&) = delete;
  AsyncRetryOperation(AsyncRetryOperation&&) = delete;
  AsyncRetryOperation& operator=(AsyncRetryOperation&&) = delete;
  ~AsyncRetryOperation() = default;

  // Allocates the operation and posts its first step; runs nothing of the
  // caller's (the first attempt starts from the executor, never inside the
  // initiating call, where under some tokens nothing may throw).
  template <class H, class I>
  static void start(H&& handler, const Executor& executor, I&& initiation,
                    const RetryPolicy& policy, const RetryOptions& options) {
    Allocator allocator(asio::get_associated_allocator(handler));
    AsyncRetryOperation* operation =
        std::allocator_traits<Allocator>::allocate(allocator, 1);
    try {
      ::new (static_cast<void*>(operation))
          AsyncRetryOperation(std::forward<H>(handler), executor,
                              std::forward<I>(initiation), policy, options);
    } catch (...) {
      std::allocator_traits<Allocator>::deallocate(allocator, operation, 1);
      throw;
    }
    // The count starts at one, the first step's: if posting fails, it
    // frees the operation as it unwinds.
    operation->watchHandlerSlot();
    asio::post(
        operation->steps_,
        PostedStep<AsyncRetryOperation>(
            Ref(operation), PostedStep<AsyncRetryOperation>::Kind::start));
  }

  [[nodiscard]] const StepExecutor& stepExecutor() const noexcept {
    return steps_;
  }
  [[nodiscard]] HandlerAllocator handlerAllocator() const noexcept {
    return asio::get_associated_allocator(handler_);
  }
  [[nodiscard]] asio::cancellation_slot attemptSlot() noexcept {
    return attemptSignal_.slot();
  }

  // Gives back one reference; the last one frees the operation without
  // completing it.
  static void release(AsyncRetryOperation* operation) noexcept {
    if (operation->references_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      operation->destroy();
    }
  }

  // The first step: registers the cancel token and starts the run.
  static void begin(Ref self) {
    AsyncRetryOperation& op = *self.get();
    op.guard([&] {
      op.watchCancelToken();
      op.now_ = op.readClock();
      op.perform(op.machine_.step(op.now_, RetryInput::start()));
    });
    stepDone(std::move(self));
  }

  // A cancel from the handler's slot or the cancel token, on the strand.
  static void cancelArrived(Ref self) {
    AsyncRetryOperation& op = *self.get();
    if (op.live()) {
      op.guard([&] {
        op.perform(op.machine_.step(op.time(), RetryInput::cancel()));
      });
    }
    stepDone(std::move(self));
  }

  // The attempt in flight ended with `code` (and the value it gave).
  template <class V>
  static void attemptEnded(Ref self, std::error_code code, V&& value) {
    AsyncRetryOperation& op = *self.get();
    if (!op.steps_.running_in_this_thread()) {
      op.hop([self = std::move(self), code,
              kept = std::decay_t<V>(std::forward<V>(value))]() mutable {
        attemptEnded(std::move(self), code, std::move(kept));
      });
      return;
    }
    if (op.live() && op.attempting_) {
      op.guard([&] {
        op.attempting_ = false;
        if (op.timeoutArmed_) {
          op.timeoutArmed_ = false;
          op.timer_.cancel();  // its handler sees no attempt in flight
        }
        if constexpr (!std::is_void_v<T> &&
                      !std::is_same_v<std::decay_t<V>, NoValue>) {
          op.value_.emplace(std::forward<V>(value));
        }
        const std::chrono::nanoseconds now = op.time();
        if (!code) {
          op.perform(op.machine_.step(now, RetryInput::succeeded()));
        } else if (op.timedOut_) {
          const std::error_code timedOut =
              std::make_error_code(std::errc::timed_out);
          op.perform(op.machine_.step(
              now, RetryInput::failedWith(timedOut, RetryDecision::retry())));
        } else {
          op.perform(op.machine_.step(now, RetryInput::failedWith(code)));
        }
      });
    }
    stepDone(std::move(self));
  }

  // The timer ended: a wait between attempts (`attempt` 0), or the timeout
  // of attempt number `attempt`.
  static void timerEnded(Ref self, std::error_code code,
                         std::uint32_t attempt) {
    AsyncRetryOperation& op = *self.get();
    if (!op.steps_.running_in_this_thread()) {
      op.hop([self = std::move(self), code, attempt]() mutable {
        timerEnded(std::move(self), code, attempt);
      });
      return;
    }
    if (op.live()) {
      op.guard([&] {
        if (attempt == 0 && op.waiting_) {
          op.waitEnded(code);
        } else if (attempt != 0 && !code && op.attempting_ &&
                   attempt == op.attempt_.number) {
          // Still in flight at its timeout: ask it to stop; it ends
          // through its handler, as a timed-out attempt.
          op.timedOut_ = true;
          op.attemptSignal_.emit(asio::cancellation_type::terminal);
        }
      });
    }
    stepDone(std::move(self));
  }

  // Called by the slot's handler on whichever thread emits, and by the
  // cancel token's callback on whichever thread cancels: takes a reference
  // unless the operation is already on its way out, and posts the cancel
  // to the strand.
  void cancelFromOutside() noexcept {
    std::uint32_t count = references_.load(std::memory_order_relaxed);
    do {
      if (count == 0) {
        return;  // being destroyed: the cancel comes too late
      }
    } while (!references_.compare_exchange_weak(count, count + 1,
                                                std::memory_order_acq_rel,
                                                std::memory_order_relaxed));
    try {
      asio::post(steps_,
                 PostedStep<AsyncRetryOperation>(
                     Ref(this), PostedStep<AsyncRetryOperation>::Kind::cancel));
    } catch (...) {
      // Out of memory: the cancel is lost, as with any Asio operation
      // whose cancel cannot be queued. The reference went back as the
      // step unwound.
    }
  }

 private:
  using Allocator = typename std::allocator_traits<
      HandlerAllocator>::template rebind_alloc<AsyncRetryOperation>;
  using Timer =
      asio::basic_waitable_timer<std::chrono::steady_clock,
                                 asio::wait_traits<std::chrono::steady_clock>,
                                 Executor>;
  using Work = std::decay_t<decltype(asio::prefer(
      std::declval<const Executor&>(),
      asio::execution::outstanding_work_t::tracked))>;
  using HandlerExecutor = asio::associated_executor_t<Handler, Executor>;
  using HandlerWork = std::decay_t<decltype(asio::prefer(
      std::declval<const HandlerExecutor&>(),
      asio::execution::outstanding_work_t::tracked))>;
  using Slot = asio::associated_cancellation_slot_t<Handler>;
  using ValueSlot =
      std::conditional_t<std::is_void_v<T>, NoValue, std::optional<T>>;

  template <class H, class I>
  AsyncRetryOperation(H&& handler, const Executor& executor, I&& initiation,
                      const RetryPolicy& policy, const RetryOptions& options)
      : handler_(std::forward<H>(handler)),
        steps_(makeSteps(executor)),
        work_(asio::prefer(executor,
                           asio::execution::outstanding_work_t::tracked)),
        handlerWork_(
            asio::prefer(asio::get_associated_executor(handler_, executor),
                         asio::execution::outstanding_work_t::tracked)),
        initiation_(std::forward<I>(initiation)),
        options_(options),
        machine_(policy, options_),
        timer_(executor) {}

  static StepExecutor makeSteps(const Executor& executor) {
    if constexpr (IsStrand<Executor>::value) {
      return executor;
    } else {
      return asio::make_strand(executor);
    }
  }

  // Runs `step` and, if it throws (the initiation, the observer or a
  // classifier), ends the run at once without completing, and lets the
  // exception go on out of the executor's run.
  template <class Step>
  void guard(Step&& step) {
    try {
      step();
    } catch (...) {
      abandon();
      throw;
    }
  }

  template <class F>
  void hop(F&& step) {
    asio::dispatch(steps_, asio::bind_allocator(handlerAllocator(),
                                                std::forward<F>(step)));
  }

  // Whether steps still have something to do: the run is neither over nor
  // abandoned.
  [[nodiscard]] bool live() const noexcept {
    return !abandoned_ && !machine_.done();
  }

  [[nodiscard]] std::chrono::nanoseconds readClock() const {
    return options_.clock != nullptr
               ? options_.clock->now()
               : std::chrono::steady_clock::now().time_since_epoch();
  }
  // The time for a step: read only when the machine needs it.
  std::chrono::nanoseconds time() {
    if (machine_.needsTime()) {
      now_ = readClock();
    }
    return now_;
  }

  void perform(RetryAction action) {
    switch (action.kind) {
      case RetryAction::Kind::startAttempt:
        startAttempt();
        return;
      case RetryAction::Kind::wait:
        startWait(action.wait);
        return;
      case RetryAction::Kind::interrupt:
        interrupt(asio::cancellation_type::terminal);
        return;
      case RetryAction::Kind::none:
      case RetryAction::Kind::done:
        return;  // done: completes once nothing of it is pending
    }
  }

  void startAttempt() {
    attempt_ = machine_.attempt();
    timedOut_ = false;
    attempting_ = true;
    if (attempt_.timeout) {
      timeoutArmed_ = true;
      timer_.expires_after(*attempt_.timeout);
      timer_.async_wait(
          TimerHandler<AsyncRetryOperation>(newRef(), attempt_.number));
    }
    initiation_(std::as_const(attempt_),
                AttemptHandler<AsyncRetryOperation>(newRef()));
  }

  void startWait(std::chrono::nanoseconds wait) {
    wait_ = wait;
    waiting_ = true;
    timer_.expires_after(wait);
    timer_.async_wait(TimerHandler<AsyncRetryOperation>(newRef(), 0));
  }

  void waitEnded(std::error_code code) {
    waiting_ = false;
    if (!code) {
      perform(machine_.step(time(), RetryInput::waited()));
      return;
    }
    // Cut short by a cancel: it lasted from when it began (its expiry less
    // its length) until now.
    const auto began =
        timer_.expiry() -
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(wait_);
    const std::chrono::nanoseconds lasted =
        std::chrono::steady_clock::now() - began;
    perform(machine_.step(time(), RetryInput::waitCut(lasted)));
  }

  // Stops what is in flight: wakes the wait, asks the attempt to stop.
  void interrupt(asio::cancellation_type type) {
    if (waiting_) {
      timer_.cancel();
    }
    if (attempting_) {
      attemptSignal_.emit(type);
    }
  }

  // Ends the run because an exception passes out of a step: one gaveUp
  // event, the slot cleared, the timer and the attempt told to stop. The
  // operation goes once they have come back; it never completes.
  void abandon() noexcept {
    abandoned_ = true;
    machine_.abandon();
    clearHandlerSlot();
    timer_.cancel();
    if (attempting_) {
      attemptSignal_.emit(asio::cancellation_type::terminal);
    }
  }

  Ref newRef() noexcept {
    references_.fetch_add(1, std::memory_order_relaxed);
    return Ref(this);
  }

  // The end of a step that ran: gives its reference back, and with the
  // last one of a finished run, completes.
  static void stepDone(Ref self) {
    AsyncRetryOperation* operation = self.take();
    if (operation->references_.fetch_sub(1, std::memory_order_acq_rel) != 1) {
      return;
    }
    if (operation->abandoned_ || !operation->machine_.done()) {
      operation->destroy();
      return;
    }
    operation->complete();
  }

  // Frees the operation, then hands the handler its arguments on the
  // handler's executor, so that the handler may reuse the memory.
  void complete() {
    const RetryReport report = machine_.report(readClock());
    const std::error_code code = completionCode(report);
    clearHandlerSlot();
    Handler handler(std::move(handler_));
    const Executor io = timer_.get_executor();
    // Held until the handler is queued on its executor.
    const HandlerWork handlerWork(std::move(handlerWork_));
    if constexpr (std::is_void_v<T>) {
      destroy();
      asio::dispatch(
          BoundCompletion<Handler, Executor, std::error_code, RetryReport>(
              std::move(handler), io, std::error_code(code),
              RetryReport(report)));
    } else {
      std::optional<T> value(std::move(value_));
      destroy();
      asio::dispatch(BoundCompletion<Handler, Executor, std::error_code,
                                     std::optional<T>, RetryReport>(
          std::move(handler), io, std::error_code(code), std::move(value),
          RetryReport(report)));
    }
  }

  // The error code the operation completes with, for the reason it stopped.
  [[nodiscard]] std::error_code completionCode(
      const RetryReport& report) const {
    const std::error_code& last = machine_.lastCode();
    switch (report.reason) {
      case StopReason::succeeded:
        return {};
      case StopReason::cancelled:
        return asio::error::operation_aborted;
      case StopReason::deadlineReached:
        return last ? last : std::make_error_code(std::errc::timed_out);
      default:
        return last ? last : std::error_code(asio::error::operation_aborted);
    }
  }

  void destroy() noexcept {
    clearHandlerSlot();
    // After this no cancel callback runs or will run; one that ran took a
    // reference, so none is queued now.
    cancelCallback_.reset();
    Allocator allocator(asio::get_associated_allocator(handler_));
    this->~AsyncRetryOperation();
    std::allocator_traits<Allocator>::deallocate(allocator, this, 1);
  }

  // Installs the forwarding of the handler's cancellation slot, if the
  // caller connected one; it is cleared on every way out.
  void watchHandlerSlot() {
    Slot slot = asio::get_associated_cancellation_slot(handler_);
    if (slot.is_connected()) {
      slot.template emplace<SlotCancellation<AsyncRetryOperation>>(
          SlotCancellation<AsyncRetryOperation>{this});
      slotWatched_ = true;
    }
  }
  void clearHandlerSlot() noexcept {
    if (slotWatched_) {
      slotWatched_ = false;
      asio::get_associated_cancellation_slot(handler_).clear();
    }
  }

  // Registers the callback that turns options.cancel into a cancel posted
  // to the strand; it runs on whichever thread cancels.
  void watchCancelToken() {
    if (options_.cancel.canBeCancelled()) {
      cancelCallback_.emplace(options_.cancel, [this] { cancelFromOutside(); });
    }
  }

  std::atomic<std::uint32_t> references_{1};
  bool attempting_ = false;    // an attempt is in flight
  bool waiting_ = false;       // a wait between attempts is pending
  bool timeoutArmed_ = false;  // the timer holds the attempt's timeout
  bool timedOut_ = false;      // the attempt in flight hit its timeout
  bool abandoned_ = false;     // an exception ended the run
  bool slotWatched_ = false;   // the handler's slot forwards to this
  Handler handler_;
  StepExecutor steps_;
  // Keep the work of the executor and of the handler's executor counted
  // until the operation goes, so that neither runs out while it is pending.
  Work work_;
  HandlerWork handlerWork_;
  Initiation initiation_;
  RetryOptions options_;
  RetryMachine machine_;  // refers to options_
  Timer timer_;
  Attempt attempt_;                  // what the attempt in flight was given
  std::chrono::nanoseconds wait_{};  // the length of the wait in progress
  std::chrono::nanoseconds now_{};   // the time last read
  asio::cancellation_signal attemptSignal_;
  ValueSlot value_;  // the last value an attempt gave, for asyncRetry<T>
  std::optional<CancelCallback> cancelCallback_;
};

// Starts the operation; the arguments arrive here once, also when the
// token defers the start.
template <class Executor, class T>
struct InitiateAsyncRetry {
  Executor executor;

  template <class Handler, class Initiation>
  void operator()(Handler&& handler, Initiation&& initiation,
                  const RetryPolicy& policy,
                  const RetryOptions& options) const {
    AsyncRetryOperation<std::decay_t<Handler>, Executor,
                        std::decay_t<Initiation>,
                        T>::start(std::forward<Handler>(handler), executor,
                                  std::forward<Initiation>(initiation), policy,
                                  options);
  }
};

}  // namespace detail
}  // namespace v3
}  // namespace idioms

#endif  // IDIOMS_RETRY_DETAIL_ASYNC_RETRY_OP_HPP
