// The operation behind asyncRetry, a thin driver of a RetryMachine on Asio:
// it holds the machine, the timer and the attempt in flight, and turns what
// completes into inputs; every decision is the machine's.
//
// Internal to <idioms/retry/asio.hpp>: may change in any release.

#ifndef IDIOMS_RETRY_DETAIL_ASYNC_RETRY_OP_HPP
#define IDIOMS_RETRY_DETAIL_ASYNC_RETRY_OP_HPP

#include <asio/associated_allocator.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/dispatch.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>

#include "idioms/retry/attempt.hpp"
#include "idioms/retry/detail/async_retry_cancels.hpp"
#include "idioms/retry/detail/async_retry_completion.hpp"
#include "idioms/retry/detail/async_retry_handlers.hpp"
#include "idioms/retry/detail/async_retry_work.hpp"
#include "idioms/retry/machine.hpp"
#include "idioms/retry/policy.hpp"

namespace idioms {
inline namespace v3 {
namespace detail {

// One asyncRetry operation, allocated once with the completion handler's
// allocator and never moved. Every step runs on the executor it was given
// (a strand when several threads run it), so one thread at a time touches
// the members; the count is atomic as a cancel from another thread takes one.
template <class Handler, class Executor, class Initiation, class T>
class AsyncRetryOperation {
 public:
  using StepExecutor = Executor;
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
    // The count starts at one, the first step's: if watching the slot or
    // posting fails, it frees the operation as it unwinds.
    Ref first(operation);
    operation->slotWatched_ = OutsideCancels<AsyncRetryOperation>::watchSlot(
        operation->handler_, operation);
    asio::post(
        operation->stepExecutor(),
        PostedStep<AsyncRetryOperation>(
            std::move(first), PostedStep<AsyncRetryOperation>::Kind::start));
  }

  // The executor every step runs on, kept in the timer (read non-const).
  [[nodiscard]] StepExecutor stepExecutor() noexcept {
    return timer_.get_executor();
  }
  [[nodiscard]] HandlerAllocator handlerAllocator() const noexcept {
    return asio::get_associated_allocator(handler_);
  }
  [[nodiscard]] asio::cancellation_slot attemptSlot() noexcept {
    return attemptSignal_.slot();
  }

  // Gives back one reference; the last frees the operation uncompleted.
  static void release(AsyncRetryOperation* operation) noexcept {
    if (operation->references_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      operation->destroy(operation->handlerAllocator());
    }
  }

  // The first step: registers the cancel token and starts the run.
  static void begin(Ref self) {
    AsyncRetryOperation& op = *self.get();
    op.guard([&] {
      op.cancels_.watchToken(op.options_.cancel, op.handlerAllocator(), &op);
      op.now_ = op.readClock();
      op.perform(op.machine_.step(op.now_, RetryInput::start()));
    });
    stepDone(std::move(self));
  }

  // A cancel from the handler's slot or the cancel token.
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
    if (!runsInThisThread(op.stepExecutor())) {
      // Carried onto the executor, where it goes on without asking again (an
      // executor that cannot tell would carry it on for ever).
      asio::dispatch(
          op.stepExecutor(),
          CarriedStep(
              op.handlerAllocator(),
              [self = std::move(self), code,
               kept = std::decay_t<V>(std::forward<V>(value))]() mutable {
                attemptEndedHere(std::move(self), code, std::move(kept));
              }));
      return;
    }
    attemptEndedHere(std::move(self), code, std::forward<V>(value));
  }

  // The rest of attemptEnded, on the step executor.
  template <class V>
  static void attemptEndedHere(Ref self, std::error_code code, V&& value) {
    AsyncRetryOperation& op = *self.get();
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
          const auto timedOut = std::make_error_code(std::errc::timed_out);
          op.perform(op.machine_.step(
              now, RetryInput::failedWith(timedOut, RetryDecision::retry())));
        } else {
          op.perform(op.machine_.step(now, RetryInput::failedWith(code)));
        }
      });
    }
    stepDone(std::move(self));
  }

  // The timer ended, on the step executor: a wait between attempts
  // (`attempt` 0), or the timeout of attempt number `attempt`.
  static void timerEnded(Ref self, std::error_code code,
                         std::uint32_t attempt) {
    AsyncRetryOperation& op = *self.get();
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

  // Called by the slot's handler and the cancel token's callback, on any
  // thread: takes a reference unless the operation is already on its way
  // out, and posts the cancel to the step executor.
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
      asio::post(stepExecutor(),
                 PostedStep<AsyncRetryOperation>(
                     Ref(this), PostedStep<AsyncRetryOperation>::Kind::cancel));
    } catch (...) {
      // Out of memory: the cancel is lost; its reference went back.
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
  using ValueSlot =
      std::conditional_t<std::is_void_v<T>, NoValue, std::optional<T>>;

  template <class H, class I>
  AsyncRetryOperation(H&& handler, const Executor& executor, I&& initiation,
                      const RetryPolicy& policy, RetryOptions options)
      : attempting_(false),
        waiting_(false),
        timeoutArmed_(false),
        timedOut_(false),
        abandoned_(false),
        slotWatched_(false),
        handlerWork_(HandlerWorkOf<Handler, Executor>::make(handler, executor)),
        handler_(std::forward<H>(handler)),
        work_(asio::prefer(executor,
                           asio::execution::outstanding_work_t::tracked)),
        initiation_(std::forward<I>(initiation)),
        options_(std::move(options)),
        machine_(policy, options_),
        timer_(executor) {}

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

  // Whether the run is neither over nor abandoned.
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
        interrupt();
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

  // Stops what is in flight: wakes the wait (or drops the attempt's
  // timeout, which a stopped attempt no longer needs), stops the attempt.
  void interrupt() {
    timer_.cancel();
    if (attempting_) {
      attemptSignal_.emit(asio::cancellation_type::terminal);
    }
  }

  // Ends the run because an exception passes out of a step: one gaveUp
  // event, the slot cleared, the timer and the attempt told to stop. The
  // operation goes once they have come back; it never completes.
  void abandon() noexcept {
    abandoned_ = true;
    machine_.abandon();
    clearSlot();
    try {
      interrupt();
    } catch (...) {
      // The exception passing out is the one to see.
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
      operation->destroy(operation->handlerAllocator());
      return;
    }
    operation->complete();
  }

  // Frees the operation, then hands the handler its arguments on the
  // handler's executor, so that the handler may reuse the memory.
  void complete() {
    const RetryReport report = machine_.report(readClock());
    const std::error_code code =
        completionCodeFor(report.reason, machine_.lastCode());
    clearSlot();
    const HandlerAllocator allocator = handlerAllocator();
    Handler handler(std::move(handler_));
    const Executor io = timer_.get_executor();
    // Held until the handler is queued on its executor.
    [[maybe_unused]] const auto handlerWork(std::move(handlerWork_));
    if constexpr (std::is_void_v<T>) {
      destroy(allocator);
      dispatchCompletion(std::move(handler), io, std::error_code(code),
                         RetryReport(report));
    } else {
      std::optional<T> value(std::move(value_));
      destroy(allocator);
      dispatchCompletion(std::move(handler), io, std::error_code(code),
                         std::move(value), RetryReport(report));
    }
  }

  // Frees the operation with the handler's allocator, read beforehand.
  void destroy(const HandlerAllocator& handlerAllocator) noexcept {
    clearSlot();
    // After this no cancel callback runs or will run; one that ran took a
    // reference, so none is queued now.
    cancels_.unwatchToken(handlerAllocator);
    Allocator allocator(handlerAllocator);
    this->~AsyncRetryOperation();
    std::allocator_traits<Allocator>::deallocate(allocator, this, 1);
  }

  // Empties the handler's slot if the operation filled it (every way out).
  void clearSlot() noexcept {
    if (slotWatched_) {
      slotWatched_ = false;
      asio::get_associated_cancellation_slot(handler_).clear();
    }
  }

  // Small members first, in one word; the constructor sets the bit-fields.
  std::atomic<std::uint32_t> references_{1};
  // NOLINTBEGIN(modernize-use-default-member-init)
  bool attempting_ : 1;    // an attempt is in flight
  bool waiting_ : 1;       // a wait between attempts is pending
  bool timeoutArmed_ : 1;  // the timer holds the attempt's timeout
  bool timedOut_ : 1;      // the attempt in flight hit its timeout
  bool abandoned_ : 1;     // an exception ended the run
  bool slotWatched_ : 1;   // the handler's slot holds SlotCancellation
  // NOLINTEND(modernize-use-default-member-init)
  ValueSlot value_;  // the last value an attempt gave, for asyncRetry<T>
  // Work counted on the handler's executor (if its own) and the step's.
  typename HandlerWorkOf<Handler, Executor>::type handlerWork_;
  Handler handler_;
  Work work_;
  Initiation initiation_;
  RetryOptions options_;
  RetryMachine machine_;             // refers to options_
  Timer timer_;                      // its executor is the step executor
  Attempt attempt_;                  // what the attempt in flight was given
  std::chrono::nanoseconds wait_{};  // the length of the wait in progress
  std::chrono::nanoseconds now_{};   // the time last read
  asio::cancellation_signal attemptSignal_;
  OutsideCancels<AsyncRetryOperation> cancels_;
};

}  // namespace detail
}  // namespace v3
}  // namespace idioms

#endif  // IDIOMS_RETRY_DETAIL_ASYNC_RETRY_OP_HPP
