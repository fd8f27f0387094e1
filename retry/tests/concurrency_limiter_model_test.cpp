// The concurrency limiter against a model of its rules written here, from
// the header's words: random rules (fixed, AIMD, gradient, with small
// limits so that the limiter is often full) and random sequences of
// tryAcquire, reports of every outcome, releases, permits dropped
// unreported and permits moved onto others, at random non-decreasing
// times. After each step the limiter and the model must agree on the
// admission, the rejection's figures, the limit (the exact one too), the
// permits out and the shortest round trip. A failure prints the case's
// seed and its steps; set IDIOMS_LIMITER_PROPERTY_SEED to replay that case
// alone.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "idioms/retry/concurrency_limiter.hpp"
#include "property/property_cases.hpp"

namespace {

using idioms::AimdLimit;
using idioms::ConcurrencyLimiter;
using idioms::FixedLimit;
using idioms::GradientLimit;
using idioms::LimiterAdmission;
using idioms::LimiterPermit;
using idioms::LimiterRefusal;
using idioms::LimitOutcome;
using idioms::LimitRule;
using idioms_property::Random;
using std::chrono::nanoseconds;

constexpr std::int64_t kMs = 1'000'000;

// The limiter as its header describes it, for one thread.
class LimiterModel {
 public:
  explicit LimiterModel(const LimitRule& rule) : rule_(rule) {
    if (const auto* fixed = std::get_if<FixedLimit>(&rule)) {
      limit_ = fixed->limit;
    } else if (const auto* aimd = std::get_if<AimdLimit>(&rule)) {
      limit_ = aimd->initialLimit;
    } else {
      limit_ = std::get<GradientLimit>(rule).initialLimit;
    }
  }

  // The limit admission compares with.
  [[nodiscard]] std::uint32_t limit() const {
    return static_cast<std::uint32_t>(std::floor(limit_));
  }
  [[nodiscard]] double exactLimit() const { return limit_; }
  [[nodiscard]] std::uint32_t inFlight() const { return inFlight_; }
  [[nodiscard]] std::int64_t minRtt() const { return minRtt_; }
  // Takes the limiter's exact limit where the model's lies so close to a
  // whole number that rounding in the last bit could decide the floor.
  void adopt(double exact) { limit_ = exact; }

  bool acquire() {
    if (inFlight_ >= limit()) {
      return false;
    }
    ++inFlight_;
    return true;
  }

  void release() { --inFlight_; }

  void report(LimitOutcome outcome, std::int64_t rtt, std::int64_t now) {
    if (outcome != LimitOutcome::ignored) {
      if (const auto* aimd = std::get_if<AimdLimit>(&rule_)) {
        learnAimd(*aimd, outcome);
      } else if (const auto* gradient = std::get_if<GradientLimit>(&rule_)) {
        learnGradient(*gradient, outcome, rtt, now);
      }
    }
    release();
  }

 private:
  void learnAimd(const AimdLimit& options, LimitOutcome outcome) {
    if (outcome == LimitOutcome::success) {
      ++successes_;
      if (static_cast<double>(successes_) == limit_) {
        successes_ = 0;
        limit_ = std::min(limit_ + 1, static_cast<double>(options.maxLimit));
      }
      return;
    }
    successes_ = 0;
    limit_ = std::max(std::floor(limit_ * options.backoffRatio),
                      static_cast<double>(options.minLimit));
  }

  void learnGradient(const GradientLimit& options, LimitOutcome outcome,
                     std::int64_t rtt, std::int64_t now) {
    double target = limit_ * options.minGradient;
    if (outcome == LimitOutcome::success) {
      const std::int64_t sample = std::max<std::int64_t>(rtt, 1);
      if (period_.empty()) {
        periodStart_ = now;
      } else if (now - periodStart_ >= options.minRttRelearn.count()) {
        minRtt_ = *std::min_element(period_.begin(), period_.end());
        period_.clear();
        periodStart_ = now;
      }
      period_.push_back(sample);
      minRtt_ = minRtt_ == 0 ? sample : std::min(minRtt_, sample);
      const double ratio =
          static_cast<double>(minRtt_) / static_cast<double>(sample);
      target = limit_ * std::min(1.0, std::max(ratio, options.minGradient)) +
               options.queueAllowance;
    }
    limit_ += options.smoothing * (target - limit_);
    limit_ = std::min(std::max(limit_, static_cast<double>(options.minLimit)),
                      static_cast<double>(options.maxLimit));
  }

  LimitRule rule_;
  double limit_ = 0;
  std::uint32_t inFlight_ = 0;
  std::uint32_t successes_ = 0;
  std::int64_t minRtt_ = 0;
  std::int64_t periodStart_ = 0;
  std::vector<std::int64_t> period_;  // the round trips of this period
};

LimitRule randomRule(Random& random, std::ostream& log) {
  const auto small = [&random](std::int64_t low, std::int64_t high) {
    return static_cast<std::uint32_t>(random.between(low, high));
  };
  switch (random.between(0, 2)) {
    case 0: {
      const FixedLimit fixed{small(1, 6)};
      log << "fixed " << fixed.limit << "\n";
      return fixed;
    }
    case 1: {
      AimdLimit aimd;
      aimd.minLimit = small(1, 3);
      aimd.maxLimit = aimd.minLimit + small(0, 8);
      aimd.initialLimit = small(aimd.minLimit, aimd.maxLimit);
      aimd.backoffRatio = random.real(0.05, 0.99);
      log << "aimd initial " << aimd.initialLimit << " min " << aimd.minLimit
          << " max " << aimd.maxLimit << " ratio " << aimd.backoffRatio << "\n";
      return aimd;
    }
    default: {
      GradientLimit gradient;
      gradient.minLimit = small(1, 3);
      gradient.maxLimit = gradient.minLimit + small(0, 10);
      gradient.initialLimit = small(gradient.minLimit, gradient.maxLimit);
      gradient.smoothing = random.percent(20) ? 1.0 : random.real(0.01, 1.0);
      gradient.minGradient = random.percent(20) ? 1.0 : random.real(0.05, 1.0);
      gradient.queueAllowance =
          random.percent(20) ? 0.0 : random.real(0.0, 4.0);
      gradient.minRttRelearn = nanoseconds(random.between(1, 100) * kMs);
      log << "gradient initial " << gradient.initialLimit << " min "
          << gradient.minLimit << " max " << gradient.maxLimit << " smoothing "
          << gradient.smoothing << " minGradient " << gradient.minGradient
          << " allowance " << gradient.queueAllowance << " relearn "
          << gradient.minRttRelearn.count() << "\n";
      return gradient;
    }
  }
}

// Whether `value` lies so close to a whole number that its floor may
// differ in the last bit between two ways of computing it.
bool nearWhole(double value) {
  return std::abs(value - std::round(value)) < 1e-9;
}

std::string compare(const ConcurrencyLimiter& limiter, LimiterModel& model) {
  const idioms::LimiterSnapshot got = limiter.snapshot();
  std::ostringstream out;
  if (std::abs(got.exactLimit - model.exactLimit()) >
      1e-9 * std::max(1.0, model.exactLimit())) {
    out << "exact limit " << got.exactLimit << ", model " << model.exactLimit()
        << "\n";
  } else if (nearWhole(model.exactLimit())) {
    model.adopt(got.exactLimit);
  }
  if (got.limit != model.limit()) {
    out << "limit " << got.limit << ", model " << model.limit() << "\n";
  }
  if (got.inFlight != model.inFlight()) {
    out << "in flight " << got.inFlight << ", model " << model.inFlight()
        << "\n";
  }
  if (got.minRtt.count() != model.minRtt()) {
    out << "min rtt " << got.minRtt.count() << ", model " << model.minRtt()
        << "\n";
  }
  if (got.queued != 0) {
    out << "queued " << got.queued << "\n";
  }
  return out.str();
}

// Successes twice as often as each other outcome.
const LimitOutcome kOutcomes[] = {LimitOutcome::success, LimitOutcome::success,
                                  LimitOutcome::dropped, LimitOutcome::timeout,
                                  LimitOutcome::ignored};

const char* nameOf(LimitOutcome outcome) {
  switch (outcome) {
    case LimitOutcome::success:
      return "success";
    case LimitOutcome::dropped:
      return "dropped";
    case LimitOutcome::timeout:
      return "timeout";
    case LimitOutcome::ignored:
      break;
  }
  return "ignored";
}

std::string playCase(std::uint64_t seed) {
  Random random(seed);
  std::ostringstream log;
  const LimitRule rule = randomRule(random, log);
  ConcurrencyLimiter limiter(rule);
  LimiterModel model(rule);
  std::vector<LimiterPermit> held;
  std::int64_t now = random.between(-1000, 1000) * kMs;
  const auto failure = [&log](const std::string& what) {
    return log.str() + "-> " + what;
  };
  const std::int64_t steps = random.between(1, 300);
  for (std::int64_t step = 0; step < steps; ++step) {
    now += random.percent(5)    ? random.between(50, 300) * kMs
           : random.percent(20) ? 0
                                : random.between(1, 5 * kMs);
    const std::int64_t draw = random.between(0, 99);
    if (draw < 45 || held.empty()) {
      log << now << ": acquire";
      LimiterAdmission admission = limiter.tryAcquire(nanoseconds(now));
      const std::uint32_t limitBefore = model.limit();
      const std::uint32_t outBefore = model.inFlight();
      const bool expected = model.acquire();
      log << (admission ? " admitted\n" : " rejected\n");
      if (admission.admitted() != expected) {
        return failure(expected ? "rejected, model admits"
                                : "admitted, model rejects");
      }
      if (admission) {
        held.push_back(std::move(admission.permit()));
      } else if (admission.rejection().reason != LimiterRefusal::full ||
                 admission.rejection().limit != limitBefore ||
                 admission.rejection().inFlight != outBefore) {
        return failure("rejection says limit " +
                       std::to_string(admission.rejection().limit) +
                       ", in flight " +
                       std::to_string(admission.rejection().inFlight));
      }
    } else {
      const auto index = static_cast<std::size_t>(
          random.between(0, static_cast<std::int64_t>(held.size()) - 1));
      LimiterPermit& permit = held[index];
      if (draw < 85) {
        const LimitOutcome outcome = random.pick(kOutcomes);
        const std::int64_t rtt = now - permit.acquiredAt().count();
        log << now << ": report " << nameOf(outcome) << " rtt " << rtt << "\n";
        permit.report(outcome, nanoseconds(now));
        model.report(outcome, rtt, now);
      } else if (draw < 92 || held.size() < 2) {
        log << now << ": release\n";
        if (random.percent(50)) {
          permit.release();
        }
        model.release();
      } else {
        // Moved onto another permit, which is released unreported.
        const std::size_t other = (index + 1) % held.size();
        log << now << ": move onto another\n";
        held[other] = std::move(permit);
        model.release();
      }
      // A permit reported, released or moved from is dropped; its
      // destructor must give back nothing more.
      held.erase(held.begin() + static_cast<std::ptrdiff_t>(index));
    }
    const std::string disagreement = compare(limiter, model);
    if (!disagreement.empty()) {
      return failure(disagreement);
    }
  }
  held.clear();
  if (limiter.snapshot().inFlight != 0) {
    return failure("permits out after every permit was dropped");
  }
  return "";
}

TEST(LimiterProperty, RandomCallsAgreeWithTheModel) {
  idioms_property::playCases("IDIOMS_LIMITER_PROPERTY_SEED", 10'000, playCase);
}

}  // namespace
