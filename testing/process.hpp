// Runs a program as a child process and collects all it writes, for tests and
// tools that check a whole program from the outside.

#ifndef TESTING_PROCESS_HPP
#define TESTING_PROCESS_HPP

#include <optional>
#include <string>
#include <vector>

namespace idioms::testing {

// Where the child's standard output goes.
enum class StdoutTarget {
  pipe,     // collected into ProcessResult::out
  devFull,  // /dev/full: every write fails with ENOSPC
  closed,   // file descriptor 1 is closed: every write fails with EBADF
};

struct ProcessOptions {
  std::vector<std::string> arguments;  // passed after argv[0]
  // "NAME=value" entries added to (or replacing those of) this process's
  // environment.
  std::vector<std::string> environment;
  std::optional<int> cpu;  // when set, the child may run on this CPU only
  StdoutTarget stdoutTarget = StdoutTarget::pipe;
};

struct ProcessResult {
  std::string out;
  std::string err;
  int exitCode = -1;   // the exit status, or -1 when a signal ended it
  int termSignal = 0;  // the signal that ended it, or 0
};

// Starts `path` with `options`, reads its standard output and standard error
// to the end, waits for it and returns what it wrote and how it ended. Throws
// std::system_error when the process cannot be started or watched.
ProcessResult runProcess(const std::string& path,
                         const ProcessOptions& options = {});

}  // namespace idioms::testing

#endif  // TESTING_PROCESS_HPP
