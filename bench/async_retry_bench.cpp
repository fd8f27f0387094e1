// Measures idioms::asyncRetry against a floor made of the bare primitives it
// uses, in the same run: 10,000 concurrent retries on one io_context thread,
// each failing three times with 1 ms waits before its fourth attempt
// succeeds, against 10,000 hand-written steady_timer chains that make the
// same attempts and the same 30,000 waits. Each attempt completes by a post
// to the io_context, as a real one would through the reactor. It prints
//   async retry / bare timers: R   (median batch times; goal <= 1.2)
//   bytes per pending retry: B     (live heap bytes per retry in its wait;
//                                   goal <= 512)
// and the floor's bytes per chain beside B. The heap is counted by replacing
// the global operator new and delete in this program.
//
// With IDIOMS_BENCH_SHORT set to anything but "" or "0", it runs a few
// batches of 1,000 only, which proves that it works, not what it costs.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "bench/harness/short_form.hpp"
#include "bench/harness/statistics.hpp"
#include "idioms/retry/asio.hpp"

namespace {

// Live bytes on the heap, as malloc counts them, while `countingHeap` is
// set: global, since the replaced operator new below is. Counting is off
// while batches are timed, so that it costs neither kind anything; a block
// allocated before counting began and freed during it is counted off
// without having been counted on, which a few blocks in ten thousand
// operations do not show in bytes per operation.
// NOLINTBEGIN(cppcoreguidelines-avoid-non-const-global-variables)
std::atomic<long long> liveBytes{0};
std::atomic<bool> countingHeap{false};
// NOLINTEND(cppcoreguidelines-avoid-non-const-global-variables)

void* countedAllocate(std::size_t size) {
  // NOLINTNEXTLINE(cppcoreguidelines-no-malloc): this is operator new
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) {
    throw std::bad_alloc();
  }
  if (countingHeap.load(std::memory_order_relaxed)) {
    liveBytes.fetch_add(static_cast<long long>(malloc_usable_size(block)),
                        std::memory_order_relaxed);
  }
  return block;
}

void countedFree(void* block) noexcept {
  if (block != nullptr) {
    if (countingHeap.load(std::memory_order_relaxed)) {
      liveBytes.fetch_sub(static_cast<long long>(malloc_usable_size(block)),
                          std::memory_order_relaxed);
    }
    std::free(block);  // NOLINT(cppcoreguidelines-no-malloc)
  }
}

}  // namespace

void* operator new(std::size_t size) { return countedAllocate(size); }
void* operator new[](std::size_t size) { return countedAllocate(size); }
void operator delete(void* block) noexcept { countedFree(block); }
void operator delete[](void* block) noexcept { countedFree(block); }
void operator delete(void* block, std::size_t /*size*/) noexcept {
  countedFree(block);
}
void operator delete[](void* block, std::size_t /*size*/) noexcept {
  countedFree(block);
}

namespace {

using namespace std::chrono_literals;
using idioms::bench::median;
using idioms::bench::shortForm;

constexpr std::uint32_t kFailures = 3;  // then the fourth attempt succeeds

// Completes attempt number `attempt` through a post: the first kFailures
// fail with connection_refused.
template <class Handler>
void attemptOnce(asio::io_context& io, std::uint32_t attempt,
                 Handler&& handler) {
  asio::post(io, [attempt, h = std::forward<Handler>(handler)]() mutable {
    h(attempt <= kFailures ? std::error_code(asio::error::connection_refused)
                           : std::error_code());
  });
}

// Starts `count` retries on `io`; `finished` counts those that succeeded.
void startRetries(asio::io_context& io, int count,
                  std::chrono::nanoseconds wait, int& finished) {
  idioms::RetryPolicy policy;
  policy.maxAttempts = kFailures + 1;
  policy.backoff = idioms::fixedWait(wait);
  idioms::RetryOptions options;
  options.retryOnError = idioms::retryOnTransientNetworkErrors();
  for (int i = 0; i < count; ++i) {
    idioms::asyncRetry(
        io.get_executor(),
        [&io](const idioms::Attempt& attempt, auto handler) {
          attemptOnce(io, attempt.number, std::move(handler));
        },
        policy, options,
        [&finished](std::error_code code, const idioms::RetryReport&) {
          if (!code) {
            ++finished;
          }
        });
  }
}

// The floor: the same attempts and waits, written by hand with one timer
// per chain. A chain frees itself, through the slot that owns it, when its
// last attempt succeeds, as a retry's operation does.
class TimerChain {
 public:
  TimerChain(asio::io_context& io, std::chrono::nanoseconds wait, int& finished,
             std::unique_ptr<TimerChain>& owner)
      : io_(io), timer_(io), wait_(wait), finished_(finished), owner_(owner) {}

  // Makes a chain in `slot` and starts its first attempt.
  static void start(asio::io_context& io, std::chrono::nanoseconds wait,
                    int& finished, std::unique_ptr<TimerChain>& slot) {
    slot = std::make_unique<TimerChain>(io, wait, finished, slot);
    slot->attempt();
  }

  void attempt() {
    ++attempts_;
    attemptOnce(io_, attempts_, [this](std::error_code code) {
      if (!code) {
        ++finished_;
        owner_.reset();  // this chain is gone: nothing of it is touched after
        return;
      }
      timer_.expires_after(wait_);
      timer_.async_wait([this](std::error_code waitCode) {
        if (!waitCode) {
          attempt();
        }
      });
    });
  }

 private:
  asio::io_context& io_;
  asio::steady_timer timer_;
  std::chrono::nanoseconds wait_;
  int& finished_;
  std::unique_ptr<TimerChain>& owner_;
  std::uint32_t attempts_ = 0;
};

// The batches' size and the times they took, gathered across iterations.
struct Batches {
  int size = 10000;
  std::vector<double> retrySeconds;
  std::vector<double> floorSeconds;
  bool failed = false;
};

// One batch of either kind, timed from the first start to the last end.
// A chain is made and freed inside the timed span, as a retry's operation
// is: each kind allocates its state and constructs its timer (which looks
// up the io_context's timer service under a lock) once per operation, and
// destroys them when the operation ends. Returns the seconds it took, or
// nothing when some retry did not succeed.
std::optional<double> runBatch(int size, bool retries) {
  asio::io_context io(1);
  int finished = 0;
  std::vector<std::unique_ptr<TimerChain>> chains(
      retries ? 0 : static_cast<std::size_t>(size));
  const auto start = std::chrono::steady_clock::now();
  if (retries) {
    startRetries(io, size, 1ms, finished);
  } else {
    for (auto& slot : chains) {
      TimerChain::start(io, 1ms, finished, slot);
    }
  }
  io.run();
  const std::chrono::duration<double> took =
      std::chrono::steady_clock::now() - start;
  if (finished != size) {
    return std::nullopt;
  }
  return took.count();
}

// Each iteration runs one batch of the floor and one of the retries, in
// turn, so that both see the same machine.
void retryAgainstFloor(benchmark::State& state, Batches& batches) {
  for (auto _ : state) {
    const std::optional<double> floor = runBatch(batches.size, false);
    const std::optional<double> retry = runBatch(batches.size, true);
    if (!floor || !retry) {
      batches.failed = true;
      state.SkipWithError("an operation of the batch did not succeed");
      break;
    }
    batches.floorSeconds.push_back(*floor);
    batches.retrySeconds.push_back(*retry);
    state.SetIterationTime(*retry);
  }
  state.counters["floor_ms"] = median(batches.floorSeconds) * 1e3;
  state.counters["retry_ms"] = median(batches.retrySeconds) * 1e3;
}

// Live heap bytes per pending operation: `start` starts `count` of them on
// a fresh io_context, all are run into their first wait (1 s long), and the
// heap is read before the io_context frees them.
template <class Start>
double bytesPerPending(int count, Start start) {
  countingHeap = true;
  const long long before = liveBytes.load();
  long long pending = 0;
  {
    asio::io_context io(1);
    int finished = 0;
    const auto started = start(io, count, finished);
    io.poll();  // every first attempt fails, and its wait begins
    pending = liveBytes.load() - before;
    countingHeap = false;
    benchmark::DoNotOptimize(started);
  }
  return static_cast<double>(pending) / count;
}

// Runs the benchmark and prints the figures; returns the exit status.
int run(int argc, char** argv) {
  // Freed memory stays with the process between batches, as it does in a
  // long-running server, so that no batch pays for faulting in fresh pages
  // that the one before returned to the system. (Called before any thread
  // starts.)
  mallopt(M_TRIM_THRESHOLD, 1 << 30);  // NOLINT(concurrency-mt-unsafe)
  mallopt(M_MMAP_THRESHOLD, 1 << 30);  // NOLINT(concurrency-mt-unsafe)
  Batches batches;
  const bool quick = shortForm();
  if (quick) {
    batches.size = 1000;
  }
  std::vector<char*> arguments(argv, argv + argc);
  int count = static_cast<int>(arguments.size());
  arguments.push_back(nullptr);

  benchmark::RegisterBenchmark("async_retry_against_bare_timers",
                               [&batches](benchmark::State& state) {
                                 retryAgainstFloor(state, batches);
                               })
      ->Iterations(quick ? 3 : 30)
      ->UseManualTime()
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&count, arguments.data());
  if (benchmark::ReportUnrecognizedArguments(count, arguments.data())) {
    return EXIT_FAILURE;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  if (batches.failed) {
    return EXIT_FAILURE;
  }

  const int size = batches.size;
  const double retryBytes =
      bytesPerPending(size, [](asio::io_context& io, int n, int& finished) {
        startRetries(io, n, 1s, finished);
        return 0;
      });
  const double floorBytes =
      bytesPerPending(size, [](asio::io_context& io, int n, int& finished) {
        std::vector<std::unique_ptr<TimerChain>> chains(
            static_cast<std::size_t>(n));
        for (auto& slot : chains) {
          TimerChain::start(io, 1s, finished, slot);
        }
        return chains;
      });

  const double floorMs = median(batches.floorSeconds) * 1e3;
  const double retryMs = median(batches.retrySeconds) * 1e3;
  std::cout << "concurrent operations: " << size << ", each " << kFailures
            << " failures and " << kFailures << " waits of 1 ms\n"
            << "bare timers, median batch: " << floorMs << " ms\n"
            << "async retry, median batch: " << retryMs << " ms\n"
            << "async retry / bare timers: " << retryMs / floorMs << "\n"
            << "bytes per pending retry: " << retryBytes << "\n"
            << "bytes per pending bare timer chain: " << floorBytes << "\n";
  return EXIT_SUCCESS;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(argc, argv);
  } catch (const std::exception& error) {
    std::cerr << "async_retry_bench: " << error.what() << "\n";
  }
  return EXIT_FAILURE;
}
