#include "limiter_slots.hpp"

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace idioms {
inline namespace v3 {
namespace detail {

bool SlotPool::takeFrom(std::atomic<std::int64_t>& place) noexcept {
  std::int64_t tokens = place.load();
  while (tokens > 0) {
    if (place.compare_exchange_weak(tokens, tokens - 1)) {
      return true;
    }
  }
  return false;
}

std::size_t SlotPool::ownStripe() noexcept {
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t stripe =
      next.fetch_add(1, std::memory_order_relaxed) % kStripes;
  return stripe;
}

bool SlotPool::take() noexcept {
  const std::size_t own = ownStripe();
  if (takeFrom(stripes_[own].tokens) || takeFrom(shared_)) {
    return true;
  }
  for (std::size_t step = 1; step < kStripes; ++step) {
    if (takeFrom(stripes_[(own + step) % kStripes].tokens)) {
      return true;
    }
  }
  return false;
}

void SlotPool::give() noexcept {
  // A debt read a moment ago may be paid by now; the token then stays in
  // the shared pool, free as anywhere else.
  if (shared_.load() < 0) {
    shared_.fetch_add(1);
    return;
  }
  std::atomic<std::int64_t>& stripe = stripes_[ownStripe()].tokens;
  std::int64_t held = stripe.fetch_add(1) + 1;
  // Beyond kKeep, back to the pool; another thread may be taking from the
  // stripe meanwhile, hence the exchange that checks what it moves.
  while (held > kKeep) {
    if (stripe.compare_exchange_weak(held, kKeep)) {
      shared_.fetch_add(held - kKeep);
      return;
    }
  }
}

void SlotPool::resize(std::int64_t delta) noexcept {
  shared_.fetch_add(delta);
  if (delta < 0) {
    for (Stripe& stripe : stripes_) {
      if (stripe.tokens.load() > 0) {
        shared_.fetch_add(stripe.tokens.exchange(0));
      }
    }
  }
}

std::int64_t SlotPool::free() const noexcept {
  std::int64_t tokens = shared_.load();
  for (const Stripe& stripe : stripes_) {
    tokens += stripe.tokens.load();
  }
  return tokens;
}

}  // namespace detail
}  // namespace v3
}  // namespace idioms
