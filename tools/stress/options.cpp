/*
 * Turns the argument list into an Options in one left-to-right pass, then settles the positionals
 * once that pass is over. Flags and option values are stored as they are met, so a repeated option
 * keeps its last value. Numbers go through one helper that enforces a lower bound, while upper
 * bounds are checked by the caller. Any refusal leaves as an exception, so no half-filled Options
 * is returned.
 */
#include "tools/stress/options.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "tools/common/command_line.hpp"

namespace idioms::stress {
namespace {

// Parses a whole decimal number no smaller than `least`, or returns nothing.
std::optional<std::uint64_t> parseNumber(const std::string& text,
                                         std::uint64_t least) {
  const std::optional<std::uint64_t> value =
      tools::readInteger<std::uint64_t>(text);
  return value && *value >= least ? value : std::nullopt;
}

}  // namespace

Options parseOptions(const std::vector<std::string>& arguments) {
  Options options;
  std::vector<std::string> positional;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& arg = arguments[i];
    if (arg == "--help") {
      options.help = true;
    } else if (arg == "--perturb") {
      options.perturb = true;
    } else if (arg == "--seed" || arg == "--jobs" || arg == "--heatmap") {
      // Checked before the index moves on, so a trailing `--seed` throws instead of reading past
      // the end.
      if (i + 1 == arguments.size()) {
        throw std::invalid_argument(arg + " needs a value");
      }
      // The next argument is consumed whatever it looks like: `--heatmap --perturb` names a file
      // `--perturb` and leaves perturb false.
      const std::string& value = arguments[++i];
      if (arg == "--heatmap") {
        options.heatmap = value;
      } else if (arg == "--seed") {
        options.seed = parseNumber(value, 0);
        // Tests presence, not the number, so seed 0 is accepted.
        if (!options.seed) {
          throw std::invalid_argument("--seed must be a whole number, not \"" +
                                      value + "\"");
        }
      } else {
        options.jobs = parseNumber(value, 1);
        if (!options.jobs || *options.jobs > kMaxJobs) {
          throw std::invalid_argument("--jobs must be a number from 1 to " +
                                      std::to_string(kMaxJobs) + ", not \"" +
                                      value + "\"");
        }
      }
    } else if (arg.rfind("--", 0) == 0) {
      throw std::invalid_argument("unknown option " + arg);
    } else {
      positional.push_back(arg);
    }
  }
  if (positional.size() > 2) {
    throw std::invalid_argument("too many arguments");
  }
  // Waits for the whole pass because --perturb may follow RUNS; an explicit RUNS then overrides
  // this default.
  options.runs = options.perturb ? kDefaultPerturbedRuns : kDefaultRuns;
  if (!positional.empty()) {
    const std::optional<std::uint64_t> runs = parseNumber(positional[0], 1);
    if (!runs || *runs > kMaxRuns) {
      throw std::invalid_argument("RUNS must be a number from 1 to " +
                                  std::to_string(kMaxRuns) + ", not \"" +
                                  positional[0] + "\"");
    }
    options.runs = *runs;
  }
  if (positional.size() == 2) {
    options.fanout = positional[1];
  }
  return options;
}

}  // namespace idioms::stress
