// The retry budgets against models of their rules written here, on random
// options (odd ones too: NaN, negative, infinite, more decimals than a
// thousandth) and random sequences of recordRequest, recordSuccess,
// recordFailure, tryRetry and balance at random non-decreasing times (with
// now and then a clock a little behind, which the ratio budget reads as the
// latest time seen):
//
// - TokenBucketBudget: the count, kept exactly in thousandths of a token,
//   stays within [0, maxTokens], and each answer and each count is the
//   model's;
// - RatioBudget: each answer and each balance is the model's, which keeps
//   every deposit and withdrawal with its slice of a tenth of the window;
//   and, apart from the model, the ratio holds: the retries granted in any
//   window of ten slices are at most the floor plus the deposits that can
//   still count within it.
//
// A failure prints the case's seed and its calls; set
// IDIOMS_BUDGET_PROPERTY_SEED to replay that case alone.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <sstream>
#include <string>

#include "idioms/retry/budget.hpp"
#include "property/property_cases.hpp"

namespace {

using idioms::RatioBudget;
using idioms::TokenBucketBudget;
using idioms_property::Random;
using std::chrono::nanoseconds;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr std::int64_t kMs = 1'000'000;

// An option as the tests draw it: mostly plain, now and then an edge.
double randomOption(Random& random, double most) {
  const double edges[] = {0.0, -1.0, kNaN, kInfinity, 0.0004, 0.0005, 1.0};
  if (random.percent(10)) {
    return random.pick(edges);
  }
  // Whole thousandths, or any double, which the budget rounds.
  const double value = random.real(0, most);
  return random.percent(50) ? std::round(value * 1000) / 1000 : value;
}

// The token bucket as its header describes it, in thousandths of a token.
class TokenBucketModel {
 public:
  explicit TokenBucketModel(const TokenBucketBudget::Options& options)
      : max_(thousandths(options.maxTokens, 0)),
        ratio_(std::min(thousandths(options.tokenRatio, 1), max_)),
        tokens_(max_) {
    if (!(options.tokenRatio > 0)) {
      ratio_ = 0;
    }
  }

  void success() { tokens_ = std::min(max_, tokens_ + ratio_); }
  void failure() { tokens_ = std::max<std::int64_t>(0, tokens_ - 1000); }
  [[nodiscard]] bool mayRetry() const { return 2 * tokens_ > max_; }
  [[nodiscard]] double tokens() const {
    return static_cast<double>(tokens_) / 1000;
  }
  [[nodiscard]] double maxTokens() const {
    return static_cast<double>(max_) / 1000;
  }
  [[nodiscard]] double tokenRatio() const {
    return static_cast<double>(ratio_) / 1000;
  }

 private:
  // `value` in thousandths, to the nearest, within [least, 10^15]; NaN and
  // values at or below 0 as 0.
  static std::int64_t thousandths(double value, std::int64_t least) {
    constexpr std::int64_t kMost = 1'000'000'000'000'000;
    if (!(value > 0)) {
      return 0;
    }
    if (value * 1000 >= static_cast<double>(kMost)) {
      return kMost;
    }
    return std::max(least,
                    static_cast<std::int64_t>(std::llround(value * 1000)));
  }

  std::int64_t max_;
  std::int64_t ratio_;
  std::int64_t tokens_;
};

std::string playTokenBucketCase(std::uint64_t seed) {
  Random random(seed);
  TokenBucketBudget::Options options;
  options.maxTokens = randomOption(random, random.percent(50) ? 10 : 1000);
  options.tokenRatio = randomOption(random, random.percent(50) ? 1 : 5);
  TokenBucketBudget budget(options);
  TokenBucketModel model(options);

  std::ostringstream log;
  log << "maxTokens " << options.maxTokens << ", tokenRatio "
      << options.tokenRatio << "\ncalls:";
  if (budget.maxTokens() != model.maxTokens() ||
      budget.tokenRatio() != model.tokenRatio()) {
    log << " options read as " << budget.maxTokens() << "/"
        << budget.tokenRatio() << " vs " << model.maxTokens() << "/"
        << model.tokenRatio();
    return log.str();
  }
  // Failures often enough to empty the bucket, successes to fill it again.
  const int failureShare = static_cast<int>(random.between(10, 90));
  std::int64_t now = random.between(-kMs, kMs);
  const int calls = static_cast<int>(random.between(1, 150));
  for (int call = 0; call < calls; ++call) {
    now += random.between(0, kMs);
    const std::int64_t what = random.between(0, 99);
    if (what < 10) {
      log << " request";
      budget.recordRequest(nanoseconds(now));
    } else if (what < 55) {
      const bool fails = random.percent(failureShare);
      log << (fails ? " failure" : " success");
      if (fails) {
        budget.recordFailure(nanoseconds(now));
        model.failure();
      } else {
        budget.recordSuccess(nanoseconds(now));
        model.success();
      }
    } else {
      const bool granted = budget.tryRetry(nanoseconds(now));
      log << " tryRetry=" << granted;
      if (granted != model.mayRetry()) {
        log << " vs the model's " << model.mayRetry();
        return log.str();
      }
    }
    const double tokens = budget.tokens();
    if (!(tokens >= 0 && tokens <= budget.maxTokens()) ||
        tokens != model.tokens()) {
      log << " -> tokens " << tokens << " vs the model's " << model.tokens()
          << " in [0, " << budget.maxTokens() << "]";
      return log.str();
    }
  }
  return "";
}

// The ratio budget as its header describes it: each deposit and withdrawal,
// in millionths of a retry, kept with the slice it was made in.
class RatioModel {
 public:
  explicit RatioModel(const RatioBudget::Options& options) {
    const auto within = [](double value, double most) {
      return value > 0 ? std::min(value, most) : 0.0;
    };
    const nanoseconds window =
        std::clamp<nanoseconds>(options.window, std::chrono::milliseconds(1),
                                std::chrono::seconds(1'000'000));
    deposit_ = std::llround(within(options.retryRatio, 1000) * 1e6);
    reserve_ =
        std::llround(within(options.minRetriesPerSecond, 1e6) *
                     std::chrono::duration<double>(window).count() * 1e6);
    width_ = window.count() / 10;
  }

  // The slice of `now`, never before the latest seen.
  std::int64_t sliceOf(std::int64_t now) {
    std::int64_t slice = now / width_ - (now % width_ < 0 ? 1 : 0);
    if (latest_) {
      slice = std::max(slice, *latest_);
    }
    return slice;
  }
  void request(std::int64_t now) {
    const std::int64_t slice = advance(now);
    amounts_[slice] += deposit_;
    deposits_[slice] += deposit_;
  }
  bool tryRetry(std::int64_t now) {
    const std::int64_t slice = advance(now);
    if (balanceAt(slice) < 1'000'000) {
      return false;
    }
    amounts_[slice] -= 1'000'000;
    granted_[slice] += 1;
    return true;
  }
  double balance(std::int64_t now) {
    const std::int64_t slice = sliceOf(now);
    return static_cast<double>(balanceAt(slice)) / 1e6;
  }

  // Whether the retries granted in each window of ten slices are within
  // the floor and the deposits that count in some slice of it: those of the
  // nine slices before it and of its own ten.
  [[nodiscard]] std::string ratioBroken() const {
    for (const auto& [first, unused] : granted_) {
      std::int64_t retries = 0;
      for (auto it = granted_.lower_bound(first);
           it != granted_.end() && it->first < first + 10; ++it) {
        retries += it->second;
      }
      std::int64_t paid = reserve_;
      for (auto it = deposits_.lower_bound(first - 9);
           it != deposits_.end() && it->first < first + 10; ++it) {
        paid += it->second;
      }
      if (retries * 1'000'000 > paid) {
        return "the window from slice " + std::to_string(first) + " granted " +
               std::to_string(retries) + " retries for " +
               std::to_string(paid) + " millionths";
      }
    }
    return "";
  }

 private:
  // Takes `now` as the latest time seen, and forgets the amounts that can
  // never count again; returns its slice.
  std::int64_t advance(std::int64_t now) {
    const std::int64_t slice = sliceOf(now);
    latest_ = slice;
    amounts_.erase(amounts_.begin(), amounts_.upper_bound(slice - 10));
    return slice;
  }

  [[nodiscard]] std::int64_t balanceAt(std::int64_t slice) const {
    std::int64_t total = reserve_;
    for (const auto& [at, amount] : amounts_) {
      if (at > slice - 10) {
        total += amount;
      }
    }
    return total;
  }

  std::int64_t deposit_;
  std::int64_t reserve_;
  std::int64_t width_;
  std::optional<std::int64_t> latest_;
  std::map<std::int64_t, std::int64_t> amounts_;
  std::map<std::int64_t, std::int64_t> deposits_;
  std::map<std::int64_t, std::int64_t> granted_;
};

std::string playRatioCase(std::uint64_t seed) {
  Random random(seed);
  RatioBudget::Options options;
  options.retryRatio = randomOption(random, random.percent(50) ? 1 : 5);
  options.minRetriesPerSecond = randomOption(random, 20);
  const std::int64_t windows[] = {-1,      0,         kMs / 2,    kMs,
                                  7 * kMs, 100 * kMs, 1000 * kMs, 10'000 * kMs};
  options.window =
      nanoseconds(random.percent(70) ? random.between(kMs, 200 * kMs)
                                     : random.pick(windows));
  RatioBudget budget(options);
  RatioModel model(options);

  std::ostringstream log;
  log << "retryRatio " << options.retryRatio << ", minRetriesPerSecond "
      << options.minRetriesPerSecond << ", window " << options.window.count()
      << "\ncalls:";
  const std::int64_t window = std::max(options.window.count(), kMs);
  std::int64_t now = random.between(-window, window);
  const int requestShare = static_cast<int>(random.between(5, 80));
  const int calls = static_cast<int>(random.between(1, 120));
  for (int call = 0; call < calls; ++call) {
    // The clock moves on: not at all, within a slice, by slices, by whole
    // windows; now and then a caller's clock is a little behind.
    const std::int64_t step = random.between(0, 9);
    std::int64_t at = now;
    if (step < 4) {
      now += random.between(0, window / 10);
    } else if (step < 6) {
      now += random.between(0, 3 * window);
    } else if (step == 6) {
      at = now - random.between(0, window / 5);
    }
    const std::int64_t what = random.between(0, 99);
    if (what < requestShare) {
      log << " request@" << at;
      budget.recordRequest(nanoseconds(at));
      model.request(at);
    } else if (what < requestShare + 5) {
      log << " outcome@" << at;
      budget.recordSuccess(nanoseconds(at));
      budget.recordFailure(nanoseconds(at));
    } else {
      const bool granted = budget.tryRetry(nanoseconds(at));
      const bool expected = model.tryRetry(at);
      log << " tryRetry@" << at << "=" << granted;
      if (granted != expected) {
        log << " vs the model's " << expected;
        return log.str();
      }
    }
    const std::int64_t probe = now + random.between(0, window);
    const double balance = budget.balance(nanoseconds(probe));
    const double expected = model.balance(probe);
    if (balance != expected) {
      log << " -> balance@" << probe << " " << balance << " vs the model's "
          << expected;
      return log.str();
    }
  }
  const std::string broken = model.ratioBroken();
  if (!broken.empty()) {
    log << " -> " << broken;
    return log.str();
  }
  return "";
}

TEST(BudgetProperty, TokenBucketAgreesWithTheModel) {
  idioms_property::playCases("IDIOMS_BUDGET_PROPERTY_SEED", 10'000,
                             playTokenBucketCase);
}

TEST(BudgetProperty, RatioBudgetAgreesWithTheModelAndKeepsTheRatio) {
  idioms_property::playCases("IDIOMS_BUDGET_PROPERTY_SEED", 10'000,
                             playRatioCase);
}

}  // namespace
