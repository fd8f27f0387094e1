// fanout_stress's command line: what each one gives, and why a refused one
// is refused.

#include "tools/stress/options.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "testing/describe.hpp"
#include "testing/expect_throw.hpp"

namespace {

using idioms::stress::kDefaultPerturbedRuns;
using idioms::stress::kDefaultRuns;
using idioms::stress::Options;
using idioms::stress::parseOptions;

// A command line and the options it must give.
struct AcceptedCase {
  std::vector<std::string> arguments;
  Options expected;
};

// Builds the options a case expects, from the defaults.
struct Expect {
  // Starts from the member initializers of Options, so a case spells out just what differs from an
  // empty command line.
  Options options;

  // Like the other setters, returns the same object, so a chain on a temporary can end in
  // `.options`, which reaches the case before the temporary is destroyed.
  Expect& help() {
    options.help = true;
    return *this;
  }
  // Also moves the run count to the perturbed default, as the parser does. A case with its own
  // RUNS must therefore call runs() after this: `perturb().runs(7)` expects 7, the reverse order
  // would expect 20000.
  Expect& perturb() {
    options.perturb = true;
    options.runs = kDefaultPerturbedRuns;
    return *this;
  }
  Expect& runs(std::uint64_t count) {
    options.runs = count;
    return *this;
  }
  Expect& seed(std::uint64_t first) {
    options.seed = first;
    return *this;
  }
  Expect& jobs(std::uint64_t count) {
    options.jobs = count;
    return *this;
  }
  Expect& heatmap(std::string file) {
    options.heatmap = std::move(file);
    return *this;
  }
  Expect& fanout(std::string path) {
    options.fanout = std::move(path);
    return *this;
  }
};

// Covers both orders of RUNS and --perturb, and the largest accepted seed, jobs and RUNS.
TEST(StressCommandLine, GivesTheOptions) {
  const AcceptedCase cases[] = {
      {{}, Expect{}.options},
      {{"--perturb"}, Expect{}.perturb().options},
      {{"--help"}, Expect{}.help().options},
      {{"7", "--help", "--perturb"}, Expect{}.help().perturb().runs(7).options},
      {{"500"}, Expect{}.runs(500).options},
      {{"--perturb", "7"}, Expect{}.perturb().runs(7).options},
      {{"7", "--perturb"}, Expect{}.perturb().runs(7).options},
      {{"--seed", "0", "--jobs", "1024"}, Expect{}.seed(0).jobs(1024).options},
      {{"--seed", "18446744073709551615"},
       Expect{}.seed(18446744073709551615U).options},
      {{"--heatmap", "map.tsv", "100000000", "build/fanout"},
       Expect{}
           .heatmap("map.tsv")
           .runs(100'000'000)
           .fanout("build/fanout")
           .options},
  };
  for (const AcceptedCase& line : cases) {
    SCOPED_TRACE(idioms_testing::shownArguments(line.arguments));
    const Options options = parseOptions(line.arguments);
    EXPECT_EQ(options.help, line.expected.help);
    EXPECT_EQ(options.perturb, line.expected.perturb);
    // Compares optionals, so an unset seed matches just an unset one: a parser that filled in 0
    // would fail the cases without --seed.
    EXPECT_EQ(options.seed, line.expected.seed);
    EXPECT_EQ(options.jobs, line.expected.jobs);
    EXPECT_EQ(options.heatmap, line.expected.heatmap);
    EXPECT_EQ(options.runs, line.expected.runs);
    EXPECT_EQ(options.fanout, line.expected.fanout);
  }
  // Names the constant directly, since the expected values above take their default from Options
  // itself and would follow a changed initializer.
  EXPECT_EQ(parseOptions({}).runs, kDefaultRuns);
}

// A command line and the reason it is refused with.
struct RefusedCase {
  std::vector<std::string> arguments;
  std::string reason;
};

// Pairs limits with their nearest refused neighbours: 1025 jobs is one over, and
// 18446744073709551616 is 2^64, one more than 64 bits hold. `--help --seed` shows that --help does
// not end parsing early, and `--help=1` that names are matched whole, without splitting at the
// equals sign.
TEST(StressCommandLine, SaysWhyItRefuses) {
  const RefusedCase cases[] = {
      {{"--frobnicate"}, "unknown option --frobnicate"},
      {{"--help=1"}, "unknown option --help=1"},
      {{"--help", "--seed"}, "--seed needs a value"},
      {{"--seed"}, "--seed needs a value"},
      {{"--heatmap"}, "--heatmap needs a value"},
      {{"--seed", "-1"}, "--seed must be a whole number, not \"-1\""},
      {{"--seed", "18446744073709551616"},
       "--seed must be a whole number, not \"18446744073709551616\""},
      {{"--jobs", "0"}, "--jobs must be a number from 1 to 1024, not \"0\""},
      {{"--jobs", "1025"},
       "--jobs must be a number from 1 to 1024, not \"1025\""},
      {{"0"}, "RUNS must be a number from 1 to 100000000, not \"0\""},
      {{"100000001"},
       "RUNS must be a number from 1 to 100000000, not \"100000001\""},
      {{"ten"}, "RUNS must be a number from 1 to 100000000, not \"ten\""},
      {{"1", "fanout", "more"}, "too many arguments"},
  };
  for (const RefusedCase& line : cases) {
    // Puts the arguments into any failure message, as all cases share the same assertion line.
    SCOPED_TRACE(idioms_testing::shownArguments(line.arguments));
    IDIOMS_EXPECT_THROW_MSG(parseOptions(line.arguments), std::invalid_argument,
                            line.reason);
  }
}

}  // namespace
