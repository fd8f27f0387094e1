// The floor that fanout is measured against: fanout's pattern of threads and
// texts with nothing between the program and the system. Threads start with
// pthread_create and end with pthread_join, each text is one write(2) call,
// and the program is linked statically, so that what it costs is what the
// system charges for the threads and writes themselves.
//
// Stage one: one thread writes the five messages in order while main writes
// "\n  started thread"; main joins it and writes "\n". Stage two: one thread
// per message while main writes "\n  started one thread for each item"; main
// joins them all and writes "\n\n". The bytes therefore obey fanout's output
// rules, which the benchmark checks. Exits with 1 when a thread cannot start
// or a write fails, 0 otherwise.

#include <pthread.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdlib>
#include <string_view>

namespace {

constexpr std::array<std::string_view, 5> kMessages{
    "\n  msg #1", "\n  msg #2", "\n  msg #3", "\n  msg #4", "\n  msg #5"};

// Writes `text` with one write(2) call and returns whether all of it went.
bool writeText(std::string_view text) {
  const ssize_t written = ::write(STDOUT_FILENO, text.data(), text.size());
  return written == static_cast<ssize_t>(text.size());
}

// What one thread writes: `count` of kMessages from index `first`. The
// thread sets `ok` to false when a write fails; main reads it after the join.
struct Job {
  std::size_t first = 0;
  std::size_t count = 0;
  bool ok = true;
};

void* runJob(void* argument) {
  Job& job = *static_cast<Job*>(argument);
  for (std::size_t index = job.first; index < job.first + job.count; ++index) {
    if (!writeText(kMessages[index])) {
      job.ok = false;
    }
  }
  return nullptr;
}

}  // namespace

int main() {
  Job stageOne{0, kMessages.size()};
  pthread_t worker{};
  if (pthread_create(&worker, nullptr, runJob, &stageOne) != 0) {
    return EXIT_FAILURE;
  }
  bool ok = writeText("\n  started thread");
  pthread_join(worker, nullptr);
  ok = writeText("\n") && ok && stageOne.ok;

  std::array<Job, kMessages.size()> jobs{};
  std::array<pthread_t, kMessages.size()> threads{};
  std::size_t started = 0;
  for (; started < jobs.size(); ++started) {
    jobs[started] = Job{started, 1};
    if (pthread_create(&threads[started], nullptr, runJob, &jobs[started]) !=
        0) {
      break;
    }
  }
  const bool allStarted = started == jobs.size();
  if (allStarted) {
    ok = writeText("\n  started one thread for each item") && ok;
  }
  for (std::size_t index = 0; index < started; ++index) {
    pthread_join(threads[index], nullptr);
    ok = ok && jobs[index].ok;
  }
  if (!allStarted) {
    return EXIT_FAILURE;
  }
  ok = writeText("\n\n") && ok;
  return ok ? EXIT_SUCCESS : EXIT_FAILURE;
}
