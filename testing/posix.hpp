// The few POSIX pieces that every part of the test support needs around a
// child process: errors as exceptions, a pipe that closes itself, reads to
// the end and waits that go on after a signal.

#ifndef IDIOMS_TESTING_POSIX_HPP
#define IDIOMS_TESTING_POSIX_HPP

#include <sys/resource.h>
#include <sys/types.h>

#include <array>
#include <string>

namespace idioms_testing {

// Throws std::system_error for `error`, an errno value, saying `what` failed.
[[noreturn]] void throwSystemError(int error, const std::string& what);

// Owns both ends of a pipe and closes whichever are still open when it goes
// out of scope. Both ends close on exec, so a child keeps only what it is
// given as its standard streams. Throws std::system_error when the system
// has no pipe to give.
class Pipe {
 public:
  Pipe();
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  Pipe(Pipe&&) = delete;
  Pipe& operator=(Pipe&&) = delete;
  ~Pipe();

  [[nodiscard]] int readEnd() const { return ends_[0]; }
  [[nodiscard]] int writeEnd() const { return ends_[1]; }
  // Closes the write end, so that the read end sees the end of the data once
  // every other copy of it (a child's) is closed too. Does nothing the
  // second time.
  void closeWriteEnd();

 private:
  std::array<int, 2> ends_{-1, -1};
};

// Appends all that can be read from `descriptor` until the end of the data
// to `out`. Throws std::system_error when a read fails.
void readAll(int descriptor, std::string& out);

// Returns the whole content of the file at `path`; throws std::system_error
// when it cannot be opened or read.
std::string readFile(const std::string& path);

// Waits for the child `pid` to change state (as waitpid with no options:
// to end, or to stop when it is traced) and returns its status; fills
// `*usage` with what the child cost when given. Throws std::system_error
// when there is no such child.
int waitForChild(pid_t pid, rusage* usage = nullptr);

}  // namespace idioms_testing

#endif  // IDIOMS_TESTING_POSIX_HPP
