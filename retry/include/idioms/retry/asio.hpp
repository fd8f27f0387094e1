/// @file
/// Asynchronous retries on Asio: the general form's policy, options, events
/// and report, with waits on an asio::steady_timer instead of a blocked
/// thread, completed through any completion token.
///
/// @code
///   auto connect = [&](const idioms::Attempt&, auto handler) {
///     socket.close();
///     socket.async_connect(endpoint, std::move(handler));
///   };
///   idioms::RetryOptions options;
///   options.retryOnError = idioms::retryOnTransientNetworkErrors();
///   idioms::asyncRetry(io, connect, policy, options,
///                      [](std::error_code ec, idioms::RetryReport report) {});
/// @endcode
///
/// Needs only Asio's headers (standalone Asio, 1.22 or later); the library
/// itself does not depend on Asio. The CMake target is idioms::retry_asio.

#ifndef IDIOMS_RETRY_ASIO_HPP
#define IDIOMS_RETRY_ASIO_HPP

#include <asio/async_result.hpp>
#include <type_traits>
#include <utility>

#include "idioms/retry.hpp"
#include "idioms/retry/detail/async_completion.hpp"
#include "idioms/retry/detail/async_executors.hpp"
#include "idioms/retry/detail/async_retry_operation.hpp"
#include "idioms/retry/network_errors.hpp"

namespace idioms {
inline namespace v3 {

namespace detail {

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

/// Starts retrying an asynchronous operation on `executor` and returns at
/// once; completes through `token` when an attempt succeeds or the run
/// stops, like an Asio async_ function.
///
/// `initiation` starts one attempt: it is called as
/// `initiation(const Attempt& attempt, Handler handler)`, always from
/// `executor` (below), never inside this call, and must start an
/// asynchronous operation that calls `handler` once with (std::error_code)
/// or, for asyncRetry<T>, with (std::error_code, T). `attempt` stays valid
/// until then. The handler carries a cancellation slot, on which the
/// operation's attempt timeouts and cancels emit; an operation that honours
/// it can be stopped (Asio's own operations do). An attempt that can be
/// stopped on its own (it has a timeout, or the handler's slot is
/// connected) is also given a cancel token of its own in Attempt::cancel,
/// fired as it is stopped, for an initiation that cannot hand the slot on
/// (one token passes from attempt to attempt until it fires); any other
/// attempt is given options.cancel.
///
/// Completion signature: `void(std::error_code, RetryReport)`, or for
/// asyncRetry<T> `void(std::error_code, std::optional<T>, RetryReport)`,
/// whose optional holds the value of the last attempt that gave one (the
/// one that succeeded, on success) and is empty when none did; T need only
/// be move-constructible. The code is clear on success;
/// asio::error::operation_aborted when cancelled; CircuitErrc::open when
/// the circuit breaker's rejection ended it (StopReason::circuitOpen);
/// LimiterErrc::full when the concurrency limiter's did
/// (StopReason::limited); LimiterErrc::throttled when client-side
/// throttling refused the call (StopReason::throttled); otherwise the last
/// attempt's code (std::errc::timed_out for one that
/// timed out). Tokens
/// that turn a code into an exception lose the report with it: wrap
/// use_awaitable in asio::experimental::as_tuple to get both, and give
/// use_future a function of the completion's arguments, whose result the
/// future holds: `asio::use_future([](std::error_code code,
/// idioms::RetryReport report) { return std::make_pair(code, report); })`
/// (Asio 1.22 cannot wrap use_future in as_tuple).
///
/// The run is a RetryMachine of `policy` and `options`, with the same rules,
/// events and report as retry(): a set code is classified by
/// options.retryOnError (none retried by default; see
/// retryOnTransientNetworkErrors), and waits, the time budget,
/// minAttemptTime, retryAfter hints, the retry budget, the circuit
/// breaker, the concurrency limiter and the observer behave the same. What
/// being asynchronous adds:
/// - Waits are on an asio::steady_timer, on real time; options.clock, when
///   set, is read for the budget and the report, so give one that keeps
///   real time, or none.
/// - With policy.attemptTimeout or policy.maxElapsed, an attempt still
///   running when Attempt::timeout passes is cancelled through its slot
///   (terminal) and its Attempt::cancel token, which is then the attempt's
///   own (below); it counts as a failed attempt with std::errc::timed_out,
///   retried as the policy allows whatever the classifier says. An attempt
///   that ignores the slot is waited for; one that completes successfully
///   after all is a success. An attempt that ends in time cancels its
///   timeout, and the next attempt's failure is judged by its own code.
/// - options.cancel, cancelled on any thread, wakes a pending wait at once
///   and asks the attempt in flight to stop; no attempt starts after it.
/// - The token's cancellation slot (asio::bind_cancellation_slot, a
///   coroutine's cancellation) does the same for this operation alone; it
///   honours terminal and partial cancellation.
/// Either cancel completes with operation_aborted and StopReason::cancelled
/// (unless the attempt in flight succeeded regardless).
///
/// Threads: every step of the operation (each initiation, the observer,
/// the classifiers, each cancel) runs on `executor`, Asio's own model: an
/// attempt that completes its handler elsewhere (on another thread, or
/// through a handler that dropped the executor it names) is carried onto
/// it, and a cancel from options.cancel, on any thread, is posted to it.
/// The steps of one operation must never run at once, so `executor` must
/// run one handler at a time: an io_context run by one thread, or, when
/// several threads run it, a strand (`asyncRetry(asio::make_strand(io),
/// ...)`), as Asio's own composed operations require. asyncRetry may be
/// called from any thread, the handler bound to a strand or not. Emit the
/// handler's cancellation slot from `executor`, as with any Asio operation;
/// the slot is watched from inside this call, so a cancel emitted by the
/// calling thread as soon as it returns is seen too.
///
/// The handler runs on its associated executor (else `executor`), never
/// inside this call. The state is allocated once, with the handler's
/// associated allocator, and is destroyed and its memory given back before
/// the handler runs, however the run ended. The handler's cancellation
/// slot is cleared on every way out. Destroying the io_context with the
/// operation pending frees everything without calling the handler.
///
/// Throws: what copying `initiation`, the policy or the options throws, and
/// std::bad_alloc. What the initiation, the observer or the classifiers
/// throw passes out of the io_context's run() (the first attempt, too, runs
/// there), as any exception from a handler does in Asio: the run ends with
/// StopReason::notRetryable and one gaveUp event, which the observer sees
/// unless it was the observer that threw (an observer that throws is never
/// called again); the operation ends at once without completing, and its
/// state goes once the timer and an attempt that was handed its handler
/// have come back. When asyncRetry itself throws (std::bad_alloc), the
/// handler is never called, its slot is left empty and the io_context is
/// left as it was. Under
/// asio::use_awaitable the awaiting coroutine is then destroyed without
/// resuming; nothing calls std::terminate.
template <class T = void, class Executor, class Initiation,
          class Token = asio::default_completion_token_t<Executor>,
          std::enable_if_t<detail::kIsExecutor<Executor>, int> = 0>
auto asyncRetry(const Executor& executor, Initiation&& initiation,
                const RetryPolicy& policy, const RetryOptions& options,
                Token&& token = Token()) {
  return asio::async_initiate<Token,
                              typename detail::AsyncRetrySignature<T>::type>(
      detail::InitiateAsyncRetry<Executor, T>{executor}, token,
      std::forward<Initiation>(initiation), policy, options);
}

/// Starts retrying on `context`'s executor, as asyncRetry(executor, ...)
/// does: `asyncRetry(io, connect, policy, options, token)`. For an
/// io_context that one thread runs; with several, pass a strand instead.
template <
    class T = void, class ExecutionContext, class Initiation,
    class Token = asio::default_completion_token_t<
        typename ExecutionContext::executor_type>,
    std::enable_if_t<detail::kIsExecutionContext<ExecutionContext>, int> = 0>
auto asyncRetry(ExecutionContext& context, Initiation&& initiation,
                const RetryPolicy& policy, const RetryOptions& options,
                Token&& token = Token()) {
  return asyncRetry<T>(context.get_executor(),
                       std::forward<Initiation>(initiation), policy, options,
                       std::forward<Token>(token));
}

}  // namespace v3
}  // namespace idioms

#endif  // IDIOMS_RETRY_ASIO_HPP
