#include "idioms/retry/cancel.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace idioms {
namespace detail {

struct CancelState {
  std::atomic<bool> cancelled{false};
  std::mutex mutex;
  std::condition_variable wake;
};

}  // namespace detail

namespace {

// The longest single wait handed to the standard library: a deadline of
// now + nanoseconds::max() would overflow the clock's range and end the
// wait at once, so longer waits are taken in pieces.
constexpr std::chrono::hours kLongestPiece{24};

}  // namespace

CancelToken::CancelToken(std::shared_ptr<detail::CancelState> state)
    : state_(std::move(state)) {}

bool CancelToken::cancelled() const noexcept {
  return state_ && state_->cancelled.load(std::memory_order_acquire);
}

bool CancelToken::sleepFor(std::chrono::nanoseconds wait) const {
  // Without a source nothing can cancel, so a plain sleep does; with one,
  // the lock is held from the check to the wait, so that a cancel in
  // between cannot be missed.
  std::unique_lock<std::mutex> lock;
  if (state_) {
    lock = std::unique_lock<std::mutex>(state_->mutex);
    if (cancelled()) {
      return false;
    }
  }
  const auto isCancelled = [this] { return cancelled(); };
  for (std::chrono::nanoseconds remaining = std::max(wait, {});
       remaining.count() > 0;) {
    const std::chrono::nanoseconds piece =
        std::min<std::chrono::nanoseconds>(remaining, kLongestPiece);
    if (!state_) {
      std::this_thread::sleep_for(piece);
    } else if (state_->wake.wait_until(lock,
                                       std::chrono::steady_clock::now() + piece,
                                       isCancelled)) {
      return false;
    }
    remaining -= piece;
  }
  return true;
}

CancelSource::CancelSource()
    : state_(std::make_shared<detail::CancelState>()) {}

void CancelSource::cancel() noexcept {
  {
    // Set under the lock, so that a waiter between its check and its sleep
    // cannot miss the wake-up.
    const std::lock_guard<std::mutex> lock(state_->mutex);
    state_->cancelled.store(true, std::memory_order_release);
  }
  state_->wake.notify_all();
}

bool CancelSource::cancelled() const noexcept {
  return state_->cancelled.load(std::memory_order_acquire);
}

CancelToken CancelSource::token() const { return CancelToken(state_); }

}  // namespace idioms
