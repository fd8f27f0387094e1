// Cancellation for retry loops and the operations they call: a source that
// any thread may cancel, and tokens that see it.
//
//   idioms::CancelSource shutdown;
//   idioms::RetryOptions options;
//   options.cancel = shutdown.token();
//   std::thread worker([&] { idioms::retry(fetch, policy, options); });
//   shutdown.cancel();  // wakes the worker's wait at once
//
// The state is shared by the source and its tokens, and lives as long as
// the longest-lived of them.

#ifndef IDIOMS_RETRY_CANCEL_HPP
#define IDIOMS_RETRY_CANCEL_HPP

#include <chrono>
#include <memory>

#include "idioms/retry_export.hpp"

namespace idioms {

namespace detail {
struct CancelState;
}  // namespace detail

// A read-only view of a CancelSource. A default-constructed token belongs
// to no source and is never cancelled. Copies are cheap and see the same
// source.
class IDIOMS_RETRY_EXPORT CancelToken {
 public:
  CancelToken() = default;

  // Returns whether the source has been cancelled. Safe from any thread.
  [[nodiscard]] bool cancelled() const noexcept;

  // Blocks the calling thread for `wait`, or until the source is cancelled,
  // whichever comes first. Returns true when the whole wait passed, false
  // when it was cancelled (at once when it already was). A wait of any
  // length, nanoseconds::max() included, is waited as asked.
  [[nodiscard]] bool sleepFor(std::chrono::nanoseconds wait) const;

 private:
  friend class CancelSource;
  explicit CancelToken(std::shared_ptr<detail::CancelState> state);

  std::shared_ptr<detail::CancelState> state_;
};

// Owns a cancellation: cancel() once, from any thread, and every token of
// this source sees it and every sleepFor on them wakes at once.
class IDIOMS_RETRY_EXPORT CancelSource {
 public:
  CancelSource();

  // Cancels, for good. Safe from any thread; a second call does nothing.
  void cancel() noexcept;

  [[nodiscard]] bool cancelled() const noexcept;

  // Returns a token that sees this source.
  [[nodiscard]] CancelToken token() const;

 private:
  std::shared_ptr<detail::CancelState> state_;
};

}  // namespace idioms

#endif  // IDIOMS_RETRY_CANCEL_HPP
