/*
 * Evicts a file's cached pages through a short-lived descriptor, and separately picks the peak
 * resident size out of a status file's text.
 */
#include "bench/harness/kernel_state.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>

#include "testing/posix.hpp"

namespace idioms::bench {

void dropFromPageCache(const std::string& path) {
  const int descriptor = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) {
    idioms_testing::throwSystemError(errno, "cannot open " + path);
  }
  // Only pages already written out can be dropped.
  const bool dropped =
      fdatasync(descriptor) == 0 &&
      posix_fadvise(descriptor, 0, 0, POSIX_FADV_DONTNEED) == 0;
  const int error = errno;
  // Closed before the check, so that the throwing path releases the descriptor too.
  close(descriptor);
  if (!dropped) {
    idioms_testing::throwSystemError(
        error, "cannot drop " + path + " from the page cache");
  }
}

long peakRssKiB(const std::string& statusPath) {
  const std::string status = idioms_testing::readFile(statusPath);
  // The leading newline ties the match to a line's start; strtol skips the blanks after the colon
  // and stops at the unit.
  const std::string key = "\nVmHWM:";
  const std::size_t found = status.find(key);
  return found == std::string::npos
             ? 0
             : std::strtol(status.c_str() + found + key.size(), nullptr, 10);
}

}  // namespace idioms::bench
