#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "idioms/retry/circuit_breaker.hpp"
#include "testing/describe.hpp"
#include "tools/overload/breaker_rules.hpp"
#include "tools/overload/report.hpp"
#include "tools/overload/shards.hpp"
#include "tools/overload/simulation.hpp"

namespace {

using idioms::overload::AttemptRecord;
using idioms::overload::findStrategy;
using idioms::overload::Model;
using idioms::overload::RunResult;
using idioms::overload::Second;
using idioms::overload::simulate;
using idioms::overload::strategies;
using idioms::overload::Strategy;
using idioms_testing::camelCase;
using idioms_testing::shownArguments;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;

const Strategy& strategyNamed(std::string_view name) {
  const Strategy* const found = findStrategy(name);
  if (found == nullptr) {
    throw std::invalid_argument("no strategy " + std::string(name));
  }
  return *found;
}

// The default model without its trigger.
Model quietModel() {
  Model model;
  model.triggerStart = nanoseconds{0};
  model.triggerEnd = nanoseconds{0};
  return model;
}

// A short run whose server stops altogether from 1 s to 2 s.
Model outageModel() {
  Model model;
  model.duration = seconds{6};
  model.triggerStart = seconds{1};
  model.triggerEnd = seconds{2};
  model.triggerSpeed = 0.0;
  return model;
}

// Returns the mean of `field` over the seconds [from, to) of `result`.
template <typename Field>
double meanOver(const RunResult& result, std::size_t from, std::size_t to,
                Field field) {
  double sum = 0.0;
  for (std::size_t second = from; second < to; ++second) {
    sum += static_cast<double>(field(result.seconds.at(second)));
  }
  return sum / static_cast<double>(to - from);
}

template <typename Field>
std::uint64_t totalOf(const RunResult& result, Field field) {
  std::uint64_t sum = 0;
  for (const Second& second : result.seconds) {
    sum += field(second);
  }
  return sum;
}

const auto kOffered = [](const Second& s) { return s.offered; };
const auto kGoodput = [](const Second& s) { return s.goodput; };
const auto kServed = [](const Second& s) { return s.served; };
const auto kWasted = [](const Second& s) { return s.wasted; };
const auto kTimedOut = [](const Second& s) { return s.timedOut; };
const auto kRetries = [](const Second& s) { return s.retries; };
const auto kRefused = [](const Second& s) { return s.refused; };
const auto kRejected = [](const Second& s) { return s.rejected; };

// The attempts of each request, in the order of their numbers.
std::map<std::uint64_t, std::vector<AttemptRecord>> byRequest(
    const std::vector<AttemptRecord>& trace) {
  std::map<std::uint64_t, std::vector<AttemptRecord>> requests;
  for (const AttemptRecord& record : trace) {
    requests[record.request].push_back(record);
  }
  for (auto& [request, attempts] : requests) {
    std::sort(attempts.begin(), attempts.end(),
              [](const AttemptRecord& a, const AttemptRecord& b) {
                return a.attempt < b.attempt;
              });
  }
  return requests;
}

TEST(OverloadStrategies, AreTheEightInTheirCsvOrder) {
  using idioms::overload::Breaker;
  using idioms::overload::Budget;
  using idioms::overload::Retries;
  struct Expected {
    std::string_view name;
    Retries retries = Retries::none;
    Budget budget = Budget::none;
    Breaker breaker = Breaker::none;
  };
  const Expected expected[] = {
      {"no-retry", Retries::none, Budget::none},
      {"immediate", Retries::immediate, Budget::none},
      {"full-jitter", Retries::backoff, Budget::none},
      {"full-jitter-budget", Retries::backoff, Budget::tokenBucket},
      {"ratio-budget", Retries::backoff, Budget::ratio},
      {"breaker", Retries::none, Budget::none, Breaker::failFast},
      {"full-jitter-breaker", Retries::backoff, Budget::none, Breaker::waitOut},
      {"full-jitter-breaker-fail-fast", Retries::backoff, Budget::none,
       Breaker::failFast},
  };
  ASSERT_EQ(strategies().size(), std::size(expected));
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    EXPECT_EQ(strategies().at(i).name, expected[i].name);
    EXPECT_EQ(strategies().at(i).retries, expected[i].retries);
    EXPECT_EQ(strategies().at(i).budget, expected[i].budget);
    EXPECT_EQ(strategies().at(i).breaker, expected[i].breaker);
  }
  EXPECT_EQ(findStrategy("no-such"), nullptr);
}

TEST(OverloadArrivals, AreAPoissonStreamAtTheRate) {
  Model model = quietModel();
  model.duration = seconds{600};
  std::vector<AttemptRecord> trace;
  const RunResult result =
      simulate(strategyNamed("no-retry"), model, 3, &trace);

  // 420 000 requests expected, with a standard deviation of 648.
  EXPECT_NEAR(static_cast<double>(result.requests), 420'000.0, 3000.0);
  // Poisson counts: the variance of the requests per second equals their
  // mean; over 600 seconds its estimate has a deviation of about 6%.
  const double mean = meanOver(result, 0, 600, kOffered);
  double squares = 0.0;
  for (const Second& second : result.seconds) {
    const double d = static_cast<double>(second.offered) - mean;
    squares += d * d;
  }
  EXPECT_NEAR(squares / 599.0, mean, 0.25 * mean);

  // Exponential gaps: a mean of 1/700 s, and e^-1 of them longer than it.
  std::vector<nanoseconds> sent;
  for (const AttemptRecord& record : trace) {
    ASSERT_EQ(record.attempt, 1U);
    sent.push_back(record.sent);
  }
  std::sort(sent.begin(), sent.end());
  const nanoseconds meanGap = nanoseconds{1'000'000'000} / 700;
  std::size_t longer = 0;
  for (std::size_t i = 1; i < sent.size(); ++i) {
    longer += sent[i] - sent[i - 1] > meanGap ? 1U : 0U;
  }
  const auto gaps = static_cast<double>(sent.size() - 1);
  EXPECT_NEAR(
      std::chrono::duration<double>(sent.back() - sent.front()).count() / gaps,
      1.0 / 700.0, 0.01 / 700.0);
  EXPECT_NEAR(static_cast<double>(longer) / gaps, std::exp(-1.0), 0.004);
}

TEST(OverloadArrivals, AreTheSameForEveryStrategy) {
  const Model model;
  std::vector<nanoseconds> reference;
  for (const Strategy& strategy : strategies()) {
    SCOPED_TRACE(strategy.name);
    std::vector<AttemptRecord> trace;
    simulate(strategy, model, 5, &trace);
    std::vector<nanoseconds> firsts;
    for (const AttemptRecord& record : trace) {
      if (record.attempt == 1) {
        firsts.push_back(record.sent);
      }
    }
    std::sort(firsts.begin(), firsts.end());
    if (reference.empty()) {
      reference = firsts;
    }
    EXPECT_EQ(firsts, reference);
  }
}

TEST(OverloadService, TakesOneMillisecondOnAverageAtFullSpeed) {
  // At a low rate the queue is almost always empty, so an attempt's time at
  // the server is its own work: exponential with mean 1 ms.
  Model model = quietModel();
  model.arrivalRate = 20.0;
  model.duration = seconds{2000};
  std::vector<AttemptRecord> trace;
  simulate(strategyNamed("no-retry"), model, 4, &trace);
  double sum = 0.0;
  for (const AttemptRecord& record : trace) {
    ASSERT_NE(record.finished, nanoseconds::max());
    sum +=
        std::chrono::duration<double, std::milli>(record.finished - record.sent)
            .count();
  }
  // 40 000 attempts; the queueing adds about 2% (ρ = 0.02).
  EXPECT_NEAR(sum / static_cast<double>(trace.size()), 1.02, 0.03);
}

TEST(OverloadTimeouts, AnAttemptIsAnsweredOnlyBeforeItsTimeout) {
  for (const Strategy& strategy : strategies()) {
    SCOPED_TRACE(strategy.name);
    const Model model = outageModel();
    std::vector<AttemptRecord> trace;
    const RunResult result = simulate(strategy, model, 6, &trace);
    std::uint64_t answered = 0;
    std::uint64_t late = 0;
    std::uint64_t pending = 0;  // neither answered nor timed out by the end
    std::uint64_t rejected = 0;
    for (const auto& [request, attempts] : byRequest(trace)) {
      ASSERT_LE(attempts.size(), model.attempts);
      for (std::size_t i = 0; i < attempts.size(); ++i) {
        const AttemptRecord& record = attempts[i];
        EXPECT_EQ(record.attempt, i + 1);
        if (record.rejected) {
          // Failed at once, without a timeout; the breaker's tests check
          // when its retry comes.
          EXPECT_FALSE(record.answered);
          EXPECT_EQ(record.finished, nanoseconds::max());
          if (i + 1 < attempts.size()) {
            EXPECT_GE(attempts[i + 1].sent, record.sent);
          }
          ++rejected;
          continue;
        }
        const nanoseconds deadline = record.sent + model.timeout;
        EXPECT_EQ(record.answered, record.finished < deadline);
        answered += record.answered ? 1U : 0U;
        late +=
            !record.answered && record.finished != nanoseconds::max() ? 1U : 0U;
        pending += !record.answered && deadline >= model.duration ? 1U : 0U;
        // Only an attempt that timed out is followed by another, and not
        // before its timeout.
        if (i + 1 < attempts.size()) {
          EXPECT_FALSE(record.answered);
          EXPECT_GE(attempts[i + 1].sent, deadline);
        }
      }
    }
    EXPECT_GT(answered, 0U);
    EXPECT_EQ(totalOf(result, kGoodput), answered);
    EXPECT_EQ(totalOf(result, kWasted), late);
    EXPECT_EQ(totalOf(result, kRejected), rejected);
    EXPECT_EQ(totalOf(result, kTimedOut),
              trace.size() - answered - pending - rejected);
    // The outage makes every attempt of its first 0.8 s time out, or be
    // rejected by a breaker that has seen the first of them.
    EXPECT_GT(totalOf(result, kTimedOut) + rejected, 500U);
  }
}

// An answer at the very nanosecond of the timeout comes to a client that
// has given up: wasted work, not goodput.
TEST(OverloadTimeouts, AnAnswerAtTheTimeoutItselfIsLate) {
  using idioms::overload::answeredInTime;
  const nanoseconds sent = seconds(3);
  const nanoseconds timeout = milliseconds(200);
  EXPECT_TRUE(answeredInTime(sent, sent + timeout - nanoseconds(1), timeout));
  EXPECT_FALSE(answeredInTime(sent, sent + timeout, timeout));
  EXPECT_FALSE(answeredInTime(sent, sent + timeout + nanoseconds(1), timeout));
}

// Every attempt that times out is told to the budget as a failure, the last
// of its request too, though no retry follows it: a token bucket pays for
// every failure, not only for those it is asked to retry.
TEST(OverloadStrategies, EveryTimeoutIsToldToTheBudget) {
  const Model model = outageModel();
  for (const Strategy& strategy : strategies()) {
    SCOPED_TRACE(strategy.name);
    const RunResult result = simulate(strategy, model, 8);
    const bool budgeted = strategy.budget != idioms::overload::Budget::none;
    EXPECT_EQ(result.failuresTold, budgeted ? totalOf(result, kTimedOut) : 0U);
    if (budgeted) {
      EXPECT_GT(result.failuresTold, 500U);
    }
  }
}

TEST(OverloadWastedWork, TheServerServesAttemptsWhoseClientGaveUp) {
  const Model model = outageModel();
  std::vector<AttemptRecord> trace;
  const RunResult result =
      simulate(strategyNamed("no-retry"), model, 7, &trace);
  // Nothing is served while the server stands still; then it serves what
  // queued up, most of it too late.
  EXPECT_EQ(result.seconds.at(1).served, 0U);
  EXPECT_GT(result.seconds.at(2).wasted, 500U);
  for (const Second& second : result.seconds) {
    EXPECT_EQ(second.served, second.goodput + second.wasted);
  }
  std::uint64_t late = 0;
  for (const AttemptRecord& record : trace) {
    if (record.finished != nanoseconds::max() && !record.answered) {
      // Wasted: it queued through the outage or the backlog it left.
      EXPECT_GE(record.sent.count(), milliseconds{800} / nanoseconds{1});
      EXPECT_GE(record.finished.count(), seconds{2} / nanoseconds{1});
      ++late;
    }
  }
  EXPECT_EQ(totalOf(result, kWasted), late);
  // Every attempt that reached the server was served or is still there.
  EXPECT_EQ(totalOf(result, kOffered),
            totalOf(result, kServed) + result.seconds.back().queue);
  EXPECT_EQ(totalOf(result, kOffered), trace.size());
}

TEST(OverloadTrigger, TheServerWorksAtItsShareOfCapacityMeanwhile) {
  const Model model;
  for (const std::uint64_t seed : {1U, 2U}) {
    SCOPED_TRACE(seed);
    const RunResult result = simulate(strategyNamed("no-retry"), model, seed);
    // Before: it serves what comes, about 700 a second.
    EXPECT_NEAR(meanOver(result, 1, 10, kServed), 700.0, 35.0);
    // From 11 s to 15 s its queue never empties: 30% of 1000 a second.
    EXPECT_NEAR(meanOver(result, 11, 15, kServed), 300.0, 20.0);
    // From 15 s to 18 s it drains its queue at full speed.
    EXPECT_GT(result.seconds.at(17).queue, 0U);
    EXPECT_NEAR(meanOver(result, 15, 18, kServed), 1000.0, 50.0);
    // Without retries the queue grows by about 400 a second meanwhile.
    EXPECT_NEAR(static_cast<double>(result.seconds.at(14).queue), 2000.0,
                300.0);
  }
}

// A change of speed while an attempt is in service: the work done before it
// counts at the old speed, the rest at the new one.
struct SpeedChange {
  const char* name;
  double speed;  // during the trigger, which lasts 1 s
  // The attempt's finish with the trigger, from `finished` without it and
  // `change`, the trigger's start; and how far off rounding may leave it.
  nanoseconds (*expected)(nanoseconds finished, nanoseconds change);
  nanoseconds tolerance;
};

const SpeedChange kSpeedChanges[] = {
    // Stopped for 1 s: it finishes exactly 1 s later.
    {"Outage", 0.0,
     [](nanoseconds finished, nanoseconds /*change*/) {
       return finished + seconds{1};
     },
     nanoseconds{0}},
    // At half speed the work left takes twice as long.
    {"HalfSpeed", 0.5,
     [](nanoseconds finished, nanoseconds change) {
       return change + 2 * (finished - change);
     },
     nanoseconds{1}},
};

TEST(OverloadTrigger, AnAttemptInServiceKeepsTheWorkItDidBeforeTheChange) {
  Model quiet = quietModel();
  quiet.duration = seconds{6};
  const Strategy& strategy = strategyNamed("no-retry");
  std::vector<AttemptRecord> before;
  simulate(strategy, quiet, 3, &before);

  // An attempt that is served for at least 2 ms, starting after 1 s; the
  // trace lists attempts in the order the server finished them, so each
  // started when it was sent or when the one before it finished.
  const AttemptRecord* chosen = nullptr;
  nanoseconds started{};
  for (std::size_t index = 1; index < before.size() && chosen == nullptr;
       ++index) {
    const AttemptRecord& record = before[index];
    started = std::max(record.sent, before[index - 1].finished);
    if (started > seconds{1} && record.finished - started > milliseconds{2}) {
      chosen = &record;
    }
  }
  ASSERT_NE(chosen, nullptr);
  const nanoseconds change = started + (chosen->finished - started) / 2;

  for (const SpeedChange& speedChange : kSpeedChanges) {
    SCOPED_TRACE(speedChange.name);
    Model model = quiet;
    model.triggerStart = change;
    model.triggerEnd = change + seconds{1};
    model.triggerSpeed = speedChange.speed;
    std::vector<AttemptRecord> after;
    simulate(strategy, model, 3, &after);
    const auto same = std::find_if(after.begin(), after.end(),
                                   [chosen](const AttemptRecord& record) {
                                     return record.request == chosen->request &&
                                            record.attempt == chosen->attempt;
                                   });
    ASSERT_NE(same, after.end());
    const nanoseconds expected = speedChange.expected(chosen->finished, change);
    EXPECT_LE(std::chrono::abs(same->finished - expected),
              speedChange.tolerance)
        << "finished at " << same->finished.count() << " ns, expected "
        << expected.count() << " ns";
  }
}

TEST(OverloadStrategies, NoRetrySendsOneAttemptPerRequest) {
  const RunResult result = simulate(strategyNamed("no-retry"), Model{}, 8);
  EXPECT_EQ(totalOf(result, kOffered), result.requests);
  EXPECT_EQ(totalOf(result, kRetries), 0U);
  EXPECT_EQ(totalOf(result, kRefused), 0U);
  EXPECT_GT(totalOf(result, kTimedOut), 1000U);
}

TEST(OverloadStrategies, ImmediateRetriesTheMomentAnAttemptTimesOut) {
  const Model model = outageModel();
  std::vector<AttemptRecord> trace;
  simulate(strategyNamed("immediate"), model, 9, &trace);
  std::size_t retried = 0;
  for (const auto& [request, attempts] : byRequest(trace)) {
    for (std::size_t i = 1; i < attempts.size(); ++i) {
      EXPECT_EQ(attempts[i].sent, attempts[i - 1].sent + model.timeout);
      ++retried;
    }
  }
  EXPECT_GT(retried, 500U);
}

TEST(OverloadStrategies, BackoffWaitsFullJitteredWaitsOfTheSchedule) {
  // The three backoff strategies, while their budgets allow: the n-th wait,
  // counted from the timeout, is uniform in [0, 10 ms × 2^(n−1)].
  for (const std::string_view name :
       {"full-jitter", "full-jitter-budget", "ratio-budget"}) {
    SCOPED_TRACE(name);
    const Model model = outageModel();
    std::vector<AttemptRecord> trace;
    simulate(strategyNamed(name), model, 10, &trace);
    std::vector<std::vector<double>> waitsMs(2);
    for (const auto& [request, attempts] : byRequest(trace)) {
      for (std::size_t i = 1; i < attempts.size(); ++i) {
        const nanoseconds wait =
            attempts[i].sent - (attempts[i - 1].sent + model.timeout);
        EXPECT_GE(wait, nanoseconds{0});
        EXPECT_LE(wait, milliseconds{10} * (1 << (i - 1)));
        waitsMs.at(i - 1).push_back(
            std::chrono::duration<double, std::milli>(wait).count());
      }
    }
    // The token bucket allows 49 retries in the outage, all of them first
    // retries; the others retry far more.
    ASSERT_GE(waitsMs[0].size() + waitsMs[1].size(), 49U);
    if (name != "full-jitter") {
      continue;
    }
    for (std::size_t n = 0; n < waitsMs.size(); ++n) {
      const std::vector<double>& waits = waitsMs[n];
      ASSERT_GT(waits.size(), 400U) << "wait " << n + 1;
      double sum = 0.0;
      for (const double wait : waits) {
        sum += wait;
      }
      // Uniform in [0, w]: mean w/2, deviation w/sqrt(12); allow 5 standard
      // errors.
      const double top = 10.0 * static_cast<double>(1U << n);
      const double error =
          5.0 * top / std::sqrt(12.0 * static_cast<double>(waits.size()));
      EXPECT_NEAR(sum / static_cast<double>(waits.size()), top / 2.0, error)
          << "wait " << n + 1;
    }
  }
}

// Plays what a run's trace says the clients told their budget, in order of
// time, on a budget of the same rule, and checks that a request was retried
// after a timeout exactly when that budget allowed it.
void expectRetriesFollowTheBudget(const Strategy& strategy, const Model& model,
                                  idioms::RetryBudget& budget,
                                  std::uint64_t seed) {
  std::vector<AttemptRecord> trace;
  const RunResult result = simulate(strategy, model, seed, &trace);
  const auto requests = byRequest(trace);

  enum class Kind { request, success, failure };
  struct Happening {
    nanoseconds time;
    Kind kind;
    std::uint64_t request;
    std::uint32_t attempt;
  };
  std::vector<Happening> happenings;
  for (const AttemptRecord& record : trace) {
    if (record.attempt == 1) {
      happenings.push_back(
          {record.sent, Kind::request, record.request, record.attempt});
    }
    if (record.answered) {
      happenings.push_back(
          {record.finished, Kind::success, record.request, record.attempt});
    } else if (record.sent + model.timeout < model.duration) {
      happenings.push_back({record.sent + model.timeout, Kind::failure,
                            record.request, record.attempt});
    }
  }
  std::stable_sort(
      happenings.begin(), happenings.end(),
      [](const Happening& a, const Happening& b) { return a.time < b.time; });
  std::uint64_t allowed = 0;
  std::uint64_t refused = 0;
  for (const Happening& happening : happenings) {
    switch (happening.kind) {
      case Kind::request:
        budget.recordRequest(happening.time);
        break;
      case Kind::success:
        budget.recordSuccess(happening.time);
        break;
      case Kind::failure: {
        budget.recordFailure(happening.time);
        if (happening.attempt == model.attempts) {
          break;
        }
        const bool retried =
            requests.at(happening.request).size() > happening.attempt;
        if (budget.tryRetry(happening.time)) {
          ++allowed;
          // A retry whose wait runs past the end is never sent.
          EXPECT_TRUE(retried ||
                      happening.time + milliseconds{20} >= model.duration)
              << "request " << happening.request;
        } else {
          ++refused;
          EXPECT_FALSE(retried) << "request " << happening.request;
        }
        break;
      }
    }
  }
  EXPECT_EQ(totalOf(result, kRetries), allowed);
  EXPECT_EQ(totalOf(result, kRefused), refused);
  EXPECT_GT(refused, 100U);
}

TEST(OverloadStrategies, FullJitterBudgetRetriesOnlyWhenTheTokenBucketAllows) {
  const Model model;
  idioms::TokenBucketBudget budget(model.tokenBucket);
  expectRetriesFollowTheBudget(strategyNamed("full-jitter-budget"), model,
                               budget, 11);
}

TEST(OverloadStrategies, RatioBudgetRetriesOnlyWhenTheRatioBudgetAllows) {
  const Model model;
  idioms::RatioBudget budget(model.ratio);
  expectRetriesFollowTheBudget(strategyNamed("ratio-budget"), model, budget,
                               12);
}

// How a strategy ends the default run, thirty seconds after the trigger.
enum class Ending {
  recovers,    // back near 700 a second
  metastable,  // every request sent three times, none answered
  oscillates,  // goodput in bursts, far below 700 a second
};

// What the default run must show for one strategy, over a few seeds.
struct Outcome {
  std::string_view strategy;
  Ending ending = Ending::recovers;
};

class OverloadOutcome : public testing::TestWithParam<Outcome> {};

TEST_P(OverloadOutcome, IsWhatTheReadmeSays) {
  const Outcome& outcome = GetParam();
  const Model model;
  for (const std::uint64_t seed : {1U, 2U, 3U}) {
    SCOPED_TRACE(seed);
    const RunResult result =
        simulate(strategyNamed(outcome.strategy), model, seed);
    // Before the trigger: every request answered, about 700 a second.
    EXPECT_NEAR(meanOver(result, 1, 10, kGoodput), 700.0, 35.0);
    EXPECT_NEAR(meanOver(result, 1, 10, kOffered), 700.0, 35.0);
    // From 30 s after the trigger's end to the end of the run.
    const double goodput = meanOver(result, 45, 60, kGoodput);
    const double offered = meanOver(result, 45, 60, kOffered);
    if (outcome.ending == Ending::recovers) {
      EXPECT_NEAR(goodput, 700.0, 35.0);
      EXPECT_NEAR(offered, 700.0, 35.0);
      EXPECT_LT(result.seconds.back().queue, 100U);
    } else if (outcome.ending == Ending::metastable) {
      // Three attempts for every request, each timing out in a queue that
      // grows by some 1100 a second: twice what the server can carry.
      EXPECT_LT(goodput, 7.0);
      EXPECT_NEAR(offered, 2100.0, 105.0);
      EXPECT_GT(result.seconds.back().queue, result.seconds.at(45).queue);
    } else {
      // Each time the breaker closes, the requests that waited out its
      // break come back at once, flood the queue and open it again: a
      // second or so of answers, then seconds of rejections.
      EXPECT_LT(goodput, 350.0);
      EXPECT_LT(offered, 700.0);
      std::size_t silent = 0;
      std::size_t bursts = 0;
      for (std::size_t second = 45; second < 60; ++second) {
        silent += result.seconds.at(second).goodput == 0 ? 1U : 0U;
        bursts += result.seconds.at(second).goodput > 100 ? 1U : 0U;
      }
      EXPECT_GE(silent, 5U);
      EXPECT_GE(bursts, 1U);
      EXPECT_GT(totalOf(result, kRejected), result.requests / 2);
    }
  }
}

const Outcome kOutcomes[] = {
    {"no-retry", Ending::recovers},
    {"immediate", Ending::metastable},
    {"full-jitter", Ending::metastable},
    {"full-jitter-budget", Ending::recovers},
    {"ratio-budget", Ending::recovers},
    {"breaker", Ending::recovers},
    {"full-jitter-breaker", Ending::oscillates},
    {"full-jitter-breaker-fail-fast", Ending::recovers},
};

INSTANTIATE_TEST_SUITE_P(AllStrategies, OverloadOutcome,
                         testing::ValuesIn(kOutcomes),
                         [](const testing::TestParamInfo<Outcome>& tested) {
                           return camelCase(tested.param.strategy);
                         });

TEST(OverloadOutcome, CoversEveryStrategy) {
  ASSERT_EQ(std::size(kOutcomes), strategies().size());
  for (std::size_t i = 0; i < std::size(kOutcomes); ++i) {
    EXPECT_EQ(kOutcomes[i].strategy, strategies().at(i).name);
  }
}

idioms::overload::Options shortRun(std::uint64_t seed) {
  idioms::overload::Options options;
  options.model.duration = seconds{20};
  options.model.triggerStart = seconds{5};
  options.model.triggerEnd = seconds{8};
  options.seed = seed;
  return options;
}

std::string csvOf(const idioms::overload::Options& options) {
  std::ostringstream out;
  idioms::overload::writeCsv(out, options);
  return out.str();
}

TEST(OverloadCsv, IsTheSameForTheSameSeedOnly) {
  const std::string first = csvOf(shortRun(7));
  EXPECT_EQ(csvOf(shortRun(7)), first);
  EXPECT_NE(csvOf(shortRun(8)), first);
}

TEST(OverloadCsv, HasARowPerSecondAndStrategyWithTheRunsFigures) {
  const idioms::overload::Options options = shortRun(3);
  std::istringstream csv(csvOf(options));
  std::string line;
  ASSERT_TRUE(std::getline(csv, line));
  EXPECT_EQ(line, idioms::overload::kCsvHeader);
  std::vector<RunResult> results;
  for (const Strategy& strategy : strategies()) {
    results.push_back(simulate(strategy, options.model, options.seed));
  }
  for (std::size_t second = 0; second < 20; ++second) {
    for (std::size_t index = 0; index < strategies().size(); ++index) {
      const Second& figures = results[index].seconds.at(second);
      ASSERT_TRUE(std::getline(csv, line));
      EXPECT_EQ(line, std::to_string(second + 1) + "," +
                          std::string(strategies().at(index).name) + "," +
                          std::to_string(figures.offered) + "," +
                          std::to_string(figures.goodput) + "," +
                          std::to_string(figures.queue));
    }
  }
  EXPECT_FALSE(std::getline(csv, line));
}

// A command line and what it must give: an error, or the default options
// with `change` made to them.
struct CommandLineCase {
  std::vector<std::string_view> arguments;
  bool valid = false;
  void (*change)(idioms::overload::Options&) = nullptr;
};

void expectSameOptions(const idioms::overload::Options& actual,
                       const idioms::overload::Options& expected) {
  const Model& a = actual.model;
  const Model& e = expected.model;
  EXPECT_EQ(actual.scenario, expected.scenario);
  EXPECT_EQ(actual.seed, expected.seed);
  EXPECT_EQ(actual.help, expected.help);
  EXPECT_EQ(a.breaker.failureThreshold.kind(),
            e.breaker.failureThreshold.kind());
  EXPECT_EQ(a.breaker.failureThreshold.failureRate(),
            e.breaker.failureThreshold.failureRate());
  EXPECT_EQ(a.arrivalRate, e.arrivalRate);
  EXPECT_EQ(a.meanService, e.meanService);
  EXPECT_EQ(a.timeout, e.timeout);
  EXPECT_EQ(a.attempts, e.attempts);
  EXPECT_EQ(a.triggerStart, e.triggerStart);
  EXPECT_EQ(a.triggerEnd, e.triggerEnd);
  EXPECT_EQ(a.triggerSpeed, e.triggerSpeed);
  EXPECT_EQ(a.duration, e.duration);
  EXPECT_EQ(a.backoff.initial, e.backoff.initial);
  EXPECT_EQ(a.backoff.multiplier, e.backoff.multiplier);
  EXPECT_EQ(a.backoff.cap, e.backoff.cap);
  EXPECT_EQ(a.backoff.jitter, e.backoff.jitter);
  EXPECT_EQ(a.tokenBucket.maxTokens, e.tokenBucket.maxTokens);
  EXPECT_EQ(a.tokenBucket.tokenRatio, e.tokenBucket.tokenRatio);
  EXPECT_EQ(a.ratio.retryRatio, e.ratio.retryRatio);
  EXPECT_EQ(a.ratio.minRetriesPerSecond, e.ratio.minRetriesPerSecond);
  EXPECT_EQ(a.ratio.window, e.ratio.window);
}

using Options = idioms::overload::Options;

const CommandLineCase kCommandLines[] = {
    {{}, true, [](Options&) {}},
    {{"--seed", "0"}, true, [](Options& o) { o.seed = 0; }},
    {{"--seed=18446744073709551615"},
     true,
     [](Options& o) { o.seed = 18446744073709551615U; }},
    {{"--duration", "30"},
     true,
     [](Options& o) { o.model.duration = seconds{30}; }},
    {{"--rate", "350.5"},
     true,
     [](Options& o) { o.model.arrivalRate = 350.5; }},
    {{"--service-ms", "0.5"},
     true,
     [](Options& o) { o.model.meanService = std::chrono::microseconds{500}; }},
    {{"--timeout-ms=1e3"},
     true,
     [](Options& o) { o.model.timeout = seconds{1}; }},
    {{"--attempts", "5"}, true, [](Options& o) { o.model.attempts = 5; }},
    {{"--trigger-start", "2.5", "--trigger-end", "4"},
     true,
     [](Options& o) {
       o.model.triggerStart = milliseconds{2500};
       o.model.triggerEnd = seconds{4};
     }},
    {{"--trigger-start", "20", "--trigger-end", "20"},
     true,
     [](Options& o) {
       o.model.triggerStart = seconds{20};
       o.model.triggerEnd = seconds{20};
     }},
    {{"--trigger-start", "50", "--trigger-end", "60"},
     true,
     [](Options& o) {
       o.model.triggerStart = seconds{50};
       o.model.triggerEnd = seconds{60};
     }},
    {{"--duration", "15"},
     true,
     [](Options& o) { o.model.duration = seconds{15}; }},
    {{"--trigger-capacity", "0"},
     true,
     [](Options& o) { o.model.triggerSpeed = 0.0; }},
    {{"--initial-wait-ms", "25", "--multiplier", "3"},
     true,
     [](Options& o) {
       o.model.backoff.initial = milliseconds{25};
       o.model.backoff.multiplier = 3.0;
     }},
    {{"--max-tokens", "10", "--token-ratio", "0.5"},
     true,
     [](Options& o) {
       o.model.tokenBucket.maxTokens = 10.0;
       o.model.tokenBucket.tokenRatio = 0.5;
     }},
    {{"--retry-ratio", "0.1", "--min-retries-per-second", "0",
      "--budget-window", "2"},
     true,
     [](Options& o) {
       o.model.ratio.retryRatio = 0.1;
       o.model.ratio.minRetriesPerSecond = 0.0;
       o.model.ratio.window = seconds{2};
     }},
    {{"--rate", "100", "--rate", "200"},
     true,
     [](Options& o) { o.model.arrivalRate = 200.0; }},
    {{"--help"}, true, [](Options& o) { o.help = true; }},
    {{"--scenario", "shards"},
     true,
     [](Options& o) { o.scenario = idioms::overload::Scenario::shards; }},
    {{"--scenario=shards", "--scenario", "overload"}, true, [](Options&) {}},
    {{"--breaker-failure-rate", "0.2"},
     true,
     [](Options& o) {
       o.model.breaker.failureThreshold = idioms::FailureThreshold::rate(0.2);
     }},
    {{"--breaker-failure-rate", "1"},
     true,
     [](Options& o) {
       o.model.breaker.failureThreshold = idioms::FailureThreshold::rate(1.0);
     }},
    {{"--scenario", "shard"}},
    {{"--scenario", "Shards"}},
    {{"--scenario", ""}},
    {{"--scenario"}},
    {{"--breaker-failure-rate", "0"}},
    {{"--breaker-failure-rate", "1.01"}},
    {{"--breaker-failure-rate", "-0.5"}},
    {{"--breaker-failure-rate", "nan"}},
    {{"--frobnicate", "1"}},
    {{"--frobnicate"}},
    {{"-h"}},
    {{"60"}},
    {{"--duration"}},
    {{"--duration", "0"}},
    {{"--duration", "86401"}},
    {{"--duration", "-1"}},
    {{"--duration", "1.5"}},
    {{"--seed", "18446744073709551616"}},
    {{"--seed", "+1"}},
    {{"--rate", ""}},
    {{"--rate", "0"}},
    {{"--rate", "-700"}},
    {{"--rate", "nan"}},
    {{"--rate", "inf"}},
    {{"--rate", " 700"}},
    {{"--rate", "700/s"}},
    {{"--service-ms", "0"}},
    {{"--timeout-ms", "-200"}},
    {{"--timeout-ms", "1e30"}},
    {{"--attempts", "0"}},
    {{"--attempts", "101"}},
    {{"--trigger-start", "-1"}},
    {{"--trigger-start", "15", "--trigger-end", "10"}},
    // A trigger must lie within the run.
    {{"--trigger-start", "70", "--trigger-end", "80"}},
    {{"--trigger-start", "50", "--trigger-end", "60.5"}},
    {{"--duration", "12"}},
    {{"--duration", "20", "--trigger-start", "25", "--trigger-end", "25"}},
    {{"--trigger-capacity", "1.5"}},
    {{"--trigger-capacity", "-0.1"}},
    {{"--initial-wait-ms", "-1"}},
    {{"--multiplier", "0.5"}},
    {{"--max-tokens", "-1"}},
    {{"--token-ratio", "-0.1"}},
    {{"--retry-ratio", "-1"}},
    {{"--min-retries-per-second", "-1"}},
    {{"--budget-window", "0"}},
    // Too large to run: 10^6 × 60 × 3 attempts, or a day at 700 a second.
    {{"--rate", "1000000"}},
    {{"--duration", "86400"}},
    {{"--help=1"}},
};

TEST(OverloadCommandLine, GivesTheOptionsOrSaysWhatIsWrong) {
  for (const CommandLineCase& line : kCommandLines) {
    SCOPED_TRACE(shownArguments(line.arguments));
    if (!line.valid) {
      EXPECT_THROW(idioms::overload::parseOptions(line.arguments),
                   std::invalid_argument);
      continue;
    }
    Options expected;
    line.change(expected);
    expectSameOptions(idioms::overload::parseOptions(line.arguments), expected);
  }
}

TEST(OverloadCommandLine, SaysWhyARunIsTooLarge) {
  try {
    idioms::overload::parseOptions({"--rate", "1000000"});
    FAIL() << "no error";
  } catch (const std::invalid_argument& error) {
    EXPECT_NE(std::string(error.what()).find("attempts per strategy"),
              std::string::npos)
        << error.what();
  }
  // The largest run allowed: 10^7 attempts.
  EXPECT_NO_THROW(idioms::overload::parseOptions(
      {"--rate", "1000", "--duration", "10000", "--attempts", "1"}));
}

// Plays what a run's trace says the clients told their breaker, in order of
// time, on a breaker of the same policy and seed, and checks that the run's
// breaker admitted and rejected exactly what this one does, that a rejected
// attempt never reached the server, and that a retry after a rejection
// came when waitAfterRejection says. Attempts made at the same nanosecond
// (the requests that waited out a break) may have met the breaker in any
// order, and are compared by count.
void expectAttemptsFollowTheBreaker(const Strategy& strategy,
                                    const Model& model, std::uint64_t seed) {
  std::vector<AttemptRecord> trace;
  const RunResult result = simulate(strategy, model, seed, &trace);
  const auto requests = byRequest(trace);

  enum class Kind { report, admit };  // reports first at a tie, as the run
  struct Happening {
    nanoseconds time;
    Kind kind;
    std::size_t record;  // in the trace
  };
  std::vector<Happening> happenings;
  for (std::size_t index = 0; index < trace.size(); ++index) {
    const AttemptRecord& record = trace[index];
    happenings.push_back({record.sent, Kind::admit, index});
    if (record.answered) {
      happenings.push_back({record.finished, Kind::report, index});
    } else if (!record.rejected &&
               record.sent + model.timeout < model.duration) {
      happenings.push_back({record.sent + model.timeout, Kind::report, index});
    }
  }
  std::stable_sort(happenings.begin(), happenings.end(),
                   [](const Happening& a, const Happening& b) {
                     return a.time != b.time ? a.time < b.time
                                             : a.kind < b.kind;
                   });

  idioms::CircuitBreaker breaker(
      idioms::overload::breakerPolicy(model.breaker, seed, 0));
  std::map<std::size_t, idioms::CircuitPermit> permits;  // by record
  std::map<std::size_t, idioms::CircuitRejection> rejections;
  std::uint64_t rejected = 0;
  for (std::size_t i = 0; i < happenings.size();) {
    const Happening& happening = happenings[i];
    if (happening.kind == Kind::report) {
      idioms::CircuitPermit& permit = permits.at(happening.record);
      if (trace[happening.record].answered) {
        permit.succeeded(happening.time);
      } else {
        permit.failed(happening.time);
      }
      permits.erase(happening.record);
      ++i;
      continue;
    }
    std::vector<std::size_t> admittedHere;
    std::vector<std::size_t> rejectedHere;
    std::vector<idioms::CircuitPermit> replayed;
    std::optional<idioms::CircuitRejection> rejection;
    for (; i < happenings.size() && happenings[i].kind == Kind::admit &&
           happenings[i].time == happening.time;
         ++i) {
      const std::size_t record = happenings[i].record;
      if (trace[record].rejected) {
        rejectedHere.push_back(record);
      } else {
        admittedHere.push_back(record);
      }
      idioms::CircuitAdmission admission = breaker.admit(happening.time);
      if (admission) {
        replayed.push_back(std::move(admission.permit()));
      } else {
        rejection = admission.rejection();
      }
    }
    // A plain test, rather than ASSERT_EQ, lets cppcheck see the bound.
    if (replayed.size() != admittedHere.size()) {
      ADD_FAILURE() << "at " << happening.time.count()
                    << " ns the run admitted " << admittedHere.size()
                    << " attempts, the replay " << replayed.size();
      return;
    }
    for (std::size_t k = 0; k < replayed.size(); ++k) {
      permits.emplace(admittedHere[k], std::move(replayed[k]));
    }
    for (const std::size_t record : rejectedHere) {
      rejections.emplace(record, *rejection);
    }
    rejected += rejectedHere.size();
  }
  EXPECT_EQ(totalOf(result, kRejected), rejected);
  EXPECT_GT(rejected, 1000U);
  // Only the attempts the breaker admitted reached the server.
  EXPECT_EQ(totalOf(result, kOffered), trace.size() - rejected);

  for (const auto& [record, rejection] : rejections) {
    const AttemptRecord& attempt = trace[record];
    const std::vector<AttemptRecord>& all = requests.at(attempt.request);
    const bool retried = all.size() > attempt.attempt;
    if (strategy.breaker == idioms::overload::Breaker::failFast ||
        attempt.attempt == model.attempts) {
      EXPECT_FALSE(retried) << "request " << attempt.request;
      continue;
    }
    if (rejection.retryAfter > model.backoff.cap) {
      EXPECT_FALSE(retried) << "request " << attempt.request;
    } else if (rejection.retryAfter > nanoseconds{0}) {
      // Sent exactly as the break ends, unless that lies past the run.
      EXPECT_TRUE(retried ||
                  attempt.sent + rejection.retryAfter >= model.duration);
      if (retried) {
        EXPECT_EQ(all.at(attempt.attempt).sent,
                  attempt.sent + rejection.retryAfter);
      }
    } else if (retried) {
      // Half-open: the backoff's full-jittered wait.
      const nanoseconds wait = all.at(attempt.attempt).sent - attempt.sent;
      EXPECT_GE(wait, nanoseconds{0});
      EXPECT_LE(wait, milliseconds{10} * (1 << (attempt.attempt - 1)));
    }
  }
}

TEST(OverloadBreaker, EveryAttemptAsksTheBreakerAndARejectedOneFailsFast) {
  for (const std::string_view name :
       {"breaker", "full-jitter-breaker", "full-jitter-breaker-fail-fast"}) {
    SCOPED_TRACE(name);
    expectAttemptsFollowTheBreaker(strategyNamed(name), Model{}, 13);
  }
}

TEST(OverloadBreaker, ABreakerWithoutRetriesSendsOneAttemptPerRequest) {
  const Model model;
  std::vector<AttemptRecord> trace;
  const RunResult result =
      simulate(strategyNamed("breaker"), model, 14, &trace);
  EXPECT_EQ(trace.size(), result.requests);
  for (const AttemptRecord& record : trace) {
    ASSERT_EQ(record.attempt, 1U);
  }
  EXPECT_EQ(totalOf(result, kRetries), 0U);
  // It did meet failures and rejections that a retrying strategy retries:
  // at least the 140 attempts sent in the 200 ms before the first timeout.
  EXPECT_GT(totalOf(result, kTimedOut), 100U);
  EXPECT_GT(totalOf(result, kRejected), 1000U);
  EXPECT_EQ(totalOf(result, kOffered) + totalOf(result, kRejected),
            result.requests);
}

// The shard scenario, with a short run: shard 0 is down from 5 s to 15 s.
Model shardModel(double failureRate) {
  Model model;
  model.duration = seconds{20};
  model.triggerStart = seconds{5};
  model.triggerEnd = seconds{15};
  model.breaker.failureThreshold = idioms::FailureThreshold::rate(failureRate);
  return model;
}

struct ShardTotals {
  std::uint64_t healthyCalls = 0;
  std::uint64_t healthySucceeded = 0;
  std::uint64_t downCalls = 0;
  std::uint64_t downSucceeded = 0;
  std::uint64_t downAttempts = 0;
  std::uint64_t rejected = 0;
};

// Sums the seconds [from, to) of `result`.
ShardTotals shardTotals(const idioms::overload::ShardRunResult& result,
                        std::size_t from, std::size_t to) {
  ShardTotals totals;
  for (std::size_t second = from; second < to; ++second) {
    const idioms::overload::ShardSecond& s = result.seconds.at(second);
    totals.healthyCalls += s.healthyCalls;
    totals.healthySucceeded += s.healthySucceeded;
    totals.downCalls += s.downCalls;
    totals.downSucceeded += s.downSucceeded;
    totals.downAttempts += s.downAttempts;
    totals.rejected += s.rejected;
  }
  return totals;
}

double rate(std::uint64_t part, std::uint64_t whole) {
  return static_cast<double>(part) / static_cast<double>(whole);
}

// What one arrangement of breakers must show in the shard scenario.
struct ShardCase {
  const char* name;
  idioms::overload::Arrangement arrangement;
  double failureRate;  // the breakers' threshold
  // Bounds on the healthy shards' success rate from 6 s to 15 s, the
  // outage but for its first second.
  double healthyAtLeast;
  double healthyBelow;
  // Whether shard 0 is spared: fewer than a tenth of the attempts that
  // reach it without a breaker.
  bool spared;
};

using idioms::overload::Arrangement;

const ShardCase kShardCases[] = {
    // No breaker: the healthy shards answer every call, and shard 0 gets
    // every attempt of its calls.
    {"NoBreaker", Arrangement::none, 0.5, 0.999, 1.001, false},
    // A breaker per shard opens for shard 0 alone.
    {"PerShard", Arrangement::perShard, 0.5, 0.999, 1.001, true},
    {"PerShardLowThreshold", Arrangement::perShard, 0.2, 0.999, 1.001, true},
    // One breaker for all: shard 0's calls, three attempts each, make some
    // 25% of its reports fail. Below a threshold of 50% it never opens,
    // and spares nothing...
    {"ClientWide", Arrangement::clientWide, 0.5, 0.999, 1.001, false},
    // ...and over a threshold of 20% it opens for every shard.
    {"ClientWideLowThreshold", Arrangement::clientWide, 0.2, 0.0, 0.6, true},
};

class OverloadShards : public testing::TestWithParam<ShardCase> {};

TEST_P(OverloadShards, HealthyShardsSucceedAsTheirBreakersAllow) {
  const ShardCase& tested = GetParam();
  const Model model = shardModel(tested.failureRate);
  for (const std::uint64_t seed : {1U, 2U}) {
    SCOPED_TRACE(seed);
    const auto none =
        idioms::overload::simulateShards(Arrangement::none, model, seed);
    const auto result =
        idioms::overload::simulateShards(tested.arrangement, model, seed);
    const ShardTotals before = shardTotals(result, 0, 5);
    const ShardTotals outage = shardTotals(result, 6, 15);
    const ShardTotals unprotected = shardTotals(none, 6, 15);

    // The same calls to the same shards, a tenth of them to shard 0.
    EXPECT_EQ(outage.healthyCalls, unprotected.healthyCalls);
    EXPECT_EQ(outage.downCalls, unprotected.downCalls);
    EXPECT_NEAR(rate(outage.downCalls, outage.downCalls + outage.healthyCalls),
                0.1, 0.01);
    // Before the outage every call succeeds, whatever the breakers.
    EXPECT_EQ(before.healthySucceeded, before.healthyCalls);
    EXPECT_EQ(before.downSucceeded, before.downCalls);
    EXPECT_EQ(before.rejected, 0U);
    // During it no call to shard 0 succeeds, bar those whose retries come
    // after its end.
    EXPECT_EQ(shardTotals(result, 6, 14).downSucceeded, 0U);

    const double healthy = rate(outage.healthySucceeded, outage.healthyCalls);
    EXPECT_GE(healthy, tested.healthyAtLeast);
    EXPECT_LT(healthy, tested.healthyBelow);
    if (tested.spared) {
      EXPECT_LT(outage.downAttempts * 10, unprotected.downAttempts);
      EXPECT_GT(outage.rejected, outage.downCalls);
    } else {
      // Three attempts for each call to shard 0.
      EXPECT_EQ(outage.downAttempts, unprotected.downAttempts);
      EXPECT_NEAR(rate(outage.downAttempts, outage.downCalls), 3.0, 0.1);
      EXPECT_EQ(outage.rejected, 0U);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Arrangements, OverloadShards,
                         testing::ValuesIn(kShardCases),
                         [](const testing::TestParamInfo<ShardCase>& tested) {
                           return std::string(tested.param.name);
                         });

TEST(OverloadShardCsv, HasARowPerSecondAndArrangementWithTheRunsFigures) {
  idioms::overload::Options options;
  options.scenario = idioms::overload::Scenario::shards;
  options.model = shardModel(0.2);
  options.seed = 4;
  std::istringstream csv(csvOf(options));
  std::string line;
  ASSERT_TRUE(std::getline(csv, line));
  EXPECT_EQ(line, idioms::overload::kShardCsvHeader);
  std::vector<idioms::overload::ShardRunResult> results;
  for (const auto& arrangement : idioms::overload::arrangements()) {
    results.push_back(idioms::overload::simulateShards(
        arrangement.arrangement, options.model, options.seed));
  }
  for (std::size_t second = 0; second < 20; ++second) {
    for (std::size_t index = 0; index < results.size(); ++index) {
      const idioms::overload::ShardSecond& s =
          results[index].seconds.at(second);
      ASSERT_TRUE(std::getline(csv, line));
      EXPECT_EQ(line, std::to_string(second + 1) + "," +
                          std::string(
                              idioms::overload::arrangements().at(index).name) +
                          "," + std::to_string(s.healthyCalls) + "," +
                          std::to_string(s.healthySucceeded) + "," +
                          std::to_string(s.downCalls) + "," +
                          std::to_string(s.downSucceeded) + "," +
                          std::to_string(s.downAttempts) + "," +
                          std::to_string(s.rejected));
    }
  }
  EXPECT_FALSE(std::getline(csv, line));
}

}  // namespace
