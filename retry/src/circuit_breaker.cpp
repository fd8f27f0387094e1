/*
 * Forwards the public breaker's calls to a CircuitCore, turning times into nanosecond counts.
 * admit() yields either a permit or a rejection, and the permit reports back to the same core at
 * most once, as succeeded, failed or ignored. A permit holds a plain pointer to the core, so a
 * pending one must not outlive the breaker.
 */
#include "idioms/retry/circuit_breaker.hpp"

#include <chrono>
#include <memory>
#include <stdexcept>
#include <utility>

#include "circuit_core.hpp"

namespace idioms {
inline namespace v3 {

CircuitPermit::CircuitPermit(CircuitPermit&& other) noexcept
    : core_(std::exchange(other.core_, nullptr)),
      word_(other.word_),
      admittedAt_(other.admittedAt_),
      trial_(other.trial_) {}

CircuitPermit& CircuitPermit::operator=(CircuitPermit&& other) noexcept {
  if (this != &other) {
    // Gives back a trial's place still held here; overwriting core_ first would leave that trial
    // counted as in flight.
    ignored();
    core_ = std::exchange(other.core_, nullptr);
    word_ = other.word_;
    admittedAt_ = other.admittedAt_;
    trial_ = other.trial_;
  }
  return *this;
}

CircuitPermit::~CircuitPermit() { ignored(); }

void CircuitPermit::succeeded(std::chrono::nanoseconds now) {
  if (core_ == nullptr) {
    throw std::logic_error("CircuitPermit: succeeded() on an empty permit");
  }
  // Emptied first, so that the permit counts as reported even when the
  // observer throws.
  std::exchange(core_, nullptr)
      ->report(word_, admittedAt_.count(), now.count(), false);
}

void CircuitPermit::failed(std::chrono::nanoseconds now) {
  if (core_ == nullptr) {
    throw std::logic_error("CircuitPermit: failed() on an empty permit");
  }
  std::exchange(core_, nullptr)
      ->report(word_, admittedAt_.count(), now.count(), true);
}

void CircuitPermit::ignored() noexcept {
  // An empty permit does nothing, so the destructor can run this after a report or a move.
  if (core_ != nullptr) {
    std::exchange(core_, nullptr)->ignore(word_, trial_);
  }
}

CircuitPermit& CircuitAdmission::permit() {
  if (!admitted_) {
    throw std::logic_error("CircuitAdmission: permit() of a rejection");
  }
  return permit_;
}

const CircuitRejection& CircuitAdmission::rejection() const {
  if (admitted_) {
    throw std::logic_error("CircuitAdmission: rejection() of an admission");
  }
  return rejection_;
}

CircuitBreaker::CircuitBreaker(CircuitBreakerPolicy policy)
    : core_(std::make_unique<detail::CircuitCore>(std::move(policy))) {}

// Defaulted here, where CircuitCore is a complete type, as deleting it through a unique_ptr
// requires.
CircuitBreaker::~CircuitBreaker() = default;

CircuitAdmission CircuitBreaker::admit(std::chrono::nanoseconds now) {
  return core_->admit(now.count());
}

void CircuitBreaker::isolate(std::chrono::nanoseconds now) {
  core_->isolate(now.count());
}

void CircuitBreaker::close(std::chrono::nanoseconds now) {
  core_->close(now.count());
}

void CircuitBreaker::disable(std::chrono::nanoseconds now) {
  core_->disable(now.count());
}

CircuitSnapshot CircuitBreaker::snapshot(std::chrono::nanoseconds now) const {
  // Changes no state: a break that has run out still shows as open, with no time left, until a
  // later call such as admit() moves it on.
  return core_->snapshot(now.count());
}

const CircuitBreakerPolicy& CircuitBreaker::policy() const noexcept {
  return core_->policy();
}

}  // namespace v3
}  // namespace idioms
