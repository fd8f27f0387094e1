// The state of one asyncHedge call and its steps, all on a strand over the
// I/O executor. Internal to <idioms/retry/asio_hedge.hpp>.

#ifndef IDIOMS_RETRY_DETAIL_ASYNC_HEDGE_OPERATION_HPP
#define IDIOMS_RETRY_DETAIL_ASYNC_HEDGE_OPERATION_HPP

#include <array>
#include <asio/associated_allocator.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/dispatch.hpp>
#include <asio/error.hpp>
#include <asio/execution/executor.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>

#include "idioms/retry/attempt.hpp"
#include "idioms/retry/cancel.hpp"
#include "idioms/retry/detail/async_handler_memory.hpp"
#include "idioms/retry/detail/async_retry_completion.hpp"
#include "idioms/retry/detail/hedge_handlers.hpp"
#include "idioms/retry/hedge_machine.hpp"
#include "idioms/retry/hedge_policy.hpp"
#include "idioms/retry/policy.hpp"

namespace idioms {
inline namespace v3 {
namespace detail {

// One asyncHedge call: the handler, the options and the machine, the timer,
// and per attempt its context, its cancellation signal and its value; made
// once with the handler's allocator and never moved.
template <class Handler, class IoExecutor, class Initiation, class T>
class AsyncHedgeOperation {
 public:
  using Strand = asio::strand<IoExecutor>;
  using HandlerAllocator = asio::associated_allocator_t<Handler>;
  using Step = HedgeStep<AsyncHedgeOperation>;
  using Ref = HedgeRef<AsyncHedgeOperation>;

  template <class H, class I>
  static void start(H&& handler, const IoExecutor& io, I&& initiation,
                    const HedgePolicy& policy, const RetryOptions& options) {
    AsyncHedgeOperation* operation = Memory::make(
        asio::get_associated_allocator(handler), std::forward<H>(handler), io,
        std::forward<I>(initiation), policy, options);
    // Nothing of the caller's runs here: the first step is posted to the
    // strand, so that the initiating call may come from any thread.
    asio::post(operation->strand_, Step(*operation, Step::What::start));
  }

  AsyncHedgeOperation(const AsyncHedgeOperation&) = delete;
  AsyncHedgeOperation& operator=(const AsyncHedgeOperation&) = delete;
  AsyncHedgeOperation(AsyncHedgeOperation&&) = delete;
  AsyncHedgeOperation& operator=(AsyncHedgeOperation&&) = delete;

  ~AsyncHedgeOperation() {
    if (bridge_) {
      bridge_->callback.reset();  // waits for one running on another thread
      bridge_->operation = nullptr;
    }
    clearSlot();
  }

  void begin(Step& self) {
    watchCancels();
    run(self, HedgeInput::start());
  }

  void attemptEnded(Step& self, std::uint32_t n, const std::error_code& code) {
    const auto bit = static_cast<std::uint16_t>(1U << (n - 1));
    if ((live_ & bit) == 0) {
      return;  // the end of an attempt whose initiation threw
    }
    live_ &= static_cast<std::uint16_t>(~bit);
    signals_[n - 1].slot().clear();
    run(self,
        code ? HedgeInput::failedWith(n, code) : HedgeInput::succeeded(n));
  }

  template <class V>
  void attemptEnded(Step& self, std::uint32_t n, const std::error_code& code,
                    V&& value) {
    static_assert(!std::is_void_v<T>,
                  "the attempt's handler was given a value: name its type "
                  "as asyncHedge<T>");
    if constexpr (!std::is_void_v<T>) {
      if ((live_ & (1U << (n - 1))) != 0) {
        values_[n - 1].emplace(std::forward<V>(value));
      }
      attemptEnded(self, n, code);
    }
  }

  void timerEnded(Step& self, const std::error_code& code) {
    --timerWaits_;
    if (!code && timer_.expiry() <= std::chrono::steady_clock::now()) {
      armedAt_.reset();  // the wait for it is over: arm again if asked
    }
    if (!code && !machine_.done()) {
      run(self, HedgeInput::timer());
    } else {
      completeIfOver(self);
    }
  }

  // From HedgeCancelStep, on the strand.
  void cancelled() {
    if (!machine_.done()) {
      Ref self(*this);
      run(self, HedgeInput::cancel());
    }
  }

  // Destroys the operation and gives its memory back to the handler's
  // allocator; called by the last reference.
  static void free(AsyncHedgeOperation* operation) noexcept {
    // A copy: the allocator is a member of what goes.
    const HandlerAllocator allocator(operation->allocator_);
    Memory::free(operation, allocator);
  }

 private:
  using Memory = HandlerMemory<AsyncHedgeOperation>;
  friend Memory;
  using HandlerExecutor = asio::associated_executor_t<Handler, IoExecutor>;
  using HandlerWork = std::decay_t<decltype(asio::prefer(
      std::declval<const HandlerExecutor&>(),
      asio::execution::outstanding_work_t::tracked))>;
  using Timer =
      asio::basic_waitable_timer<std::chrono::steady_clock,
                                 asio::wait_traits<std::chrono::steady_clock>,
                                 IoExecutor>;
  using Bridge = HedgeBridge<AsyncHedgeOperation>;
  static constexpr std::uint32_t kMax = HedgePolicy::kMaxAttempts;

  friend class HedgeRef<AsyncHedgeOperation>;

  template <class H, class I>
  AsyncHedgeOperation(H&& handler, const IoExecutor& io, I&& initiation,
                      const HedgePolicy& policy, RetryOptions options)
      : allocator_(asio::get_associated_allocator(handler)),
        strand_(io),
        handlerWork_(
            asio::prefer(asio::get_associated_executor(handler, io),
                         asio::execution::outstanding_work_t::tracked)),
        handler_(std::forward<H>(handler)),
        options_(std::move(options)),
        initiation_(std::forward<I>(initiation)),
        machine_(policy, options_),
        timer_(io) {}

  static std::chrono::nanoseconds now() {
    return std::chrono::steady_clock::now().time_since_epoch();
  }

  // Turns options.cancel and the handler's slot into a cancel on the
  // strand; both may fire on any thread, so they only post.
  void watchCancels() {
    auto slot = asio::get_associated_cancellation_slot(handler_);
    if (!options_.cancel.canBeCancelled() && !slot.is_connected()) {
      return;
    }
    using BridgeAllocator = typename std::allocator_traits<
        HandlerAllocator>::template rebind_alloc<Bridge>;
    bridge_ = std::allocate_shared<Bridge>(BridgeAllocator(allocator_));
    bridge_->operation = this;
    if (options_.cancel.canBeCancelled()) {
      bridge_->callback.emplace(
          options_.cancel, [bridge = bridge_.get(), strand = strand_] {
            // The bridge owns this callback and so outlives it; the posted
            // step holds a reference of its own.
            asio::post(strand, HedgeCancelStep<AsyncHedgeOperation>{
                                   bridge->shared_from_this()});
          });
    }
    if (slot.is_connected()) {
      slot.template emplace<HedgeSlotCancel<AsyncHedgeOperation>>(
          HedgeSlotCancel<AsyncHedgeOperation>{bridge_, strand_});
      slotWatched_ = true;
    }
  }

  void clearSlot() noexcept {
    if (slotWatched_) {
      slotWatched_ = false;
      asio::get_associated_cancellation_slot(handler_).clear();
    }
  }

  // Steps the machine and does what it says. What the observer, a
  // classifier or the initiation throws passes out of this step (and of
  // the io_context's run); the call is abandoned then: its attempts are
  // cancelled and, once they have ended, it is freed without completing.
  void run(Ref& self, const HedgeInput& input) {
    HedgeAction action;
    try {
      // Once abandoned, the machine takes the ends and asks for nothing.
      action = machine_.step(now(), input);
    } catch (...) {
      abandon(0);
      throw;
    }
    if (abandoned_) {
      completeIfOver(self);
      return;
    }
    for (std::uint32_t n = 1; n <= machine_.attemptsSent(); ++n) {
      if (action.cancels(n)) {
        signals_[n - 1].emit(asio::cancellation_type::terminal);
      }
    }
    for (std::uint32_t n = 1; n <= machine_.attemptsSent(); ++n) {
      if (action.starts(n)) {
        startAttempt(n, action);
      }
    }
    arm(action.timerAt);
    completeIfOver(self);
  }

  void startAttempt(std::uint32_t n, const HedgeAction& action) {
    const auto bit = static_cast<std::uint16_t>(1U << (n - 1));
    attempts_[n - 1] = machine_.attempt(n);
    live_ |= bit;
    try {
      initiation_(
          std::as_const(attempts_[n - 1]),
          asio::bind_cancellation_slot(signals_[n - 1].slot(),
                                       Step(*this, Step::What::attempt, n)));
    } catch (...) {
      // This one and those after it in the action never started.
      std::uint16_t never = 0;
      for (std::uint32_t m = n; m <= kMax; ++m) {
        never |= action.starts(m) ? static_cast<std::uint16_t>(1U << (m - 1))
                                  : std::uint16_t{0};
      }
      live_ &= static_cast<std::uint16_t>(~never);
      abandon(never);
      throw;
    }
  }

  void abandon(std::uint16_t neverStarted) {
    abandoned_ = true;
    const HedgeAction action = machine_.abandon(neverStarted);
    for (std::uint32_t n = 1; n <= kMax; ++n) {
      if (action.cancels(n) && (live_ & (1U << (n - 1))) != 0) {
        signals_[n - 1].emit(asio::cancellation_type::terminal);
      }
    }
    arm(std::nullopt);
  }

  // Keeps one wait on the timer for the time the machine asked for.
  void arm(const std::optional<std::chrono::nanoseconds>& at) {
    if (at == armedAt_) {
      return;
    }
    armedAt_ = at;
    if (!at) {
      timer_.cancel();
      return;
    }
    timer_.expires_at(std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(*at)));
    ++timerWaits_;
    timer_.async_wait(Step(*this, Step::What::timer));
  }

  // Completes once every attempt has ended and no timer wait is left: only
  // `self` holds the operation then. The state is freed first, then the
  // handler runs on its own executor.
  void completeIfOver(Ref& self) {
    if (!machine_.done() || timerWaits_ != 0) {
      if (machine_.done()) {
        arm(std::nullopt);
      }
      return;
    }
    if (abandoned_ || references_ != 1) {
      return;
    }
    const HedgeReport report = machine_.report();
    const std::error_code code = completionCode(report);
    clearSlot();
    // Held until the handler is queued on its executor.
    [[maybe_unused]] const HandlerWork work(std::move(handlerWork_));
    Handler handler(std::move(handler_));
    const IoExecutor io = timer_.get_executor();
    if constexpr (std::is_void_v<T>) {
      self.reset();
      dispatchCompletion(std::move(handler), io, std::error_code(code),
                         HedgeReport(report));
    } else {
      const std::uint32_t from =
          report.winner != 0 ? report.winner : machine_.lastFailed();
      std::optional<T> value;
      if (from != 0 && values_[from - 1]) {
        value.emplace(std::move(*values_[from - 1]));
      }
      self.reset();
      dispatchCompletion(std::move(handler), io, std::error_code(code),
                         std::move(value), HedgeReport(report));
    }
  }

  // The code the call completes with, for the reason it ended.
  [[nodiscard]] std::error_code completionCode(
      const HedgeReport& report) const {
    return completionCodeFor(report.reason, machine_.lastCode());
  }

  std::uint32_t references_ = 0;
  std::uint32_t timerWaits_ = 0;  // waits on timer_ not yet ended
  std::uint16_t live_ = 0;        // attempts started and not yet ended
  bool abandoned_ = false;        // a callback threw: never complete
  bool slotWatched_ = false;      // the handler's slot forwards to this
  HandlerAllocator allocator_;
  Strand strand_;
  HandlerWork handlerWork_;
  Handler handler_;
  RetryOptions options_;
  Initiation initiation_;
  HedgeMachine machine_;
  Timer timer_;
  std::optional<std::chrono::nanoseconds> armedAt_;
  std::shared_ptr<Bridge> bridge_;
  std::array<Attempt, kMax> attempts_;
  std::array<asio::cancellation_signal, kMax> signals_;
  std::conditional_t<std::is_void_v<T>, std::array<bool, 1>,
                     std::array<std::optional<T>, kMax>>
      values_{};
};

// Starts the operation; the arguments arrive here once, also when the
// token defers the start.
template <class IoExecutor, class T>
struct InitiateAsyncHedge {
  IoExecutor executor;

  template <class Handler, class Initiation>
  void operator()(Handler&& handler, Initiation&& initiation,
                  const HedgePolicy& policy,
                  const RetryOptions& options) const {
    AsyncHedgeOperation<std::decay_t<Handler>, IoExecutor,
                        std::decay_t<Initiation>,
                        T>::start(std::forward<Handler>(handler), executor,
                                  std::forward<Initiation>(initiation), policy,
                                  options);
  }
};

}  // namespace detail
}  // namespace v3
}  // namespace idioms

#endif  // IDIOMS_RETRY_DETAIL_ASYNC_HEDGE_OPERATION_HPP
