// How the asynchronous operations complete: their signatures, the code they
// complete with for each way the run stopped, and the handler with its
// arguments bound, dispatched once the operation's state is gone.
//
// Internal to <idioms/retry/asio.hpp> and <idioms/retry/asio_hedge.hpp>:
// may change in any release.

#ifndef IDIOMS_RETRY_DETAIL_ASYNC_COMPLETION_HPP
#define IDIOMS_RETRY_DETAIL_ASYNC_COMPLETION_HPP

#include <asio/associated_allocator.hpp>
#include <asio/associated_executor.hpp>
#include <asio/dispatch.hpp>
#include <asio/error.hpp>
#include <optional>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <utility>

#include "idioms/retry/circuit_breaker.hpp"
#include "idioms/retry/concurrency_limiter.hpp"
#include "idioms/retry/hedge_machine.hpp"
#include "idioms/retry/report.hpp"

namespace idioms {
inline namespace v3 {
namespace detail {

// The completion signature of an operation with value type T that reports
// with `Report`: the value as an optional between the code and the report,
// none for void.
template <class T, class Report>
struct AsyncSignature {
  using type = void(std::error_code, std::optional<T>, Report);
};
template <class Report>
struct AsyncSignature<void, Report> {
  using type = void(std::error_code, Report);
};

// The completion signatures of asyncRetry<T> and asyncHedge<T>.
template <class T>
using AsyncRetrySignature = AsyncSignature<T, RetryReport>;
template <class T>
using AsyncHedgeSignature = AsyncSignature<T, HedgeReport>;

// The error code an operation completes with, for the reason its run
// stopped and the code of the last attempt that failed with one.
// asyncRetry and asyncHedge complete alike.
inline std::error_code completionCodeFor(StopReason reason,
                                         const std::error_code& last) {
  switch (reason) {
    case StopReason::succeeded:
      return {};
    case StopReason::cancelled:
      return asio::error::operation_aborted;
    case StopReason::deadlineReached:
      return last ? last : std::make_error_code(std::errc::timed_out);
    case StopReason::circuitOpen:
      return CircuitErrc::open;
    case StopReason::limited:
      return LimiterErrc::full;
    case StopReason::throttled:
      return LimiterErrc::throttled;
    default:
      return last ? last : std::error_code(asio::error::operation_aborted);
  }
}

// The completion handler with its arguments bound, run on the handler's
// associated executor (else the operation's I/O executor) with the
// handler's allocator.
template <class Handler, class Fallback, class... Args>
class BoundCompletion {
 public:
  using executor_type = asio::associated_executor_t<Handler, Fallback>;
  using allocator_type = asio::associated_allocator_t<Handler>;

  BoundCompletion(Handler&& handler, Fallback fallback, Args&&... args)
      : handler_(std::move(handler)),
        fallback_(std::move(fallback)),
        args_(std::move(args)...) {}

  [[nodiscard]] executor_type get_executor() const noexcept {
    return asio::get_associated_executor(handler_, fallback_);
  }
  [[nodiscard]] allocator_type get_allocator() const noexcept {
    return asio::get_associated_allocator(handler_);
  }

  void operator()() {
    std::apply(
        [this](Args&... args) { std::move(handler_)(std::move(args)...); },
        args_);
  }

 private:
  Handler handler_;
  Fallback fallback_;
  std::tuple<Args...> args_;
};

// Hands `handler` its arguments on its associated executor (else
// `fallback`): at once when this thread runs that executor, else queued.
template <class Handler, class Fallback, class... Args>
void dispatchCompletion(Handler&& handler, Fallback fallback, Args&&... args) {
  asio::dispatch(
      BoundCompletion<std::decay_t<Handler>, Fallback, std::decay_t<Args>...>(
          std::forward<Handler>(handler), std::move(fallback),
          std::forward<Args>(args)...));
}

}  // namespace detail
}  // namespace v3
}  // namespace idioms

#endif  // IDIOMS_RETRY_DETAIL_ASYNC_COMPLETION_HPP
