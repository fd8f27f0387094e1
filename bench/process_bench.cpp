// Runs whole programs as child processes and reports their wall time, CPU
// time and peak resident set size, as the kernel accounts them for each
// child, against floors: programs that make the same system calls with
// nothing in between.
//
//   process_bench startup [RUNS]    fanout against fanout_floor and one_line
//   process_bench retrydemo [RUNS]  retrydemo against retrydemo_floor
//
// Each runs the programs it compares in rounds, each program once per round,
// in an order that changes from round to round, so that a drift of the
// machine's speed touches all alike and no place in a round favours one.
// With IDIOMS_BENCH_SHORT set to anything but "" or "0", the default number
// of rounds is small: enough to show the harness works, not enough for
// figures to rely on. The goals are printed beside the figures for the
// reader; they are not checked. The exit status says whether every child
// ran, exited with status 0 and wrote what it should: fanout and the
// programs compared with it are held to fanout's output rules (in the
// warm-up rounds), retrydemo and its floor to retrydemo's expected bytes (in
// every round), so that a floor that did less than the program cannot
// flatter it.
//
// A child started by posix_spawn shares this process's memory until it
// executes its program, and the kernel counts that memory in the rusage
// peak of the child; this program is therefore linked statically to stay
// small, and it prints its own peak beside those figures. The peaks that
// judge fanout's memory come instead from runs stopped under ptrace as they
// exit, read from /proc, where the kernel's counts are exact (see
// peakRssAtExitKiB).
//
// The harness is split by concern: bench/harness/ measures (run.hpp starts
// the programs through the runner of testing/process.hpp, kernel_state.hpp
// holds the page cache and /proc, traced_peak.hpp the runs under ptrace)
// and reports (report.hpp); bench/scenarios/ holds one file per scenario.

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <stdexcept>
#include <string>

#include "bench/harness/short_form.hpp"
#include "bench/scenarios/scenarios.hpp"

namespace {

// Returns the run count given on the command line, or `fallback`.
std::size_t runCount(int argc, char** argv, std::size_t fallback) {
  if (argc < 3) {
    return fallback;
  }
  const long count = std::strtol(argv[2], nullptr, 10);
  if (count <= 0) {
    throw std::invalid_argument(std::string("not a run count: ") + argv[2]);
  }
  return static_cast<std::size_t>(count);
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = idioms::bench::shortForm();
  const std::string mode = argc >= 2 ? argv[1] : "";
  try {
    if (mode == "startup") {
      idioms::bench::startup(runCount(argc, argv, quick ? 100 : 1000),
                             quick ? 3 : 30);
    } else if (mode == "retrydemo") {
      idioms::bench::retryDemo(runCount(argc, argv, quick ? 1 : 5));
    } else {
      std::fprintf(stderr, "usage: %s startup|retrydemo [RUNS]\n", argv[0]);
      return EXIT_FAILURE;
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "process_bench: %s\n", error.what());
    return EXIT_FAILURE;
  }
  return EXIT_SUCCESS;
}
