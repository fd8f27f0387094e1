/*
 * Turns a command line into Options and writes the chosen scenario's simulation as CSV. Parsing
 * starts from the default options, lets each argument overwrite one figure in the order given, and
 * checks the model once at the end. Writing runs the simulation for every strategy or arrangement
 * with the same model and seed and keeps all the results before the first row goes out, since the
 * rows of one second come from different runs.
 */
#include "tools/overload/report.hpp"

#include <array>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <locale>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tools/common/command_line.hpp"
#include "tools/overload/shards.hpp"
#include "tools/overload/simulation.hpp"

namespace idioms::overload {
namespace {

using std::chrono::nanoseconds;

using tools::parseDecimal;
using tools::parseInteger;

// Returns `text`, a decimal number of the unit of which `perUnit`
// nanoseconds make one, as nanoseconds rounded to the nearest; throws
// std::invalid_argument for a number of nanoseconds beyond ±10^18.
nanoseconds parseDuration(std::string_view option, std::string_view text,
                          double perUnit) {
  // A 64-bit count of nanoseconds reaches about 9.2 × 10^18, so a figure within this limit
  // converts without overflow.
  constexpr double kMostNanoseconds = 1e18;
  const double count = parseDecimal(option, text) * perUnit;
  // The negated comparison refuses a NaN as well, for which a plain test for greater than the
  // limit would be false.
  if (!(std::abs(count) <= kMostNanoseconds)) {
    throw std::invalid_argument(std::string(option) + " is out of range: '" +
                                std::string(text) + "'");
  }
  // For example, 1.5 with kPerMillisecond gives 1500000 ns.
  return nanoseconds{std::llround(count)};
}

constexpr double kPerSecond = 1e9;
constexpr double kPerMillisecond = 1e6;

// The options that take a value, as kUsage lists them.
constexpr std::array<std::string_view, 18> kValueOptions{
    "--scenario",        "--seed",
    "--duration",        "--rate",
    "--service-ms",      "--timeout-ms",
    "--attempts",        "--trigger-start",
    "--trigger-end",     "--trigger-capacity",
    "--initial-wait-ms", "--multiplier",
    "--max-tokens",      "--token-ratio",
    "--retry-ratio",     "--min-retries-per-second",
    "--budget-window",   "--breaker-failure-rate"};

// Sets the figure that `name`, one of kValueOptions, names from `value`.
void setOption(Options& options, std::string_view name,
               std::string_view value) {
  // A reference, so that the assignments below change the caller's options.
  Model& model = options.model;
  if (name == "--scenario") {
    if (value == "overload") {
      options.scenario = Scenario::overload;
    } else if (value == "shards") {
      options.scenario = Scenario::shards;
    } else {
      throw std::invalid_argument("--scenario takes overload or shards, not '" +
                                  std::string(value) + "'");
    }
  } else if (name == "--breaker-failure-rate") {
    // Replaces the whole threshold but leaves the breaker's other settings as they were.
    model.breaker.failureThreshold =
        FailureThreshold::rate(parseDecimal(name, value));
  } else if (name == "--seed") {
    options.seed = parseInteger<std::uint64_t>(name, value);
  } else if (name == "--duration") {
    // Whole seconds only. The largest 32-bit count, 4294967295 s, is about 4.3 × 10^18 ns and so
    // still fits 64-bit nanoseconds.
    model.duration =
        std::chrono::seconds{parseInteger<std::uint32_t>(name, value)};
  } else if (name == "--rate") {
    model.arrivalRate = parseDecimal(name, value);
  } else if (name == "--service-ms") {
    model.meanService = parseDuration(name, value, kPerMillisecond);
  } else if (name == "--timeout-ms") {
    model.timeout = parseDuration(name, value, kPerMillisecond);
  } else if (name == "--attempts") {
    model.attempts = parseInteger<std::uint32_t>(name, value);
  } else if (name == "--trigger-start") {
    model.triggerStart = parseDuration(name, value, kPerSecond);
  } else if (name == "--trigger-end") {
    model.triggerEnd = parseDuration(name, value, kPerSecond);
  } else if (name == "--trigger-capacity") {
    // A plain factor, not a duration: the option's capacity is kept as the model's speed during
    // the trigger.
    model.triggerSpeed = parseDecimal(name, value);
  } else if (name == "--initial-wait-ms") {
    model.backoff.initial = parseDuration(name, value, kPerMillisecond);
  } else if (name == "--multiplier") {
    model.backoff.multiplier = parseDecimal(name, value);
  } else if (name == "--max-tokens") {
    model.tokenBucket.maxTokens = parseDecimal(name, value);
  } else if (name == "--token-ratio") {
    model.tokenBucket.tokenRatio = parseDecimal(name, value);
  } else if (name == "--retry-ratio") {
    model.ratio.retryRatio = parseDecimal(name, value);
  } else if (name == "--min-retries-per-second") {
    model.ratio.minRetriesPerSecond = parseDecimal(name, value);
  } else {
    // Only --budget-window is left here. A name added to kValueOptions without a branch of its own
    // would end up here too and overwrite the window.
    model.ratio.window = parseDuration(name, value, kPerSecond);
  }
}

}  // namespace

// An exception from any step leaves the caller with no options at all, never with half of them
// set.
Options parseOptions(const std::vector<std::string_view>& arguments) {
  Options options;
  tools::OptionReader reader(arguments,
                             {kValueOptions.begin(), kValueOptions.end()});
  // An empty optional ends the loop. An option given twice is set twice, so the last value stands.
  while (const std::optional<tools::Option> option = reader.next()) {
    if (option->name == "--help") {
      options.help = true;
    } else {
      setOption(options, option->name, option->value);
    }
  }
  // Waits until every option is in, so that figures which belong together, such as the trigger's
  // start and end, may come in either order. It runs for --help and for both scenarios too.
  checkModel(options.model);
  return options;
}

namespace {

void writeOverloadCsv(std::ostream& out, const Options& options) {
  std::array<RunResult, kStrategyCount> results;
  for (std::size_t index = 0; index < kStrategyCount; ++index) {
    results.at(index) =
        simulate(strategies().at(index), options.model, options.seed);
  }

  // Each row is formatted in the classic locale, whatever the stream's, so
  // that numbers never get grouped.
  std::ostringstream row;
  row.imbue(std::locale::classic());
  out << kCsvHeader << '\n';
  // The first run sets the number of seconds for all. A run with fewer would make at() throw
  // below.
  const std::size_t count = results.front().seconds.size();
  for (std::size_t second = 0; second < count; ++second) {
    for (std::size_t index = 0; index < kStrategyCount; ++index) {
      const Second& figures = results.at(index).seconds.at(second);
      // Empties the buffer, or each row would repeat those before it.
      row.str("");
      // Seconds count from 1 in the output, so index 0 prints as 1. The order of the fields must
      // match kCsvHeader.
      row << second + 1 << ',' << strategies().at(index).name << ','
          << figures.offered << ',' << figures.goodput << ',' << figures.queue
          << '\n';
      out << row.str();
    }
  }
}

// Rows go second by second, and within a second in the order of arrangements(): with arrangements
// A and B, 1 A, 1 B, 2 A, 2 B.
void writeShardCsv(std::ostream& out, const Options& options) {
  std::array<ShardRunResult, kArrangementCount> results;
  for (std::size_t index = 0; index < kArrangementCount; ++index) {
    results.at(index) = simulateShards(arrangements().at(index).arrangement,
                                       options.model, options.seed);
  }

  std::ostringstream row;
  // As for the overload rows, this keeps the stream's own locale from grouping digits.
  row.imbue(std::locale::classic());
  out << kShardCsvHeader << '\n';
  const std::size_t count = results.front().seconds.size();
  for (std::size_t second = 0; second < count; ++second) {
    for (std::size_t index = 0; index < kArrangementCount; ++index) {
      const ShardSecond& figures = results.at(index).seconds.at(second);
      row.str("");
      // The order of these fields must match kShardCsvHeader.
      row << second + 1 << ',' << arrangements().at(index).name << ','
          << figures.healthyCalls << ',' << figures.healthySucceeded << ','
          << figures.downCalls << ',' << figures.downSucceeded << ','
          << figures.downAttempts << ',' << figures.rejected << '\n';
      out << row.str();
    }
  }
}

}  // namespace

void writeCsv(std::ostream& out, const Options& options) {
  if (options.scenario == Scenario::shards) {
    writeShardCsv(out, options);
  } else {
    writeOverloadCsv(out, options);
  }
}

}  // namespace idioms::overload
