/*
 * Wraps system calls so that a failure becomes a std::system_error carrying errno, and goes on
 * with reads and waits that a signal interrupted. readAll leaves its descriptor open for the
 * caller, whereas readFile opens one itself and closes it on success and on failure.
 */
#include "testing/posix.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <system_error>

namespace idioms_testing {

void throwSystemError(int error, const std::string& what) {
  throw std::system_error(error, std::generic_category(), what);
}

Pipe::Pipe() {
  if (::pipe2(ends_.data(), O_CLOEXEC) != 0) {
    throwSystemError(errno, "pipe2");
  }
}

Pipe::~Pipe() {
  if (ends_[0] >= 0) {
    ::close(ends_[0]);
  }
  closeWriteEnd();
}

void Pipe::closeWriteEnd() {
  if (ends_[1] >= 0) {
    ::close(ends_[1]);
    // Marks the end as closed: the destructor calls this again, and by then the same number may
    // belong to another descriptor.
    ends_[1] = -1;
  }
}

void readAll(int descriptor, std::string& out) {
  std::array<char, 4096> buffer{};
  for (;;) {
    const ssize_t count = ::read(descriptor, buffer.data(), buffer.size());
    if (count == 0) {
      return;
    }
    if (count < 0) {
      if (errno == EINTR) {
        continue;
      }
      throwSystemError(errno, "read");
    }
    // Appended block by block, so `out` keeps what arrived before a read that throws.
    out.append(buffer.data(), static_cast<std::size_t>(count));
  }
}

std::string readFile(const std::string& path) {
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) {
    throwSystemError(errno, "cannot open " + path);
  }
  std::string content;
  try {
    readAll(descriptor, content);
  } catch (...) {
    ::close(descriptor);
    throw;
  }
  ::close(descriptor);
  return content;
}

int waitForChild(pid_t pid, rusage* usage) {
  int status = 0;
  while (::wait4(pid, &status, 0, usage) < 0) {
    if (errno != EINTR) {
      throwSystemError(errno, "wait4");
    }
  }
  return status;
}

}  // namespace idioms_testing
