// What an asynchronous operation needs to know of its executors: what the
// public calls take first (an executor, or an execution context), whether
// its step executor can say cheaply that this thread runs it, and whether
// the completion handler has an executor of its own whose work it must
// count.
//
// Internal to <idioms/retry/asio.hpp> and <idioms/retry/asio_hedge.hpp>:
// may change in any release.

#ifndef IDIOMS_RETRY_DETAIL_ASYNC_EXECUTORS_HPP
#define IDIOMS_RETRY_DETAIL_ASYNC_EXECUTORS_HPP

#include <asio/associated_executor.hpp>
#include <asio/execution/executor.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/execution_context.hpp>
#include <asio/is_executor.hpp>
#include <asio/prefer.hpp>
#include <asio/strand.hpp>
#include <asio/system_executor.hpp>
#include <type_traits>
#include <utility>

namespace idioms {
inline namespace v3 {
namespace detail {

// Whether asyncRetry and asyncHedge take `T` as their executor (either of
// Asio's two executor models), or as an execution context (an io_context,
// a thread_pool) whose executor they use.
template <class T>
inline constexpr bool kIsExecutor =
    asio::execution::is_executor<T>::value || asio::is_executor<T>::value;
template <class T>
inline constexpr bool kIsExecutionContext =
    std::is_convertible_v<T&, asio::execution_context&>;

// Whether `Executor` is a strand over another executor.
template <class Executor>
inline constexpr bool kIsStrand = false;
template <class Inner>
inline constexpr bool kIsStrand<asio::strand<Inner>> = true;

// Whether `Executor` has running_in_this_thread() (an io_context's
// executor, a strand do; a type-erased executor does not).
template <class Executor, class = void>
struct HasRunningInThisThread : std::false_type {};
template <class Executor>
struct HasRunningInThisThread<
    Executor, std::void_t<decltype(std::declval<const Executor&>()
                                       .running_in_this_thread())>>
    : std::true_type {};

// Whether this thread runs `executor` now, where the executor can tell
// cheaply; else false, and the caller goes through asio::dispatch().
template <class Executor>
bool runsInThisThread(const Executor& executor) noexcept {
  if constexpr (HasRunningInThisThread<Executor>::value) {
    return executor.running_in_this_thread();
  } else {
    return false;
  }
}

// Whether `Handler` names an executor of its own: without one, Asio's
// associated_executor gives back the fallback it is asked with, whatever
// its type, so asking with two fallbacks of different types tells.
template <class Handler, class Executor>
inline constexpr bool kHandlerHasOwnExecutor =
    !std::is_same_v<asio::associated_executor_t<Handler, Executor>, Executor> ||
    !std::is_same_v<asio::associated_executor_t<Handler, asio::system_executor>,
                    asio::system_executor>;

// The work an operation counts on its handler's executor: none when the
// handler runs on the operation's own executor, whose work the operation
// counts already.
struct NoHandlerWork {};

template <class Handler, class Executor,
          bool Own = kHandlerHasOwnExecutor<Handler, Executor>>
struct HandlerWorkOf {
  using type = NoHandlerWork;
  static type make(const Handler& /*handler*/,
                   const Executor& /*executor*/) noexcept {
    return {};
  }
};

template <class Handler, class Executor>
struct HandlerWorkOf<Handler, Executor, true> {
  using type = std::decay_t<decltype(asio::prefer(
      std::declval<const asio::associated_executor_t<Handler, Executor>&>(),
      asio::execution::outstanding_work_t::tracked))>;
  static type make(const Handler& handler, const Executor& executor) {
    return asio::prefer(asio::get_associated_executor(handler, executor),
                        asio::execution::outstanding_work_t::tracked);
  }
};

}  // namespace detail
}  // namespace v3
}  // namespace idioms

#endif  // IDIOMS_RETRY_DETAIL_ASYNC_EXECUTORS_HPP
