#include "process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string_view>
#include <system_error>

namespace idioms::testing {
namespace {

[[noreturn]] void throwErrno(const char* what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// Owns both ends of a pipe and closes whichever are still open when it goes
// out of scope. Both ends close on exec, so a child keeps only what it dup2s.
class Pipe {
 public:
  Pipe() {
    if (::pipe2(fds_.data(), O_CLOEXEC) != 0) {
      throwErrno("pipe2");
    }
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  Pipe(Pipe&&) = delete;
  Pipe& operator=(Pipe&&) = delete;
  ~Pipe() {
    closeEnd(0);
    closeEnd(1);
  }

  [[nodiscard]] int readEnd() const { return fds_[0]; }
  [[nodiscard]] int writeEnd() const { return fds_[1]; }
  void closeWriteEnd() { closeEnd(1); }

 private:
  void closeEnd(std::size_t end) {
    if (fds_.at(end) >= 0) {
      ::close(fds_.at(end));
      fds_.at(end) = -1;
    }
  }

  std::array<int, 2> fds_{-1, -1};
};

// The child's environment: ours, with `extra` added or replacing entries of
// the same name.
std::vector<std::string> childEnvironment(
    const std::vector<std::string>& extra) {
  std::vector<std::string> result(extra);
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view current(*entry);
    const std::string_view name = current.substr(0, current.find('='));
    bool replaced = false;
    for (const std::string& added : extra) {
      replaced = replaced ||
                 std::string_view(added).substr(0, added.find('=')) == name;
    }
    if (!replaced) {
      result.emplace_back(current);
    }
  }
  return result;
}

std::vector<char*> pointersTo(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (std::string& text : strings) {
    pointers.push_back(text.data());
  }
  pointers.push_back(nullptr);
  return pointers;
}

// Runs in the forked child: only async-signal-safe calls until execve.
[[noreturn]] void execChild(const std::string& path, char** argv, char** envp,
                            const ProcessOptions& options, int outFd,
                            int errFd) {
  if (options.cpu) {
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    CPU_SET(static_cast<std::size_t>(*options.cpu), &cpus);
    if (::sched_setaffinity(0, sizeof cpus, &cpus) != 0) {
      ::_exit(126);
    }
  }
  switch (options.stdoutTarget) {
    case StdoutTarget::pipe:
      ::dup2(outFd, STDOUT_FILENO);
      break;
    case StdoutTarget::devFull: {
      const int full = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
      if (full < 0) {
        ::_exit(126);
      }
      ::dup2(full, STDOUT_FILENO);
      break;
    }
    case StdoutTarget::closed:
      ::close(STDOUT_FILENO);
      break;
  }
  ::dup2(errFd, STDERR_FILENO);
  ::execve(path.c_str(), argv, envp);
  ::_exit(127);
}

// Reads both pipes until the child has closed them, without letting a full
// pipe block the child.
void drain(int outFd, int errFd, ProcessResult& result) {
  std::array<pollfd, 2> watched{{{outFd, POLLIN, 0}, {errFd, POLLIN, 0}}};
  std::array<std::string*, 2> sinks{&result.out, &result.err};
  int open = 2;
  std::array<char, 4096> buffer{};
  while (open > 0) {
    if (::poll(watched.data(), watched.size(), -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      throwErrno("poll");
    }
    for (std::size_t i = 0; i < watched.size(); ++i) {
      if (watched[i].fd < 0 || watched[i].revents == 0) {
        continue;
      }
      const ssize_t count = ::read(watched[i].fd, buffer.data(), buffer.size());
      if (count > 0) {
        sinks[i]->append(buffer.data(), static_cast<std::size_t>(count));
      } else if (count == 0 || errno != EINTR) {
        watched[i].fd = -1;
        --open;
      }
    }
  }
}

}  // namespace

ProcessResult runProcess(const std::string& path,
                         const ProcessOptions& options) {
  std::vector<std::string> args{path};
  args.insert(args.end(), options.arguments.begin(), options.arguments.end());
  std::vector<std::string> env = childEnvironment(options.environment);
  std::vector<char*> argv = pointersTo(args);
  std::vector<char*> envp = pointersTo(env);

  Pipe out;
  Pipe err;

  const pid_t pid = ::fork();
  if (pid < 0) {
    throwErrno("fork");
  }
  if (pid == 0) {
    execChild(path, argv.data(), envp.data(), options, out.writeEnd(),
              err.writeEnd());
  }
  out.closeWriteEnd();
  err.closeWriteEnd();

  ProcessResult result;
  drain(out.readEnd(), err.readEnd(), result);

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      throwErrno("waitpid");
    }
  }
  if (WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.termSignal = WTERMSIG(status);
  }
  return result;
}

}  // namespace idioms::testing
