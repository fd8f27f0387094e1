// Runs whole programs as child processes and reports their wall time and
// peak resident set size, as the kernel accounts them for each child.
//
//   process_bench startup [RUNS]    fanout against one_line, RUNS runs each
//   process_bench retrydemo [RUNS]  retrydemo against the 3000 ms it pauses
//
// "startup" runs the two programs in turn (fanout, one_line, then one_line,
// fanout, and so on), so that a drift of the machine's speed during the
// measurement touches both alike, and the order within a pair cannot favour
// either. With IDIOMS_BENCH_SHORT set to anything but "" or "0", the default
// number of runs is small: enough to show the harness works, not enough for
// figures to rely on. The goals are printed beside the figures for the
// reader; they are not checked, and the exit status only says whether every
// child ran and exited with status 0.
//
// A child started by posix_spawn shares this process's memory until it
// executes its program, and the kernel counts that memory in the child's
// peak RSS; this program is therefore linked statically to stay small, and
// it prints its own peak beside the children's so that a reader can see the
// children's figures are their own.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "short_form.hpp"
#include "statistics.hpp"

namespace {

using idioms::bench::maximum;
using idioms::bench::median;
using idioms::bench::quantile;
using idioms::bench::shortForm;

// One run of a program: the time from just before it was started until it
// had been waited for, the processor time its threads used (user and
// system), and the largest resident set it reached.
struct Sample {
  double wallUs = 0;
  double cpuUs = 0;
  long maxRssKiB = 0;
};

double microseconds(const timeval& time) {
  return static_cast<double>(time.tv_sec) * 1e6 +
         static_cast<double>(time.tv_usec);
}

// Owns a posix_spawn file-actions object for the lifetime of one spawn.
class FileActions {
 public:
  FileActions() {
    const int error = posix_spawn_file_actions_init(&actions_);
    if (error != 0) {
      throw std::system_error(error, std::generic_category(),
                              "posix_spawn_file_actions_init");
    }
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  FileActions(FileActions&&) = delete;
  FileActions& operator=(FileActions&&) = delete;
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }

  // Makes `descriptor` in the child an open /dev/null with `flags`.
  void openDevNull(int descriptor, int flags) {
    const int error = posix_spawn_file_actions_addopen(&actions_, descriptor,
                                                       "/dev/null", flags, 0);
    if (error != 0) {
      throw std::system_error(error, std::generic_category(),
                              "posix_spawn_file_actions_addopen");
    }
  }

  [[nodiscard]] const posix_spawn_file_actions_t* get() const {
    return &actions_;
  }

 private:
  posix_spawn_file_actions_t actions_{};
};

// Runs `path` with no arguments, its standard input and output on /dev/null
// and its standard error shared with this process, waits for it and returns
// what it cost. Throws when it cannot be started or does not exit with 0.
Sample runOnce(const std::string& path) {
  FileActions actions;
  actions.openDevNull(STDIN_FILENO, O_RDONLY);
  actions.openDevNull(STDOUT_FILENO, O_WRONLY);
  std::string argv0 = path;
  std::array<char*, 2> argv{argv0.data(), nullptr};

  const auto start = std::chrono::steady_clock::now();
  pid_t child = 0;
  const int error = posix_spawn(&child, path.c_str(), actions.get(), nullptr,
                                argv.data(), environ);
  if (error != 0) {
    throw std::system_error(error, std::generic_category(),
                            "cannot start " + path);
  }
  int status = 0;
  rusage usage{};
  while (wait4(child, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      throw std::system_error(errno, std::generic_category(), "wait4");
    }
  }
  const auto end = std::chrono::steady_clock::now();

  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(path + " did not exit with status 0");
  }
  // glibc declares ru_maxrss inside an anonymous union, beside a padding
  // word; the kernel fills it in KiB.
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-union-access)
  const long maxRssKiB = usage.ru_maxrss;
  return {std::chrono::duration<double, std::micro>(end - start).count(),
          microseconds(usage.ru_utime) + microseconds(usage.ru_stime),
          maxRssKiB};
}

// Returns one field of every sample, as the statistics above take them.
template <typename Field>
std::vector<double> column(const std::vector<Sample>& samples,
                           Field Sample::*field) {
  std::vector<double> values;
  values.reserve(samples.size());
  for (const Sample& sample : samples) {
    values.push_back(static_cast<double>(sample.*field));
  }
  return values;
}

// Returns this process's own peak RSS (VmHWM) in KiB, or 0 when unknown.
long ownPeakRssKiB() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) {
      return std::strtol(line.c_str() + 6, nullptr, 10);
    }
  }
  return 0;
}

// Tells whether every child's peak RSS can be its own: each is the larger
// of the child's own peak and this process's peak when it was started.
void checkOwnPeak(const std::vector<double>& childSizes) {
  const long own = ownPeakRssKiB();
  const double smallest =
      childSizes.empty()
          ? 0
          : *std::min_element(childSizes.begin(), childSizes.end());
  std::printf("  (this harness's own peak RSS: %ld KiB, %s)\n", own,
              static_cast<double>(own) < smallest
                  ? "below every child's, so the figures are the children's"
                  : "NOT below every child's: the figures may be the "
                    "harness's own");
}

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

void printTimes(const char* name, const std::vector<double>& times) {
  std::printf("  %-10s %10.1f %10.1f %10.1f %10.1f %10.1f\n", name,
              quantile(times, 0.0), quantile(times, 0.1), median(times),
              quantile(times, 0.9), maximum(times));
}

void printSizes(const char* name, const std::vector<double>& sizes) {
  std::printf("  %-10s %10.0f %10.0f %10.0f\n", name, quantile(sizes, 0.0),
              median(sizes), maximum(sizes));
}

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

// Measures fanout beside one_line, in pairs of runs whose order alternates.
void startup(std::size_t runs) {
  const std::string fanout = IDIOMS_FANOUT_PATH;
  const std::string oneLine = IDIOMS_ONE_LINE_PATH;

  // Brings both programs and the libraries they load into the page cache
  // and the caches of the CPU, so that the first measured runs are not the
  // only ones to pay for it.
  constexpr int warmUpRuns = 10;
  for (int run = 0; run < warmUpRuns; ++run) {
    runOnce(fanout);
    runOnce(oneLine);
  }

  std::vector<Sample> fanoutSamples;
  std::vector<Sample> oneLineSamples;
  fanoutSamples.reserve(runs);
  oneLineSamples.reserve(runs);
  for (std::size_t run = 0; run < runs; ++run) {
    if (run % 2 == 0) {
      fanoutSamples.push_back(runOnce(fanout));
      oneLineSamples.push_back(runOnce(oneLine));
    } else {
      oneLineSamples.push_back(runOnce(oneLine));
      fanoutSamples.push_back(runOnce(fanout));
    }
  }

  const std::vector<double> fanoutTimes =
      column(fanoutSamples, &Sample::wallUs);
  const std::vector<double> oneLineTimes =
      column(oneLineSamples, &Sample::wallUs);
  std::vector<double> pairRatios;
  pairRatios.reserve(runs);
  for (std::size_t run = 0; run < runs; ++run) {
    pairRatios.push_back(fanoutTimes[run] / oneLineTimes[run]);
  }
  const double ratio = median(fanoutTimes) / median(oneLineTimes);

  std::printf("fanout against one_line: %zu runs each, interleaved\n", runs);
  std::printf(
      "\nwall time (us)      min        p10     median        p90"
      "        max\n");
  printTimes("fanout", fanoutTimes);
  printTimes("one_line", oneLineTimes);
  std::printf(
      "  ratio of medians (fanout / one_line): %.3f"
      "   goal <= 1.25: %s\n",
      ratio, verdict(ratio <= 1.25));
  std::printf("  median of the ratios within each pair: %.3f\n",
              median(pairRatios));
  std::printf("  difference of medians: %.1f us\n",
              median(fanoutTimes) - median(oneLineTimes));

  // Linux keeps the sum of user and system time exact (only the split
  // between the two is estimated): CPU time near the wall time means the
  // program was computing, not waiting.
  const std::vector<double> fanoutCpu = column(fanoutSamples, &Sample::cpuUs);
  const std::vector<double> oneLineCpu = column(oneLineSamples, &Sample::cpuUs);
  std::printf(
      "\nCPU time, user + system (us)\n"
      "                    min        p10     median        p90"
      "        max\n");
  printTimes("fanout", fanoutCpu);
  printTimes("one_line", oneLineCpu);

  const std::vector<double> fanoutSizes =
      column(fanoutSamples, &Sample::maxRssKiB);
  const std::vector<double> oneLineSizes =
      column(oneLineSamples, &Sample::maxRssKiB);
  const double medianExcess = median(fanoutSizes) - median(oneLineSizes);
  const double maximumExcess = maximum(fanoutSizes) - maximum(oneLineSizes);
  std::printf("\npeak RSS (KiB)      min     median        max\n");
  printSizes("fanout", fanoutSizes);
  printSizes("one_line", oneLineSizes);
  std::printf(
      "  fanout above one_line: median %+.0f KiB, max %+.0f KiB"
      "   goal <= 256 KiB: %s\n",
      medianExcess, maximumExcess,
      verdict(std::max(medianExcess, maximumExcess) <= 256));
  std::vector<double> allSizes = fanoutSizes;
  allSizes.insert(allSizes.end(), oneLineSizes.begin(), oneLineSizes.end());
  checkOwnPeak(allSizes);
}

// Measures how much longer than its 3000 ms of pauses retrydemo takes.
void retryDemo(std::size_t runs) {
  const std::string retrydemo = IDIOMS_RETRYDEMO_PATH;
  constexpr double pausedUs = 6 * 500 * 1000.0;

  std::printf("retrydemo: %zu runs, each pausing 6 x 500 ms\n\n", runs);
  std::vector<double> excessMs;
  excessMs.reserve(runs);
  for (std::size_t run = 0; run < runs; ++run) {
    const Sample sample = runOnce(retrydemo);
    excessMs.push_back((sample.wallUs - pausedUs) / 1000);
    std::printf("  run %zu: wall time - 3000 ms = %.3f ms, peak RSS %ld KiB\n",
                run + 1, excessMs.back(), sample.maxRssKiB);
  }
  const double worst = maximum(excessMs);
  std::printf(
      "\n  above 3000 ms: median %.3f ms, worst %.3f ms"
      "   goal <= 3 ms: %s\n",
      median(excessMs), worst, verdict(worst <= 3));
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = shortForm();
  const std::string mode = argc >= 2 ? argv[1] : "";
  try {
    if (mode == "startup") {
      startup(runCount(argc, argv, quick ? 100 : 1000));
    } else if (mode == "retrydemo") {
      retryDemo(runCount(argc, argv, quick ? 1 : 5));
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
