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

inline constexpr std::uint64_t kDefaultRuns = 10000;
inline constexpr std::uint64_t kDefaultPerturbedRuns = 20000;
inline constexpr std::uint64_t kMaxRuns = 100'000'000;
inline constexpr std::uint64_t kMaxJobs = 1024;

struct Options {
  bool perturb = false;
  std::optional<std::uint64_t> seed;  // the first run's seed
  std::optional<std::uint64_t> jobs;  // runs at a time
  std::string heatmap;                // where to write it; empty for nowhere
  // RUNS: kDefaultRuns, or kDefaultPerturbedRuns with --perturb.
  std::uint64_t runs = kDefaultRuns;
  std::optional<std::string> fanout;  // FANOUT: the program to run
};

// Reads the program's arguments (argv[1] on): the options, each as
// `--name value`, in any order among the positional RUNS (a whole number
// from 1 to kMaxRuns) and FANOUT. --seed takes any unsigned 64-bit number,
// --jobs a number from 1 to kMaxJobs, all in decimal. Throws
// std::invalid_argument, saying what is wrong, for anything else.
Options parseOptions(const std::vector<std::string>& arguments);

}  // namespace idioms::stress

#endif  // IDIOMS_STRESS_OPTIONS_HPP
