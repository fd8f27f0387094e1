// Runs a program as a child process, collects all it writes and what it
// cost, for the tests, tools and benchmarks that check a whole program from
// the outside. This is the project's one way of starting a child, apart
// from the benchmark's traced runs, which must be started under ptrace.

#ifndef IDIOMS_TESTING_PROCESS_HPP
#define IDIOMS_TESTING_PROCESS_HPP

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace idioms_testing {

// Where the child's standard input comes from.
enum class StdinSource {
  inherit,  // this process's standard input
  devNull,  // /dev/null: the child reads the end of the data at once
};

// Where the child's standard output goes.
enum class StdoutTarget {
  pipe,     // collected into ProcessResult::out
  devNull,  // /dev/null: written and dropped
  devFull,  // /dev/full: every write fails with ENOSPC
  closed,   // file descriptor 1 is closed: every write fails with EBADF
};

// Where the child's standard error goes.
enum class StderrTarget {
  pipe,     // collected into ProcessResult::err
  inherit,  // this process's standard error
};

struct ProcessOptions {
  std::vector<std::string> arguments;  // passed after argv[0]
  // "NAME=value" entries added to (or replacing those of) this process's
  // environment.
  std::vector<std::string> environment;
  std::optional<int> cpu;  // when set, the child may run on this CPU only
  StdinSource stdinSource = StdinSource::inherit;
  StdoutTarget stdoutTarget = StdoutTarget::pipe;
  StderrTarget stderrTarget = StderrTarget::pipe;
};

struct ProcessResult {
  std::string out;     // empty unless StdoutTarget::pipe
  std::string err;     // empty unless StderrTarget::pipe
  int exitCode = -1;   // the exit status, or -1 when a signal ended it
  int termSignal = 0;  // the signal that ended it, or 0
  // From just before the child was started until it had been waited for.
  std::chrono::nanoseconds wallTime{};
  // The processor time its threads used, user and system, as the kernel
  // accounts it for a waited-for child.
  std::chrono::microseconds cpuTime{};
  // Its largest resident set in KiB, from the same accounts. A child is
  // charged the resident set of this process as it was when the child was
  // started, and Linux leaves out what it still keeps in per-CPU counters,
  // so the figure can read high for a large parent and low for a child
  // whose threads ran on several CPUs.
  long maxRssKiB = 0;
};

// Starts `path` with `options` (with posix_spawn, so that the child shares
// this process's memory instead of copying its page tables), reads what it
// writes into pipes to the end, waits for it and returns what it wrote, how
// it ended and what it cost. A child confined to a CPU inherits the calling
// thread's CPU mask, which is narrowed for the start and put back at once.
// Throws std::system_error when the program cannot be started (a missing
// file included) or watched.
ProcessResult runProcess(const std::string& path,
                         const ProcessOptions& options = {});

}  // namespace idioms_testing

#endif  // IDIOMS_TESTING_PROCESS_HPP
