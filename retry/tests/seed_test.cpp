// Tests of the seeds of the jitter, through retry() on simulated time: runs
// given no seed, on many threads at once, never repeat a sequence of waits;
// runs given one seed all repeat it; a child of fork() does not draw the
// seeds its parent draws.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include "idioms/retry.hpp"

#ifdef __linux__  // as the test support's processes are
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "testing/posix.hpp"
#endif

namespace {

using idioms::RetryEvent;
using std::chrono::nanoseconds;

// The first three waits of one run.
using Waits = std::array<std::int64_t, 3>;

// Runs retry() once, every attempt failing, on a clock of its own, and
// returns the waits it chose. Each is drawn (full jitter) from [0, 2^40] ns:
// the three hold 120 random bits, so two runs with different seeds choose
// the same three by chance far too rarely for any run of this test to see.
Waits waitsOfOneRun(std::optional<std::uint64_t> seed) {
  idioms::ManualClock clock;
  idioms::RetryPolicy policy;
  policy.maxAttempts = 4;
  policy.backoff = {nanoseconds(std::int64_t{1} << 40), 1.0, nanoseconds::max(),
                    idioms::Jitter::full};
  idioms::RetryOptions options;
  options.clock = &clock;
  options.seed = seed;
  Waits waits{};
  std::size_t seen = 0;
  options.observer = [&waits, &seen](const RetryEvent& event) {
    if (event.kind == RetryEvent::Kind::waiting && seen < waits.size()) {
      waits.at(seen++) = event.wait.count();
    }
  };
  idioms::retry([] { return false; }, policy, options);
  EXPECT_EQ(seen, waits.size());
  return waits;
}

// Each of `threads` threads makes `runs` runs with `seed`, all threads
// starting together; returns the waits of every run.
std::vector<Waits> waitsOfManyThreads(std::optional<std::uint64_t> seed,
                                      std::size_t threads, std::size_t runs) {
  std::vector<std::vector<Waits>> byThread(threads);
  std::atomic<bool> go{false};
  std::vector<std::thread> running;
  running.reserve(byThread.size());
  for (std::vector<Waits>& mine : byThread) {
    running.emplace_back([&mine, &go, seed, runs] {
      while (!go.load()) {
        std::this_thread::yield();
      }
      for (std::size_t run = 0; run < runs; ++run) {
        mine.push_back(waitsOfOneRun(seed));
      }
    });
  }
  go.store(true);
  for (std::thread& thread : running) {
    thread.join();
  }
  std::vector<Waits> all;
  for (const std::vector<Waits>& mine : byThread) {
    all.insert(all.end(), mine.begin(), mine.end());
  }
  return all;
}

TEST(RunSeeds, ThreadsAndRunsShareWaitsOnlyWhenGivenTheSameSeed) {
  struct Row {
    const char* name = "";
    std::optional<std::uint64_t> seed;
  };
  const Row rows[] = {
      {"no seed: each run its own waits", std::nullopt},
      {"one seed: every run the same waits", 42},
  };
  constexpr std::size_t kThreads = 8;
  constexpr std::size_t kRuns = 4000;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<Waits> all = waitsOfManyThreads(row.seed, kThreads, kRuns);
    ASSERT_EQ(all.size(), kThreads * kRuns);
    if (row.seed) {
      const Waits alone = waitsOfOneRun(row.seed);
      EXPECT_EQ(std::count(all.begin(), all.end(), alone),
                static_cast<std::ptrdiff_t>(all.size()));
    } else {
      std::sort(all.begin(), all.end());
      const auto repeated = std::adjacent_find(all.begin(), all.end());
      EXPECT_EQ(repeated, all.end())
          << "two runs waited " << (*repeated)[0] << ", " << (*repeated)[1]
          << ", " << (*repeated)[2] << " ns";
    }
  }
  EXPECT_NE(waitsOfOneRun(42), waitsOfOneRun(43)) << "the seed is used";
}

#ifdef __linux__
// A child of fork() starts with a copy of its parent's memory, the forking
// thread's generator of seeds included: it must draw seeds of its own, or
// workers forked from one server would all wait in lockstep.
TEST(RunSeeds, AForkedChildDrawsOtherSeedsThanItsParent) {
  waitsOfOneRun(std::nullopt);  // this thread's generator is seeded now
  idioms_testing::Pipe pipe;
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // One run, its waits to the parent, and _exit: the child must not go on
    // to run the rest of the tests, nor the parent's handlers at exit.
    const Waits waits = waitsOfOneRun(std::nullopt);
    const auto written = ::write(pipe.writeEnd(), waits.data(), sizeof waits);
    ::_exit(written == static_cast<ssize_t>(sizeof waits) ? 0 : 1);
  }
  pipe.closeWriteEnd();
  const Waits parent = waitsOfOneRun(std::nullopt);
  std::string bytes;
  idioms_testing::readAll(pipe.readEnd(), bytes);
  const int status = idioms_testing::waitForChild(child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(bytes.size(), sizeof(Waits));
  Waits inChild{};
  std::memcpy(inChild.data(), bytes.data(), sizeof inChild);
  EXPECT_NE(inChild, parent);
}
#endif

}  // namespace
