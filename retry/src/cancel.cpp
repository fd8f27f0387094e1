#include "idioms/retry/cancel.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace idioms {
inline namespace v3 {
namespace detail {

// Everything but `cancelled` is read and written under `mutex`.
struct CancelState {
  std::atomic<bool> cancelled{false};
  std::mutex mutex;
  // Tells of the cancel, which wakes the sleepFor calls on the source's
  // tokens, and of the end of each callback that cancel() runs, which a
  // CancelCallback's destructor may wait for. One for both: each waiter
  // checks what it waits for, and a state without waiters (most of them)
  // is smaller and cheaper to make and destroy.
  std::condition_variable changed;
  // The callbacks still waiting for the cancel, linked through their
  // previous_ and next_.
  CancelCallback* firstCallback = nullptr;
  // The callback that cancel() is running now, with the lock released, and
  // the thread that runs it.
  CancelCallback* running = nullptr;
  std::thread::id cancellingThread;
};

}  // namespace detail

namespace {

// A callback runs inside cancel(), which is noexcept, so a throw from one
// ends the program there; one run at registration is held to the same rule.
void runCallback(const std::function<void()>& callback) noexcept { callback(); }

// The longest single wait handed to the standard library: a deadline of
// now + nanoseconds::max() would overflow the clock's range and end the
// wait at once, so longer waits are taken in pieces.
constexpr std::chrono::hours kLongestPiece{24};

}  // namespace

CancelToken::CancelToken(std::shared_ptr<detail::CancelState> state)
    : state_(std::move(state)) {}

namespace detail {
bool isCancelled(const CancelState& state) noexcept {
  return state.cancelled.load(std::memory_order_acquire);
}
}  // namespace detail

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
    } else if (state_->changed.wait_until(
                   lock, std::chrono::steady_clock::now() + piece,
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
  if (!state_) {
    return;
  }
  // A local owner: a callback may destroy this source.
  const std::shared_ptr<detail::CancelState> state = state_;
  // Set under the lock, so that a waiter between its check and its sleep
  // cannot miss the wake-up, and a callback registering now either sees the
  // cancel or is in the list.
  std::unique_lock<std::mutex> lock(state->mutex);
  if (state->cancelled.load(std::memory_order_relaxed)) {
    return;
  }
  state->cancelled.store(true, std::memory_order_release);
  state->cancellingThread = std::this_thread::get_id();
  state->changed.notify_all();
  while (CancelCallback* const callback = state->firstCallback) {
    state->firstCallback = callback->next_;
    if (callback->next_ != nullptr) {
      callback->next_->previous_ = nullptr;
    }
    callback->next_ = nullptr;
    callback->registered_ = false;
    state->running = callback;
    // Taken out of the registration, so that the callback may destroy its
    // own CancelCallback while it runs.
    std::function<void()> run = std::move(callback->callback_);
    lock.unlock();
    runCallback(run);
    // What the callback captured is destroyed before a destructor waiting
    // for it returns.
    run = nullptr;
    lock.lock();
    state->running = nullptr;
    state->changed.notify_all();
  }
}

bool CancelSource::cancelled() const noexcept {
  return state_ && state_->cancelled.load(std::memory_order_acquire);
}

CancelToken CancelSource::token() const { return CancelToken(state_); }

CancelCallback::CancelCallback(const CancelToken& token,
                               std::function<void()> callback) {
  if (!token.state_ || !callback) {
    return;
  }
  std::unique_lock<std::mutex> lock(token.state_->mutex);
  if (token.state_->cancelled.load(std::memory_order_relaxed)) {
    lock.unlock();
    runCallback(callback);
    return;
  }
  state_ = token.state_;
  callback_ = std::move(callback);
  next_ = state_->firstCallback;
  if (next_ != nullptr) {
    next_->previous_ = this;
  }
  state_->firstCallback = this;
  registered_ = true;
}

CancelCallback::~CancelCallback() {
  if (!state_) {
    return;
  }
  std::unique_lock<std::mutex> lock(state_->mutex);
  if (registered_) {
    if (previous_ != nullptr) {
      previous_->next_ = next_;
    } else {
      state_->firstCallback = next_;
    }
    if (next_ != nullptr) {
      next_->previous_ = previous_;
    }
    return;
  }
  // Taken off the list by cancel(): it has run, or runs now. Running on
  // this thread means this is called from inside the callback.
  if (state_->cancellingThread != std::this_thread::get_id()) {
    state_->changed.wait(lock, [this] { return state_->running != this; });
  }
}

}  // namespace v3
}  // namespace idioms
