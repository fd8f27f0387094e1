// Where the steps of an asyncRetry operation run: on the executor it was
// given when that is a strand, else on a strand made over it, so that an
// io_context run by several threads never runs two steps of one operation
// at once.
//
// Internal to <idioms/retry/asio.hpp>: may change in any release.

#ifndef IDIOMS_RETRY_DETAIL_ASYNC_RETRY_STRAND_HPP
#define IDIOMS_RETRY_DETAIL_ASYNC_RETRY_STRAND_HPP

#include <asio/strand.hpp>
#include <type_traits>

namespace idioms {
inline namespace v3 {
namespace detail {

// Whether an executor is a strand already.
template <class Executor>
struct IsStrand : std::false_type {};
template <class Inner>
struct IsStrand<asio::strand<Inner>> : std::true_type {};

// The executor the steps of an operation given `Executor` run on.
template <class Executor>
using StepExecutorOf = std::conditional_t<IsStrand<Executor>::value, Executor,
                                          asio::strand<Executor>>;

template <class Executor>
StepExecutorOf<Executor> makeStepExecutor(const Executor& executor) {
  if constexpr (IsStrand<Executor>::value) {
    return executor;
  } else {
    return asio::make_strand(executor);
  }
}

}  // namespace detail
}  // namespace v3
}  // namespace idioms

#endif  // IDIOMS_RETRY_DETAIL_ASYNC_RETRY_STRAND_HPP
