// The overload program's command line and its CSVs: the scenario, the
// model's figures and the seed, and for each second one row per strategy
// (the overload scenario) or per arrangement of breakers (the shards).

#ifndef IDIOMS_OVERLOAD_REPORT_HPP
#define IDIOMS_OVERLOAD_REPORT_HPP

#include <cstdint>
#include <iosfwd>
#include <string_view>
#include <vector>

#include "tools/overload/simulation.hpp"

namespace idioms::overload {

// The one-line usage message, without a line break.
inline constexpr std::string_view kUsage =
    "usage: overload [--scenario overload|shards] [--seed S] [--duration S] "
    "[--rate R] [--service-ms M] "
    "[--timeout-ms M] [--attempts N] [--trigger-start S] [--trigger-end S] "
    "[--trigger-capacity F] [--initial-wait-ms M] [--multiplier X] "
    "[--max-tokens N] [--token-ratio X] [--retry-ratio X] "
    "[--min-retries-per-second X] [--budget-window S] "
    "[--breaker-failure-rate F]";

inline constexpr std::uint64_t kDefaultSeed = 1;

// The runs the program can make: one server through an overload
// (simulation.hpp), or a client of shards one of which goes down
// (shards.hpp).
enum class Scenario { overload, shards };

// What one run computes. The defaults are the run docs/budgets.md shows.
struct Options {
  Scenario scenario = Scenario::overload;
  Model model;
  std::uint64_t seed = kDefaultSeed;
  bool help = false;  // --help: print the usage and nothing else
};

// Reads the program's arguments (argv[1] on), each option as `--name value`
// or `--name=value`; a later option overrides an earlier one. Each option
// sets one figure of the model, in the unit its name gives (s when it names
// none), and --scenario the run:
//   --scenario overload|shards  the run to make; overload by default
//   --seed S                    any unsigned 64-bit number
//   --duration S                whole seconds
//   --rate R                    new requests per second
//   --service-ms M              the mean service time at full speed
//   --timeout-ms M              the client's timeout of one attempt
//   --attempts N                per request in all, the first included
//   --trigger-start S, --trigger-end S
//   --trigger-capacity F        the server's speed during the trigger, 0 to 1
//   --initial-wait-ms M, --multiplier X   the backoff strategies' waits
//   --max-tokens N, --token-ratio X       full-jitter-budget's bucket
//   --retry-ratio X, --min-retries-per-second X, --budget-window S
//                               ratio-budget's rule
//   --breaker-failure-rate F    the failure rate, in (0, 1], that opens a
//                               breaker (the policy's other figures are its
//                               defaults)
// The shard scenario reads the rate, the service time (a healthy shard's
// mean time to answer), the timeout, the attempts, the trigger (shard 0's
// outage), the backoff and the breaker; it ignores the others.
// Counts and the seed are decimal integers with no sign; the others decimal
// numbers such as 0.3 or 1e-3. Throws std::invalid_argument, saying what is
// wrong, for anything else, and for a model that checkModel refuses (a
// run too large included).
Options parseOptions(const std::vector<std::string_view>& arguments);

// The CSV's first line, without a line break.
inline constexpr std::string_view kCsvHeader =
    "time_s,strategy,offered_rps,goodput_rps,queue";

// The shard scenario's CSV's first line, without a line break.
inline constexpr std::string_view kShardCsvHeader =
    "time_s,breaker,healthy_calls,healthy_succeeded,down_calls,"
    "down_succeeded,down_attempts,rejected";

// Writes the CSV of `options`' run to `out`. For the overload scenario: the
// header kCsvHeader, then for each second, in order, one row per strategy,
// in the order of strategies(): the end of the second in whole seconds, the
// strategy, the attempts that reached the server and the requests answered
// within their timeout in that second, and the attempts at the server at its
// end. For the shard scenario: kShardCsvHeader, then for each second one row
// per arrangement, in the order of arrangements(): the end of the second,
// the arrangement, and that second's ShardSecond in the order it declares
// its members.
void writeCsv(std::ostream& out, const Options& options);

}  // namespace idioms::overload

#endif  // IDIOMS_OVERLOAD_REPORT_HPP
