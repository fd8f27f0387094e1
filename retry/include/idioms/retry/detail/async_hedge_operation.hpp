// The operation behind asyncHedge, a thin driver of a HedgeMachine on Asio:
// it holds the machine, the timer and the attempts in flight, and turns what
// completes into inputs; every decision is the machine's. What every
// asynchronous operation does besides (the handler, its slot and memory,
// the references, the threads, the cancels, the completion) is its core's.
//
// Internal to <idioms/retry/asio_hedge.hpp>: may change in any release.

#ifndef IDIOMS_RETRY_DETAIL_ASYNC_HEDGE_OPERATION_HPP
#define IDIOMS_RETRY_DETAIL_ASYNC_HEDGE_OPERATION_HPP

#include <algorithm>
#include <asio/cancellation_signal.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "idioms/retry/attempt.hpp"
#include "idioms/retry/cancel.hpp"
#include "idioms/retry/detail/async_operation_core.hpp"
#include "idioms/retry/hedge_machine.hpp"
#include "idioms/retry/hedge_policy.hpp"
#include "idioms/retry/policy.hpp"

namespace idioms {
inline namespace v3 {
namespace detail {

// One asyncHedge call, allocated with the completion handler's allocator
// (its attempts' states beside it, with the same) and never moved. Its
// steps run on a strand of its own over the I/O executor, so that several
// attempts may complete at once on an io_context that several threads run,
// and one thread at a time touches the members.
template <class Handler, class IoExecutor, class Initiation, class T>
class AsyncHedgeOperation
    : public AsyncOperationCore<
          AsyncHedgeOperation<Handler, IoExecutor, Initiation, T>, Handler,
          asio::strand<IoExecutor>> {
  using Core = AsyncOperationCore<AsyncHedgeOperation, Handler,
                                  asio::strand<IoExecutor>>;

 public:
  using StepExecutor = asio::strand<IoExecutor>;
  using Value = T;
  struct NoValue {};
  using Ref = typename Core::Ref;
  // Any cancellation of the call stops every attempt: none of a hedge's
  // work is kept for a caller who asked it to stop.
  static constexpr asio::cancellation_type kSlotCancels =
      asio::cancellation_type::terminal | asio::cancellation_type::partial |
      asio::cancellation_type::total;

  template <class H, class I>
  static void start(H&& handler, const IoExecutor& io, I&& initiation,
                    const HedgePolicy& policy, const RetryOptions& options) {
    Core::launch(std::forward<H>(handler), io, std::forward<I>(initiation),
                 policy, options);
  }

  // The strand, kept in the timer (read non-const).
  [[nodiscard]] StepExecutor stepExecutor() noexcept {
    return timer_.get_executor();
  }
  [[nodiscard]] asio::cancellation_slot attemptSlot(
      std::uint32_t attempt) noexcept {
    return attempts_[attempt - 1].signal.slot();
  }

 private:
  friend Core;
  friend HandlerMemory<AsyncHedgeOperation>;
  using Timer =
      asio::basic_waitable_timer<std::chrono::steady_clock,
                                 asio::wait_traits<std::chrono::steady_clock>,
                                 StepExecutor>;
  static constexpr std::uint32_t kMax = HedgePolicy::kMaxAttempts;
  using ValueSlot =
      std::conditional_t<std::is_void_v<T>, NoValue, std::optional<T>>;
  // What the call keeps of one attempt it may send.
  struct AttemptState {
    Attempt context;  // promised to the initiation until its handler runs
    asio::cancellation_signal signal;
    std::optional<CancelSource> source;  // the attempt's own token
    ValueSlot value;                     // what it gave, for asyncHedge<T>
  };
  // As many as the policy may send, and no more: most hedges send two of
  // the kMax a policy may ask for. From the handler's allocator, as the
  // operation is.
  using AttemptStates = std::vector<
      AttemptState,
      typename std::allocator_traits<typename Core::HandlerAllocator>::
          template rebind_alloc<AttemptState>>;

  template <class H, class I>
  AsyncHedgeOperation(H&& handler, const IoExecutor& io, I&& initiation,
                      const HedgePolicy& policy, const RetryOptions& options)
      : Core(std::forward<H>(handler)),
        cancel_(options.cancel),
        initiation_(std::forward<I>(initiation)),
        machine_(policy, options),
        timer_(StepExecutor(io)),
        attempts_(
            std::clamp<std::uint32_t>(policy.maxAttempts, 1, kMax),
            typename AttemptStates::allocator_type(this->handlerAllocator())) {}

  static std::uint16_t bitOf(std::uint32_t attempt) noexcept {
    return static_cast<std::uint16_t>(1U << (attempt - 1));
  }
  static std::chrono::nanoseconds now() {
    return std::chrono::steady_clock::now().time_since_epoch();
  }

  // What the core asks of its derived operations.
  [[nodiscard]] IoExecutor completionExecutor() noexcept {
    return timer_.get_executor().get_inner_executor();
  }
  [[nodiscard]] const CancelToken& cancelToken() const noexcept {
    return cancel_;
  }
  [[nodiscard]] bool finished() const noexcept { return machine_.done(); }

  void started(Ref& self) { run(self, HedgeInput::start()); }
  void cancelled(Ref& self) { run(self, HedgeInput::cancel()); }

  template <class V>
  void attemptFinished(Ref& self, std::uint32_t attempt, std::error_code code,
                       V&& value) {
    if ((live_ & bitOf(attempt)) == 0) {
      return;  // the end of an attempt whose initiation threw
    }
    live_ &= static_cast<std::uint16_t>(~bitOf(attempt));
    AttemptState& ended = attempts_[attempt - 1];
    ended.source.reset();
    if constexpr (!std::is_void_v<T> &&
                  !std::is_same_v<std::decay_t<V>, NoValue>) {
      ended.value.emplace(std::forward<V>(value));
    }
    run(self, code ? HedgeInput::failedWith(attempt, code)
                   : HedgeInput::succeeded(attempt));
  }

  void timerFinished(Ref& self, std::error_code code, std::uint32_t /*tag*/) {
    if (!code && timer_.expiry() <= std::chrono::steady_clock::now()) {
      armedAt_.reset();  // the wait for it is over: arm again if asked
    }
    if (!code && !this->abandoned() && !machine_.done()) {
      run(self, HedgeInput::timer());
    }
  }

  // Steps the machine and does what it says. Once abandoned, the machine
  // takes the ends of the attempts and asks for nothing.
  void run(Ref& self, const HedgeInput& input) {
    const HedgeAction action = machine_.step(now(), input);
    if (this->abandoned()) {
      return;
    }
    for (std::uint32_t n = 1; n <= machine_.attemptsSent(); ++n) {
      if (action.cancels(n)) {
        stopAttempt(n);
      }
    }
    for (std::uint32_t n = 1; n <= machine_.attemptsSent(); ++n) {
      if (action.starts(n)) {
        startAttempt(n, action);
      }
    }
    // A decided call keeps no timer: its wait would hold the completion.
    arm(self, machine_.done() ? std::nullopt : action.timerAt);
  }

  // Starts attempt `n`, with a token of its own that fires when it is
  // stopped, for an initiation that cannot hand the slot on.
  void startAttempt(std::uint32_t n, const HedgeAction& action) {
    live_ |= bitOf(n);
    try {
      AttemptState& state = attempts_[n - 1];
      state.context = machine_.attempt(n);
      state.source.emplace();
      state.context.cancel = state.source->token();
      initiation_(std::as_const(state.context),
                  AttemptHandler<AsyncHedgeOperation>(this->newRef(), n));
    } catch (...) {
      // This one and those after it in the action never started.
      std::uint16_t never = 0;
      for (std::uint32_t m = n; m <= attempts_.size(); ++m) {
        never |= action.starts(m) ? bitOf(m) : std::uint16_t{0};
      }
      live_ &= static_cast<std::uint16_t>(~never);
      neverStarted_ = never;
      throw;
    }
  }

  // Asks attempt `n` to stop, through its slot and its own token.
  void stopAttempt(std::uint32_t n) {
    AttemptState& state = attempts_[n - 1];
    state.signal.emit(asio::cancellation_type::terminal);
    if (state.source) {
      state.source->cancel();
    }
  }

  // Keeps one wait on the timer for the time the machine asked for.
  void arm(Ref& self, const std::optional<std::chrono::nanoseconds>& at) {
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
    this->armTimer(self, timer_, 0);
  }

  // An exception passes out of a step: one gaveUp event, the attempts in
  // flight and the timer told to stop.
  void abandonRun() noexcept {
    const HedgeAction action = machine_.abandon(neverStarted_);
    try {
      for (std::uint32_t n = 1; n <= attempts_.size(); ++n) {
        if (action.cancels(n) && (live_ & bitOf(n)) != 0) {
          stopAttempt(n);
        }
      }
      armedAt_.reset();
      timer_.cancel();
    } catch (...) {
      // The exception passing out is the one to see.
    }
  }

  // Builds the completion's arguments from the decided call, and completes.
  void complete() {
    const HedgeReport report = machine_.report();
    const std::error_code code =
        completionCodeFor(report.reason, machine_.lastCode());
    if constexpr (std::is_void_v<T>) {
      this->completeWith(code, report);
    } else {
      const std::uint32_t from =
          report.winner != 0 ? report.winner : machine_.lastFailed();
      std::optional<T> value;
      if (from != 0 && attempts_[from - 1].value) {
        value.emplace(std::move(*attempts_[from - 1].value));
      }
      this->completeWith(code, std::move(value), report);
    }
  }

  std::uint16_t live_ = 0;          // attempts started and not yet ended
  std::uint16_t neverStarted_ = 0;  // what a throwing initiation left unsent
  CancelToken cancel_;  // the options' token, which the core watches
  Initiation initiation_;
  HedgeMachine machine_;  // keeps its own copy of what it calls
  Timer timer_;           // its executor is the strand
  std::optional<std::chrono::nanoseconds> armedAt_;
  AttemptStates attempts_;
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
