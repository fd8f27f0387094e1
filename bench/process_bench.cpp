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

#include <fcntl.h>
#include <spawn.h>
#include <sys/ptrace.h>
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
#include <cstring>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "testing/fanout/output_rules.hpp"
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

[[noreturn]] void throwError(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

// Owns a posix_spawn file-actions object for the lifetime of one spawn.
class FileActions {
 public:
  FileActions() {
    const int error = posix_spawn_file_actions_init(&actions_);
    if (error != 0) {
      throwError(error, "posix_spawn_file_actions_init");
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
      throwError(error, "posix_spawn_file_actions_addopen");
    }
  }

  // Makes `descriptor` in the child a copy of this process's `source`.
  void duplicate(int source, int descriptor) {
    const int error =
        posix_spawn_file_actions_adddup2(&actions_, source, descriptor);
    if (error != 0) {
      throwError(error, "posix_spawn_file_actions_adddup2");
    }
  }

  [[nodiscard]] const posix_spawn_file_actions_t* get() const {
    return &actions_;
  }

 private:
  posix_spawn_file_actions_t actions_{};
};

// Owns both ends of a pipe, which close on exec, and closes whichever are
// still open when it goes out of scope.
class Pipe {
 public:
  Pipe() {
    if (pipe2(ends_.data(), O_CLOEXEC) != 0) {
      throwError(errno, "pipe2");
    }
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  Pipe(Pipe&&) = delete;
  Pipe& operator=(Pipe&&) = delete;
  ~Pipe() {
    close(ends_[0]);
    closeWriteEnd();
  }

  [[nodiscard]] int readEnd() const { return ends_[0]; }
  [[nodiscard]] int writeEnd() const { return ends_[1]; }
  void closeWriteEnd() {
    if (ends_[1] >= 0) {
      close(ends_[1]);
      ends_[1] = -1;
    }
  }

 private:
  std::array<int, 2> ends_{-1, -1};
};

// Appends all that can be read from `descriptor` until end of file to `out`.
void readAll(int descriptor, std::string& out) {
  std::array<char, 4096> buffer{};
  for (;;) {
    const ssize_t count = read(descriptor, buffer.data(), buffer.size());
    if (count == 0) {
      return;
    }
    if (count < 0) {
      if (errno == EINTR) {
        continue;
      }
      throwError(errno, "read");
    }
    out.append(buffer.data(), static_cast<std::size_t>(count));
  }
}

// Runs `path` with no arguments, its standard input on /dev/null and its
// standard error shared with this process, waits for it and returns what it
// cost. Standard output goes to /dev/null or, when `output` is given, to a
// pipe that is read to its end into `*output` before the wait. Throws when
// the program cannot be started or does not exit with 0.
Sample runOnce(const std::string& path, std::string* output = nullptr) {
  FileActions actions;
  actions.openDevNull(STDIN_FILENO, O_RDONLY);
  std::optional<Pipe> capture;
  if (output != nullptr) {
    capture.emplace();
    actions.duplicate(capture->writeEnd(), STDOUT_FILENO);
  } else {
    actions.openDevNull(STDOUT_FILENO, O_WRONLY);
  }
  std::string argv0 = path;
  std::array<char*, 2> argv{argv0.data(), nullptr};

  const auto start = std::chrono::steady_clock::now();
  pid_t child = 0;
  const int error = posix_spawn(&child, path.c_str(), actions.get(), nullptr,
                                argv.data(), environ);
  if (error != 0) {
    throwError(error, "cannot start " + path);
  }
  if (capture) {
    capture->closeWriteEnd();
    readAll(capture->readEnd(), *output);
  }
  int status = 0;
  rusage usage{};
  while (wait4(child, &status, 0, &usage) < 0) {
    if (errno != EINTR) {
      throwError(errno, "wait4");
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

// A program under measurement and the runs measured so far: timed runs,
// and the peaks of the runs stopped at their exit.
struct Program {
  const char* name;
  std::string path;
  std::vector<Sample> samples;
  std::vector<double> exitPeaksKiB;
};

// Returns one field of every sample, as the statistics above take them.
template <typename Field>
std::vector<double> column(const Program& program, Field Sample::*field) {
  std::vector<double> values;
  values.reserve(program.samples.size());
  for (const Sample& sample : program.samples) {
    values.push_back(static_cast<double>(sample.*field));
  }
  return values;
}

// Throws unless `out`, what `program` wrote, obeys fanout's output rules.
void checkFanoutRules(const Program& program, const std::string& out) {
  const idioms_testing::fanout::Verdict judged = idioms_testing::fanout::checkOutput(out);
  if (!judged.ok()) {
    throw std::runtime_error(std::string(program.name) +
                             " broke fanout's output rules: " + *judged.error +
                             "; it wrote \"" + idioms_testing::fanout::escape(out) +
                             "\"");
  }
}

// Throws unless `out`, what `program` wrote, is `expected`.
void checkBytes(const Program& program, const std::string& out,
                const std::string& expected) {
  if (out != expected) {
    throw std::runtime_error(std::string(program.name) + " wrote \"" +
                             idioms_testing::fanout::escape(out) + "\", not \"" +
                             idioms_testing::fanout::escape(expected) + "\"");
  }
}

// Returns the whole content of the file at `path`; throws when it cannot
// be read.
std::string readFile(const std::string& path) {
  const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) {
    throwError(errno, "cannot open " + path);
  }
  std::string content;
  try {
    readAll(descriptor, content);
  } catch (...) {
    close(descriptor);
    throw;
  }
  close(descriptor);
  return content;
}

// Writes the file at `path` out and drops its pages from the page cache,
// so that the next run of it reads it back from the disk. How much of a
// program's file the kernel maps as it runs, and so its RSS and part of its
// time, depends on how the file's pages came into the cache: the pages a
// linker has just written map differently from pages read from the disk.
// Starting every measurement from the disk makes its figures repeatable.
void dropFromPageCache(const std::string& path) {
  const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) {
    throwError(errno, "cannot open " + path);
  }
  // Only pages already written out can be dropped.
  const bool dropped =
      fdatasync(descriptor) == 0 &&
      posix_fadvise(descriptor, 0, 0, POSIX_FADV_DONTNEED) == 0;
  const int error = errno;
  close(descriptor);
  if (!dropped) {
    throwError(error, "cannot drop " + path + " from the page cache");
  }
}

// Returns the peak RSS (VmHWM) in KiB that the /proc status file at
// `statusPath` reports, or 0 when it reports none.
long peakRssKiB(const std::string& statusPath) {
  const std::string status = readFile(statusPath);
  const std::string key = "\nVmHWM:";
  const std::size_t found = status.find(key);
  return found == std::string::npos
             ? 0
             : std::strtol(status.c_str() + found + key.size(), nullptr, 10);
}

// Calls ptrace with `data`, the number the kernel takes for `request`;
// glibc's wrapper takes it in the place of a pointer.
void traceRequest(__ptrace_request request, pid_t child, unsigned long data) {
  // NOLINTNEXTLINE(performance-no-int-to-ptr,cppcoreguidelines-pro-type-reinterpret-cast)
  if (ptrace(request, child, nullptr, reinterpret_cast<void*>(data)) != 0) {
    throwError(errno, "ptrace");
  }
}

void waitForChild(pid_t child, int& status) {
  while (waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) {
      throwError(errno, "waitpid");
    }
  }
}

// What a child started by peakRssAtExitKiB reports when a step before its
// program could not be taken: the step and its errno.
struct ChildFailure {
  enum Step : int { redirect, trace, execute };
  Step step = redirect;
  int error = 0;
};

// Runs `path` with no arguments, its standard input and output on
// /dev/null, traced so that it stops as its main thread exits, and returns
// its peak RSS in KiB as /proc reports it at that stop (VmHWM). The stop
// comes before the kernel takes the program's memory down, and /proc adds
// up the per-CPU parts of the kernel's RSS counters, which the rusage of a
// waited-for child leaves out: for a short program whose threads ran on
// several CPUs, that rusage can read a few hundred KiB low. Returns
// nullopt when this system does not let a process trace its child; throws
// when the program cannot be started or does not exit with 0.
std::optional<long> peakRssAtExitKiB(const std::string& path) {
  std::string argv0 = path;
  std::array<char*, 2> argv{argv0.data(), nullptr};
  const int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devNull < 0) {
    throwError(errno, "cannot open /dev/null");
  }
  // Closes on exec: the child writes into it only when it fails before.
  Pipe failurePipe;
  const pid_t child = fork();
  if (child < 0) {
    const int error = errno;
    close(devNull);
    throwError(error, "fork");
  }
  if (child == 0) {
    // Only async-signal-safe calls between fork and exec.
    ChildFailure failure;
    if (dup2(devNull, STDIN_FILENO) < 0 || dup2(devNull, STDOUT_FILENO) < 0) {
      failure = {ChildFailure::redirect, errno};
    } else if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) {
      failure = {ChildFailure::trace, errno};
    } else {
      execv(argv0.c_str(), argv.data());
      failure = {ChildFailure::execute, errno};
    }
    // When even this write fails, the harness sees the child exit without
    // stopping, which it reports as well.
    const ssize_t written =
        write(failurePipe.writeEnd(), &failure, sizeof failure);
    _exit(written < 0 ? 126 : 127);
  }
  close(devNull);
  failurePipe.closeWriteEnd();
  std::string report;
  readAll(failurePipe.readEnd(), report);
  int status = 0;
  if (report.size() == sizeof(ChildFailure)) {
    ChildFailure failure;
    std::memcpy(&failure, report.data(), sizeof failure);
    waitForChild(child, status);
    if (failure.step == ChildFailure::trace) {
      return std::nullopt;
    }
    throwError(failure.error, failure.step == ChildFailure::redirect
                                  ? "cannot redirect a child's output"
                                  : "cannot start " + path);
  }

  // The child stops once its program is loaded; from then on it stops
  // again as its main thread exits, and dies with this process.
  waitForChild(child, status);
  if (!WIFSTOPPED(status)) {
    throw std::runtime_error(path + " did not stop when started traced");
  }
  traceRequest(PTRACE_SETOPTIONS, child,
               PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL);
  long peak = 0;
  unsigned long signal = 0;
  for (;;) {
    traceRequest(PTRACE_CONT, child, signal);
    waitForChild(child, status);
    if (!WIFSTOPPED(status)) {
      break;
    }
    signal = 0;
    if (status >> 8 == (SIGTRAP | (PTRACE_EVENT_EXIT << 8))) {
      peak = peakRssKiB("/proc/" + std::to_string(child) + "/status");
    } else {
      // A signal sent to the program: pass it on.
      signal = static_cast<unsigned long>(WSTOPSIG(status));
    }
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(path + " did not exit with status 0");
  }
  return peak;
}

// Tells whether the peak RSS of every child in `programs`' samples can be
// its own: each is the larger of the child's own peak and this process's
// peak when it was started, which was at most `ownPeakKiB`.
template <std::size_t count>
void checkOwnPeak(const std::array<Program, count>& programs, long ownPeakKiB) {
  const long own = ownPeakKiB;
  std::vector<double> sizes;
  for (const Program& program : programs) {
    const std::vector<double> programSizes =
        column(program, &Sample::maxRssKiB);
    sizes.insert(sizes.end(), programSizes.begin(), programSizes.end());
  }
  const double smallest = quantile(sizes, 0.0);
  std::printf("  (this harness's own peak RSS then: %ld KiB, %s)\n", own,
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

const char* verdict(bool met) { return met ? "met" : "MISSED"; }

// Prints the spread of one field over the runs of each of `programs`, with
// `decimals` digits after the point.
template <std::size_t count, typename Field>
void printSpread(const std::array<Program, count>& programs,
                 Field Sample::*field, int decimals) {
  for (const Program& program : programs) {
    const std::vector<double> values = column(program, field);
    std::printf("  %-16s", program.name);
    for (const double fraction : {0.0, 0.1, 0.5, 0.9, 1.0}) {
      std::printf(" %10.*f", decimals, quantile(values, fraction));
    }
    std::printf("\n");
  }
}

// Returns, for each round, `subject`'s wall time divided by `base`'s.
std::vector<double> pairRatios(const Program& subject, const Program& base) {
  std::vector<double> ratios;
  ratios.reserve(subject.samples.size());
  for (std::size_t run = 0; run < subject.samples.size(); ++run) {
    ratios.push_back(subject.samples[run].wallUs / base.samples[run].wallUs);
  }
  return ratios;
}

// Prints how `subject`'s wall time compares with `base`'s; with a `goal`
// above 0, prints whether both ratios are within it.
void compareWallTimes(const Program& subject, const Program& base,
                      double goal) {
  const double subjectMedian = median(column(subject, &Sample::wallUs));
  const double baseMedian = median(column(base, &Sample::wallUs));
  const double ratio = subjectMedian / baseMedian;
  const double pairRatio = median(pairRatios(subject, base));
  std::printf(
      "  %s / %s: ratio of medians %.3f, median of the ratios within each "
      "round %.3f, difference of medians %+.1f us",
      subject.name, base.name, ratio, pairRatio, subjectMedian - baseMedian);
  if (goal > 0) {
    std::printf("   goal <= %.2f: %s", goal,
                verdict(ratio <= goal && pairRatio <= goal));
  }
  std::printf("\n");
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
  std::printf(
      "\nwall time (us)          min        p10     median        p90"
      "        max\n");
  printSpread(programs, &Sample::wallUs, 1);
  compareWallTimes(fanout, floor, 1.15);
  compareWallTimes(fanout, oneLine, 0);

  // Linux keeps the sum of user and system time exact (only the split
  // between the two is estimated): CPU time near the wall time means the
  // program was computing, not waiting.
  std::printf(
      "\nCPU time, user + system (us)\n"
      "                        min        p10     median        p90"
      "        max\n");
  printSpread(programs, &Sample::cpuUs, 1);
  std::printf("  fanout - fanout_floor: difference of medians %+.1f us\n",
              median(column(fanout, &Sample::cpuUs)) -
                  median(column(floor, &Sample::cpuUs)));

  std::printf(
      "\npeak RSS (KiB) at the exit stop of %zu traced runs each, untimed\n"
      "                        min        p10     median        p90"
      "        max\n",
      memoryRounds);
  constexpr double rssGoalKiB = 1536;
  if (traced) {
    for (const Program& program : programs) {
      std::printf("  %-16s", program.name);
      for (const double fraction : {0.0, 0.1, 0.5, 0.9, 1.0}) {
        std::printf(" %10.0f", quantile(program.exitPeaksKiB, fraction));
      }
      std::printf("\n");
    }
    const double fanoutWorst = maximum(fanout.exitPeaksKiB);
    std::printf(
        "  fanout: largest %.0f KiB, median %+.0f KiB above fanout_floor's"
        "   goal <= %.0f KiB (1.5 MiB): %s\n",
        fanoutWorst, median(fanout.exitPeaksKiB) - median(floor.exitPeaksKiB),
        rssGoalKiB, verdict(fanoutWorst <= rssGoalKiB));
  } else {
    std::printf(
        "  not measured: this system does not let a process trace its "
        "child\n  goal <= %.0f KiB (1.5 MiB): not judged\n",
        rssGoalKiB);
  }
  std::printf(
      "\npeak RSS (KiB) of the timed runs, from their rusage, which can "
      "read low\n"
      "                        min        p10     median        p90"
      "        max\n");
  printSpread(programs, &Sample::maxRssKiB, 0);
  checkOwnPeak(programs, harnessPeakKiB);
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

// Measures retrydemo beside its floor, in rounds of one run each, and
// checks every run's bytes and length.
void retryDemo(std::size_t rounds) {
  const std::string expected = readFile(IDIOMS_RETRYDEMO_EXPECTED_PATH);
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
  std::printf(
      "\nCPU time, user + system (us)\n"
      "                        min        p10     median        p90"
      "        max\n");
  printSpread(programs, &Sample::cpuUs, 1);
  std::printf(
      "\npeak RSS (KiB), from the rusage, which can read low\n"
      "                        min        p10     median        p90"
      "        max\n");
  printSpread(programs, &Sample::maxRssKiB, 0);
  checkOwnPeak(programs, harnessPeakKiB);
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = shortForm();
  const std::string mode = argc >= 2 ? argv[1] : "";
  try {
    if (mode == "startup") {
      startup(runCount(argc, argv, quick ? 100 : 1000), quick ? 3 : 30);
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
