#include "limiter_core.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <limits>
#include <mutex>
#include <optional>

#include "idioms/retry/blocking_limiter.hpp"
#include "idioms/retry/cancel.hpp"
#include "idioms/retry/concurrency_limiter.hpp"
#include "limiter_rules.hpp"
#include "limiter_slots.hpp"

namespace idioms {
inline namespace v3 {
namespace detail {

LimiterCore::LimiterCore(const ConcurrencyLimiterPolicy& policy)
    : policy_(checkedLimiterPolicy(policy)), rule_(policy_.limit) {
  adapts_ = rule_.adapts();
  limit_.store(rule_.limit(), std::memory_order_relaxed);
  slots_.resize(rule_.limit());
}

LimiterAdmission LimiterCore::tryAcquire(std::int64_t now) noexcept {
  // Callers queued go first: a slot that frees is theirs. Relaxed, as this
  // is for fairness only; the tokens alone keep the limit.
  if (waiting_.load(std::memory_order_relaxed) != 0 || !slots_.take()) {
    return rejection(LimiterRefusal::full);
  }
  return {this, std::chrono::nanoseconds(now)};
}

void LimiterCore::serveIfWaiting() noexcept {
  if (waiting_.load() != 0) {
    serveQueue();
  }
}

void LimiterCore::release() noexcept {
  slots_.give();
  serveIfWaiting();
}

void LimiterCore::report(LimitOutcome outcome, std::int64_t acquiredAt,
                         std::int64_t now) {
  // Taught before the slot is given back, so that a cut takes effect
  // before anyone can take the slot under the old limit. A change of the
  // limit puts or moves tokens, and release() then serves the queue with
  // all the room there is, however much a raise added.
  if (adapts_ && outcome != LimitOutcome::ignored) {
    const std::lock_guard<std::mutex> lock(ruleMutex_);
    rule_.learn(outcome, std::max<std::int64_t>(now - acquiredAt, 0), now);
    const std::uint32_t before = limit_.load(std::memory_order_relaxed);
    const std::uint32_t after = rule_.limit();
    if (after != before) {
      slots_.resize(static_cast<std::int64_t>(after) -
                    static_cast<std::int64_t>(before));
      limit_.store(after);
    }
  }
  release();
}

LimiterCore::Queued LimiterCore::enqueue(Waiter& waiter) {
  const std::lock_guard<std::mutex> lock(queueMutex_);
  waiting_.fetch_add(1);
  // A caller may take a free slot only when nobody is queued ahead of it.
  if (high_.empty() && low_.empty() && slots_.take()) {
    waiting_.fetch_sub(1);
    return Queued::granted;
  }
  if (high_.size() + low_.size() >= policy_.maxQueued) {
    waiting_.fetch_sub(1);
    return Queued::queueFull;
  }
  // Should the queue fail to grow, the raise of waiting_ is taken back:
  // left raised, it would make tryAcquire() reject for ever.
  try {
    (waiter.priority == LimiterPriority::high ? high_ : low_)
        .push_back(&waiter);
  } catch (...) {
    waiting_.fetch_sub(1);
    throw;
  }
  return Queued::waiting;
}

bool LimiterCore::leave(Waiter& waiter) noexcept {
  const std::lock_guard<std::mutex> lock(queueMutex_);
  if (waiter.granted) {
    return true;
  }
  std::deque<Waiter*>& queue =
      waiter.priority == LimiterPriority::high ? high_ : low_;
  queue.erase(std::find(queue.begin(), queue.end(), &waiter));
  waiting_.fetch_sub(1);
  return false;
}

void LimiterCore::serveQueue() noexcept {
  // The waiters are woken after the lock is released, through copies of
  // their sources: a waiter granted its slot may return, and destroy its
  // own source, as soon as the lock is free; and the clock's callbacks that
  // a cancel runs stay outside the lock. A few at a time, so that serving
  // allocates nothing.
  constexpr std::size_t kBatch = 8;
  for (bool more = true; more;) {
    std::array<std::optional<CancelSource>, kBatch> toWake;
    std::size_t count = 0;
    {
      const std::lock_guard<std::mutex> lock(queueMutex_);
      while (count < kBatch && !(high_.empty() && low_.empty()) &&
             slots_.take()) {
        std::deque<Waiter*>& queue = high_.empty() ? low_ : high_;
        Waiter* const waiter = queue.front();
        queue.pop_front();
        waiter->granted = true;
        waiting_.fetch_sub(1);
        toWake.at(count++) = waiter->wake;
      }
      more = count == kBatch;
    }
    for (std::size_t index = 0; index < count; ++index) {
      toWake.at(index)->cancel();
    }
  }
}

LimiterAdmission LimiterCore::admission(std::int64_t now) noexcept {
  return {this, std::chrono::nanoseconds(now)};
}

LimiterAdmission LimiterCore::rejection(LimiterRefusal reason) const noexcept {
  return LimiterAdmission(LimiterRejection{
      reason, limit_.load(std::memory_order_relaxed), inFlight()});
}

std::uint32_t LimiterCore::inFlight() const noexcept {
  // Read apart, the two may disagree for a moment under other threads'
  // changes: kept within what the count can be.
  const std::int64_t out =
      static_cast<std::int64_t>(limit_.load()) - slots_.free();
  return static_cast<std::uint32_t>(std::clamp<std::int64_t>(
      out, 0, std::numeric_limits<std::uint32_t>::max()));
}

LimiterSnapshot LimiterCore::snapshot() const {
  LimiterSnapshot result;
  {
    const std::lock_guard<std::mutex> lock(ruleMutex_);
    result.exactLimit = rule_.exactLimit();
    result.minRtt = std::chrono::nanoseconds(rule_.minRtt());
    result.limit = limit_.load(std::memory_order_relaxed);
    result.inFlight = inFlight();
  }
  {
    const std::lock_guard<std::mutex> lock(queueMutex_);
    result.queued = static_cast<std::uint32_t>(high_.size() + low_.size());
  }
  return result;
}

}  // namespace detail
}  // namespace v3
}  // namespace idioms
