/*
 * Gives the delay before a hedge: floor_ when fixed; when adaptive, the tracker's estimate kept
 * within floor_ and ceiling_, or ceiling_ while there is none.
 */
#include "idioms/retry/hedge_policy.hpp"

#include <algorithm>
#include <chrono>
#include <optional>

#include "idioms/retry/latency_tracker.hpp"

namespace idioms {
inline namespace v3 {

std::chrono::nanoseconds HedgeDelay::current() const noexcept {
  if (kind_ != Kind::adaptive) {
    return floor_;
  }
  const std::optional<std::chrono::nanoseconds> estimate = tracker_->estimate();
  return estimate ? std::clamp(*estimate, floor_, ceiling_) : ceiling_;
}

}  // namespace v3
}  // namespace idioms
