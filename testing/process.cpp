#include "testing/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstddef>
#include <string_view>
#include <system_error>
#include <utility>

#include "testing/posix.hpp"

namespace idioms_testing {
namespace {

// Throws std::system_error for a posix_spawn call that returned `error`.
void check(int error, const char* what) {
  if (error != 0) {
    throwSystemError(error, what);
  }
}

// Owns a posix_spawn file-actions object for the lifetime of one start.
class FileActions {
 public:
  FileActions() {
    check(posix_spawn_file_actions_init(&actions_),
          "posix_spawn_file_actions_init");
  }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  FileActions(FileActions&&) = delete;
  FileActions& operator=(FileActions&&) = delete;
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }

  // Makes `descriptor` in the child an open `file` with `flags`.
  void open(int descriptor, const char* file, int flags) {
    check(
        posix_spawn_file_actions_addopen(&actions_, descriptor, file, flags, 0),
        "posix_spawn_file_actions_addopen");
  }

  // Makes `descriptor` in the child a copy of this process's `source`.
  void duplicate(int source, int descriptor) {
    check(posix_spawn_file_actions_adddup2(&actions_, source, descriptor),
          "posix_spawn_file_actions_adddup2");
  }

  void close(int descriptor) {
    check(posix_spawn_file_actions_addclose(&actions_, descriptor),
          "posix_spawn_file_actions_addclose");
  }

  [[nodiscard]] const posix_spawn_file_actions_t* get() const {
    return &actions_;
  }

 private:
  posix_spawn_file_actions_t actions_{};
};

// Confines the calling thread to one CPU while it lives, so that a child it
// starts inherits that mask, and then puts the thread's own mask back.
class PinnedThread {
 public:
  explicit PinnedThread(int cpu) {
    if (::sched_getaffinity(0, sizeof saved_, &saved_) != 0) {
      throwSystemError(errno, "sched_getaffinity");
    }
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(static_cast<std::size_t>(cpu), &one);
    if (::sched_setaffinity(0, sizeof one, &one) != 0) {
      throwSystemError(errno, "sched_setaffinity");
    }
  }
  PinnedThread(const PinnedThread&) = delete;
  PinnedThread& operator=(const PinnedThread&) = delete;
  PinnedThread(PinnedThread&&) = delete;
  PinnedThread& operator=(PinnedThread&&) = delete;
  // A mask this thread had a moment ago can only fail to come back when
  // the CPUs themselves went away; the thread then keeps the one CPU.
  ~PinnedThread() { ::sched_setaffinity(0, sizeof saved_, &saved_); }

 private:
  cpu_set_t saved_{};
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

// One pipe to read and the string it goes into.
struct Collected {
  int descriptor;
  std::string* sink;
};

// Reads every pipe until the child has closed it, without letting a full
// pipe block the child.
void drain(const std::vector<Collected>& collected) {
  std::vector<pollfd> watched;
  watched.reserve(collected.size());
  for (const Collected& one : collected) {
    watched.push_back({one.descriptor, POLLIN, 0});
  }
  std::size_t open = watched.size();
  std::array<char, 4096> buffer{};
  while (open > 0) {
    if (::poll(watched.data(), watched.size(), -1) < 0) {
      if (errno == EINTR) {
        continue;
      }
      throwSystemError(errno, "poll");
    }
    for (std::size_t i = 0; i < watched.size(); ++i) {
      if (watched[i].fd < 0 || watched[i].revents == 0) {
        continue;
      }
      const ssize_t count = ::read(watched[i].fd, buffer.data(), buffer.size());
      if (count > 0) {
        collected[i].sink->append(buffer.data(),
                                  static_cast<std::size_t>(count));
      } else if (count == 0 || errno != EINTR) {
        watched[i].fd = -1;
        --open;
      }
    }
  }
}

std::chrono::microseconds durationOf(const timeval& time) {
  return std::chrono::seconds(time.tv_sec) +
         std::chrono::microseconds(time.tv_usec);
}

}  // namespace

ProcessResult runProcess(const std::string& path,
                         const ProcessOptions& options) {
  std::vector<std::string> args{path};
  args.insert(args.end(), options.arguments.begin(), options.arguments.end());
  std::vector<char*> argv = pointersTo(args);
  // Without entries of its own the child takes this environment as it is,
  // so that a run costs no copy of it. `env` holds the strings that `envp`
  // points into, so it lives as long.
  // cppcheck-suppress variableScope
  std::vector<std::string> env;
  std::vector<char*> envp;
  if (!options.environment.empty()) {
    env = childEnvironment(options.environment);
    envp = pointersTo(env);
  }

  ProcessResult result;
  std::optional<Pipe> out;
  std::optional<Pipe> err;
  std::vector<Collected> collected;
  FileActions actions;
  if (options.stdinSource == StdinSource::devNull) {
    actions.open(STDIN_FILENO, "/dev/null", O_RDONLY);
  }
  switch (options.stdoutTarget) {
    case StdoutTarget::pipe:
      out.emplace();
      actions.duplicate(out->writeEnd(), STDOUT_FILENO);
      collected.push_back({out->readEnd(), &result.out});
      break;
    case StdoutTarget::devNull:
      actions.open(STDOUT_FILENO, "/dev/null", O_WRONLY);
      break;
    case StdoutTarget::devFull:
      actions.open(STDOUT_FILENO, "/dev/full", O_WRONLY);
      break;
    case StdoutTarget::closed:
      actions.close(STDOUT_FILENO);
      break;
  }
  if (options.stderrTarget == StderrTarget::pipe) {
    err.emplace();
    actions.duplicate(err->writeEnd(), STDERR_FILENO);
    collected.push_back({err->readEnd(), &result.err});
  }
  std::optional<PinnedThread> pinned;
  if (options.cpu) {
    pinned.emplace(*options.cpu);
  }

  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int error =
      posix_spawn(&pid, path.c_str(), actions.get(), nullptr, argv.data(),
                  envp.empty() ? environ : envp.data());
  pinned.reset();
  if (error != 0) {
    throwSystemError(error, "cannot start " + path);
  }
  for (std::optional<Pipe>* pipe : {&out, &err}) {
    if (pipe->has_value()) {
      (*pipe)->closeWriteEnd();
    }
  }
  drain(collected);
  rusage usage{};
  const int status = waitForChild(pid, &usage);
  result.wallTime = std::chrono::steady_clock::now() - start;

  if (WIFEXITED(status)) {
    result.exitCode = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.termSignal = WTERMSIG(status);
  }
  result.cpuTime = durationOf(usage.ru_utime) + durationOf(usage.ru_stime);
  // glibc declares ru_maxrss inside an anonymous union, beside a padding
  // word; the kernel fills it in KiB.
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-union-access)
  result.maxRssKiB = usage.ru_maxrss;
  return result;
}

}  // namespace idioms_testing
