#include "circuit_core.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <mutex>
#include <utility>

#include "circuit_policy_check.hpp"
#include "circuit_window.hpp"
#include "idioms/retry/backoff.hpp"
#include "idioms/retry/circuit_breaker.hpp"
#include "run_seed.hpp"

namespace idioms {
inline namespace v3 {
namespace detail {
namespace {

constexpr std::int64_t kMaxInt = std::numeric_limits<std::int64_t>::max();

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  if (b > 0 && a > kMaxInt - b) {
    return kMaxInt;
  }
  if (b < 0 && a < std::numeric_limits<std::int64_t>::min() - b) {
    return std::numeric_limits<std::int64_t>::min();
  }
  return a + b;
}

double rateOf(std::uint64_t part, std::uint64_t whole) {
  return whole == 0 ? 0.0
                    : static_cast<double>(part) / static_cast<double>(whole);
}

std::uint64_t seedOf(const CircuitBreakerPolicy& policy) {
  return policy.seed ? *policy.seed : drawRunSeed();
}

}  // namespace

CircuitCore::CircuitCore(CircuitBreakerPolicy policy)
    : policy_(checkedCircuitPolicy(std::move(policy))),
      window_(policy_.window),
      breaks_(policy_.breakDuration, seedOf(policy_)) {}

void CircuitCore::notify(const Events& events) const {
  if (policy_.observer) {
    for (std::size_t index = 0; index < events.count; ++index) {
      policy_.observer(events.items.at(index));
    }
  }
}

CircuitAdmission CircuitCore::admit(std::int64_t now) {
  // Acquire: a word that says open comes with the break's end it was
  // published with.
  const std::uint64_t word = word_.load(std::memory_order_acquire);
  const CircuitState state = CircuitWord::stateOf(word);
  if (state == CircuitState::closed || state == CircuitState::disabled) {
    return {this, word, std::chrono::nanoseconds(now), false};
  }
  Events events;
  if (state == CircuitState::open) {
    // A rejection without the lock, as a sequence lock reads: the end read
    // between two equal words belongs to that word's break.
    const std::int64_t end = breakEnd_.load(std::memory_order_acquire);
    if (now < end && word_.load(std::memory_order_relaxed) == word) {
      CircuitAdmission rejection =
          reject(CircuitState::open, end - now, now, events);
      notify(events);
      return rejection;
    }
  }
  CircuitAdmission admission = admitSlowly(now, events);
  // Should the observer throw, the permit is dropped as the exception
  // passes, giving a trial's place back.
  notify(events);
  return admission;
}

CircuitAdmission CircuitCore::admitSlowly(std::int64_t now, Events& events) {
  const std::lock_guard<CircuitMutex> lock(mutex_);
  std::uint64_t word = word_.load(std::memory_order_relaxed);
  switch (CircuitWord::stateOf(word)) {
    case CircuitState::closed:
    case CircuitState::disabled:
      return {this, word, std::chrono::nanoseconds(now), false};
    case CircuitState::isolated:
      return reject(CircuitState::isolated, kMaxInt, now, events);
    case CircuitState::open: {
      const std::int64_t end = breakEnd_.load(std::memory_order_relaxed);
      if (now < end) {
        return reject(CircuitState::open, end - now, now, events);
      }
      halfOpenLocked(now, events);
      word = word_.load(std::memory_order_relaxed);
      break;
    }
    case CircuitState::halfOpen:
      if (halfOpenExpiredLocked(now)) {
        reopenLocked(now, events);
        return reject(CircuitState::open,
                      breakEnd_.load(std::memory_order_relaxed) - now, now,
                      events);
      }
      break;
  }
  // Half-open: a trial's place is taken for good once it reports, so that
  // the period admits halfOpenTrials trials in all, and lent while in
  // flight.
  if (trialsInFlight_ + trialsGood_ + trialsBad_ >= policy_.halfOpenTrials) {
    return reject(CircuitState::halfOpen, 0, now, events);
  }
  ++trialsInFlight_;
  return {this, word, std::chrono::nanoseconds(now), true};
}

CircuitAdmission CircuitCore::reject(CircuitState state,
                                     std::int64_t retryAfter, std::int64_t now,
                                     Events& events) const {
  const std::chrono::nanoseconds wait(retryAfter);
  if (policy_.observer) {
    CircuitEvent event;
    event.kind = CircuitEvent::Kind::rejected;
    event.now = std::chrono::nanoseconds(now);
    event.duration = wait;
    event.state = state;
    events.add(event);
  }
  return CircuitAdmission(CircuitRejection{state, wait});
}

void CircuitCore::report(std::uint64_t word, std::int64_t admittedAt,
                         std::int64_t now, bool failed) {
  // Acquire pairs with the store of a new word: a permit of the period
  // that just started sees the window as that change left it.
  if (word_.load(std::memory_order_acquire) != word) {
    return;  // the breaker has moved on since the permit was admitted
  }
  const bool slow = policy_.slowCall &&
                    now - admittedAt >= policy_.slowCall->duration.count();
  switch (CircuitWord::stateOf(word)) {
    case CircuitState::closed:
      recordClosed(word, now, failed, slow);
      break;
    case CircuitState::halfOpen:
      reportTrial(word, now, failed, slow);
      break;
    default:
      break;  // disabled counts nothing; open and isolated admit no call
  }
}

void CircuitCore::recordClosed(std::uint64_t word, std::int64_t now,
                               bool failed, bool slow) {
  // The healthy case: a success into a full window of successes, with no
  // failure in a row to end, changes nothing and cannot open the breaker
  // (every rate is 0), so it writes nothing that other reporters read. A
  // failure is counted in a row after it is recorded, so the window may
  // have shed it already: the count is read too. Relaxed, as below: the
  // count in a row carries no data.
  if (!failed && !slow && window_.absorbsSuccess() &&
      consecutive_.load(std::memory_order_relaxed) == 0) {
    return;
  }
  window_.record(now, failed, slow);
  std::uint32_t inARow = 0;
  if (failed) {
    inARow = consecutive_.fetch_add(1, std::memory_order_relaxed) + 1;
  } else if (consecutive_.load(std::memory_order_relaxed) != 0) {
    // Read first, so that a run of successes leaves the line unwritten.
    consecutive_.store(0, std::memory_order_relaxed);
  }
  const WindowCounts counts = window_.counts(now);
  if (!exceedsThreshold(counts, inARow)) {
    return;
  }
  Events events;
  {
    const std::lock_guard<CircuitMutex> lock(mutex_);
    // Another report may have opened it first, or a manual change come.
    if (word_.load(std::memory_order_relaxed) != word) {
      return;
    }
    openLocked(now, rateOf(counts.failures, counts.calls),
               rateOf(counts.slow, counts.calls), events);
  }
  notify(events);
}

bool CircuitCore::exceedsThreshold(const WindowCounts& counts,
                                   std::uint32_t inARow) const noexcept {
  const FailureThreshold& threshold = policy_.failureThreshold;
  if (threshold.kind() == FailureThreshold::Kind::consecutive &&
      inARow >= threshold.failures()) {
    return true;
  }
  if (counts.calls < policy_.minimumCalls) {
    return false;
  }
  // Compared as the rates the snapshot shows, so that what a user reads
  // there is what opens the breaker.
  if (threshold.kind() == FailureThreshold::Kind::rate &&
      rateOf(counts.failures, counts.calls) >= threshold.failureRate()) {
    return true;
  }
  return policy_.slowCall &&
         rateOf(counts.slow, counts.calls) >= policy_.slowCall->rate;
}

void CircuitCore::reportTrial(std::uint64_t word, std::int64_t now, bool failed,
                              bool slow) {
  Events events;
  {
    const std::lock_guard<CircuitMutex> lock(mutex_);
    if (word_.load(std::memory_order_relaxed) != word) {
      return;
    }
    if (halfOpenExpiredLocked(now)) {
      reopenLocked(now, events);  // too late to count
    } else {
      --trialsInFlight_;
      if (failed || slow) {
        ++trialsBad_;
        trialsFailed_ += failed ? 1U : 0U;
        trialsSlow_ += slow ? 1U : 0U;
      } else {
        ++trialsGood_;
      }
      if (trialsGood_ >= policy_.closeAfter) {
        closeLocked(now, events);
      } else if (trialsBad_ > policy_.halfOpenTrials - policy_.closeAfter) {
        reopenLocked(now, events);
      }
    }
  }
  notify(events);
}

void CircuitCore::ignore(std::uint64_t word, bool trial) noexcept {
  // Only a trial holds anything to give back; an ignored closed call
  // counts for nothing.
  if (!trial || word_.load(std::memory_order_relaxed) != word) {
    return;
  }
  const std::lock_guard<CircuitMutex> lock(mutex_);
  if (word_.load(std::memory_order_relaxed) == word) {
    --trialsInFlight_;
  }
}

void CircuitCore::isolate(std::int64_t now) {
  changeByHand(CircuitState::isolated, now);
}

void CircuitCore::close(std::int64_t now) {
  changeByHand(CircuitState::closed, now);
}

void CircuitCore::disable(std::int64_t now) {
  changeByHand(CircuitState::disabled, now);
}

void CircuitCore::changeByHand(CircuitState state, std::int64_t now) {
  Events events;
  {
    const std::lock_guard<CircuitMutex> lock(mutex_);
    if (CircuitWord::stateOf(word_.load(std::memory_order_relaxed)) == state) {
      return;  // already there: no change, no event
    }
    if (state == CircuitState::closed) {
      closeLocked(now, events);
    } else {
      enterLocked(state, now,
                  state == CircuitState::isolated
                      ? CircuitEvent::Kind::isolated
                      : CircuitEvent::Kind::disabled,
                  events);
    }
  }
  notify(events);
}

void CircuitCore::openLocked(std::int64_t now, double failureRate,
                             double slowRate, Events& events) {
  const std::chrono::nanoseconds length = breaks_.next();
  // Stored before the word (whose release store publishes it), for the
  // rejections that read it without the lock.
  breakEnd_.store(saturatingAdd(now, length.count()),
                  std::memory_order_relaxed);
  enterLocked(CircuitState::open, now, CircuitEvent::Kind::opened, events);
  if (policy_.observer) {
    CircuitEvent& event = events.items.at(events.count - 1);
    event.failureRate = failureRate;
    event.slowRate = slowRate;
    event.duration = length;
  }
}

void CircuitCore::reopenLocked(std::int64_t now, Events& events) {
  const std::uint32_t reported = trialsGood_ + trialsBad_;
  openLocked(now, rateOf(trialsFailed_, reported),
             rateOf(trialsSlow_, reported), events);
}

void CircuitCore::halfOpenLocked(std::int64_t now, Events& events) {
  halfOpenSince_ = now;
  trialsInFlight_ = 0;
  trialsGood_ = 0;
  trialsBad_ = 0;
  trialsFailed_ = 0;
  trialsSlow_ = 0;
  enterLocked(CircuitState::halfOpen, now, CircuitEvent::Kind::halfOpened,
              events);
}

void CircuitCore::closeLocked(std::int64_t now, Events& events) {
  // Emptied before the new word is stored: permits of the new period come
  // only after it, and those of the old ones no longer match it.
  window_.clear();
  consecutive_.store(0, std::memory_order_relaxed);
  breaks_.reset();
  enterLocked(CircuitState::closed, now, CircuitEvent::Kind::closed, events);
}

void CircuitCore::enterLocked(CircuitState state, std::int64_t now,
                              CircuitEvent::Kind kind, Events& events) {
  const std::uint64_t before = word_.load(std::memory_order_relaxed);
  word_.store(CircuitWord::next(before, state), std::memory_order_release);
  if (policy_.observer) {
    CircuitEvent event;
    event.kind = kind;
    event.now = std::chrono::nanoseconds(now);
    event.state = CircuitWord::stateOf(before);
    events.add(event);
  }
}

bool CircuitCore::halfOpenExpiredLocked(std::int64_t now) const noexcept {
  return policy_.maxHalfOpen &&
         now >= saturatingAdd(halfOpenSince_, policy_.maxHalfOpen->count());
}

CircuitSnapshot CircuitCore::snapshot(std::int64_t now) const {
  const std::lock_guard<CircuitMutex> lock(mutex_);
  CircuitSnapshot result;
  result.state = CircuitWord::stateOf(word_.load(std::memory_order_relaxed));
  const WindowCounts counts = window_.counts(now);
  result.callsInWindow = counts.calls;
  result.failureRate = rateOf(counts.failures, counts.calls);
  result.slowRate = rateOf(counts.slow, counts.calls);
  switch (result.state) {
    case CircuitState::closed:
      result.consecutiveFailures = consecutive_.load(std::memory_order_relaxed);
      break;
    case CircuitState::open: {
      const std::int64_t end = breakEnd_.load(std::memory_order_relaxed);
      result.timeLeftOpen = std::chrono::nanoseconds(now < end ? end - now : 0);
      break;
    }
    case CircuitState::halfOpen:
      result.trialsInFlight = trialsInFlight_;
      break;
    case CircuitState::isolated:
      result.timeLeftOpen = std::chrono::nanoseconds::max();
      break;
    case CircuitState::disabled:
      break;
  }
  return result;
}

}  // namespace detail
}  // namespace v3
}  // namespace idioms
