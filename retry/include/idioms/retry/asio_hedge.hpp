/// @file
/// Hedged calls on Asio: the first attempt at once, another copy when it is
/// slow or fails, the first success wins and the others are cancelled
/// through their cancellation slots; completed through any completion
/// token.
///
/// @code
///   auto ask = [&](const idioms::Attempt&, auto handler) {
///     auto exchange = std::make_shared<Exchange>(io, endpoint);
///     exchange->start(std::move(handler));  // honours the handler's slot
///   };
///   idioms::asyncHedge(io, ask, policy, options,
///                      [](std::error_code ec, idioms::HedgeReport report) {});
/// @endcode
///
/// Needs only Asio's headers (standalone Asio, 1.22 or later); the CMake
/// target is idioms::retry_asio.

#ifndef IDIOMS_RETRY_ASIO_HEDGE_HPP
#define IDIOMS_RETRY_ASIO_HEDGE_HPP

#include <asio/async_result.hpp>
#include <type_traits>
#include <utility>

#include "idioms/retry/detail/async_completion.hpp"
#include "idioms/retry/detail/async_executors.hpp"
#include "idioms/retry/detail/async_hedge_operation.hpp"
#include "idioms/retry/hedge_machine.hpp"
#include "idioms/retry/hedge_policy.hpp"
#include "idioms/retry/policy.hpp"

namespace idioms {
inline namespace v3 {

/// Starts a hedged call of an asynchronous operation on `executor` and
/// returns at once; completes through `token` when an attempt succeeds or
/// the call fails, like an Asio async_ function.
///
/// `initiation` starts one attempt: it is called as
///   initiation(const Attempt& attempt, Handler handler)
/// on the strand (below), never inside this call, and must start an
/// asynchronous operation that calls `handler` once with (std::error_code)
/// or, for asyncHedge<T>, with (std::error_code, T). `attempt` stays valid
/// until then. Several attempts are in flight at once, so each must use its
/// own socket or state. The handler carries a cancellation slot: a losing
/// attempt, one that reaches its timeout, and every attempt when the call
/// is cancelled are cancelled through it (terminal), so an attempt should
/// honour it (Asio's own operations do) and then complete, with any code.
/// An initiation that wraps the handler in a lambda of its own drops the
/// slot: bind the lambda to it again
/// (`asio::bind_cancellation_slot(asio::get_associated_cancellation_slot(
/// handler), lambda)`), or stop on Attempt::cancel, a token of the
/// attempt's own that is cancelled at the same moments as the slot.
///
/// The rules are HedgeMachine's: the first attempt at once, the next after
/// policy.delay or at once after a failure that options.retryOnError calls
/// transient (every code is permanent without a classifier); the first
/// success wins and the others are cancelled; a permanent failure ends the
/// call; hedges spend options.budget; policy.maxElapsed and
/// policy.attemptTimeout bound the attempts; options.cancel (from any
/// thread) and the token's cancellation slot (any type of cancellation)
/// cancel the call. The observer sees the same events.
///
/// Completion signature: void(std::error_code, HedgeReport), or for
/// asyncHedge<T> void(std::error_code, std::optional<T>, HedgeReport), with
/// the winner's value or, on failure, the last failed attempt's value if it
/// gave one. The code is clear on success; asio::error::operation_aborted
/// when cancelled; std::errc::timed_out when the time budget ran out on an
/// attempt that timed out; CircuitErrc::open, LimiterErrc::full or
/// LimiterErrc::throttled when the call failed because the circuit
/// breaker, the concurrency limiter or client-side throttling kept copies
/// from being sent (StopReason::circuitOpen, limited, throttled); otherwise
/// the last failed attempt's code.
///
/// Threads: this may be called from any thread. Every step, every cancel and
/// every call of the initiation, the observer and the classifiers runs on a
/// strand of the call's own over `executor`, so the io_context may be run
/// by several threads, and the handler needs no strand of its own. An
/// attempt that completes its handler elsewhere (another thread, or a
/// handler that dropped the strand it names) is carried onto the strand.
/// The handler's slot is watched from inside this call, so a cancel emitted
/// by the calling thread as soon as it returns is seen too. The call
/// completes only once every attempt it started has completed (the losers'
/// cancels included): the state is then destroyed, its memory returned to
/// the handler's associated allocator, the handler's cancellation slot
/// cleared, and the handler dispatched to its associated executor (else
/// `executor`).
///
/// Time is real (std::chrono::steady_clock); options.clock is not used.
///
/// Throws: what copying `initiation` or the options throws, and
/// std::bad_alloc; the handler is then never called, its slot is left
/// empty and the io_context is left as it was. What the initiation, the
/// observer or the classifiers throw passes out of the strand's handler
/// that was running (the io_context's run), after one gaveUp event, which
/// the observer sees unless it was the observer that threw (an observer
/// that throws is never called again); the attempts in flight are
/// cancelled and the call, once they have ended, is freed without
/// completing. Destroying the io_context with the call pending frees
/// everything without calling the handler.
template <class T = void, class Executor, class Initiation,
          class Token = asio::default_completion_token_t<Executor>,
          std::enable_if_t<detail::kIsExecutor<Executor>, int> = 0>
auto asyncHedge(const Executor& executor, Initiation&& initiation,
                const HedgePolicy& policy, const RetryOptions& options,
                Token&& token = Token()) {
  return asio::async_initiate<Token,
                              typename detail::AsyncHedgeSignature<T>::type>(
      detail::InitiateAsyncHedge<Executor, T>{executor}, token,
      std::forward<Initiation>(initiation), policy, options);
}

/// As above, on the executor of `context` (an io_context, say).
template <
    class T = void, class ExecutionContext, class Initiation,
    class Token = asio::default_completion_token_t<
        typename ExecutionContext::executor_type>,
    std::enable_if_t<detail::kIsExecutionContext<ExecutionContext>, int> = 0>
auto asyncHedge(ExecutionContext& context, Initiation&& initiation,
                const HedgePolicy& policy, const RetryOptions& options,
                Token&& token = Token()) {
  return asyncHedge<T>(context.get_executor(),
                       std::forward<Initiation>(initiation), policy, options,
                       std::forward<Token>(token));
}

}  // namespace v3
}  // namespace idioms

#endif  // IDIOMS_RETRY_ASIO_HEDGE_HPP
