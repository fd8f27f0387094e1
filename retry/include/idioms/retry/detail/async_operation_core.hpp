// What asyncRetry and asyncHedge share: one operation core that owns the
// completion handler and everything about it (its memory, its cancellation
// slot, the work counted on its executor), counts the references that the
// handlers it hands out hold, carries every step onto the step executor,
// turns the options' cancel token and the slot into posted cancels, ends the
// run when a step throws, and completes once the last reference comes back.
// The retry and the hedge operations derive from it and only turn their
// machine's actions into I/O.
//
// A derived operation `Derived` provides:
//   StepExecutor stepExecutor() noexcept;     the executor every step runs on
//   Fallback completionExecutor() noexcept;   the handler's fallback executor
//   asio::cancellation_slot attemptSlot(std::uint32_t attempt) noexcept;
//   const CancelToken& cancelToken() const noexcept;  the options' token
//   void started(Ref& self);                  the first step
//   void cancelled(Ref& self);                a cancel from outside
//   template <class V>
//   void attemptFinished(Ref& self, std::uint32_t attempt,
//                        std::error_code code, V&& value);
//   void timerFinished(Ref& self, std::error_code code, std::uint32_t tag);
//   bool finished() const noexcept;           the machine is done
//   void complete();                          builds the arguments and
//                                             calls completeWith()
//   void abandonRun() noexcept;               a step threw: tell the
//                                             machine and stop what is in
//                                             flight
//   static constexpr asio::cancellation_type kSlotCancels;
//
// Internal to <idioms/retry/asio.hpp> and <idioms/retry/asio_hedge.hpp>:
// may change in any release.

#ifndef IDIOMS_RETRY_DETAIL_ASYNC_OPERATION_CORE_HPP
#define IDIOMS_RETRY_DETAIL_ASYNC_OPERATION_CORE_HPP

#include <asio/associated_allocator.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/dispatch.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <cstdint>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>

#include "idioms/retry/cancel.hpp"
#include "idioms/retry/detail/async_completion.hpp"
#include "idioms/retry/detail/async_executors.hpp"
#include "idioms/retry/detail/async_handler_memory.hpp"
#include "idioms/retry/detail/async_operation_cancels.hpp"
#include "idioms/retry/detail/async_operation_handlers.hpp"

namespace idioms {
inline namespace v3 {
namespace detail {

template <class Derived, class Handler, class StepExecutor>
class AsyncOperationCore {
 public:
  using HandlerAllocator = asio::associated_allocator_t<Handler>;
  using Ref = OperationRef<Derived>;

  AsyncOperationCore(const AsyncOperationCore&) = delete;
  AsyncOperationCore& operator=(const AsyncOperationCore&) = delete;
  AsyncOperationCore(AsyncOperationCore&&) = delete;
  AsyncOperationCore& operator=(AsyncOperationCore&&) = delete;

  [[nodiscard]] HandlerAllocator handlerAllocator() const noexcept {
    return asio::get_associated_allocator(handler_);
  }
  // The count of references, which a cancel from another thread adds to.
  [[nodiscard]] ReferenceCount& references() noexcept { return references_; }
  // Whether async_wait is being given the step's count (see armTimer).
  [[nodiscard]] bool timerArming() const noexcept { return arming_; }

  // Gives back a reference outside a step (a handler destroyed uncalled,
  // on whatever thread): the last frees the operation without completing.
  static void release(Derived* operation) noexcept {
    if (operation->references_.drop()) {
      operation->destroy(operation->handlerAllocator());
    }
  }

  // The first step, posted by launch().
  static void begin(Ref self) {
    Derived& op = *self.get();
    if constexpr (kIsStrand<StepExecutor>) {
      if (!runsInThisThread(op.stepExecutor())) {
        // Posted to the strand's own executor (see launch): now into the
        // strand, from inside run(), where what throws passes out of it.
        // Nothing of the state that the strand's steps write is read here:
        // a cancel may be running on the strand already.
        asio::dispatch(op.stepExecutor(),
                       CarriedStep(op.handlerAllocator(),
                                   [self = std::move(self)]() mutable {
                                     begin(std::move(self));
                                   }));
        return;
      }
    }
    if (!op.launchFailed_) {
      op.guard([&] {
        op.begun_ = true;
        op.countWork();
        op.watchToken();
        op.started(self);
        if (op.cancelledEarly_ && !op.abandoned_ && !op.finished()) {
          op.cancelled(self);
        }
      });
    }
    stepDone(std::move(self));
  }

  // The completion of an operation that ended before launch() let go.
  static void finishLate(Ref self) { stepDone(std::move(self)); }

  // A cancel from the handler's slot or the cancel token, posted. One that
  // reaches the step executor before the first step (which enters a strand
  // later than a cancel posted straight to it) is kept for that step.
  static void cancelArrived(Ref self) {
    Derived& op = *self.get();
    if (!op.begun_) {
      op.cancelledEarly_ = true;
    } else if (!op.abandoned_ && !op.finished()) {
      op.guard([&] { op.cancelled(self); });
    }
    stepDone(std::move(self));
  }

  // Attempt `attempt` completed its handler with `code` (and a value), on
  // whatever thread: carried onto the step executor unless it runs there.
  template <class V>
  static void attemptEnded(Ref self, std::uint32_t attempt,
                           std::error_code code, V&& value) {
    Derived& op = *self.get();
    if (!runsInThisThread(op.stepExecutor())) {
      // Carried without asking again, as an executor that cannot tell its
      // thread would be asked for ever.
      asio::dispatch(
          op.stepExecutor(),
          CarriedStep(
              op.handlerAllocator(),
              [self = std::move(self), attempt, code,
               kept = std::decay_t<V>(std::forward<V>(value))]() mutable {
                attemptEndedHere(std::move(self), attempt, code,
                                 std::move(kept));
              }));
      return;
    }
    attemptEndedHere(std::move(self), attempt, code, std::forward<V>(value));
  }

  // The timer's handler, on the step executor.
  static void timerEnded(Ref self, std::error_code code, std::uint32_t tag) {
    Derived& op = *self.get();
    op.guard([&] { op.timerFinished(self, code, tag); });
    stepDone(std::move(self));
  }

 protected:
  template <class H>
  explicit AsyncOperationCore(H&& handler)
      : launchFailed_(false),
        begun_(false),
        cancelledEarly_(false),
        abandoned_(false),
        slotWatched_(false),
        arming_(false),
        handler_(std::forward<H>(handler)) {}
  ~AsyncOperationCore() = default;

  // Makes the operation with the handler's allocator, watches the
  // handler's slot from here, inside the initiating call (a cancel emitted
  // as soon as it returns must be seen), and posts the first step; runs
  // nothing of the caller's. When the post throws, the call throws, the
  // slot is empty again, no work was counted (the io_context neither stops
  // nor waits for this operation), and the operation is freed uncompleted.
  // A strand's first step is posted to the executor under it, and enters
  // the strand from there: a post to a strand that runs out of memory may
  // leave the step queued in the strand for good, and stops an io_context
  // that had no other work as it gives up.
  template <class H, class... Args>
  static void launch(H&& handler, Args&&... args) {
    Derived* operation =
        Memory::make(asio::get_associated_allocator(handler),
                     std::forward<H>(handler), std::forward<Args>(args)...);
    // A count held across the post, which may destroy the step it was given
    // as it throws: the operation is still there in the handler below.
    operation->references_.add();
    try {
      operation->watchSlot();
      asio::post(launchExecutor(operation->stepExecutor()),
                 PostedStep<Derived>(Ref(operation),
                                     PostedStep<Derived>::Kind::start));
    } catch (...) {
      operation->launchFailed_ = true;
      operation->clearSlot();
      release(operation);
      throw;
    }
    if (operation->references_.drop()) {
      // The last count: another thread ran the whole operation meanwhile.
      // Its completion is posted, never run inside the initiating call.
      operation->references_.add();
      asio::post(launchExecutor(operation->stepExecutor()),
                 PostedStep<Derived>(Ref(operation),
                                     PostedStep<Derived>::Kind::finish));
    }
  }

  Ref newRef() noexcept {
    references_.add();
    return Ref(self());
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

  [[nodiscard]] bool abandoned() const noexcept { return abandoned_; }
  // Whether a cancel of this operation alone can come through the slot.
  [[nodiscard]] bool slotWatched() const noexcept { return slotWatched_; }

  // Starts a wait of `timer`. Its handler takes the step's own reference,
  // if the step still holds it, sparing two atomic updates: the handler
  // runs on the step executor after this step, and nothing on another
  // thread ends it. A handler that async_wait drops as it throws (out of
  // memory) leaves that count alone while arming_ is set (see
  // ~TimerHandler): the step, still running, holds it again.
  template <class Timer>
  void armTimer(Ref& self, Timer& timer, std::uint32_t tag) {
    if (!self.owns()) {
      timer.async_wait(TimerHandler<Derived>(newRef(), tag));
      return;
    }
    arming_ = true;
    try {
      timer.async_wait(TimerHandler<Derived>(std::move(self), tag));
    } catch (...) {
      arming_ = false;
      self.reown();
      throw;
    }
    arming_ = false;
  }

  // Frees the operation, then hands the handler `args` on its associated
  // executor (else the derived operation's fallback), so that the handler
  // may reuse the memory. The arguments must not refer into the state.
  template <class... Args>
  void completeWith(Args... args) {
    clearSlot();
    const HandlerAllocator allocator = handlerAllocator();
    Handler handler(std::move(handler_));
    const auto fallback = self()->completionExecutor();
    // Held until the handler is queued on its executor.
    [[maybe_unused]] const auto handlerWork(std::move(handlerWork_));
    destroy(allocator);
    dispatchCompletion(std::move(handler), fallback, std::move(args)...);
  }

 private:
  using Memory = HandlerMemory<Derived>;
  friend Memory;
  using Work = std::decay_t<decltype(asio::prefer(
      std::declval<const StepExecutor&>(),
      asio::execution::outstanding_work_t::tracked))>;

  Derived* self() noexcept { return static_cast<Derived*>(this); }

  // Where the first step is posted: under the strand, if it is one.
  static auto launchExecutor(const StepExecutor& executor) {
    if constexpr (kIsStrand<StepExecutor>) {
      return executor.get_inner_executor();
    } else {
      return executor;
    }
  }

  // The work the operation counts while it runs, taken by its first step:
  // on the step executor, so that its io_context keeps running while an
  // attempt is in flight somewhere else, and on the handler's executor if
  // it has its own.
  void countWork() {
    work_.emplace(asio::prefer(self()->stepExecutor(),
                               asio::execution::outstanding_work_t::tracked));
    handlerWork_.emplace(HandlerWorkOf<Handler, StepExecutor>::make(
        handler_, self()->stepExecutor()));
  }

  // Installs the forwarding of the handler's cancellation slot, if the
  // caller connected one.
  void watchSlot() {
    slotWatched_ = OutsideCancels<Derived>::watchSlot(handler_, self(),
                                                      Derived::kSlotCancels);
  }
  // Empties the handler's slot if the operation filled it (every way out).
  void clearSlot() noexcept {
    if (slotWatched_) {
      slotWatched_ = false;
      asio::get_associated_cancellation_slot(handler_).clear();
    }
  }
  void watchToken() {
    cancels_.watchToken(self()->cancelToken(), handlerAllocator(), self());
  }

  // Ends the run because an exception passes out of a step: the slot
  // cleared, the machine told, what is in flight stopped. The operation
  // goes once all it handed out has come back; it never completes.
  void abandon() noexcept {
    if (abandoned_) {
      return;
    }
    abandoned_ = true;
    clearSlot();
    self()->abandonRun();
  }

  // Attempt `attempt` ended, on the step executor: its signal is emptied
  // first, as the handler it holds belongs to an operation that is over.
  template <class V>
  static void attemptEndedHere(Ref self, std::uint32_t attempt,
                               std::error_code code, V&& value) {
    Derived& op = *self.get();
    op.attemptSlot(attempt).clear();
    op.guard([&] {
      op.attemptFinished(self, attempt, code, std::forward<V>(value));
    });
    stepDone(std::move(self));
  }

  // The end of a step that ran: gives its reference back, and with the
  // last one of a finished run, completes.
  static void stepDone(Ref self) {
    if (!self.owns()) {
      return;  // handed to the timer, whose handler will come back
    }
    Derived* operation = self.take();
    if (!operation->references_.drop()) {
      return;
    }
    if (operation->abandoned_ || !operation->finished()) {
      operation->destroy(operation->handlerAllocator());
      return;
    }
    operation->complete();
  }

  // Frees the operation with the handler's allocator, read beforehand.
  void destroy(const HandlerAllocator& allocator) noexcept {
    clearSlot();
    // After this no cancel callback runs or will run; one that ran took a
    // reference, so none is queued now.
    cancels_.unwatchToken(allocator);
    Memory::free(self(), allocator);
  }

  ReferenceCount references_;
  // NOLINTBEGIN(modernize-use-default-member-init)
  bool launchFailed_ : 1;  // the initiating call threw: the start runs nothing
  bool begun_ : 1;         // the first step has run
  bool cancelledEarly_ : 1;  // a cancel came before the first step
  bool abandoned_ : 1;       // an exception ended the run
  bool slotWatched_ : 1;     // the handler's slot holds SlotCancellation
  bool arming_ : 1;          // the timer's handler holds the step's count
  // NOLINTEND(modernize-use-default-member-init)
  Handler handler_;
  std::optional<Work> work_;
  std::optional<typename HandlerWorkOf<Handler, StepExecutor>::type>
      handlerWork_;
  OutsideCancels<Derived> cancels_;
};

}  // namespace detail
}  // namespace v3
}  // namespace idioms

#endif  // IDIOMS_RETRY_DETAIL_ASYNC_OPERATION_CORE_HPP
