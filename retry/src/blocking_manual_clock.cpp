#include "idioms/retry/blocking_manual_clock.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "idioms/retry/cancel.hpp"

namespace idioms {
inline namespace v3 {

namespace {

enum class WaitEnd { pending, passed, cancelled };

// `step` is not negative.
std::chrono::nanoseconds saturatingAdd(std::chrono::nanoseconds time,
                                       std::chrono::nanoseconds step) {
  return time > std::chrono::nanoseconds::max() - step
             ? std::chrono::nanoseconds::max()
             : time + step;
}

}  // namespace

struct BlockingManualClock::State {
  // The pending waits by the time they end. Each entry points to the
  // sleepFor call's own WaitEnd, which whoever ends the wait sets, under the
  // lock, as it removes the entry.
  using Waits = std::multimap<std::chrono::nanoseconds, WaitEnd*>;

  explicit State(std::chrono::nanoseconds start) : now(start) {}

  // Ends the waits that end at `now` or before it. Called with the lock
  // held.
  void endPassedWaits() {
    const auto last = waits.upper_bound(now);
    for (auto wait = waits.begin(); wait != last; ++wait) {
      *wait->second = WaitEnd::passed;
    }
    waits.erase(waits.begin(), last);
    changed.notify_all();
  }

  std::mutex mutex;
  // Told of every change to `waits`: woken waits and waitForPendingWaits
  // look again.
  std::condition_variable changed;
  std::chrono::nanoseconds now;
  Waits waits;
};

BlockingManualClock::BlockingManualClock(std::chrono::nanoseconds start)
    : state_(std::make_unique<State>(start)) {}

BlockingManualClock::~BlockingManualClock() = default;

std::chrono::nanoseconds BlockingManualClock::now() {
  const std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->now;
}

bool BlockingManualClock::sleepFor(std::chrono::nanoseconds wait,
                                   const CancelToken& cancel) {
  struct Wait {
    WaitEnd end = WaitEnd::pending;
    std::optional<State::Waits::iterator> entry;  // set while it counts
  } self;
  // Registered before the wait counts as pending, so that a cancel from
  // then on ends it before cancel() returns. The callback runs at once when
  // the token is already cancelled.
  const CancelCallback onCancel(cancel, [this, &self] {
    const std::lock_guard<std::mutex> lock(state_->mutex);
    if (self.end == WaitEnd::pending) {
      self.end = WaitEnd::cancelled;
      if (self.entry) {
        state_->waits.erase(*self.entry);
        state_->changed.notify_all();
      }
    }
  });
  // Declared after onCancel, so released before it is destroyed: its
  // destructor may wait for the callback, which needs the lock.
  std::unique_lock<std::mutex> lock(state_->mutex);
  if (self.end == WaitEnd::cancelled) {
    return false;
  }
  if (wait.count() <= 0) {
    return true;
  }
  const std::chrono::nanoseconds end = saturatingAdd(state_->now, wait);
  if (end <= state_->now) {
    return true;  // the time is already nanoseconds::max()
  }
  self.entry = state_->waits.emplace(end, &self.end);
  state_->changed.notify_all();
  state_->changed.wait(lock, [&self] { return self.end != WaitEnd::pending; });
  return self.end == WaitEnd::passed;
}

void BlockingManualClock::advance(std::chrono::nanoseconds step) {
  if (step.count() <= 0) {
    return;
  }
  const std::lock_guard<std::mutex> lock(state_->mutex);
  state_->now = saturatingAdd(state_->now, step);
  state_->endPassedWaits();
}

std::chrono::nanoseconds BlockingManualClock::advanceToNextWaitEnd() {
  const std::lock_guard<std::mutex> lock(state_->mutex);
  if (state_->waits.empty()) {
    return {};
  }
  const std::chrono::nanoseconds step =
      state_->waits.begin()->first - state_->now;
  state_->now = state_->waits.begin()->first;
  state_->endPassedWaits();
  return step;
}

std::size_t BlockingManualClock::pendingWaits() const {
  const std::lock_guard<std::mutex> lock(state_->mutex);
  return state_->waits.size();
}

void BlockingManualClock::waitForPendingWaits(std::size_t count) const {
  std::unique_lock<std::mutex> lock(state_->mutex);
  state_->changed.wait(lock,
                       [this, count] { return state_->waits.size() >= count; });
}

}  // namespace v3
}  // namespace idioms
