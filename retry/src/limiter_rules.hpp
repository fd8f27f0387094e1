// The arithmetic of the limiter's rules: what each outcome does to the
// limit. Plain values with no lock and no atomic; the core calls them under
// its mutex and publishes the limit they leave. Internal to retry/src.

#ifndef IDIOMS_RETRY_SRC_LIMITER_RULES_HPP
#define IDIOMS_RETRY_SRC_LIMITER_RULES_HPP

#include <cstdint>
#include <variant>

#include "idioms/retry/concurrency_limiter.hpp"

namespace idioms {
inline namespace v3 {
namespace detail {

// A fixed limit: outcomes teach it nothing.
class FixedRule {
 public:
  explicit FixedRule(const FixedLimit& options) noexcept
      : limit_(options.limit) {}
  [[nodiscard]] double exactLimit() const noexcept { return limit_; }

 private:
  std::uint32_t limit_;
};

// Additive increase, multiplicative decrease; see AimdLimit.
class AimdRule {
 public:
  explicit AimdRule(const AimdLimit& options) noexcept
      : options_(options), limit_(options.initialLimit) {}
  void learn(LimitOutcome outcome) noexcept;
  [[nodiscard]] double exactLimit() const noexcept { return limit_; }

 private:
  AimdLimit options_;
  std::uint32_t limit_;
  std::uint32_t successes_ = 0;  // since the last growth or cut
};

// The gradient of the shortest round trip to the current one; see
// GradientLimit.
class GradientRule {
 public:
  explicit GradientRule(const GradientLimit& options) noexcept
      : options_(options), limit_(options.initialLimit) {}
  void learn(LimitOutcome outcome, std::int64_t rtt, std::int64_t now) noexcept;
  [[nodiscard]] double exactLimit() const noexcept { return limit_; }
  [[nodiscard]] std::int64_t minRtt() const noexcept { return minRtt_; }

 private:
  void relearn(std::int64_t rtt, std::int64_t now) noexcept;
  void moveTowards(double target) noexcept;

  GradientLimit options_;
  double limit_;
  // All in ns; minRtt_ is 0 until the first success.
  std::int64_t minRtt_ = 0;
  std::int64_t periodMin_ = 0;  // the shortest of the current period
  std::int64_t periodStart_ = 0;
  bool started_ = false;  // whether a period has begun
};

// One of the three, as the policy says.
class LimitArithmetic {
 public:
  explicit LimitArithmetic(const LimitRule& rule);
  // Whether outcomes can change the limit: false for a fixed limit, whose
  // reports then skip the lock.
  [[nodiscard]] bool adapts() const noexcept { return rule_.index() != 0; }
  // Teaches the rule one report's `outcome`, with its round trip `rtt`
  // (ns, not negative) at `now`.
  void learn(LimitOutcome outcome, std::int64_t rtt, std::int64_t now) noexcept;
  [[nodiscard]] double exactLimit() const noexcept;
  // The limit that admission compares with: exactLimit() rounded down.
  [[nodiscard]] std::uint32_t limit() const noexcept;
  [[nodiscard]] std::int64_t minRtt() const noexcept;

 private:
  std::variant<FixedRule, AimdRule, GradientRule> rule_;
};

// Throws std::invalid_argument, naming the member, for a policy out of the
// ranges the header states; returns `policy` otherwise.
ConcurrencyLimiterPolicy checkedLimiterPolicy(
    const ConcurrencyLimiterPolicy& policy);

}  // namespace detail
}  // namespace v3
}  // namespace idioms

#endif  // IDIOMS_RETRY_SRC_LIMITER_RULES_HPP
