// The contention program's command line and its CSV: which strategies, client
// counts, trials and seed to run, and one row of means for each.

#ifndef IDIOMS_CONTENTION_REPORT_HPP
#define IDIOMS_CONTENTION_REPORT_HPP

#include <cstddef>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <string_view>
#include <vector>

namespace idioms::contention {

// The one-line usage message, without a line break.
inline constexpr std::string_view kUsage =
    "usage: contention [--clients N[,N...]] [--trials T] [--seed S]";

inline constexpr std::uint64_t kDefaultSeed = 1;

// The most clients of one count and the most trials a run takes: beyond
// them a run would take days (the calls without a wait grow with the square
// of the clients), so they are refused as mistakes.
inline constexpr std::size_t kMaxClients = 10000;
inline constexpr std::size_t kMaxTrials = 1000000;
// The most work a whole run may take: the sum over the client counts of
// clients² × trials, which bounds its events. 10^10 runs for about 20
// minutes; the default run is 1.24 × 10^7.
inline constexpr double kMostWork = 1e10;

// What one run computes. The defaults are the full run: 10 to 150 clients in
// steps of 10, 100 trials each.
struct Options {
  std::vector<std::size_t> clients{10, 20,  30,  40,  50,  60,  70, 80,
                                   90, 100, 110, 120, 130, 140, 150};
  std::size_t trials = 100;
  std::uint64_t seed = kDefaultSeed;
  bool help = false;  // --help: print the usage and nothing else
};

// Reads the program's arguments (argv[1] on), each option as `--name value`
// or `--name=value`; a later option overrides an earlier one. --clients takes
// a comma-separated list of counts, each from 1 to kMaxClients, --trials a
// count from 1 to kMaxTrials, --seed any unsigned 64-bit number, all in
// decimal. Throws std::invalid_argument, saying what is wrong, for anything
// else, and for a run whose work is beyond kMostWork.
Options parseOptions(const std::vector<std::string_view>& arguments);

// The CSV's first line, without a line break.
inline constexpr std::string_view kCsvHeader =
    "clients,strategy,calls,completion_ms";

// Called after each row of a run with the rows done so far and the rows in
// all.
using RowDone = std::function<void(std::size_t done, std::size_t total)>;

// Writes the CSV of `options`' run to `out`: the header, then for each
// client count, in the order given, one row per strategy, in the order of
// strategies(), with the mean calls and the mean completion time in
// milliseconds, both to two decimals. Calls `onRow`, when given, after each
// row.
void writeCsv(std::ostream& out, const Options& options,
              const RowDone& onRow = {});

}  // namespace idioms::contention

#endif  // IDIOMS_CONTENTION_REPORT_HPP
