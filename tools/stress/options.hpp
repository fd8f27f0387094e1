// fanout_stress's command line: how many runs, of which program, perturbed
// or not, and where the heat map goes.

#ifndef IDIOMS_STRESS_OPTIONS_HPP
#define IDIOMS_STRESS_OPTIONS_HPP

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace idioms::stress {

// The one-line usage message, without a line break.
inline constexpr std::string_view kUsage =
    "usage: fanout_stress [--perturb] [--seed N] [--jobs N] [--heatmap FILE] "
    "[RUNS [FANOUT]]";

// What --help prints after the usage line: what the program does, each
// option, and its exit status.
inline constexpr std::string_view kHelp =
    "Runs FANOUT (the fanout program of this build by default) RUNS times and\n"
    "checks every run's output against its ordering rules.\n"
    "  --perturb       preload perturb_timing, which delays thread starts and\n"
    "                  writes at random, seeded per run, and run in parallel\n"
    "                  (RUNS defaults to 20000; 10000 without it)\n"
    "  --seed N        the first perturbed run's seed (by default drawn at\n"
    "                  random)\n"
    "  --jobs N        runs at a time, from 1 to 1024\n"
    "  --heatmap FILE  write, for gnuplot, how often each piece of the output\n"
    "                  came at each position\n"
    "  --help          print this and exit\n"
    "Exits with 0 when every run obeyed the rules, 1 when one did not or the\n"
    "runs could not be made, and 2 for a command line it refuses.\n";

inline constexpr std::uint64_t kDefaultRuns = 10000;
inline constexpr std::uint64_t kDefaultPerturbedRuns = 20000;
inline constexpr std::uint64_t kMaxRuns = 100'000'000;
inline constexpr std::uint64_t kMaxJobs = 1024;

struct Options {
  bool help = false;  // print the usage and kHelp, and run nothing
  bool perturb = false;
  std::optional<std::uint64_t> seed;  // the first run's seed
  std::optional<std::uint64_t> jobs;  // runs at a time
  std::string heatmap;                // where to write it; empty for nowhere
  // RUNS: kDefaultRuns, or kDefaultPerturbedRuns with --perturb.
  std::uint64_t runs = kDefaultRuns;
  std::optional<std::string> fanout;  // FANOUT: the program to run
};

// Reads the program's arguments (argv[1] on): the options, each as
// `--name value` (--help and --perturb take none), in any order among the
// positional RUNS (a whole number from 1 to kMaxRuns) and FANOUT. --seed takes
// any unsigned 64-bit number,
// --jobs a number from 1 to kMaxJobs, all in decimal. Throws
// std::invalid_argument, saying what is wrong, for anything else.
Options parseOptions(const std::vector<std::string>& arguments);

}  // namespace idioms::stress

#endif  // IDIOMS_STRESS_OPTIONS_HPP
