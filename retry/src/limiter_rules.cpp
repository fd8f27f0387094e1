/*
 * Checks a limiter's policy and works out how each reported outcome moves the limit. Ranges are
 * tested once, in checkedLimiterPolicy(), and the arithmetic relies on them afterwards without
 * testing again. LimitArithmetic holds the one rule that ruleOf() builds from the policy and hands
 * each outcome on to it. The AIMD rule counts in whole slots, while the gradient rule keeps a
 * fraction that limit() rounds down.
 */
#include "limiter_rules.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <variant>

#include "idioms/retry/concurrency_limiter.hpp"

namespace idioms {
inline namespace v3 {
namespace detail {
namespace {

// Both adaptive rules take a timeout for a drop; an outcome that is neither this nor a success
// leaves them unchanged.
bool isDrop(LimitOutcome outcome) {
  return outcome == LimitOutcome::dropped || outcome == LimitOutcome::timeout;
}

void require(bool holds, const char* what) {
  if (!holds) {
    throw std::invalid_argument(std::string("ConcurrencyLimiterPolicy: ") +
                                what);
  }
}

// The bounds every adaptive rule shares.
void checkBounds(std::uint32_t initial, std::uint32_t least,
                 std::uint32_t greatest) {
  // At a limit of 0 no call would be admitted, so no success could ever raise it again.
  require(least >= 1, "minLimit must be at least 1");
  require(greatest <= kMaxLimit, "maxLimit must be at most kMaxLimit");
  // This also proves minLimit <= maxLimit, which std::clamp in moveTowards() requires.
  require(least <= initial && initial <= greatest,
          "initialLimit must lie in [minLimit, maxLimit]");
}

struct RuleCheck {
  void operator()(const FixedLimit& rule) const {
    require(rule.limit >= 1 && rule.limit <= kMaxLimit,
            "a fixed limit must lie in 1 to kMaxLimit");
  }
  void operator()(const AimdLimit& rule) const {
    checkBounds(rule.initialLimit, rule.minLimit, rule.maxLimit);
    // Written so that NaN fails too.
    require(rule.backoffRatio > 0.0 && rule.backoffRatio < 1.0,
            "backoffRatio must lie in (0, 1)");
  }
  void operator()(const GradientLimit& rule) const {
    checkBounds(rule.initialLimit, rule.minLimit, rule.maxLimit);
    require(rule.smoothing > 0.0 && rule.smoothing <= 1.0,
            "smoothing must lie in (0, 1]");
    require(rule.minGradient > 0.0 && rule.minGradient <= 1.0,
            "minGradient must lie in (0, 1]");
    // Infinity would pass the second test alone, and one success would then throw the limit to
    // maxLimit.
    require(std::isfinite(rule.queueAllowance) && rule.queueAllowance >= 0.0,
            "queueAllowance must be finite and at least 0");
    require(rule.minRttRelearn.count() > 0, "minRttRelearn must be positive");
  }
};

}  // namespace

void AimdRule::learn(LimitOutcome outcome) noexcept {
  if (outcome == LimitOutcome::success) {
    // One more after a window of successes as wide as the limit.
    if (++successes_ >= limit_) {
      // Ten successes take a limit of 10 to 11, and the next step needs eleven. The count restarts
      // at maxLimit too.
      successes_ = 0;
      limit_ = std::min(limit_ + 1, options_.maxLimit);
    }
  } else if (isDrop(outcome)) {
    successes_ = 0;
    const double cut =
        std::floor(static_cast<double>(limit_) * options_.backoffRatio);
    // Rounding down makes small limits shrink as well: 3 at a ratio of 0.9 gives 2.7, hence 2.
    limit_ = std::max(options_.minLimit, static_cast<std::uint32_t>(cut));
  }
}

void GradientRule::learn(LimitOutcome outcome, std::int64_t rtt,
                         std::int64_t now) noexcept {
  if (outcome == LimitOutcome::success) {
    // The core passes 0 when the clock shows no time gone; at least 1 keeps the division below
    // defined.
    const std::int64_t sample = std::max<std::int64_t>(rtt, 1);
    // Must precede the division: it leaves minRtt_ set and no greater than the sample.
    relearn(sample, now);
    const double gradient =
        std::clamp(static_cast<double>(minRtt_) / static_cast<double>(sample),
                   options_.minGradient, 1.0);
    // With minRtt 100, sample 200, limit 10 and allowance 4, the target is 9; smoothing 0.2 moves
    // the limit to 9.8. Only the allowance can lift the target above the limit, as the gradient is
    // at most 1.
    moveTowards(limit_ * gradient + options_.queueAllowance);
  } else if (isDrop(outcome)) {
    // A drop's round trip says nothing of the queue (a refusal comes back
    // fast): it asks for the least the gradient allows.
    moveTowards(limit_ * options_.minGradient);
  }
}

// With a period of 100, round trips of 5 at time 0, 9 at 100, 8 at 150 and 9 at 200 leave minRtt_
// at 5 until 200, when it becomes 8. A slowdown may thus take two periods to show.
void GradientRule::relearn(std::int64_t rtt, std::int64_t now) noexcept {
  if (!started_) {
    started_ = true;
    periodStart_ = now;
    periodMin_ = rtt;
    minRtt_ = rtt;
  } else if (now - periodStart_ >= options_.minRttRelearn.count()) {
    // The period's shortest (it holds the success that began it) replaces
    // the old one, so that minRtt follows a server that became slower.
    minRtt_ = periodMin_;
    periodMin_ = rtt;
    periodStart_ = now;
  }
  periodMin_ = std::min(periodMin_, rtt);
  // A shorter round trip counts at once, without waiting for the period to end.
  minRtt_ = std::min(minRtt_, rtt);
}

void GradientRule::moveTowards(double target) noexcept {
  const double moved = limit_ + options_.smoothing * (target - limit_);
  // The clamped value is what is kept, so a long run of drops builds up nothing below minLimit to
  // climb back from.
  limit_ = std::clamp(moved, static_cast<double>(options_.minLimit),
                      static_cast<double>(options_.maxLimit));
}

namespace {

std::variant<FixedRule, AimdRule, GradientRule> ruleOf(const LimitRule& rule) {
  if (const auto* aimd = std::get_if<AimdLimit>(&rule)) {
    return AimdRule(*aimd);
  }
  if (const auto* gradient = std::get_if<GradientLimit>(&rule)) {
    return GradientRule(*gradient);
  }
  return FixedRule(std::get<FixedLimit>(rule));
}

}  // namespace

LimitArithmetic::LimitArithmetic(const LimitRule& rule) : rule_(ruleOf(rule)) {}

// std::get_if rather than std::visit, which may throw: these are noexcept.
void LimitArithmetic::learn(LimitOutcome outcome, std::int64_t rtt,
                            std::int64_t now) noexcept {
  // A FixedRule matches neither branch and learns nothing.
  if (auto* aimd = std::get_if<AimdRule>(&rule_)) {
    aimd->learn(outcome);
  } else if (auto* gradient = std::get_if<GradientRule>(&rule_)) {
    gradient->learn(outcome, rtt, now);
  }
}

double LimitArithmetic::exactLimit() const noexcept {
  if (const auto* aimd = std::get_if<AimdRule>(&rule_)) {
    return aimd->exactLimit();
  }
  if (const auto* gradient = std::get_if<GradientRule>(&rule_)) {
    return gradient->exactLimit();
  }
  const auto* fixed = std::get_if<FixedRule>(&rule_);
  return fixed != nullptr ? fixed->exactLimit() : 0.0;
}

// A gradient limit of 9.8 admits 9, so small moves often leave this unchanged and the core then
// resizes nothing.
std::uint32_t LimitArithmetic::limit() const noexcept {
  // Within [minLimit, maxLimit], both whole, so the floor stays in range.
  return static_cast<std::uint32_t>(std::floor(exactLimit()));
}

std::int64_t LimitArithmetic::minRtt() const noexcept {
  const auto* gradient = std::get_if<GradientRule>(&rule_);
  return gradient != nullptr ? gradient->minRtt() : 0;
}

// Returns a copy so that LimiterCore can check in its initialiser list, before rule_ is built from
// the result.
ConcurrencyLimiterPolicy checkedLimiterPolicy(
    const ConcurrencyLimiterPolicy& policy) {
  std::visit(RuleCheck{}, policy.limit);
  require(policy.maxQueued <= ConcurrencyLimiterPolicy::kMaxQueued,
          "maxQueued must be at most kMaxQueued");
  return policy;
}

}  // namespace detail
}  // namespace v3
}  // namespace idioms
