// The retrydemo scenario: retrydemo beside its floor.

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
#include "bench/scenarios/scenarios.hpp"
#include "testing/fanout/output_rules.hpp"
#include "testing/posix.hpp"

namespace idioms::bench {
namespace {

// Throws unless `out`, what `program` wrote, is `expected`.
void checkBytes(const Program& program, const std::string& out,
                const std::string& expected) {
  if (out != expected) {
    throw std::runtime_error(std::string(program.name) + " wrote \"" +
                             idioms_testing::fanout::escape(out) +
                             "\", not \"" +
                             idioms_testing::fanout::escape(expected) + "\"");
  }
}

// Throws unless `run` of `program` lasted at least retrydemo's six pauses
// of 500 ms and, when `isFloor`, less than seven: a floor that paused more
// would flatter the program, a program that paused less would flatter
// itself. A slow program is only reported, against the goal.
void checkPauses(const Program& program, const Sample& run, bool isFloor) {
  constexpr double pauseMs = 500;
  const double wallMs = run.wallUs / 1000;
  if (wallMs < 6 * pauseMs || (isFloor && wallMs >= 7 * pauseMs)) {
    throw std::runtime_error(std::string(program.name) + " took " +
                             std::to_string(wallMs) +
                             " ms, not six pauses of 500 ms");
  }
}

}  // namespace

// Measures retrydemo beside its floor, in rounds of one run each, and
// checks every run's bytes and length.
void retryDemo(std::size_t rounds) {
  const std::string expected =
      idioms_testing::readFile(IDIOMS_RETRYDEMO_EXPECTED_PATH);
  std::array<Program, 2> programs{{
      {"retrydemo", IDIOMS_RETRYDEMO_PATH, {}, {}},
      {"retrydemo_floor", IDIOMS_RETRYDEMO_FLOOR_PATH, {}, {}},
  }};
  const Program& demo = programs[0];
  const Program& floor = programs[1];
  constexpr double pausedUs = 6 * 500 * 1000.0;

  std::printf(
      "retrydemo against its floor (retrydemo_floor: the same writes and six "
      "500 ms\nnanosleep calls, static): %zu rounds, each program once per "
      "round, output\nthrough a pipe and checked\n\n",
      rounds);
  std::vector<double> differencesMs;
  differencesMs.reserve(rounds);
  for (std::size_t round = 0; round < rounds; ++round) {
    for (std::size_t place = 0; place < programs.size(); ++place) {
      Program& program = programs.at((round + place) % programs.size());
      std::string out;
      program.samples.push_back(runOnce(program.path, &out));
      checkBytes(program, out, expected);
      checkPauses(program, program.samples.back(), &program == &floor);
    }
    const Sample& demoRun = demo.samples.back();
    const Sample& floorRun = floor.samples.back();
    differencesMs.push_back((demoRun.wallUs - floorRun.wallUs) / 1000);
    std::printf(
        "  round %zu: above 3000 ms: retrydemo %.3f ms, floor %.3f ms;"
        " difference %+.3f ms\n",
        round + 1, (demoRun.wallUs - pausedUs) / 1000,
        (floorRun.wallUs - pausedUs) / 1000, differencesMs.back());
  }

  const long harnessPeakKiB = peakRssKiB("/proc/self/status");
  const double demoMedian = median(column(demo, &Sample::wallUs));
  const double floorMedian = median(column(floor, &Sample::wallUs));
  const double difference = (demoMedian - floorMedian) / 1000;
  std::printf(
      "\n  above 3000 ms, median: retrydemo %.3f ms, retrydemo_floor %.3f ms\n"
      "  retrydemo - retrydemo_floor: difference of medians %+.3f ms, "
      "median of the\n  differences within each round %+.3f ms, largest "
      "%+.3f ms   goal <= 1 ms: %s\n",
      (demoMedian - pausedUs) / 1000, (floorMedian - pausedUs) / 1000,
      difference, median(differencesMs), maximum(differencesMs),
      verdict(difference <= 1 && median(differencesMs) <= 1));
  printSpread("CPU time, user + system (us)", programs, &Sample::cpuUs, 1);
  printSpread("peak RSS (KiB), from the rusage, which can read low", programs,
              &Sample::maxRssKiB, 0);
  printOwnPeak(harnessPeakKiB, programs);
}

}  // namespace idioms::bench
