/*
 * Runs a program once through the process helper and converts what that measured into a Sample,
 * with both times in microseconds.
 */
#include "bench/harness/run.hpp"

#include <chrono>
#include <stdexcept>

#include "testing/process.hpp"

namespace idioms::bench {

Sample runOnce(const std::string& path, std::string* output) {
  idioms_testing::ProcessOptions options;
  options.stdinSource = idioms_testing::StdinSource::devNull;
  options.stdoutTarget = output != nullptr
                             ? idioms_testing::StdoutTarget::pipe
                             : idioms_testing::StdoutTarget::devNull;
  options.stderrTarget = idioms_testing::StderrTarget::inherit;
  idioms_testing::ProcessResult result =
      idioms_testing::runProcess(path, options);
  // Checked before anything is handed over: a failed run yields no sample and leaves `*output` as
  // it was.
  if (result.exitCode != 0) {
    throw std::runtime_error(path + " did not exit with status 0");
  }
  if (output != nullptr) {
    *output = std::move(result.out);
  }
  // Floating-point durations keep fractions of a microsecond.
  return {std::chrono::duration<double, std::micro>(result.wallTime).count(),
          std::chrono::duration<double, std::micro>(result.cpuTime).count(),
          result.maxRssKiB};
}

}  // namespace idioms::bench
