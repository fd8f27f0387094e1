/*
 * Hands out concurrency slots as move-only permits and turns the limiter's error codes into text.
 * An admission carries either a permit or a rejection, and a permit gives its slot back to the
 * core once, through report() with an outcome or through release() without one.
 */
#include "idioms/retry/concurrency_limiter.hpp"

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>

#include "limiter_core.hpp"

namespace idioms {
inline namespace v3 {
namespace {

class LimiterCategory final : public std::error_category {
 public:
  [[nodiscard]] const char* name() const noexcept override {
    return "idioms.limiter";
  }
  [[nodiscard]] std::string message(int value) const override {
    switch (static_cast<LimiterErrc>(value)) {
      case LimiterErrc::full:
        return "rejected by a full concurrency limiter";
      case LimiterErrc::throttled:
        return "refused by client-side throttling";
    }
    // Reached by a value that matches no enumerator, since an error_code can carry any int.
    return "unknown concurrency limiter error";
  }
};

}  // namespace

const std::error_category& limiterCategory() noexcept {
  // Error categories compare by address, so every caller must get this one object.
  static const LimiterCategory category;
  return category;
}

LimiterPermit::LimiterPermit(LimiterPermit&& other) noexcept
    : core_(std::exchange(other.core_, nullptr)),
      acquiredAt_(other.acquiredAt_) {}

LimiterPermit& LimiterPermit::operator=(LimiterPermit&& other) noexcept {
  if (this != &other) {
    // The slot already held goes back first; overwriting core_ would leak it.
    release();
    core_ = std::exchange(other.core_, nullptr);
    acquiredAt_ = other.acquiredAt_;
  }
  return *this;
}

LimiterPermit::~LimiterPermit() { release(); }

void LimiterPermit::report(LimitOutcome outcome, std::chrono::nanoseconds now) {
  if (core_ == nullptr) {
    throw std::logic_error("LimiterPermit: report() on an empty permit");
  }
  // Emptied before the call, so the destructor's release() then finds nothing to give back, and a
  // second report() throws.
  std::exchange(core_, nullptr)
      ->report(outcome, acquiredAt_.count(), now.count());
}

void LimiterPermit::release() noexcept {
  if (core_ != nullptr) {
    std::exchange(core_, nullptr)->release();
  }
}

LimiterPermit& LimiterAdmission::permit() {
  if (!admitted_) {
    throw std::logic_error("LimiterAdmission: permit() of a rejection");
  }
  return permit_;
}

const LimiterRejection& LimiterAdmission::rejection() const {
  if (admitted_) {
    throw std::logic_error("LimiterAdmission: rejection() of an admission");
  }
  return rejection_;
}

ConcurrencyLimiter::ConcurrencyLimiter(ConcurrencyLimiterPolicy policy)
    : core_(std::make_unique<detail::LimiterCore>(policy)) {}

// Permits call into the core this destroys, so they must be reported, released or destroyed first.
ConcurrencyLimiter::~ConcurrencyLimiter() = default;

LimiterAdmission ConcurrencyLimiter::tryAcquire(
    std::chrono::nanoseconds now) noexcept {
  return core_->tryAcquire(now.count());
}

LimiterSnapshot ConcurrencyLimiter::snapshot() const {
  return core_->snapshot();
}

const ConcurrencyLimiterPolicy& ConcurrencyLimiter::policy() const noexcept {
  return core_->policy();
}

}  // namespace v3
}  // namespace idioms
