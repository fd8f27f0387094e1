// The slots of a concurrency limiter, kept as tokens: a token for each slot
// of the limit, held by a permit while it is out and otherwise free, in the
// shared pool or in one of kStripes stripes that threads keep their freed
// tokens in. A thread takes from its own stripe first, so that threads that
// share a limiter which is not full each work on a cache line of their own;
// then from the shared pool; then from the other stripes, one by one, so
// that a free token is found wherever it is and only then is the limiter
// full. Every token moves by atomic operations, so the tokens out never
// exceed those that exist: the permits out never pass the limit. Internal
// to retry/src.
//
// A cut in the limit takes its tokens from the shared pool, which may go
// below zero: a debt, which the tokens given back pay first. About 2 KiB:
// the pool and each stripe have a cache line of their own.

#ifndef IDIOMS_RETRY_SRC_LIMITER_SLOTS_HPP
#define IDIOMS_RETRY_SRC_LIMITER_SLOTS_HPP

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace idioms {
inline namespace v3 {
namespace detail {

// The size of a cache line on the machines we build for; the hot atomics
// are kept this far apart so that writing one does not evict another.
constexpr std::size_t kLimiterCacheLine = 64;

class SlotPool {
 public:
  // Stripes enough that the threads of a busy process seldom share one.
  static constexpr std::size_t kStripes = 32;
  // The tokens a stripe keeps; the rest go back to the shared pool, where
  // every thread finds them at once.
  static constexpr std::int64_t kKeep = 2;

  explicit SlotPool(std::uint32_t slots) noexcept : shared_(slots) {}

  // Takes a free token; returns false when it found none. Every operation
  // that puts a token anywhere is sequentially consistent, as the queue's
  // rule needs (see LimiterCore).
  bool take() noexcept;
  // Gives a token back: to the debt, if there is one, else to this
  // thread's stripe.
  void give() noexcept;
  // Adds `delta` tokens, or takes -`delta` when negative (from the shared
  // pool, into debt; the stripes' tokens are called back to pay it).
  void resize(std::int64_t delta) noexcept;
  // The free tokens, less the debt: exact when no other thread moves a
  // token meanwhile.
  [[nodiscard]] std::int64_t free() const noexcept;

 private:
  struct alignas(kLimiterCacheLine) Stripe {
    std::atomic<std::int64_t> tokens{0};
  };

  static bool takeFrom(std::atomic<std::int64_t>& place) noexcept;
  // This thread's stripe, dealt out to threads in turn.
  static std::size_t ownStripe() noexcept;

  alignas(kLimiterCacheLine) std::atomic<std::int64_t> shared_;
  std::array<Stripe, kStripes> stripes_;
};

}  // namespace detail
}  // namespace v3
}  // namespace idioms

#endif  // IDIOMS_RETRY_SRC_LIMITER_SLOTS_HPP
