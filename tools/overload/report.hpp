// The overload program's command line and its CSV: the model's figures and
// the seed, and for each second one row per strategy.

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
    "usage: overload [--seed S] [--duration S] [--rate R] [--service-ms M] "
    "[--timeout-ms M] [--attempts N] [--trigger-start S] [--trigger-end S] "
    "[--trigger-capacity F] [--initial-wait-ms M] [--multiplier X] "
    "[--max-tokens N] [--token-ratio X] [--retry-ratio X] "
    "[--min-retries-per-second X] [--budget-window S]";

inline constexpr std::uint64_t kDefaultSeed = 1;

// What one run computes. The defaults are the run docs/budgets.md shows.
struct Options {
  Model model;
  std::uint64_t seed = kDefaultSeed;
  bool help = false;  // --help: print the usage and nothing else
};

// Reads the program's arguments (argv[1] on), each option as `--name value`
// or `--name=value`; a later option overrides an earlier one. Each option
// sets one figure of the model, in the unit its name gives (s when it names
// none):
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
// Counts and the seed are decimal integers with no sign; the others decimal
// numbers such as 0.3 or 1e-3. Throws std::invalid_argument, saying what is
// wrong, for anything else, and for a model that checkModel refuses (a
// run too large included).
Options parseOptions(const std::vector<std::string_view>& arguments);

// The CSV's first line, without a line break.
inline constexpr std::string_view kCsvHeader =
    "time_s,strategy,offered_rps,goodput_rps,queue";

// Writes the CSV of `options`' run to `out`: the header, then for each
// second, in order, one row per strategy, in the order of strategies(): the
// end of the second in whole seconds, the strategy, the attempts that
// reached the server and the requests answered within their timeout in that
// second, and the attempts at the server at its end.
void writeCsv(std::ostream& out, const Options& options);

}  // namespace idioms::overload

#endif  // IDIOMS_OVERLOAD_REPORT_HPP
