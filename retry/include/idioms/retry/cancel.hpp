/// @file
/// Cancellation for retry loops and the operations they call: a source that
/// any thread may cancel, and tokens that see it.
///
/// @code
///   idioms::CancelSource shutdown;
///   idioms::RetryOptions options;
///   options.cancel = shutdown.token();
///   std::thread worker([&] { idioms::retry(fetch, policy, options); });
///   shutdown.cancel();  // wakes the worker's wait at once
/// @endcode
///
/// The state is shared by the source, its tokens and the callbacks registered
/// on them, and lives as long as the longest-lived of them. A source that has
/// been moved from has no state, as a std::stop_source has none then: it
/// cancels nothing and its tokens are never cancelled.

#ifndef IDIOMS_RETRY_CANCEL_HPP
#define IDIOMS_RETRY_CANCEL_HPP

#include <chrono>
#include <functional>
#include <memory>

#include "idioms/retry_export.hpp"

namespace idioms {
inline namespace v3 {

namespace detail {
struct CancelState;
// Whether `state`'s source has been cancelled.
[[nodiscard]] IDIOMS_RETRY_EXPORT bool isCancelled(
    const CancelState& state) noexcept;
}  // namespace detail

/// A read-only view of a CancelSource. A default-constructed token, or one
/// from a source without state, belongs to no source and is never cancelled.
/// Copies are cheap and see the same source.
class CancelToken {
 public:
  /// Makes a token that belongs to no source and is never cancelled.
  CancelToken() = default;

  /// Returns whether the source has been cancelled. Safe from any thread.
  /// Inline, so that a token without a source, as most calls have, costs a
  /// test of a pointer and no call.
  [[nodiscard]] bool cancelled() const noexcept {
    return state_ != nullptr && detail::isCancelled(*state_);
  }

  /// Returns whether the token belongs to a source, that is whether it can
  /// ever be cancelled (as std::stop_token::stop_possible, but true after
  /// the cancel too).
  [[nodiscard]] bool canBeCancelled() const noexcept {
    return state_ != nullptr;
  }

  /// Blocks the calling thread for `wait`, or until the source is cancelled,
  /// whichever comes first. Returns true when the whole wait passed, false
  /// when it was cancelled (at once when it already was). A wait of any
  /// length, nanoseconds::max() included, is waited as asked.
  [[nodiscard]] IDIOMS_RETRY_EXPORT bool sleepFor(
      std::chrono::nanoseconds wait) const;

 private:
  friend class CancelSource;
  friend class CancelCallback;
  explicit CancelToken(std::shared_ptr<detail::CancelState> state);

  std::shared_ptr<detail::CancelState> state_;
};

/// Owns a cancellation: cancel() once, from any thread, and every token of
/// this source sees it, every sleepFor on them wakes at once and every
/// CancelCallback on them runs. Copies share one cancellation. A source that
/// has been moved from has no state: cancel() does nothing, cancelled() is
/// false, and token() gives a token that is never cancelled.
class CancelSource {
 public:
  /// Makes a source, with state, that has not been cancelled.
  IDIOMS_RETRY_EXPORT CancelSource();

  /// Cancels, for good, and runs the callbacks registered on its tokens on
  /// the calling thread, one after another, before it returns. Safe from any
  /// thread; a second call, or a call on a source without state, does
  /// nothing. A callback may destroy its own CancelCallback, or this source.
  IDIOMS_RETRY_EXPORT void cancel() noexcept;

  /// Returns whether cancel() has been called (false without state).
  [[nodiscard]] IDIOMS_RETRY_EXPORT bool cancelled() const noexcept;

  /// Returns a token that sees this source (one that is never cancelled
  /// when the source has no state).
  [[nodiscard]] IDIOMS_RETRY_EXPORT CancelToken token() const;

 private:
  std::shared_ptr<detail::CancelState> state_;
};

/// Calls `callback` once when `token`'s source is cancelled: at once on the
/// constructing thread when it already is, else on the thread that calls
/// cancel(). The destructor unregisters it; after the destructor returns the
/// callback is not running and will not run (if it is running on another
/// thread, the destructor waits for it, unless called from inside the
/// callback itself). A token without a source never calls it, nor is an
/// empty `callback` ever called.
///
/// The callback must not throw: a throw ends the program (std::terminate),
/// as cancel() is noexcept. It must not wait for another thread that is
/// destroying a CancelCallback of the same source, since that destructor
/// waits for the running callback. Not copyable, not movable: the source
/// holds its address until it is destroyed.
class CancelCallback {
 public:
  /// Registers `callback` on `token`'s source, or calls it at once when the
  /// source is already cancelled.
  IDIOMS_RETRY_EXPORT CancelCallback(const CancelToken& token,
                                     std::function<void()> callback);
  /// Unregisters the callback, waiting for it if it is running on another
  /// thread.
  IDIOMS_RETRY_EXPORT ~CancelCallback();

  /// Not copyable, not movable: the source holds the callback's address.
  /// @{
  CancelCallback(const CancelCallback&) = delete;
  CancelCallback& operator=(const CancelCallback&) = delete;
  CancelCallback(CancelCallback&&) = delete;
  CancelCallback& operator=(CancelCallback&&) = delete;
  /// @}

 private:
  friend class CancelSource;

  // Null when there is nothing to unregister. The source's list of
  // callbacks waiting for the cancel is linked through previous_ and next_,
  // so that registering allocates nothing beyond the callback itself.
  std::shared_ptr<detail::CancelState> state_;
  std::function<void()> callback_;
  CancelCallback* previous_ = nullptr;
  CancelCallback* next_ = nullptr;
  bool registered_ = false;
};

}  // namespace v3
}  // namespace idioms

#endif  // IDIOMS_RETRY_CANCEL_HPP
