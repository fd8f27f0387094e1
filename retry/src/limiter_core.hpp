// What a ConcurrencyLimiter holds and does; the public classes and the
// blocking driver only pass their calls on to it. Internal to retry/src.

#ifndef IDIOMS_RETRY_SRC_LIMITER_CORE_HPP
#define IDIOMS_RETRY_SRC_LIMITER_CORE_HPP

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

#include "idioms/retry/blocking_limiter.hpp"
#include "idioms/retry/cancel.hpp"
#include "idioms/retry/concurrency_limiter.hpp"
#include "limiter_rules.hpp"
#include "limiter_slots.hpp"

namespace idioms {
inline namespace v3 {
namespace detail {

// The limiter. tryAcquire() and the release of a slot touch only atomics:
// the slots (SlotPool), and waiting_, which counts the callers queued. The
// rule's arithmetic runs under ruleMutex_, which also serialises the
// changes of the limit (limit_ and the pool's tokens together), and the
// queue of waitForPermit() under queueMutex_; neither is held while the
// other is taken.
//
// No slot may stay free while a caller is queued. Whoever puts a token
// anywhere (a release, a raise of the limit, the pool moving tokens about)
// does so first and then reads waiting_; a caller about to queue raises
// waiting_ first and then looks for a token everywhere, all under
// queueMutex_. All are sequentially consistent, so either the caller finds
// the token or the one who put it there sees the caller and serves the
// queue (after the caller has queued, as it waits for queueMutex_).
class LimiterCore {
 public:
  explicit LimiterCore(const ConcurrencyLimiterPolicy& policy);

  LimiterAdmission tryAcquire(std::int64_t now) noexcept;
  // A permit acquired at `acquiredAt` reports `outcome` at `now`.
  void report(LimitOutcome outcome, std::int64_t acquiredAt, std::int64_t now);
  // A permit gives its slot back unreported.
  void release() noexcept;

  [[nodiscard]] LimiterSnapshot snapshot() const;
  [[nodiscard]] const ConcurrencyLimiterPolicy& policy() const noexcept {
    return policy_;
  }

  // A caller of waitForPermit(). It is queued between enqueue() and the
  // slot's grant or leave(); the core sets `granted` and cancels `wake`
  // when it hands the caller a slot.
  struct Waiter {
    LimiterPriority priority = LimiterPriority::low;
    bool granted = false;  // under queueMutex_
    CancelSource wake;
  };
  enum class Queued : std::uint8_t { granted, waiting, queueFull };
  // Gives `waiter` a slot at once if one is free and nobody is queued,
  // else queues it unless the queue is full.
  Queued enqueue(Waiter& waiter);
  // Takes a queued `waiter` out of the queue; returns whether it was granted
  // a slot first (it then holds that slot).
  bool leave(Waiter& waiter) noexcept;
  // The admission of a slot taken for a waiter, acquired at `now`.
  LimiterAdmission admission(std::int64_t now) noexcept;
  LimiterAdmission rejection(LimiterRefusal reason) const noexcept;

 private:
  // Serves the queue if anyone waits; after each change to the slots.
  void serveIfWaiting() noexcept;
  void serveQueue() noexcept;
  // The permits out, from the limit and the free tokens.
  [[nodiscard]] std::uint32_t inFlight() const noexcept;

  ConcurrencyLimiterPolicy policy_;
  bool adapts_ = false;

  SlotPool slots_{0};
  // Read by every acquisition, written when they change.
  alignas(kLimiterCacheLine) std::atomic<std::uint32_t> limit_{0};
  std::atomic<std::uint32_t> waiting_{0};  // queued or queueing callers

  alignas(kLimiterCacheLine) mutable std::mutex ruleMutex_;
  LimitArithmetic rule_;

  alignas(kLimiterCacheLine) mutable std::mutex queueMutex_;
  std::deque<Waiter*> high_;
  std::deque<Waiter*> low_;
};

}  // namespace detail
}  // namespace v3
}  // namespace idioms

#endif  // IDIOMS_RETRY_SRC_LIMITER_CORE_HPP
