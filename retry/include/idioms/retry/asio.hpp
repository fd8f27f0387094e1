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
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>

#include "idioms/retry.hpp"

namespace idioms {
inline namespace v3 {

namespace detail {

// Whether the errno value `value` is one of the transient network errors
// below.
inline bool isTransientNetworkErrno(int value) {
  switch (static_cast<std::errc>(value)) {
    case std::errc::connection_refused:
    case std::errc::connection_reset:
    case std::errc::timed_out:
    case std::errc::host_unreachable:
    case std::errc::network_unreachable:
    case std::errc::resource_unavailable_try_again:
      return true;
    default:
      return false;
  }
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
    const std::error_category& category = code.category();
    bool transient = false;
    if (category == std::system_category() ||
        category == std::generic_category() ||
        category == asio::error::get_system_category()) {
      // Errno values, which these categories map one to one to the generic
      // conditions: read directly, since asking the category for the
      // condition is a virtual call on the path of every failed attempt.
      transient = detail::isTransientNetworkErrno(code.value());
    } else {
      const std::error_condition condition = code.default_error_condition();
      transient = condition.category() == std::generic_category()
                      ? detail::isTransientNetworkErrno(condition.value())
                      : code == asio::error::host_not_found_try_again;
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

// A counted reference to an operation, which it frees with the last one.
// The handlers an operation gives its attempts, waits and timeouts are such
// references; their associated executor and allocator are the completion
// handler's, so that every step runs where the handler would, and memory
// for the inner operations comes from where the handler's does. Moving one
// moves the reference and costs no count.
template <class Operation>
class OperationRef {
 public:
  using executor_type = typename Operation::HandlerExecutor;
  using allocator_type = typename Operation::HandlerAllocator;

  explicit OperationRef(Operation& operation) noexcept
      : operation_(&operation) {
    operation.addRef();
  }
  OperationRef(OperationRef&& other) noexcept
      : operation_(std::exchange(other.operation_, nullptr)) {}
  OperationRef(const OperationRef&) = delete;
  OperationRef& operator=(const OperationRef&) = delete;
  OperationRef& operator=(OperationRef&&) = delete;
  ~OperationRef() { reset(); }

  [[nodiscard]] executor_type get_executor() const noexcept {
    return operation_->handlerExecutor_;
  }
  [[nodiscard]] allocator_type get_allocator() const noexcept {
    return operation_->allocator_;
  }

  // Whether this reference still holds the operation (it was not handed on).
  [[nodiscard]] bool owns() const noexcept { return operation_ != nullptr; }
  void reset() noexcept {
    if (operation_ != nullptr) {
      std::exchange(operation_, nullptr)->release();
    }
  }

 protected:
  [[nodiscard]] Operation& operation() const noexcept { return *operation_; }

 private:
  Operation* operation_;
};

// The handler of an attempt or a wait, which resumes the operation; called
// without arguments, it completes an operation that ended inside the
// initiating call.
template <class Operation>
class AsyncRetryStep : public OperationRef<Operation> {
 public:
  using OperationRef<Operation>::OperationRef;

  void operator()() { Operation::resume(*this, {}); }
  void operator()(std::error_code code) { Operation::resume(*this, code); }
  template <class V>
  void operator()(std::error_code code, V&& value) {
    Operation::resumeWithValue(*this, code, std::forward<V>(value));
  }

 private:
  friend Operation;
};

// The handler of an attempt's timeout: it cancels the attempt `generation`
// if that is still in flight. It holds the operation too, so a timeout
// cancelled after the operation completed still finds it.
template <class Operation>
class AsyncRetryTimeout : public OperationRef<Operation> {
 public:
  AsyncRetryTimeout(Operation& operation, std::uint32_t generation) noexcept
      : OperationRef<Operation>(operation), generation_(generation) {}

  void operator()(const std::error_code& code) const {
    if (!code) {  // not cancelled: the attempt did not end first
      this->operation().attemptTimedOut(generation_);
    }
  }

 private:
  std::uint32_t generation_;
};

// Forwards the completion handler's cancellation slot to the operation,
// which lives as long as the handler is installed.
template <class Operation>
struct SlotCancellation {
  Operation* operation;
  void operator()(asio::cancellation_type type) const {
    if ((type & asio::cancellation_type::terminal) !=
        asio::cancellation_type::none) {
      operation->cancelFromSlot();
    }
  }
};

// How options.cancel reaches an operation: the callback registered on the
// token, which runs on whichever thread cancels and so only posts to the
// handler's executor, and the operation that the posted handler finds
// there, or nullptr once it is gone. Allocated only for a token that can be
// cancelled, and counted atomically, since the posts come from other
// threads.
template <class Operation>
struct CancelBridge : std::enable_shared_from_this<CancelBridge<Operation>> {
  Operation* operation = nullptr;
  std::optional<CancelCallback> callback;
};

// One asyncRetry operation: the completion handler, the options and the
// run (which keeps a reference to the options), the timer and the attempt
// in flight, allocated once with the handler's allocator and never moved.
//
// Its count of references is not atomic: every step, timeout and slot
// cancel runs on the handler's executor, one at a time, as with any
// composed operation. Only options.cancel comes from other threads, and it
// reaches the operation through a CancelBridge, which is counted atomically.
template <class Handler, class IoExecutor, class Initiation, class T>
class AsyncRetryOperation {
 public:
  using HandlerExecutor = asio::associated_executor_t<Handler, IoExecutor>;
  using HandlerAllocator = asio::associated_allocator_t<Handler>;
  using Step = AsyncRetryStep<AsyncRetryOperation>;
  using Timer =
      asio::basic_waitable_timer<std::chrono::steady_clock,
                                 asio::wait_traits<std::chrono::steady_clock>,
                                 IoExecutor>;

  // Allocates the operation with the handler's allocator and starts its
  // first attempt.
  template <class H, class I>
  static void start(H&& handler, const IoExecutor& io, I&& initiation,
                    const RetryPolicy& policy, const RetryOptions& options) {
    Allocator allocator(asio::get_associated_allocator(handler));
    AsyncRetryOperation* operation =
        std::allocator_traits<Allocator>::allocate(allocator, 1);
    try {
      ::new (static_cast<void*>(operation))
          AsyncRetryOperation(std::forward<H>(handler), io,
                              std::forward<I>(initiation), policy, options);
    } catch (...) {
      std::allocator_traits<Allocator>::deallocate(allocator, operation, 1);
      throw;
    }
    // The first reference, which the steps hand on; the operation's own
    // count starts at zero.
    Step self(*operation);
    operation->begin(self);
  }

  AsyncRetryOperation(const AsyncRetryOperation&) = delete;
  AsyncRetryOperation& operator=(const AsyncRetryOperation&) = delete;
  AsyncRetryOperation(AsyncRetryOperation&&) = delete;
  AsyncRetryOperation& operator=(AsyncRetryOperation&&) = delete;

  ~AsyncRetryOperation() {
    if (bridge_) {
      // Waits for a callback running on another thread; a handler it
      // posted finds no operation.
      bridge_->callback.reset();
      bridge_->operation = nullptr;
    }
  }

  // A step's entry: the wait or the attempt in flight ended, or the
  // completion posted from the initiating call arrived.
  static void resume(Step& self, std::error_code code) {
    AsyncRetryOperation& operation = self.operation();
    try {
      switch (operation.phase_) {
        case Phase::waiting:
          operation.waitEnded(self, code);
          break;
        case Phase::attempting:
          operation.attemptEnded(self, code);
          break;
        default:
          break;  // completing: below
      }
    } catch (...) {
      // Unless the step had handed itself on (to the initiation, which
      // reported the exception already).
      if (self.owns()) {
        operation.run_.abandon();
      }
      throw;
    }
    if (self.owns()) {
      complete(self);
    }
  }

  template <class V>
  static void resumeWithValue(Step& self, std::error_code code, V&& value) {
    static_assert(!std::is_void_v<T>,
                  "the attempt's handler was given a value: name its type "
                  "as asyncRetry<T>");
    if constexpr (!std::is_void_v<T>) {
      self.operation().lastValue_.emplace(std::forward<V>(value));
      resume(self, code);
    }
  }

  // Cancels the attempt `generation` in flight when its timeout passes.
  void attemptTimedOut(std::uint32_t generation) {
    if (generation == generation_ && phase_ == Phase::attempting) {
      timedOut_ = true;
      attemptSignal_.emit(asio::cancellation_type::terminal);
    }
  }

  // Stops the retry from the handler's cancellation slot: later checks of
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

 private:
  using Allocator = typename std::allocator_traits<
      HandlerAllocator>::template rebind_alloc<AsyncRetryOperation>;
  using WorkExecutor = std::decay_t<decltype(asio::prefer(
      std::declval<const IoExecutor&>(),
      asio::execution::outstanding_work_t::tracked))>;
  // What the operation is doing, which tells a wait's completion from an
  // attempt's, and what a cancel has to interrupt.
  enum class Phase : std::uint8_t { starting, attempting, waiting, completing };

  friend class OperationRef<AsyncRetryOperation>;

  template <class H, class I>
  AsyncRetryOperation(H&& handler, const IoExecutor& io, I&& initiation,
                      const RetryPolicy& policy, RetryOptions options)
      : allocator_(asio::get_associated_allocator(handler)),
        handlerExecutor_(asio::get_associated_executor(handler, io)),
        handler_(std::forward<H>(handler)),
        work_(asio::prefer(io, asio::execution::outstanding_work_t::tracked)),
        options_(std::move(options)),
        initiation_(std::forward<I>(initiation)),
        run_(policy, options_),
        timer_(io) {}

  void addRef() noexcept { ++references_; }
  void release() noexcept {
    if (--references_ == 0) {
      Allocator allocator(allocator_);
      this->~AsyncRetryOperation();
      std::allocator_traits<Allocator>::deallocate(allocator, this, 1);
    }
  }

  // The first step, inside the initiating call.
  void begin(Step& self) {
    // Held until the step returns: `self` is handed on, and an initiation
    // that throws may drop it.
    Step keep(*this);
    initiating_ = true;
    try {
      watchCancelToken();
      watchHandlerSlot();
      startAttempt(self);
    } catch (...) {
      run_.abandon();
      throw;
    }
    initiating_ = false;
  }

  // Registers the callback that turns options.cancel into an interruption
  // on the handler's executor; it runs on whichever thread cancels, so it
  // only posts.
  void watchCancelToken() {
    if (!options_.cancel.canBeCancelled()) {
      return;  // a token without a source never fires
    }
    using Bridge = CancelBridge<AsyncRetryOperation>;
    using BridgeAllocator = typename std::allocator_traits<
        HandlerAllocator>::template rebind_alloc<Bridge>;
    bridge_ = std::allocate_shared<Bridge>(BridgeAllocator(allocator_));
    bridge_->operation = this;
    // The callback holds the bridge by pointer: the bridge owns it, and the
    // operation destroys it before letting the bridge go.
    bridge_->callback.emplace(
        options_.cancel, [bridge = bridge_.get(), executor = handlerExecutor_] {
          asio::post(executor, [owner = bridge->shared_from_this()] {
            if (owner->operation != nullptr) {
              owner->operation->interrupt();
            }
          });
        });
  }

  // Installs the forwarding of the handler's cancellation slot, if the
  // caller connected one; it is cleared when the operation completes.
  void watchHandlerSlot() {
    auto slot = asio::get_associated_cancellation_slot(handler_);
    if (slot.is_connected()) {
      slot.template emplace<SlotCancellation<AsyncRetryOperation>>(
          SlotCancellation<AsyncRetryOperation>{this});
      slotWatched_ = true;
    }
  }

  void startAttempt(Step& self) {
    if (!run_.startAttempt()) {
      finish(self);
      return;
    }
    attempt_ = run_.attempt();
    ++generation_;
    phase_ = Phase::attempting;
    timedOut_ = false;
    cancelling_ = false;
    if (attempt_.timeout) {
      timer_.expires_after(*attempt_.timeout);
      timer_.async_wait(
          AsyncRetryTimeout<AsyncRetryOperation>(*this, generation_));
    }
    // The handler given to the attempt is the step, with the slot that
    // timeouts and cancels emit on. Once it is handed on, the step no
    // longer holds the operation, which an initiation that throws may free.
    Step keep(*this);
    try {
      initiation_(
          std::as_const(attempt_),
          asio::bind_cancellation_slot(attemptSignal_.slot(), std::move(self)));
    } catch (...) {
      run_.abandon();
      throw;
    }
  }

  void attemptEnded(Step& self, std::error_code code) {
    attemptSignal_.slot().clear();
    phase_ = Phase::starting;
    if (attempt_.timeout) {
      timer_.cancel();  // its completion sees a newer generation, or none
    }
    if (!code) {
      run_.succeeded();
      finish(self);
      return;
    }
    if (timedOut_) {
      run_.failedWithCode(std::make_error_code(std::errc::timed_out),
                          RetryDecision::retry());
    } else if (cancelling_ && options_.cancel.cancelled()) {
      // The cancel, not the attempt, ended it: the loop stops as cancelled,
      // whatever the classifier says of this code or attempts are left, as
      // the run's next start refuses.
      run_.failedWithCode(code, RetryDecision::retry());
      if (!run_.startAttempt()) {
        finish(self);
        return;
      }
    } else {
      run_.failedWithCode(code);
    }
    const std::optional<std::chrono::nanoseconds> wait = run_.nextWait();
    if (!wait) {
      finish(self);
      return;
    }
    phase_ = Phase::waiting;
    timer_.expires_after(*wait);
    // The wait is cancelled through the operation, so the timer is given a
    // handler without a slot of its own.
    timer_.async_wait(std::move(self));
  }

  void waitEnded(Step& self, std::error_code code) {
    phase_ = Phase::starting;
    // A wait that ran out lasted what it was asked to, as in the blocking
    // form; a cancelled one lasted from when it began (its expiry less its
    // length) until now. Either way the timer's clock is read at most once.
    const bool completed = !code;
    const std::chrono::nanoseconds lasted =
        completed
            ? run_.lastWait()
            : std::chrono::steady_clock::now() -
                  (timer_.expiry() -
                   std::chrono::duration_cast<
                       std::chrono::steady_clock::duration>(run_.lastWait()));
    if (!run_.waited(lasted, completed)) {
      finish(self);
      return;
    }
    startAttempt(self);
  }

  // Leaves `self` to the caller to complete with, or, inside the initiating
  // call, posts it to the handler's executor to complete from there.
  void finish(Step& self) {
    phase_ = Phase::completing;
    if (initiating_) {
      asio::post(std::move(self));
    }
  }

  // Frees the operation, then calls the handler, so that the handler may
  // start another operation with the same memory.
  static void complete(Step& self) {
    AsyncRetryOperation& operation = self.operation();
    const RetryReport report = operation.run_.finish();
    const std::error_code code = operation.completionCode(report);
    if (operation.slotWatched_) {
      asio::get_associated_cancellation_slot(operation.handler_).clear();
    }
    Handler handler(std::move(operation.handler_));
    if constexpr (std::is_void_v<T>) {
      self.reset();
      std::move(handler)(code, report);
    } else {
      T value = operation.lastValue_ ? std::move(*operation.lastValue_) : T{};
      self.reset();
      std::move(handler)(code, std::move(value), report);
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
        return run_.lastCode() ? run_.lastCode()
                               : std::make_error_code(std::errc::timed_out);
      default:
        return run_.lastCode()
                   ? run_.lastCode()
                   : std::error_code(asio::error::operation_aborted);
    }
  }

  // The small members together: every pending operation holds all of
  // them, and ten thousand pending retries are ten thousand of these.
  std::uint32_t references_ = 0;
  std::uint32_t generation_ = 0;  // counts attempts, to spot stale timeouts
  Phase phase_ = Phase::starting;
  bool initiating_ = false;     // inside the initiating call
  bool timedOut_ = false;       // the attempt in flight hit its timeout
  bool cancelling_ = false;     // a cancel interrupted the attempt in flight
  bool slotCancelled_ = false;  // the handler's slot cancelled the retry
  bool slotWatched_ = false;    // the handler's slot forwards to this
  HandlerAllocator allocator_;
  HandlerExecutor handlerExecutor_;
  Handler handler_;
  WorkExecutor work_;  // keeps the I/O executor's work counted until freed
  RetryOptions options_;
  Initiation initiation_;
  RetryRun run_;
  Timer timer_;
  // The attempt in flight: what it was given, and the signal of the slot
  // its handler carries (timeouts and cancels go through it).
  Attempt attempt_;
  asio::cancellation_signal attemptSignal_;
  std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> lastValue_{};
  std::shared_ptr<CancelBridge<AsyncRetryOperation>> bridge_;
};

// Starts the operation; the arguments arrive here once, also when the
// token defers the start.
template <class IoExecutor, class T>
struct InitiateAsyncRetry {
  IoExecutor executor;

  template <class Handler, class Initiation>
  void operator()(Handler&& handler, Initiation&& initiation,
                  const RetryPolicy& policy,
                  const RetryOptions& options) const {
    AsyncRetryOperation<std::decay_t<Handler>, IoExecutor,
                        std::decay_t<Initiation>,
                        T>::start(std::forward<Handler>(handler), executor,
                                  std::forward<Initiation>(initiation), policy,
                                  options);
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
// inside this call, and so does every step of the operation. The steps
// must not run at once: on an io_context that several threads run, bind
// the handler to a strand, as any operation with an attempt and its
// timeout in flight together needs. The state is allocated once, with the
// handler's associated allocator, and destroyed before the handler runs.
// Its memory goes back to the allocator then too, unless a cancelled
// attempt-timeout wait still refers to it: then once that has run (a
// cancel of options.cancel that is still posted holds only a small block
// of its own, from the same allocator). Destroying the io_context with the
// operation pending frees everything without calling the handler (stopping
// it only leaves the operation waiting).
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

}  // namespace v3
}  // namespace idioms

#endif  // IDIOMS_RETRY_ASIO_HPP
