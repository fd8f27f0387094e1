// What a CircuitBreaker holds and does; the public classes only pass their
// calls on to it. Internal to retry/src.

#ifndef IDIOMS_RETRY_SRC_CIRCUIT_CORE_HPP
#define IDIOMS_RETRY_SRC_CIRCUIT_CORE_HPP

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>

#include "circuit_sync.hpp"
#include "circuit_window.hpp"
#include "idioms/retry/backoff.hpp"
#include "idioms/retry/circuit_breaker.hpp"

namespace idioms {
inline namespace v3 {
namespace detail {

// The state and its generation, in one word: the low bits hold the
// CircuitState, the rest a count that every change of state raises. A
// permit keeps the word it was admitted under, so one comparison tells
// whether the breaker is still in the period that admitted it.
class CircuitWord {
 public:
  static constexpr unsigned kStateBits = 3;

  [[nodiscard]] static CircuitState stateOf(std::uint64_t word) noexcept {
    return static_cast<CircuitState>(word & ((1U << kStateBits) - 1U));
  }
  // The word of the next period, in `state`.
  [[nodiscard]] static std::uint64_t next(std::uint64_t word,
                                          CircuitState state) noexcept {
    return (((word >> kStateBits) + 1U) << kStateBits) |
           static_cast<std::uint64_t>(state);
  }
};

// The breaker itself. The closed path (admit() and a report while closed)
// reads word_ and writes only the window and consecutive_, all atomics, and
// a success into a full window of successes writes nothing at all;
// rejections of an open breaker read word_ and breakEnd_. Every change of
// state, and all of a half-open breaker's bookkeeping, happens under
// mutex_, and stores word_ last, with release order, so that a thread that
// reads the new word sees all that the change wrote before it.
class CircuitCore {
 public:
  explicit CircuitCore(CircuitBreakerPolicy policy);

  CircuitAdmission admit(std::int64_t now);
  // A permit admitted under `word` at `admittedAt` reports at `now`.
  void report(std::uint64_t word, std::int64_t admittedAt, std::int64_t now,
              bool failed);
  // A permit admitted under `word` is dropped unreported, or ignored.
  void ignore(std::uint64_t word, bool trial) noexcept;

  void isolate(std::int64_t now);
  void close(std::int64_t now);
  void disable(std::int64_t now);
  // close(), isolate() or disable(): moves to `state` unless it is there.
  void changeByHand(CircuitState state, std::int64_t now);

  [[nodiscard]] CircuitSnapshot snapshot(std::int64_t now) const;
  [[nodiscard]] const CircuitBreakerPolicy& policy() const noexcept {
    return policy_;
  }

 private:
  // The events of one call, sent once its locks are released.
  struct Events {
    std::array<CircuitEvent, 3> items{};
    std::size_t count = 0;
    void add(const CircuitEvent& event) noexcept { items.at(count++) = event; }
  };

  void notify(const Events& events) const;
  CircuitAdmission admitSlowly(std::int64_t now, Events& events);
  CircuitAdmission reject(CircuitState state, std::int64_t retryAfter,
                          std::int64_t now, Events& events) const;
  void recordClosed(std::uint64_t word, std::int64_t now, bool failed,
                    bool slow);
  void reportTrial(std::uint64_t word, std::int64_t now, bool failed,
                   bool slow);
  [[nodiscard]] bool exceedsThreshold(const WindowCounts& counts,
                                      std::uint32_t inARow) const noexcept;

  // The changes of state; the caller holds mutex_.
  void openLocked(std::int64_t now, double failureRate, double slowRate,
                  Events& events);
  void reopenLocked(std::int64_t now, Events& events);
  void halfOpenLocked(std::int64_t now, Events& events);
  void closeLocked(std::int64_t now, Events& events);
  void enterLocked(CircuitState state, std::int64_t now,
                   CircuitEvent::Kind kind, Events& events);
  [[nodiscard]] bool halfOpenExpiredLocked(std::int64_t now) const noexcept;

  CircuitBreakerPolicy policy_;

  // What every call reads, alone on its line: it changes only with the
  // state.
  alignas(kCacheLine) CircuitAtomic<std::uint64_t> word_{
      static_cast<std::uint64_t>(CircuitState::closed)};
  // When the break ends (ns), written before word_ turns open.
  CircuitAtomic<std::int64_t> breakEnd_{0};
  alignas(kCacheLine) CircuitAtomic<std::uint32_t> consecutive_{0};
  CircuitWindowCounter window_;

  alignas(kCacheLine) mutable CircuitMutex mutex_;
  BackoffSchedule breaks_;
  // Half-open: since when, and the trials admitted and reported.
  std::int64_t halfOpenSince_ = 0;
  std::uint32_t trialsInFlight_ = 0;
  std::uint32_t trialsGood_ = 0;    // succeeded, not slow
  std::uint32_t trialsBad_ = 0;     // failed or slow
  std::uint32_t trialsFailed_ = 0;  // failed
  std::uint32_t trialsSlow_ = 0;    // slow
};

}  // namespace detail
}  // namespace v3
}  // namespace idioms

#endif  // IDIOMS_RETRY_SRC_CIRCUIT_CORE_HPP
