// Asynchronous retries on Asio: the general form's policy, options, events
// and report, with waits on an asio::steady_timer instead of a blocked
// thread, completed through any completion token.
//
//   auto connect = [&](const idioms::Attempt&, auto handler) {
//     socket.close();
//     socket.async_connect(endpoint, std::move(handler));
//   };
//   idioms::RetryOptions options;
//   options.retryOnError = idioms::retryOnTransientNetworkErrors();
//   idioms::asyncRetry(io.get_executor(), connect, policy, options,
//                      [](std::error_code ec, idioms::RetryReport report) {});
//
// Needs only Asio's headers (standalone Asio, 1.22 or later); the library
// itself does not depend on Asio. The CMake target is idioms::retry_asio.

#ifndef IDIOMS_RETRY_ASIO_HPP
#define IDIOMS_RETRY_ASIO_HPP

#include <asio/associated_allocator.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/bind_executor.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/compose.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>

#include "idioms/retry.hpp"

namespace idioms {
inline namespace v2 {

namespace detail {

// Returns `code` with Asio's own system category replaced by the standard
// one. Asio 1.22 reports socket errors in a category of its own that does
// not map them to the standard conditions, so that such a code never equals
// std::errc::connection_refused, say; with the standard category it does.
inline std::error_code withStandardCategory(const std::error_code& code) {
  if (code.category() == asio::error::get_system_category()) {
    return {code.value(), std::system_category()};
  }
  return code;
}

}  // namespace detail

// Returns a classifier for RetryOptions::retryOnError that retries the
// usual transient network errors and stops on every other code:
//   std::errc::connection_refused    nothing listens yet (a server starting)
//   std::errc::connection_reset      the peer dropped the connection
//   std::errc::timed_out             a connect or an attempt timed out
//   std::errc::host_unreachable      a route is missing for now
//   std::errc::network_unreachable
//   std::errc::resource_unavailable_try_again   EAGAIN
//   asio::error::host_not_found_try_again       the resolver's "try again"
// A code is retried when its category maps it to one of these conditions,
// and Asio's own system errors (asio::error::connection_refused, ...) are
// read as the standard system errors they are, which Asio 1.22 does not do
// itself (retryOnErrors alone would stop on them).
inline ErrorClassifier retryOnTransientNetworkErrors() {
  return [](const std::error_code& code) {
    const std::error_code standard = detail::withStandardCategory(code);
    const std::error_condition condition = standard.default_error_condition();
    bool transient = false;
    if (condition.category() == std::generic_category()) {
      switch (static_cast<std::errc>(condition.value())) {
        case std::errc::connection_refused:
        case std::errc::connection_reset:
        case std::errc::timed_out:
        case std::errc::host_unreachable:
        case std::errc::network_unreachable:
        case std::errc::resource_unavailable_try_again:
          transient = true;
          break;
        default:
          break;
      }
    } else {
      transient = code == asio::error::host_not_found_try_again;
    }
    return transient ? RetryDecision::retry() : RetryDecision::stop();
  };
}

namespace detail {

// The completion signature of asyncRetry<T>.
template <class T>
struct AsyncRetrySignature {
  using type = void(std::error_code, T, RetryReport);
};
template <>
struct AsyncRetrySignature<void> {
  using type = void(std::error_code, RetryReport);
};

// The state of one asyncRetry operation, allocated once with the completion
// handler's allocator and shared (by its steps, which own it, and by the
// timeout and cancel callbacks, which only look at it while it lives). The
// options and the run (which copies what it needs of the policy) live here
// and never move: the run keeps a reference to the options.
template <class IoExecutor, class HandlerExecutor, class Initiation, class T>
class AsyncRetryState
    : public std::enable_shared_from_this<
          AsyncRetryState<IoExecutor, HandlerExecutor, Initiation, T>> {
 public:
  using Timer =
      asio::basic_waitable_timer<std::chrono::steady_clock,
                                 asio::wait_traits<std::chrono::steady_clock>,
                                 IoExecutor>;
  // What the operation is doing, which tells a wait's completion from an
  // attempt's, and what a cancel has to interrupt.
  enum class Phase { starting, attempting, waiting, completing };

  template <class I>
  AsyncRetryState(const IoExecutor& io, HandlerExecutor handler, I&& initiation,
                  const RetryPolicy& policy, RetryOptions options)
      : options_(std::move(options)),
        initiation_(std::forward<I>(initiation)),
        run_(policy, options_),
        timer_(io),
        handlerExecutor_(std::move(handler)) {}

  AsyncRetryState(const AsyncRetryState&) = delete;
  AsyncRetryState& operator=(const AsyncRetryState&) = delete;
  AsyncRetryState(AsyncRetryState&&) = delete;
  AsyncRetryState& operator=(AsyncRetryState&&) = delete;
  ~AsyncRetryState() = default;

  // Registers the callback that turns options.cancel into an interruption
  // on the handler's executor; it runs on whichever thread cancels, so it
  // only posts.
  void watchCancelToken() {
    if (!options_.cancel.canBeCancelled()) {
      return;  // a token without a source never fires
    }
    cancelWatch_.emplace(options_.cancel, [this] {
      asio::post(handlerExecutor_, [weak = this->weak_from_this()] {
        if (const auto state = weak.lock()) {
          state->interrupt();
        }
      });
    });
  }

  // Stops the retry from the operation's cancellation slot: later checks of
  // the run see a cancelled token, and the wait or the attempt in flight is
  // interrupted.
  void cancelFromSlot() {
    if (!slotCancelled_) {
      slotCancelled_ = true;
      CancelSource source;
      source.cancel();
      options_.cancel = source.token();
    }
    interrupt();
  }

  // Wakes the wait at once, or asks the attempt in flight to stop.
  void interrupt() {
    if (phase_ == Phase::waiting) {
      timer_.cancel();
    } else if (phase_ == Phase::attempting) {
      cancelling_ = true;
      attemptSignal_.emit(asio::cancellation_type::terminal);
    }
  }

  // Cancels the attempt `generation` in flight when its timeout passes.
  void attemptTimedOut(std::uint64_t generation) {
    if (generation == generation_ && phase_ == Phase::attempting) {
      timedOut_ = true;
      attemptSignal_.emit(asio::cancellation_type::terminal);
    }
  }

  // The error code the operation completes with, for the reason it stopped.
  [[nodiscard]] std::error_code completionCode(
      const RetryReport& report) const {
    switch (report.reason) {
      case StopReason::succeeded:
        return {};
      case StopReason::cancelled:
        return asio::error::operation_aborted;
      case StopReason::deadlineReached:
        return lastCode_ ? lastCode_
                         : std::make_error_code(std::errc::timed_out);
      default:
        return lastCode_ ? lastCode_
                         : std::error_code(asio::error::operation_aborted);
    }
  }

  RetryOptions options_;
  Initiation initiation_;
  RetryRun run_;
  Timer timer_;
  HandlerExecutor handlerExecutor_;
  // The attempt in flight: what it was given, and the signal of the slot
  // its handler carries (timeouts and cancels go through it).
  Attempt attempt_;
  asio::cancellation_signal attemptSignal_;
  std::uint64_t generation_ = 0;  // counts attempts, to spot stale timeouts
  Phase phase_ = Phase::starting;
  bool initiating_ = false;  // inside the initiating call
  bool timedOut_ = false;    // the attempt in flight hit its timeout
  bool cancelling_ = false;  // a cancel interrupted the attempt in flight
  bool slotCancelled_ = false;
  std::chrono::nanoseconds wait_{};  // the length of the wait in progress
  std::error_code lastCode_;
  std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> lastValue_{};
  // Last, so that it is destroyed first: its destructor waits for a
  // callback running on another thread, which reads the members above.
  std::optional<CancelCallback> cancelWatch_;
};

// Cancels an attempt when its timeout passes; it holds the state weakly,
// so a timer completion that arrives after the operation ended is a no-op.
template <class State>
struct AttemptTimeout {
  std::weak_ptr<State> state;
  std::uint64_t generation;

  void operator()(const std::error_code& code) const {
    if (code) {
      return;  // cancelled: the attempt ended first
    }
    if (const auto live = state.lock()) {
      live->attemptTimedOut(generation);
    }
  }
};

// Forwards the operation's own cancellation slot to the state. It is
// installed for each step and cleared when the step completes, so it never
// outlives the state.
template <class State>
struct SlotCancellation {
  State* state;
  void operator()(asio::cancellation_type /*type*/) const {
    state->cancelFromSlot();
  }
};

// The steps of one asyncRetry operation, run by asio::async_compose. It
// holds only the pointer to the state, so that moving it from step to step
// costs nothing.
template <class State, class T>
class AsyncRetryOp {
 public:
  explicit AsyncRetryOp(std::shared_ptr<State> state)
      : state_(std::move(state)) {}

  // The first step, run inside the initiating call; and the completion
  // posted from there.
  template <class Self>
  void operator()(Self& self) {
    State& s = *state_;
    if (s.phase_ == State::Phase::completing) {
      complete(self);
      return;
    }
    // Held until the step returns: `self`, which owns the state too, is
    // handed on (or dropped by an initiation that throws).
    const std::shared_ptr<State> keep = state_;
    s.initiating_ = true;
    try {
      s.watchCancelToken();
      startAttempt(self);
    } catch (...) {
      abandon();
      throw;
    }
    s.initiating_ = false;
  }

  // A wait ended, or an attempt without a value completed.
  template <class Self>
  void operator()(Self& self, std::error_code code) {
    try {
      if (state_->phase_ == State::Phase::waiting) {
        waitEnded(self, code);
      } else {
        attemptEnded(self, code);
      }
    } catch (...) {
      abandon();
      throw;
    }
  }

  // An attempt with a value completed.
  template <class Self, class V>
  void operator()(Self& self, std::error_code code, V&& value) {
    static_assert(!std::is_void_v<T>,
                  "the attempt's handler was given a value: name its type "
                  "as asyncRetry<T>");
    if constexpr (!std::is_void_v<T>) {
      state_->lastValue_.emplace(std::forward<V>(value));
      try {
        attemptEnded(self, code);
      } catch (...) {
        abandon();
        throw;
      }
    }
  }

 private:
  template <class Self>
  void startAttempt(Self& self) {
    State& s = *state_;
    if (!s.run_.startAttempt()) {
      finish(self);
      return;
    }
    s.attempt_ = s.run_.attempt();
    ++s.generation_;
    s.phase_ = State::Phase::attempting;
    s.timedOut_ = false;
    s.cancelling_ = false;
    if (s.attempt_.timeout) {
      s.timer_.expires_after(*s.attempt_.timeout);
      s.timer_.async_wait(asio::bind_executor(
          s.handlerExecutor_,
          AttemptTimeout<State>{s.weak_from_this(), s.generation_}));
    }
    watchSlot(self);
    // The handler given to the attempt is this operation, with the slot the
    // timeout and the cancels emit on. Once it is handed on, this step no
    // longer owns the state, which an initiation that throws may free.
    const std::shared_ptr<State> keep = state_;
    try {
      s.initiation_(std::as_const(s.attempt_),
                    asio::bind_cancellation_slot(s.attemptSignal_.slot(),
                                                 std::move(self)));
    } catch (...) {
      keep->run_.abandon();
      throw;
    }
  }

  template <class Self>
  void attemptEnded(Self& self, std::error_code code) {
    State& s = *state_;
    s.attemptSignal_.slot().clear();
    s.phase_ = State::Phase::starting;
    if (s.attempt_.timeout) {
      s.timer_.cancel();  // its completion sees a newer generation, or none
    }
    if (!code) {
      s.lastCode_.clear();
      s.run_.succeeded();
      finish(self);
      return;
    }
    if (s.timedOut_) {
      s.lastCode_ = std::make_error_code(std::errc::timed_out);
      s.run_.failedWithCode(s.lastCode_, RetryDecision::retry());
    } else if (s.cancelling_ && s.options_.cancel.cancelled()) {
      // The cancel, not the attempt, ended it: the loop stops as cancelled,
      // whatever the classifier says of this code or attempts are left, as
      // the run's next start refuses.
      s.lastCode_ = code;
      s.run_.failedWithCode(code, RetryDecision::retry());
      if (!s.run_.startAttempt()) {
        finish(self);
        return;
      }
    } else {
      s.lastCode_ = code;
      s.run_.failedWithCode(code);
    }
    const std::optional<std::chrono::nanoseconds> wait = s.run_.nextWait();
    if (!wait) {
      finish(self);
      return;
    }
    s.phase_ = State::Phase::waiting;
    s.wait_ = *wait;
    s.timer_.expires_after(*wait);
    watchSlot(self);
    // The wait is cancelled through the state, so the timer is given a
    // handler without a slot of its own.
    s.timer_.async_wait(asio::bind_cancellation_slot(asio::cancellation_slot(),
                                                     std::move(self)));
  }

  template <class Self>
  void waitEnded(Self& self, std::error_code code) {
    State& s = *state_;
    s.phase_ = State::Phase::starting;
    // A wait that ran out lasted what it was asked to, as in the blocking
    // form; a cancelled one lasted from when it began (its expiry less its
    // length) until now. Either way the timer's clock is read at most once.
    const bool completed = !code;
    const std::chrono::nanoseconds lasted =
        completed ? s.wait_
                  : std::chrono::steady_clock::now() -
                        (s.timer_.expiry() -
                         std::chrono::duration_cast<
                             std::chrono::steady_clock::duration>(s.wait_));
    if (!s.run_.waited(lasted, completed)) {
      finish(self);
      return;
    }
    startAttempt(self);
  }

  // Tells the run that an exception leaves it, unless the step had handed
  // itself on (to the initiation, which reported it already).
  void abandon() noexcept {
    if (state_) {
      state_->run_.abandon();
    }
  }

  // Installs this step's handler on the operation's cancellation slot, if
  // the caller connected one.
  template <class Self>
  void watchSlot(Self& self) {
    auto slot = self.get_cancellation_state().slot();
    if (slot.is_connected()) {
      slot.template emplace<SlotCancellation<State>>(
          SlotCancellation<State>{state_.get()});
    }
  }

  // Completes now, or, inside the initiating call, from the executor.
  template <class Self>
  void finish(Self& self) {
    State& s = *state_;
    s.phase_ = State::Phase::completing;
    if (s.initiating_) {
      asio::post(std::move(self));
      return;
    }
    complete(self);
  }

  // Frees the state, then calls the handler, so that the handler may start
  // another operation with the same memory.
  template <class Self>
  void complete(Self& self) {
    State& s = *state_;
    const RetryReport report = s.run_.finish();
    const std::error_code code = s.completionCode(report);
    if constexpr (std::is_void_v<T>) {
      state_.reset();
      self.complete(code, report);
    } else {
      T value = s.lastValue_ ? std::move(*s.lastValue_) : T{};
      state_.reset();
      self.complete(code, std::move(value), report);
    }
  }

  std::shared_ptr<State> state_;
};

// Makes the state with the handler's allocator and starts the steps; the
// arguments arrive here once, also when the token defers the start.
template <class IoExecutor, class T>
struct InitiateAsyncRetry {
  IoExecutor executor;

  template <class Handler, class Initiation>
  void operator()(Handler&& handler, Initiation&& initiation,
                  const RetryPolicy& policy,
                  const RetryOptions& options) const {
    using HandlerType = std::decay_t<Handler>;
    using HandlerExecutor =
        asio::associated_executor_t<HandlerType, IoExecutor>;
    using State = AsyncRetryState<IoExecutor, HandlerExecutor,
                                  std::decay_t<Initiation>, T>;
    using Allocator =
        typename std::allocator_traits<asio::associated_allocator_t<
            HandlerType>>::template rebind_alloc<State>;
    const HandlerExecutor handlerExecutor =
        asio::get_associated_executor(handler, executor);
    auto state = std::allocate_shared<State>(
        Allocator(asio::get_associated_allocator(handler)), executor,
        handlerExecutor, std::forward<Initiation>(initiation), policy, options);
    asio::async_compose<HandlerType, typename AsyncRetrySignature<T>::type>(
        AsyncRetryOp<State, T>(std::move(state)), handler, executor);
  }
};

}  // namespace detail

// Starts retrying an asynchronous operation on `executor` and returns at
// once; completes through `token` when an attempt succeeds or the policy
// stops, like an Asio async_ function.
//
// `initiation` starts one attempt: it is called as
//   initiation(const Attempt& attempt, Handler handler)
// (the first time inside this call, later on the handler's executor), and
// must start an asynchronous operation that
// calls `handler` once with (std::error_code) or, for asyncRetry<T>, with
// (std::error_code, T). `attempt` stays valid until then. The handler
// carries a cancellation slot; an operation that honours it can be stopped
// by attempt timeouts and cancels (Asio's own operations do).
//
// Completion signature: void(std::error_code, RetryReport), or for
// asyncRetry<T> void(std::error_code, T, RetryReport), where T is the value
// of the attempt that succeeded or, on failure, the last attempt's (T{}
// before any attempt; T must be default-constructible). The code is clear on
// success; asio::error::operation_aborted when cancelled; otherwise the last
// attempt's code (std::errc::timed_out for an attempt that timed out).
// Tokens that turn a code into an exception (use_future, use_awaitable)
// lose the report with it: wrap them in asio::experimental::as_tuple to get
// both.
//
// The run follows `policy` and `options` exactly as retry() does, with the
// same events and report: a set code is classified by options.retryOnError
// (none retried by default; see retryOnTransientNetworkErrors), and the
// waits, the time budget, minAttemptTime, retryAfter hints, the retry
// budget and the observer behave the same. Differences that come from being
// asynchronous:
// - Waits are on an asio::steady_timer, on real time; options.clock is read
//   for the budget and the report, so leave it nullptr (or give one that
//   keeps real time).
// - With policy.attemptTimeout (or a budget), an attempt still running when
//   Attempt::timeout passes is cancelled through its slot; it counts as a
//   failed attempt with std::errc::timed_out, retried as the policy allows
//   whatever the classifier says. An attempt that ignores the slot is
//   waited for; one that completes successfully after all is a success.
// - options.cancel, from any thread, wakes a pending wait at once and asks
//   the attempt in flight to stop, through the handler's executor; no
//   attempt starts after it.
// - The token's cancellation slot (asio::bind_cancellation_slot, a
//   coroutine's cancellation) does the same for this operation alone;
//   terminal cancellation is honoured.
// Either cancel completes with operation_aborted and StopReason::cancelled
// (unless the attempt in flight succeeded regardless).
//
// The handler runs on its associated executor (else `executor`), never
// inside this call; the state is allocated once, with its associated
// allocator, and destroyed before the handler runs. Its memory goes back to
// the allocator then too, unless a cancelled attempt-timeout wait or a
// posted cancel still refers to it: then once that has run. Destroying the
// io_context with the operation pending frees everything without calling
// the handler (stopping it only leaves the operation waiting).
//
// Throws: what copying `initiation`, the policy or the options throws, and
// std::bad_alloc. What the initiation, the observer or the classifiers throw
// passes out of the handler that was running (this call, or the
// io_context's run), after the observer's gaveUp event; the operation then
// ends without completing.
template <class T = void, class Executor, class Initiation,
          class Token = asio::default_completion_token_t<Executor>>
auto asyncRetry(const Executor& executor, Initiation&& initiation,
                const RetryPolicy& policy, const RetryOptions& options,
                Token&& token = Token()) {
  return asio::async_initiate<Token,
                              typename detail::AsyncRetrySignature<T>::type>(
      detail::InitiateAsyncRetry<Executor, T>{executor}, token,
      std::forward<Initiation>(initiation), policy, options);
}

}  // namespace v2
}  // namespace idioms

#endif  // IDIOMS_RETRY_ASIO_HPP
