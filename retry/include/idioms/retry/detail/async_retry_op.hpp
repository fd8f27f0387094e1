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
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>

#include "idioms/retry/attempt.hpp"
#include "idioms/retry/detail/async_handler_memory.hpp"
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
// the members; the count is atomic as a cancel from another thread takes one
// (see postCancel).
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
    AsyncRetryOperation* operation = Memory::make(
        asio::get_associated_allocator(handler), std::forward<H>(handler),
        executor, std::forward<I>(initiation), policy, options);
    Ref first(operation);  // the count's first, freeing it if these throw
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
  // Whether async_wait is being given the step's count (see armTimer).
  [[nodiscard]] bool timerArming() const noexcept { return arming_; }

  // Gives back one reference; the last frees the operation uncompleted.
  static void release(AsyncRetryOperation* operation) noexcept {
    if (operation->references_.drop()) {
      operation->destroy(operation->handlerAllocator());
    }
  }
  // The count of references, which a cancel from another thread adds to.
  [[nodiscard]] ReferenceCount& references() noexcept { return references_; }

  // The first step: registers the cancel token and starts the run.
  static void begin(Ref self) {
    AsyncRetryOperation& op = *self.get();
    op.guard([&] {
      op.cancels_.watchToken(op.callbacks_.cancel, op.handlerAllocator(), &op);
      op.perform(self, op.machine_.step(op.readClock(), RetryInput::start()));
    });
    stepDone(std::move(self));
  }

  // A cancel from the handler's slot or the cancel token.
  static void cancelArrived(Ref self) {
    AsyncRetryOperation& op = *self.get();
    if (op.live()) {
      op.guard([&] {
        op.perform(self, op.machine_.step(op.time(), RetryInput::cancel()));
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
          op.perform(self, op.machine_.step(now, RetryInput::succeeded()));
        } else if (op.timedOut_) {
          const auto timedOut = std::make_error_code(std::errc::timed_out);
          op.perform(self, op.machine_.step(
                               now, RetryInput::failedWith(
                                        timedOut, RetryDecision::retry())));
        } else {
          op.perform(self, op.machine_.step(now, RetryInput::failedWith(code)));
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
          op.waitEnded(self, code);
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

 private:
  using Memory = HandlerMemory<AsyncRetryOperation>;
  friend Memory;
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
                      const RetryPolicy& policy, const RetryOptions& options)
      : attempting_(false),
        waiting_(false),
        timeoutArmed_(false),
        timedOut_(false),
        abandoned_(false),
        slotWatched_(false),
        arming_(false),
        handlerWork_(HandlerWorkOf<Handler, Executor>::make(handler, executor)),
        handler_(std::forward<H>(handler)),
        work_(asio::prefer(executor,
                           asio::execution::outstanding_work_t::tracked)),
        initiation_(std::forward<I>(initiation)),
        // Of the options, only what the run calls is kept.
        callbacks_(static_cast<const RetryCallbacks&>(options)),
        machine_(policy, options, callbacks_),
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
    attempting_ = true;
    if (attempt_.timeout) {
      timeoutArmed_ = true;
      timer_.expires_after(*attempt_.timeout);
      armTimer(self, attempt_.number);
    }
    initiation_(std::as_const(attempt_),
                AttemptHandler<AsyncRetryOperation>(newRef()));
  }

  void startWait(Ref& self, std::chrono::nanoseconds wait) {
    waiting_ = true;
    timer_.expires_after(wait);
    armTimer(self, 0);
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
    references_.add();
    return Ref(this);
  }
  // Starts a wait of the timer. Its handler takes the step's own reference,
  // if the step still holds it, sparing two atomic updates: the handler runs
  // on the step executor after this step, and nothing on another thread ends
  // it. A handler that async_wait drops as it throws (out of memory) leaves
  // that count alone while arming_ is set (see ~TimerHandler): the step,
  // still running, holds it again.
  void armTimer(Ref& self, std::uint32_t attempt) {
    if (!self.owns()) {
      timer_.async_wait(TimerHandler<AsyncRetryOperation>(newRef(), attempt));
      return;
    }
    arming_ = true;
    try {
      timer_.async_wait(
          TimerHandler<AsyncRetryOperation>(std::move(self), attempt));
    } catch (...) {
      arming_ = false;
      self.reown();
      throw;
    }
    arming_ = false;
  }

  // The end of a step that ran: gives its reference back, and with the
  // last one of a finished run, completes.
  static void stepDone(Ref self) {
    if (!self.owns()) {
      return;  // handed to the timer, whose handler will come back
    }
    AsyncRetryOperation* operation = self.take();
    if (!operation->references_.drop()) {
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
    Memory::free(this, handlerAllocator);
  }

  // Empties the handler's slot if the operation filled it (every way out).
  void clearSlot() noexcept {
    if (slotWatched_) {
      slotWatched_ = false;
      asio::get_associated_cancellation_slot(handler_).clear();
    }
  }

  // Small members first, in one word; the constructor sets the bit-fields.
  ReferenceCount references_;
  // NOLINTBEGIN(modernize-use-default-member-init)
  bool attempting_ : 1;    // an attempt is in flight
  bool waiting_ : 1;       // a wait between attempts is pending
  bool timeoutArmed_ : 1;  // the timer holds the attempt's timeout
  bool timedOut_ : 1;      // the attempt in flight hit its timeout
  bool abandoned_ : 1;     // an exception ended the run
  bool slotWatched_ : 1;   // the handler's slot holds SlotCancellation
  bool arming_ : 1;        // the timer's handler holds the step's count
  // NOLINTEND(modernize-use-default-member-init)
  ValueSlot value_;  // the last value an attempt gave, for asyncRetry<T>
  // Work counted on the handler's executor (if its own) and the step's.
  typename HandlerWorkOf<Handler, Executor>::type handlerWork_;
  Handler handler_;
  Work work_;
  Initiation initiation_;
  RetryCallbacks callbacks_;
  RetryMachine machine_;  // refers to callbacks_
  Timer timer_;           // its executor is the step executor
  Attempt attempt_;       // what the attempt in flight was given
  asio::cancellation_signal attemptSignal_;
  OutsideCancels<AsyncRetryOperation> cancels_;
};

}  // namespace detail
}  // namespace v3
}  // namespace idioms

#endif  // IDIOMS_RETRY_DETAIL_ASYNC_RETRY_OP_HPP
