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
#include "testing/describe.hpp"
#include "testing/expect_throw.hpp"
#include "tools/contention/progress.hpp"
#include "tools/contention/report.hpp"
#include "tools/contention/simulation.hpp"

namespace {

using idioms::contention::measure;
using idioms::contention::simulate;
using idioms::contention::strategies;
using idioms::contention::Strategy;
using idioms::contention::TrialResult;
using idioms_testing::camelCase;
using idioms_testing::shownArguments;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// The reference points into the static array behind strategies(), so callers may keep it. An
// unknown name throws, which fails the test with the name instead of dereferencing the end
// iterator.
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

// The range that the n-th wait (n from 1) of each strategy must lie in,
// given the wait before it (the base for n = 1 under decorrelated jitter),
// with base b = 5 ms and cap c = 2000 ms.
struct WaitRule {
  std::string_view strategy;
  bool jittered;  // whether different seeds give different waits
  // Returns the lowest and the highest wait allowed, both included.
  std::function<std::pair<nanoseconds, nanoseconds>(int n,
                                                    nanoseconds previous)>
      range;
};

// The wait before jitter: 10 ms for n = 1, 1280 ms for n = 8, and 2000 ms from n = 9 on, where
// 2560 ms would pass the cap. The product must fit in 64-bit nanoseconds before the cap is
// applied, which holds up to n = 40.
nanoseconds nominal(int n) {
  // min(c, b × 2^n)
  const nanoseconds grown = milliseconds{5} * (std::int64_t{1} << n);
  return std::min<nanoseconds>(grown, milliseconds{2000});
}

// The entries stand in the order of strategies(), because the first test compares the two by
// index.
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
       // Half of the nominal wait is certain and the other half is drawn: 5 to 10 ms for n = 1.
       return std::pair{nominal(n) / 2, nominal(n)};
     }},
    {"full-jitter", true,
     [](int n, nanoseconds) {
       return std::pair{nanoseconds{0}, nominal(n)};
     }},
    {"decorrelated-jitter", true,
     [](int, nanoseconds previous) {
       // The bound follows the wait actually drawn, not n: after the base of 5 ms the first wait
       // may reach 15 ms, and after a wait of 700 ms the cap of 2000 ms holds instead of 2100 ms.
       return std::pair<nanoseconds, nanoseconds>{
           milliseconds{5},
           std::min<nanoseconds>(milliseconds{2000}, 3 * previous)};
     }},
}};

// The sizes are asserted first, so that the loop does not index past the end of the shorter array.
TEST(ContentionStrategies, AreTheFiveInTheirCsvOrder) {
  ASSERT_EQ(strategies().size(), kWaitRules.size());
  for (std::size_t i = 0; i < kWaitRules.size(); ++i) {
    EXPECT_EQ(strategies().at(i).name, kWaitRules.at(i).strategy);
  }
}

// Draws 20 waits from a fresh schedule for each of two seeds and checks each wait against its
// rule, then compares the two sequences.
TEST(ContentionStrategies, WaitAsTheModelSays) {
  constexpr int kWaits = 20;  // far enough to reach the cap
  for (const WaitRule& rule : kWaitRules) {
    SCOPED_TRACE(rule.strategy);
    const Strategy& strategy = strategyNamed(rule.strategy);
    std::vector<nanoseconds> firstSeed;
    std::vector<nanoseconds> secondSeed;
    for (const std::uint64_t seed : {11U, 12U}) {
      idioms::BackoffSchedule schedule(strategy.backoff, seed);
      // The base stands in for the wait before the first, as decorrelated jitter has it.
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
    // This checks both ways: jittered waits must differ somewhere between the seeds, and
    // unjittered ones must be equal throughout.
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
    // An assertion stops at the first bad draw instead of reporting up to 200000 of them.
    ASSERT_GE(ms, 0.0);
    sum += ms;
    squares += ms * ms;
    // Counts the delays from 8 to 12 ms. This tests the shape, which mean and deviation leave
    // open: a uniform distribution with the same two figures would put only about 0.577 of its
    // draws there.
    withinOneDeviation += std::abs(ms - 10.0) <= 2.0 ? 1 : 0;
  }
  const double mean = sum / kDraws;
  // The deviation comes from the running sums as the root of the mean square less the squared
  // mean, so the draws need not be stored. Taking the absolute value hardly shifts it, since 0
  // lies five deviations below the mean.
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
    // The delay is kept because each call to next() advances the generator; asking again would
    // compare different draws.
    const nanoseconds delay = first.next();
    EXPECT_EQ(delay, second.next());
    // Once a difference is found, the short circuit stops drawing from `other`; until then the
    // streams advance in step.
    differs = differs || delay != other.next();
  }
  EXPECT_TRUE(differs);
}

// One strategy and number of clients, over a few seeds.
struct TrialCase {
  std::string_view strategy;
  std::size_t clients;
};

// Carries the parameter for the TEST_P below. The plain TESTs that share its name do not derive
// from it.
class ContentionTrial : public testing::TestWithParam<TrialCase> {};

// Crosses the five strategies with four client counts into 20 cases: 1 client meets no conflict, 2
// is the smallest conflict, and 60 gives long queues of retries.
std::vector<TrialCase> trialCases() {
  std::vector<TrialCase> cases;
  for (const Strategy& strategy : strategies()) {
    for (const std::size_t clients : {1U, 2U, 10U, 60U}) {
      cases.push_back({strategy.name, clients});
    }
  }
  return cases;
}

// The version starts at 0 and rises by 1 with each accepted write, so a final version of N with N
// finished clients means that no write was lost or counted twice. For 10 clients the least number
// of calls is 10 first writes and 9 repeats, 19 in all.
TEST_P(ContentionTrial, EveryClientFinishesAndTheRecordEndsAtVersionN) {
  const auto& [name, clients] = GetParam();
  for (const std::uint64_t seed : {1U, 2U, 3U}) {
    SCOPED_TRACE(seed);
    const TrialResult result =
        simulate(strategyNamed(name).backoff, clients, seed);
    EXPECT_EQ(result.finishedClients, clients);
    EXPECT_EQ(result.finalVersion, static_cast<std::int64_t>(clients));
    // With nobody to compete, the first write is accepted, so the count is exact here and not just
    // a lower bound.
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

// GoogleTest allows only letters, digits and underscores in these names, so the hyphens of a
// strategy such as full-jitter cannot stay. The client count keeps the cases of one strategy
// apart, as names must be unique.
std::string trialCaseName(const testing::TestParamInfo<TrialCase>& tested) {
  return camelCase(tested.param.strategy) +
         std::to_string(tested.param.clients);
}

INSTANTIATE_TEST_SUITE_P(AllStrategies, ContentionTrial,
                         testing::ValuesIn(trialCases()), trialCaseName);

// A trial's delays depend on its seed and not on the strategy, and a schedule that is never asked
// for a wait cannot affect the outcome. The completion times can therefore be compared exactly, to
// the nanosecond.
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

// Two clients read version 0 at once, so the second write is refused and
// its client waits a fixed hour before it reads again: the trial ends no
// sooner than that hour, and within the few network delays after it.
TEST(ContentionTrial, ARefusedClientReadsAgainOnlyAfterItsWait) {
  for (const std::uint64_t seed : {1U, 2U, 3U, 4U}) {
    SCOPED_TRACE(seed);
    const TrialResult result =
        simulate(idioms::fixedWait(std::chrono::hours(1)), 2, seed);
    EXPECT_EQ(result.calls, 3U);
    EXPECT_GE(result.completion, std::chrono::hours(1));
    EXPECT_LT(result.completion, std::chrono::hours(1) + milliseconds(200));
  }
}

TEST(ContentionMeasure, OneClientTakesFourNetworkDelaysOnAverage) {
  // Read request, read reply, write request, write reply: the sum of four
  // delays of mean 10 ms and deviation 2 ms, so 40 ms with a standard error
  // of 4 ms / sqrt(4000) = 0.063 ms over 4000 trials.
  const Strategy& strategy = strategies().front();
  // The tolerance is about four standard errors.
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
    // The mean of 20 trials evens out the luck of single runs, so that the comparison of
    // neighbouring counts shows the trend.
    const double calls = measure(noWait, clients, 20, 9).calls;
    callsPerClient.push_back(calls / static_cast<double>(clients));
  }
  for (std::size_t i = 1; i < callsPerClient.size(); ++i) {
    EXPECT_GT(callsPerClient[i], callsPerClient[i - 1]) << i;
  }
  // N²/2 calls would be 5 per client for 10 clients and 40 for 80, a factor of eight; asking for
  // more than two leaves a wide margin for the approximation.
  EXPECT_GT(callsPerClient.back(), 2.0 * callsPerClient.front());
}

// Passes no row callback, so this also covers writeCsv with an empty one.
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
  // The means are rounded to two decimals, so the difference between the seeds has to be large
  // enough to show in the text.
  EXPECT_NE(csvOf(options), first);
}

// Runs 12 clients alone and then after 3 clients. The count shared by both runs must stay last in
// the list, because the test compares the ends of the two texts.
TEST(ContentionCsv, RowsDoNotDependOnTheOtherClientCounts) {
  idioms::contention::Options options;
  options.trials = 5;
  options.clients = {12};
  const std::string alone = csvOf(options);
  options.clients = {3, 12};
  const std::string both = csvOf(options);
  // Drops the header line and keeps the five rows for 12 clients.
  const std::string rows = alone.substr(alone.find('\n') + 1);
  // Without this check, empty rows would match the empty end of the other text and the test would
  // pass without comparing anything.
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(both.substr(both.size() - rows.size()), rows);
}

// A command line and the options it must give.
struct AcceptedCommandLine {
  std::vector<std::string_view> arguments;
  idioms::contention::Options expected;
};

// Builds the options a case expects, from the defaults.
struct Expect {
  // The setters below change one field each and return the same object, so a case names just what
  // differs from the defaults. Reading `.options` at the end of the chain takes the value before
  // the temporary is destroyed.
  idioms::contention::Options options;

  Expect& clients(std::vector<std::size_t> counts) {
    options.clients = std::move(counts);
    return *this;
  }
  Expect& trials(std::size_t count) {
    options.trials = count;
    return *this;
  }
  Expect& seed(std::uint64_t value) {
    options.seed = value;
    return *this;
  }
  Expect& help() {
    options.help = true;
    return *this;
  }
};

// Written out again on purpose of comparison: cases built with Expect take their defaults from
// Options itself, so they would follow a changed default without failing.
const std::vector<std::size_t> kDefaultClients{
    10, 20, 30, 40, 50, 60, 70, 80, 90, 100, 110, 120, 130, 140, 150};

TEST(ContentionCommandLine, GivesTheOptions) {
  // Covers both ways of giving a value, the largest accepted numbers, a repeated option whose
  // later value wins, and an empty command line.
  const AcceptedCommandLine lines[] = {
      {{}, Expect{}.options},
      {{"--clients", "5,70,1"}, Expect{}.clients({5, 70, 1}).options},
      {{"--clients=8"}, Expect{}.clients({8}).options},
      {{"--clients", "10000"}, Expect{}.clients({10000}).options},
      {{"--trials", "3", "--seed", "0"}, Expect{}.trials(3).seed(0).options},
      {{"--clients", "10", "--trials=1000000"},
       Expect{}.clients({10}).trials(1000000).options},
      {{"--seed=18446744073709551615"},
       Expect{}.seed(18446744073709551615U).options},
      {{"--trials", "3", "--trials", "4"}, Expect{}.trials(4).options},
      {{"--help"}, Expect{}.help().options},
      // The most work a run may take: 10000² clients × 100 trials.
      {{"--clients", "10000", "--trials", "100"},
       Expect{}.clients({10000}).trials(100).options},
  };
  for (const AcceptedCommandLine& line : lines) {
    SCOPED_TRACE(shownArguments(line.arguments));
    const idioms::contention::Options options =
        idioms::contention::parseOptions(line.arguments);
    // Options has no equality operator, so the fields are compared one by one, which also makes a
    // failure name the field.
    EXPECT_EQ(options.clients, line.expected.clients);
    EXPECT_EQ(options.trials, line.expected.trials);
    EXPECT_EQ(options.seed, line.expected.seed);
    EXPECT_EQ(options.help, line.expected.help);
  }
  EXPECT_EQ(idioms::contention::parseOptions({}).clients, kDefaultClients);
  EXPECT_EQ(idioms::contention::parseOptions({}).trials, 100U);
  EXPECT_EQ(idioms::contention::parseOptions({}).seed,
            idioms::contention::kDefaultSeed);
}

// A command line and the reason it is refused with.
struct RefusedCommandLine {
  std::vector<std::string_view> arguments;
  std::string reason;
};

TEST(ContentionCommandLine, SaysWhatIsWrong) {
  // Several cases sit one step beyond a limit: 0 and 1000001 trials, 10001 clients, and a seed of
  // 2^64. The last work case shows that the client counts are summed: 10000 clients with 100
  // trials are just allowed, and the 10 further clients add 100 × 100 = 10000 to the work.
  const RefusedCommandLine lines[] = {
      {{"--frobnicate", "1"}, "unknown option --frobnicate"},
      {{"--frobnicate"}, "unknown option --frobnicate"},
      {{"-h"}, "unexpected argument '-h'"},
      {{"10"}, "unexpected argument '10'"},
      {{"--trials"}, "missing value for --trials"},
      {{"--trials", "0"}, "--trials must be at least 1"},
      {{"--trials", "-1"}, "bad value for --trials: '-1'"},
      {{"--trials", "+1"}, "bad value for --trials: '+1'"},
      {{"--trials", " 1"}, "bad value for --trials: ' 1'"},
      {{"--trials", "1.5"}, "bad value for --trials: '1.5'"},
      {{"--clients", ""}, "bad value for --clients: ''"},
      {{"--clients", ",5"}, "bad value for --clients: ''"},
      {{"--clients", "5,,6"}, "bad value for --clients: ''"},
      {{"--clients", "5,"}, "bad value for --clients: ''"},
      {{"--clients", "5,0"}, "--clients must be at least 1"},
      {{"--seed", "18446744073709551616"},
       "bad value for --seed: '18446744073709551616'"},
      {{"--help=1"}, "--help takes no value"},
      // Sizes that would run for days are refused as mistakes.
      {{"--clients", "10,10001"},
       "--clients must be at most 10000, not 10001: a run that large would "
       "take days"},
      {{"--trials=1000001"},
       "--trials must be at most 1000000, not 1000001: a run that large "
       "would take days"},
      {{"--clients", "18446744073709551615"},
       "--clients must be at most 10000, not 18446744073709551615: a run that "
       "large would take days"},
      // Each size within its limit, but together far too much work.
      {{"--trials", "1000000"},
       "the run's work would be 124000000000 (clients squared x trials, "
       "summed over the client counts), more than the 10000000000 allowed "
       "(about 20 minutes of simulation)"},
      {{"--clients", "10000", "--trials", "1000000"},
       "the run's work would be 100000000000000 (clients squared x trials, "
       "summed over the client counts), more than the 10000000000 allowed "
       "(about 20 minutes of simulation)"},
      {{"--clients", "10000,10", "--trials", "100"},
       "the run's work would be 10000010000 (clients squared x trials, "
       "summed over the client counts), more than the 10000000000 allowed "
       "(about 20 minutes of simulation)"},
  };
  for (const RefusedCommandLine& line : lines) {
    SCOPED_TRACE(shownArguments(line.arguments));
    IDIOMS_EXPECT_THROW_MSG(idioms::contention::parseOptions(line.arguments),
                            std::invalid_argument, line.reason);
  }
}

// Two client counts and five strategies make ten rows, hence ten calls, counting from 1 to 10 with
// the total fixed at 10.
TEST(ContentionCsv, CallsBackAfterEveryRow) {
  idioms::contention::Options options;
  options.clients = {1, 2};
  options.trials = 1;
  std::vector<std::pair<std::size_t, std::size_t>> calls;
  std::ostringstream out;
  idioms::contention::writeCsv(
      out, options, [&](std::size_t done, std::size_t total) {
        // Each call comes after its row is written.
        const std::string written = out.str();
        // The header adds one line break, so after the first row the text holds two.
        EXPECT_EQ(static_cast<std::size_t>(
                      std::count(written.begin(), written.end(), '\n')),
                  done + 1);
        calls.emplace_back(done, total);
      });
  // The loop below uses the number of calls as the expected total, so that number has to be right
  // first.
  ASSERT_EQ(calls.size(), 2 * strategies().size());
  for (std::size_t row = 0; row < calls.size(); ++row) {
    EXPECT_EQ(calls[row].first, row + 1);
    EXPECT_EQ(calls[row].second, calls.size());
  }
}

// A clock that a test moves by hand.
struct TestClock {
  // Starts at the clock's epoch and moves only when a test adds to it.
  idioms::contention::Progress::Clock::time_point now{};
};

TEST(ContentionProgress, ShowsNothingUntilTheRunHasTakenItsQuietTime) {
  TestClock clock;
  std::ostringstream out;
  // The constructor reads the clock once, so the line may appear from 3000 ms on. The lambda holds
  // a reference, which lets later changes to `clock` reach the Progress.
  idioms::contention::Progress progress(out, std::chrono::seconds(3),
                                        [&clock] { return clock.now; });
  clock.now += std::chrono::milliseconds(2999);
  progress.rowDone(1, 75);
  // Nothing has been shown yet, so there is nothing to blank and finish() writes nothing.
  progress.finish();
  EXPECT_EQ(out.str(), "");

  // This reaches 3000 ms exactly, and the quiet time ends at that instant, not after it.
  clock.now += std::chrono::milliseconds(1);
  progress.rowDone(2, 75);
  EXPECT_EQ(out.str(), "\rcontention: 2 of 75 rows");
  progress.rowDone(10, 75);
  // The stream keeps both versions one after the other, while a terminal would show the second
  // over the first.
  EXPECT_EQ(out.str(), "\rcontention: 2 of 75 rows\rcontention: 10 of 75 rows");
  out.str("");
  progress.finish();
  // The last line shown, "contention: 10 of 75 rows", is 25 characters long, so 25 spaces cover
  // it; the final carriage return leaves the cursor at the line's start.
  EXPECT_EQ(out.str(), "\r" + std::string(25, ' ') + "\r");
  out.str("");
  // The first call reset the width to 0, so a second one has no effect.
  progress.finish();
  EXPECT_EQ(out.str(), "");
}

}  // namespace
