// Measures idioms::asyncRetry against a floor made of the bare primitives it
// uses, in the same run: 10,000 concurrent retries on one io_context thread,
// each failing three times with 1 ms waits before its fourth attempt
// succeeds, against 10,000 hand-written steady_timer chains that make the
// same attempts and the same 30,000 waits. Each attempt completes by a post
// to the io_context, as a real one would through the reactor. It prints
//   async retry / bare timers: R   (median batch times; goal <= 1.2)
//   bytes per pending retry: B     (live heap bytes per retry in its wait;
//                                   goal <= 512)
// and the floor's bytes per chain beside B. A second floor, the same chains
// with every step on a strand of their own, as asyncRetry's are when it is
// given a strand (on an io_context that several threads run), shows what a
// strand costs: `async retry / bare timers on strands`. The heap is
// counted by replacing the global operator new and delete in this program.
//
// With IDIOMS_BENCH_SHORT set to anything but "" or "0", it runs a few
// batches of 1,000 only, which proves that it works, not what it costs.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <asio/bind_executor.hpp>
#include <asio/dispatch.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <system_error>
#include <type_traits>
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
// last attempt succeeds, as a retry's operation does. With `OnStrand`, each
// chain also makes a strand and runs every step on it, as a retry given a
// strand does, so that an io_context run by several threads never runs two
// steps of one operation at once: that floor shows what a strand costs.
template <bool OnStrand>
class TimerChain {
 public:
  TimerChain(asio::io_context& io, std::chrono::nanoseconds wait, int& finished,
             std::unique_ptr<TimerChain>& owner)
      : io_(io),
        strand_(makeStrand(io)),
        timer_(io),
        wait_(wait),
        finished_(finished),
        owner_(owner) {}

  // Makes a chain in `slot` and starts its first attempt.
  static void start(asio::io_context& io, std::chrono::nanoseconds wait,
                    int& finished, std::unique_ptr<TimerChain>& slot) {
    slot = std::make_unique<TimerChain>(io, wait, finished, slot);
    slot->attempt();
  }

  void attempt() {
    ++attempts_;
    attemptOnce(io_, attempts_, [this](std::error_code code) {
      if constexpr (OnStrand) {
        asio::dispatch(strand_, [this, code] { attemptEnded(code); });
      } else {
        attemptEnded(code);
      }
    });
  }

 private:
  struct NoStrand {};
  using Strand = std::conditional_t<
      OnStrand, asio::strand<asio::io_context::executor_type>, NoStrand>;

  static Strand makeStrand(asio::io_context& io) {
    if constexpr (OnStrand) {
      return asio::make_strand(io);
    } else {
      return {};
    }
  }

  void attemptEnded(std::error_code code) {
    if (!code) {
      ++finished_;
      owner_.reset();  // this chain is gone: nothing of it is touched after
      return;
    }
    timer_.expires_after(wait_);
    const auto waited = [this](std::error_code waitCode) {
      if (!waitCode) {
        attempt();
      }
    };
    if constexpr (OnStrand) {
      timer_.async_wait(asio::bind_executor(strand_, waited));
    } else {
      timer_.async_wait(waited);
    }
  }

  asio::io_context& io_;
  Strand strand_;
  asio::steady_timer timer_;
  std::chrono::nanoseconds wait_;
  int& finished_;
  std::unique_ptr<TimerChain>& owner_;
  std::uint32_t attempts_ = 0;
};

// What a batch is made of.
enum class BatchKind : std::uint8_t { bareTimers, timersOnStrands, retries };

// The batches' size and the times they took, gathered across iterations.
struct Batches {
  int size = 10000;
  std::vector<double> retrySeconds;
  std::vector<double> floorSeconds;
  std::vector<double> strandFloorSeconds;
  bool failed = false;
};

template <bool OnStrand>
void startChains(asio::io_context& io, int count, int& finished,
                 std::vector<std::unique_ptr<TimerChain<OnStrand>>>& chains) {
  chains.resize(static_cast<std::size_t>(count));
  for (auto& slot : chains) {
    TimerChain<OnStrand>::start(io, 1ms, finished, slot);
  }
}

// One batch of any kind, timed from the first start to the last end.
// A chain is made and freed inside the timed span, as a retry's operation
// is: each kind allocates its state and constructs its timer (which looks
// up the io_context's timer service under a lock) once per operation, and
// destroys them when the operation ends. Returns the seconds it took, or
// nothing when some retry did not succeed.
std::optional<double> runBatch(int size, BatchKind kind) {
  asio::io_context io(1);
  int finished = 0;
  std::vector<std::unique_ptr<TimerChain<false>>> bare;
  std::vector<std::unique_ptr<TimerChain<true>>> onStrands;
  const auto start = std::chrono::steady_clock::now();
  switch (kind) {
    case BatchKind::bareTimers:
      startChains(io, size, finished, bare);
      break;
    case BatchKind::timersOnStrands:
      startChains(io, size, finished, onStrands);
      break;
    case BatchKind::retries:
      startRetries(io, size, 1ms, finished);
      break;
  }
  io.run();
  const std::chrono::duration<double> took =
      std::chrono::steady_clock::now() - start;
  if (finished != size) {
    return std::nullopt;
  }
  return took.count();
}

// Each iteration runs one batch of each kind, in turn, so that all see the
// same machine.
void retryAgainstFloor(benchmark::State& state, Batches& batches) {
  for (auto _ : state) {
    const std::optional<double> floor =
        runBatch(batches.size, BatchKind::bareTimers);
    const std::optional<double> strandFloor =
        runBatch(batches.size, BatchKind::timersOnStrands);
    const std::optional<double> retry =
        runBatch(batches.size, BatchKind::retries);
    if (!floor || !strandFloor || !retry) {
      batches.failed = true;
      state.SkipWithError("an operation of the batch did not succeed");
      break;
    }
    batches.floorSeconds.push_back(*floor);
    batches.strandFloorSeconds.push_back(*strandFloor);
    batches.retrySeconds.push_back(*retry);
    state.SetIterationTime(*retry);
  }
  state.counters["floor_ms"] = median(batches.floorSeconds) * 1e3;
  state.counters["strand_floor_ms"] = median(batches.strandFloorSeconds) * 1e3;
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
        std::vector<std::unique_ptr<TimerChain<false>>> chains(
            static_cast<std::size_t>(n));
        for (auto& slot : chains) {
          TimerChain<false>::start(io, 1s, finished, slot);
        }
        return chains;
      });

  const double floorMs = median(batches.floorSeconds) * 1e3;
  const double strandFloorMs = median(batches.strandFloorSeconds) * 1e3;
  const double retryMs = median(batches.retrySeconds) * 1e3;
  std::cout << "concurrent operations: " << size << ", each " << kFailures
            << " failures and " << kFailures << " waits of 1 ms\n"
            << "bare timers, median batch: " << floorMs << " ms\n"
            << "bare timers on strands, median batch: " << strandFloorMs
            << " ms\n"
            << "async retry, median batch: " << retryMs << " ms\n"
            << "async retry / bare timers: " << retryMs / floorMs << "\n"
            << "async retry / bare timers on strands: "
            << retryMs / strandFloorMs << "\n"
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
