#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "idioms/retry/backoff.hpp"
#include "report.hpp"
#include "simulation.hpp"

namespace {

using idioms::contention::measure;
using idioms::contention::simulate;
using idioms::contention::strategies;
using idioms::contention::Strategy;
using idioms::contention::TrialResult;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

const Strategy& strategyNamed(std::string_view name) {
  const auto& all = strategies();
  const auto* const found =
      std::find_if(all.begin(), all.end(),
                   [name](const Strategy& s) { return s.name == name; });
  if (found == all.end()) {
    throw std::invalid_argument("no strategy " + std::string(name));
  }
  return *found;
}

// Turns "full-jitter" into "FullJitter", for test names.
std::string camelCase(std::string_view name) {
  std::string result;
  bool upper = true;
  for (const char c : name) {
    if (c == '-') {
      upper = true;
    } else {
      result += upper ? static_cast<char>(c - 'a' + 'A') : c;
      upper = false;
    }
  }
  return result;
}

// The range that the n-th wait (n from 1) of each strategy must lie in,
// given the wait before it (the base for n = 1 under decorrelated jitter),
// with base b = 5 ms and cap c = 2000 ms.
struct WaitRule {
  std::string_view strategy;
  bool jittered;  // whether different seeds give different waits
  std::function<std::pair<nanoseconds, nanoseconds>(int n,
                                                    nanoseconds previous)>
      range;
};

nanoseconds nominal(int n) {
  // min(c, b × 2^n)
  const nanoseconds grown = milliseconds{5} * (std::int64_t{1} << n);
  return std::min<nanoseconds>(grown, milliseconds{2000});
}

const std::array<WaitRule, 5> kWaitRules{{
    {"no-wait", false,
     [](int, nanoseconds) {
       return std::pair{nanoseconds{0}, nanoseconds{0}};
     }},
    {"exponential", false,
     [](int n, nanoseconds) {
       return std::pair{nominal(n), nominal(n)};
     }},
    {"equal-jitter", true,
     [](int n, nanoseconds) {
       return std::pair{nominal(n) / 2, nominal(n)};
     }},
    {"full-jitter", true,
     [](int n, nanoseconds) {
       return std::pair{nanoseconds{0}, nominal(n)};
     }},
    {"decorrelated-jitter", true,
     [](int, nanoseconds previous) {
       return std::pair<nanoseconds, nanoseconds>{
           milliseconds{5},
           std::min<nanoseconds>(milliseconds{2000}, 3 * previous)};
     }},
}};

TEST(ContentionStrategies, AreTheFiveInTheirCsvOrder) {
  ASSERT_EQ(strategies().size(), kWaitRules.size());
  for (std::size_t i = 0; i < kWaitRules.size(); ++i) {
    EXPECT_EQ(strategies().at(i).name, kWaitRules.at(i).strategy);
  }
}

TEST(ContentionStrategies, WaitAsTheModelSays) {
  constexpr int kWaits = 20;  // far enough to reach the cap
  for (const WaitRule& rule : kWaitRules) {
    SCOPED_TRACE(rule.strategy);
    const Strategy& strategy = strategyNamed(rule.strategy);
    std::vector<nanoseconds> firstSeed;
    std::vector<nanoseconds> secondSeed;
    for (const std::uint64_t seed : {11U, 12U}) {
      idioms::BackoffSchedule schedule(strategy.backoff, seed);
      nanoseconds previous = milliseconds{5};
      for (int n = 1; n <= kWaits; ++n) {
        const nanoseconds wait = schedule.next();
        const auto [low, high] = rule.range(n, previous);
        EXPECT_GE(wait, low) << "wait " << n;
        EXPECT_LE(wait, high) << "wait " << n;
        (seed == 11U ? firstSeed : secondSeed).push_back(wait);
        previous = wait;
      }
    }
    EXPECT_EQ(firstSeed != secondSeed, rule.jittered);
  }
}

TEST(ContentionNetworkDelays, AreTheAbsoluteOfANormalOfMean10AndDeviation2) {
  constexpr int kDraws = 200000;
  idioms::contention::NetworkDelays delays(3);
  double sum = 0.0;
  double squares = 0.0;
  int withinOneDeviation = 0;
  for (int i = 0; i < kDraws; ++i) {
    const double ms =
        std::chrono::duration<double, std::milli>(delays.next()).count();
    ASSERT_GE(ms, 0.0);
    sum += ms;
    squares += ms * ms;
    withinOneDeviation += std::abs(ms - 10.0) <= 2.0 ? 1 : 0;
  }
  const double mean = sum / kDraws;
  const double deviation = std::sqrt(squares / kDraws - mean * mean);
  // Standard errors: 0.0045 ms for the mean, 0.0032 ms for the deviation,
  // 0.001 for the fraction, which a normal puts at 0.6827.
  EXPECT_NEAR(mean, 10.0, 0.03);
  EXPECT_NEAR(deviation, 2.0, 0.03);
  EXPECT_NEAR(static_cast<double>(withinOneDeviation) / kDraws, 0.6827, 0.006);
}

TEST(ContentionNetworkDelays, RepeatForASeed) {
  idioms::contention::NetworkDelays first(5);
  idioms::contention::NetworkDelays second(5);
  idioms::contention::NetworkDelays other(6);
  bool differs = false;
  for (int i = 0; i < 100; ++i) {
    const nanoseconds delay = first.next();
    EXPECT_EQ(delay, second.next());
    differs = differs || delay != other.next();
  }
  EXPECT_TRUE(differs);
}

// One strategy and number of clients, over a few seeds.
struct TrialCase {
  std::string_view strategy;
  std::size_t clients;
};

class ContentionTrial : public testing::TestWithParam<TrialCase> {};

std::vector<TrialCase> trialCases() {
  std::vector<TrialCase> cases;
  for (const Strategy& strategy : strategies()) {
    for (const std::size_t clients : {1U, 2U, 10U, 60U}) {
      cases.push_back({strategy.name, clients});
    }
  }
  return cases;
}

TEST_P(ContentionTrial, EveryClientFinishesAndTheRecordEndsAtVersionN) {
  const auto& [name, clients] = GetParam();
  for (const std::uint64_t seed : {1U, 2U, 3U}) {
    SCOPED_TRACE(seed);
    const TrialResult result =
        simulate(strategyNamed(name).backoff, clients, seed);
    EXPECT_EQ(result.finishedClients, clients);
    EXPECT_EQ(result.finalVersion, static_cast<std::int64_t>(clients));
    if (clients == 1) {
      EXPECT_EQ(result.calls, 1U);
    } else {
      // All clients read version 0 at about 10 ms, long before the first
      // write lands at about 30 ms: all but one of those writes are
      // rejected and come again.
      EXPECT_GE(result.calls, 2 * clients - 1);
    }
    // Four messages of about 10 ms each at the least.
    EXPECT_GT(result.completion, milliseconds{20});
  }
}

std::string trialCaseName(const testing::TestParamInfo<TrialCase>& tested) {
  return camelCase(tested.param.strategy) +
         std::to_string(tested.param.clients);
}

INSTANTIATE_TEST_SUITE_P(AllStrategies, ContentionTrial,
                         testing::ValuesIn(trialCases()), trialCaseName);

TEST(ContentionTrial, OneClientNeverBacksOffSoEveryStrategyAgrees) {
  for (const std::uint64_t seed : {1U, 2U, 3U}) {
    SCOPED_TRACE(seed);
    const TrialResult reference =
        simulate(strategies().front().backoff, 1, seed);
    for (const Strategy& strategy : strategies()) {
      const TrialResult result = simulate(strategy.backoff, 1, seed);
      EXPECT_EQ(result.calls, 1U) << strategy.name;
      EXPECT_EQ(result.completion, reference.completion) << strategy.name;
    }
  }
}

TEST(ContentionMeasure, OneClientTakesFourNetworkDelaysOnAverage) {
  // Read request, read reply, write request, write reply: the sum of four
  // delays of mean 10 ms and deviation 2 ms, so 40 ms with a standard error
  // of 4 ms / sqrt(4000) = 0.063 ms over 4000 trials.
  const Strategy& strategy = strategies().front();
  EXPECT_NEAR(measure(strategy, 1, 4000, 4).completionMs, 40.0, 0.25);
  EXPECT_DOUBLE_EQ(measure(strategy, 1, 4000, 4).calls, 1.0);
  // Each trial has delays of its own: one trial and two cannot agree.
  EXPECT_NE(measure(strategy, 1, 1, 4).completionMs,
            measure(strategy, 1, 2, 4).completionMs);
}

TEST(ContentionTrial, NoWaitCallsGrowFasterThanLinearly) {
  // Without a wait, every client still waiting rewrites in every round and
  // one wins, so the calls grow about as N²/2: the calls per client rise
  // with N, and eight times the clients make far more than eight times the
  // calls.
  const Strategy& noWait = strategyNamed("no-wait");
  std::vector<double> callsPerClient;
  for (const std::size_t clients : {10U, 20U, 40U, 80U}) {
    const double calls = measure(noWait, clients, 20, 9).calls;
    callsPerClient.push_back(calls / static_cast<double>(clients));
  }
  for (std::size_t i = 1; i < callsPerClient.size(); ++i) {
    EXPECT_GT(callsPerClient[i], callsPerClient[i - 1]) << i;
  }
  EXPECT_GT(callsPerClient.back(), 2.0 * callsPerClient.front());
}

std::string csvOf(const idioms::contention::Options& options) {
  std::ostringstream out;
  idioms::contention::writeCsv(out, options);
  return out.str();
}

TEST(ContentionCsv, IsTheSameForTheSameSeedOnly) {
  idioms::contention::Options options;
  options.clients = {3, 12};
  options.trials = 5;
  options.seed = 7;
  const std::string first = csvOf(options);
  EXPECT_EQ(csvOf(options), first);
  options.seed = 8;
  EXPECT_NE(csvOf(options), first);
}

TEST(ContentionCsv, RowsDoNotDependOnTheOtherClientCounts) {
  idioms::contention::Options options;
  options.trials = 5;
  options.clients = {12};
  const std::string alone = csvOf(options);
  options.clients = {3, 12};
  const std::string both = csvOf(options);
  const std::string rows = alone.substr(alone.find('\n') + 1);
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(both.substr(both.size() - rows.size()), rows);
}

// A command line and what it must give; no error means the options below.
struct CommandLineCase {
  std::vector<std::string_view> arguments;
  bool valid;
  std::vector<std::size_t> clients;
  std::size_t trials;
  std::uint64_t seed;
  bool help;
};

const std::vector<std::size_t> kDefaultClients{
    10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120, 130, 140, 150};

const CommandLineCase kCommandLines[] = {
    {{}, true, kDefaultClients, 100, idioms::contention::kDefaultSeed, false},
    {{"--clients", "5,70,1"}, true, {5, 70, 1}, 100, 1, false},
    {{"--clients=8"}, true, {8}, 100, 1, false},
    {{"--trials", "3", "--seed", "0"}, true, kDefaultClients, 3, 0, false},
    {{"--seed=18446744073709551615"},
     true,
     kDefaultClients,
     100,
     18446744073709551615U,
     false},
    {{"--trials", "3", "--trials", "4"}, true, kDefaultClients, 4, 1, false},
    {{"--help"}, true, kDefaultClients, 100, 1, true},
    {{"--frobnicate", "1"}, false, {}, 0, 0, false},
    {{"--frobnicate"}, false, {}, 0, 0, false},
    {{"-h"}, false, {}, 0, 0, false},
    {{"10"}, false, {}, 0, 0, false},
    {{"--trials"}, false, {}, 0, 0, false},
    {{"--trials", "0"}, false, {}, 0, 0, false},
    {{"--trials", "-1"}, false, {}, 0, 0, false},
    {{"--trials", "+1"}, false, {}, 0, 0, false},
    {{"--trials", " 1"}, false, {}, 0, 0, false},
    {{"--trials", "1.5"}, false, {}, 0, 0, false},
    {{"--clients", ""}, false, {}, 0, 0, false},
    {{"--clients", ",5"}, false, {}, 0, 0, false},
    {{"--clients", "5,,6"}, false, {}, 0, 0, false},
    {{"--clients", "5,"}, false, {}, 0, 0, false},
    {{"--clients", "5,0"}, false, {}, 0, 0, false},
    {{"--seed", "18446744073709551616"}, false, {}, 0, 0, false},
    {{"--help=1"}, false, {}, 0, 0, false},
};

TEST(ContentionCommandLine, GivesTheOptionsOrSaysWhatIsWrong) {
  for (const CommandLineCase& line : kCommandLines) {
    std::string shown;
    for (const std::string_view argument : line.arguments) {
      shown += " [" + std::string(argument) + "]";
    }
    SCOPED_TRACE(shown);
    if (!line.valid) {
      EXPECT_THROW(idioms::contention::parseOptions(line.arguments),
                   std::invalid_argument);
      continue;
    }
    const idioms::contention::Options options =
        idioms::contention::parseOptions(line.arguments);
    EXPECT_EQ(options.clients, line.clients);
    EXPECT_EQ(options.trials, line.trials);
    EXPECT_EQ(options.seed, line.seed);
    EXPECT_EQ(options.help, line.help);
  }
}

}  // namespace
