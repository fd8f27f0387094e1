// The startup scenario: fanout beside its floor and one_line.

#include <array>
#include <cstddef>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/harness/kernel_state.hpp"
#include "bench/harness/report.hpp"
#include "bench/harness/run.hpp"
#include "bench/harness/statistics.hpp"
#include "bench/harness/traced_peak.hpp"
#include "bench/scenarios/scenarios.hpp"
#include "testing/fanout/output_rules.hpp"

namespace idioms::bench {
namespace {

// Throws unless `out`, what `program` wrote, obeys fanout's output rules.
void checkFanoutRules(const Program& program, const std::string& out) {
  const idioms_testing::fanout::Verdict judged =
      idioms_testing::fanout::checkOutput(out);
  if (!judged.ok()) {
    throw std::runtime_error(std::string(program.name) +
                             " broke fanout's output rules: " + *judged.error +
                             "; it wrote \"" +
                             idioms_testing::fanout::escape(out) + "\"");
  }
}

// The orders of the three programs in successive rounds: each program takes
// each place, and comes before each other program, equally often.
constexpr std::array<std::array<std::size_t, 3>, 6> kRoundOrders{{
    {0, 1, 2},
    {1, 2, 0},
    {2, 0, 1},
    {0, 2, 1},
    {2, 1, 0},
    {1, 0, 2},
}};

}  // namespace

// Measures fanout beside its floor and one_line, in rounds.
void startup(std::size_t rounds, std::size_t memoryRounds) {
  std::array<Program, 3> programs{{
      {"fanout", IDIOMS_FANOUT_PATH, {}, {}},
      {"fanout_floor", IDIOMS_FANOUT_FLOOR_PATH, {}, {}},
      {"one_line", IDIOMS_ONE_LINE_PATH, {}, {}},
  }};
  const Program& fanout = programs[0];
  const Program& floor = programs[1];
  const Program& oneLine = programs[2];

  // Reads the programs back into the page cache and the caches of the CPU,
  // so that the first measured runs are not the only ones to pay for it,
  // and checks what each writes: every one of them must obey fanout's rules.
  for (const Program& program : programs) {
    dropFromPageCache(program.path);
  }
  constexpr int warmUpRounds = 10;
  for (int round = 0; round < warmUpRounds; ++round) {
    for (const Program& program : programs) {
      std::string out;
      runOnce(program.path, &out);
      checkFanoutRules(program, out);
    }
  }

  for (Program& program : programs) {
    program.samples.reserve(rounds);
  }
  for (std::size_t round = 0; round < rounds; ++round) {
    for (const std::size_t index : kRoundOrders[round % kRoundOrders.size()]) {
      Program& program = programs.at(index);
      program.samples.push_back(runOnce(program.path));
    }
  }
  const long harnessPeakKiB = peakRssKiB("/proc/self/status");
  bool traced = true;
  for (std::size_t round = 0; round < memoryRounds && traced; ++round) {
    for (Program& program : programs) {
      const std::optional<long> peak = peakRssAtExitKiB(program.path);
      traced = peak.has_value();
      if (!traced) {
        break;
      }
      program.exitPeaksKiB.push_back(static_cast<double>(*peak));
    }
  }

  std::printf(
      "fanout against its floor (fanout_floor: the same threads and writes "
      "through\nPOSIX, static) and one_line: %zu rounds, each program once "
      "per round\n",
      rounds);
  printSpread("wall time (us)", programs, &Sample::wallUs, 1);
  compareWallTimes(fanout, floor, 1.15);
  compareWallTimes(fanout, oneLine, 0);

  // Linux keeps the sum of user and system time exact (only the split
  // between the two is estimated): CPU time near the wall time means the
  // program was computing, not waiting.
  printSpread("CPU time, user + system (us)", programs, &Sample::cpuUs, 1);
  std::printf("  fanout - fanout_floor: difference of medians %+.1f us\n",
              median(column(fanout, &Sample::cpuUs)) -
                  median(column(floor, &Sample::cpuUs)));

  const std::string exitPeaksTitle = "peak RSS (KiB) at the exit stop of " +
                                     std::to_string(memoryRounds) +
                                     " traced runs each, untimed";
  constexpr double rssGoalKiB = 1536;
  if (traced) {
    std::vector<SpreadRow> rows;
    rows.reserve(programs.size());
    for (const Program& program : programs) {
      rows.push_back({program.name, program.exitPeaksKiB});
    }
    printSpread(exitPeaksTitle, rows, 0);
    const double fanoutWorst = maximum(fanout.exitPeaksKiB);
    std::printf(
        "  fanout: largest %.0f KiB, median %+.0f KiB above fanout_floor's"
        "   goal <= %.0f KiB (1.5 MiB): %s\n",
        fanoutWorst, median(fanout.exitPeaksKiB) - median(floor.exitPeaksKiB),
        rssGoalKiB, verdict(fanoutWorst <= rssGoalKiB));
  } else {
    printSpreadHeader(exitPeaksTitle);
    std::printf(
        "  not measured: this system does not let a process trace its "
        "child\n  goal <= %.0f KiB (1.5 MiB): not judged\n",
        rssGoalKiB);
  }
  printSpread(
      "peak RSS (KiB) of the timed runs, from their rusage, which can read low",
      programs, &Sample::maxRssKiB, 0);
  printOwnPeak(harnessPeakKiB, programs);
}

}  // namespace idioms::bench
