#include "bench/harness/traced_peak.hpp"

#include <fcntl.h>
#include <sys/ptrace.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <string>

#include "bench/harness/kernel_state.hpp"
#include "testing/posix.hpp"

namespace idioms::bench {
namespace {

// Calls ptrace with `data`, the number the kernel takes for `request`;
// glibc's wrapper takes it in the place of a pointer.
void traceRequest(__ptrace_request request, pid_t child, unsigned long data) {
  // NOLINTNEXTLINE(performance-no-int-to-ptr,cppcoreguidelines-pro-type-reinterpret-cast)
  if (ptrace(request, child, nullptr, reinterpret_cast<void*>(data)) != 0) {
    idioms_testing::throwSystemError(errno, "ptrace");
  }
}

// What a child started by peakRssAtExitKiB reports when a step before its
// program could not be taken: the step and its errno.
struct ChildFailure {
  enum Step : int { redirect, trace, execute };
  Step step = redirect;
  int error = 0;
};

}  // namespace

std::optional<long> peakRssAtExitKiB(const std::string& path) {
  std::string argv0 = path;
  std::array<char*, 2> argv{argv0.data(), nullptr};
  const int devNull = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (devNull < 0) {
    idioms_testing::throwSystemError(errno, "cannot open /dev/null");
  }
  // Closes on exec: the child writes into it only when it fails before.
  idioms_testing::Pipe failurePipe;
  const pid_t child = fork();
  if (child < 0) {
    const int error = errno;
    close(devNull);
    idioms_testing::throwSystemError(error, "fork");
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
  idioms_testing::readAll(failurePipe.readEnd(), report);
  if (report.size() == sizeof(ChildFailure)) {
    ChildFailure failure;
    std::memcpy(&failure, report.data(), sizeof failure);
    // Reaped, whatever it ended with: the failure says what went wrong.
    static_cast<void>(idioms_testing::waitForChild(child));
    if (failure.step == ChildFailure::trace) {
      return std::nullopt;
    }
    idioms_testing::throwSystemError(failure.error,
                                     failure.step == ChildFailure::redirect
                                         ? "cannot redirect a child's output"
                                         : "cannot start " + path);
  }

  // The child stops once its program is loaded; from then on it stops
  // again as its main thread exits, and dies with this process.
  int status = idioms_testing::waitForChild(child);
  if (!WIFSTOPPED(status)) {
    throw std::runtime_error(path + " did not stop when started traced");
  }
  traceRequest(PTRACE_SETOPTIONS, child,
               PTRACE_O_TRACEEXIT | PTRACE_O_EXITKILL);
  long peak = 0;
  unsigned long signal = 0;
  for (;;) {
    traceRequest(PTRACE_CONT, child, signal);
    status = idioms_testing::waitForChild(child);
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

}  // namespace idioms::bench
