// Measures idioms::asyncRetry and idioms::asyncHedge against what an Asio
// user would write instead, and asyncRetry against a floor made of the bare
// primitives it uses, all in one run on one io_context thread. A retry
// batch is 10,000 concurrent retries, each failing three times with 1 ms
// waits before its fourth attempt succeeds; each attempt completes by a post
// to the io_context, as a real one would through the reactor. A hedge batch
// is 10,000 hedged calls of two copies, the second 1 ms after the first,
// each copy a 2 ms timer (bench/async/hedge_scenario.hpp). The batches of
// every kind run in turn, in rounds; each ratio is of median batch times,
// the library's over the other side's. It prints
//   async retry / bare timers: R                  (goal <= 1.25)
//   bytes per pending retry: B                    (live heap bytes per retry
//                                                  in its wait, counted by
//                                                  operator new; goal <= 512)
//   async retry / hand-written callback: R1       (goal <= 1)
//   jittered async retry / hand-written jittered: R3   (goal <= 1)
//   bytes per pending retry, all allocations: B2  (goal <= 512)
//   async hedge / hand-written hedge: H1
//   bytes per pending hedge, all allocations: H2
// with the other side's bytes beside each figure of bytes. The floor is
// 10,000 steady_timer chains that make the same attempts and 30,000 waits
// (bench/async/timer_chain.hpp); a second floor, the same chains with every
// step on a strand of their own, as asyncRetry's are when it is given a
// strand, shows what a strand costs (`async retry / bare timers on
// strands`). The hand-written sides are a callback state machine
// (bench/async/hand_written_retry.hpp) and a two-copy hedge
// (bench/async/hand_written_hedge.hpp); against them, each handler is bound
// to a cancellation slot that is never emitted, so that both sides pay for
// honouring a cancel that might come. B counts only what goes through the
// global operator new and delete, replaced in this program; B2 and H2 count
// every allocation, Asio's aligned_alloc'd handler memory included.
//
// Last it runs async_retry_coroutine_bench, which compares asyncRetry under
// asio::use_awaitable with a coroutine loop written by hand and is C++20,
// so built apart, and passes on what it prints:
//   async retry (use_awaitable) / hand-written coroutine: R2   (goal <= 1)
//
// Every batch checks that each operation of each side did its work (its
// attempts or copies, its completion, its code); one that did not fails the
// run. A missed goal is reported, never a failure.
//
// `async_retry_bench --once SIDE COUNT` runs one batch of COUNT operations
// of one side (async-retry, hand-written, jittered-async-retry,
// hand-written-jittered, async-hedge, hand-written-hedge: those of R1, R3
// and H1), checks it and exits, for counting its instructions under
// callgrind (tools/callgrind-retry).
//
// With IDIOMS_BENCH_SHORT set to anything but "" or "0", it runs a few
// batches of 1,000 only, which proves that it works, not what it costs.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <asio/cancellation_signal.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <functional>
#include <iomanip>
#include <iostream>
#include <memory>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "bench/async/batch_starts.hpp"
#include "bench/async/batches.hpp"
#include "bench/async/hand_written_retry.hpp"
#include "bench/async/hedge_scenario.hpp"
#include "bench/async/pending_bytes.hpp"
#include "bench/async/retry_scenario.hpp"
#include "bench/async/timer_chain.hpp"
#include "bench/harness/short_form.hpp"
#include "idioms/retry/asio.hpp"
#include "testing/process.hpp"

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
using idioms::bench::FixedWaits;
using idioms::bench::FullJitterWaits;
using idioms::bench::goalAtMost;
using idioms::bench::HedgeScenario;
using idioms::bench::kAttempts;
using idioms::bench::kCopyTime;
using idioms::bench::kFailures;
using idioms::bench::kHedgeDelay;
using idioms::bench::kRetryWait;
using idioms::bench::RetryScenario;
using idioms::bench::Rounds;
using idioms::bench::runInRounds;
using idioms::bench::scenarioPolicy;
using idioms::bench::shortForm;
using idioms::bench::timeBatch;
using idioms::bench::TimerChain;
using Signals = std::vector<asio::cancellation_signal>;

// Starts `count` asyncRetrys with waits of `wait`, whose handlers carry no
// cancellation slot, as the floor's chains carry none.
void startRetries(asio::io_context& io, RetryScenario& scenario, int count,
                  std::chrono::nanoseconds wait) {
  const idioms::RetryPolicy policy = scenarioPolicy(wait);
  const idioms::RetryOptions options = idioms::bench::scenarioOptions();
  for (int i = 0; i < count; ++i) {
    idioms::asyncRetry(
        io,
        [&scenario](const idioms::Attempt& attempt, auto handler) {
          scenario.attempt(attempt.number, std::move(handler));
        },
        policy, options,
        [&scenario](std::error_code code, const idioms::RetryReport& report) {
          scenario.ended(code, report.attempts == kAttempts);
        });
  }
}

// The sides of R1, R3 and H1, which `--once` runs one at a time.
enum class Side : std::uint8_t {
  asyncRetry,
  handWritten,
  jitteredAsyncRetry,
  handWrittenJittered,
  asyncHedge,
  handWrittenHedge
};

struct SideName {
  std::string_view name;
  Side side;
};
constexpr SideName kSides[] = {
    {"async-retry", Side::asyncRetry},
    {"hand-written", Side::handWritten},
    {"jittered-async-retry", Side::jitteredAsyncRetry},
    {"hand-written-jittered", Side::handWrittenJittered},
    {"async-hedge", Side::asyncHedge},
    {"hand-written-hedge", Side::handWrittenHedge}};

// Times one batch of `size` operations of `side`; nothing when it went
// wrong. The jittered retries written by hand draw from `random`.
std::optional<double> timeSide(Side side, int size, std::mt19937_64& random) {
  switch (side) {
    case Side::asyncRetry:
      return timeBatch<RetryScenario>(
          "async retry", size,
          [](asio::io_context& io, RetryScenario& scenario, Signals& signals) {
            idioms::bench::startAsyncRetries(io, scenario, signals,
                                             scenarioPolicy(kRetryWait));
          });
    case Side::handWritten:
      return timeBatch<RetryScenario>(
          "hand-written callback", size,
          [](asio::io_context& io, RetryScenario& scenario, Signals& signals) {
            idioms::bench::startHandWrittenRetries(io, scenario, signals,
                                                   FixedWaits(kRetryWait));
          });
    case Side::jitteredAsyncRetry:
      return timeBatch<RetryScenario>(
          "jittered async retry", size,
          [](asio::io_context& io, RetryScenario& scenario, Signals& signals) {
            idioms::bench::startAsyncRetries(
                io, scenario, signals,
                scenarioPolicy(kRetryWait, idioms::Jitter::full));
          });
    case Side::handWrittenJittered:
      return timeBatch<RetryScenario>(
          "hand-written jittered", size,
          [&random](asio::io_context& io, RetryScenario& scenario,
                    Signals& signals) {
            idioms::bench::startHandWrittenRetries(
                io, scenario, signals, FullJitterWaits(kRetryWait, random));
          });
    case Side::asyncHedge:
      return timeBatch<HedgeScenario>(
          "async hedge", size,
          [](asio::io_context& io, HedgeScenario& scenario, Signals& signals) {
            idioms::bench::startAsyncHedges(io, scenario, signals, kHedgeDelay);
          },
          kCopyTime);
    case Side::handWrittenHedge:
      return timeBatch<HedgeScenario>(
          "hand-written hedge", size,
          [](asio::io_context& io, HedgeScenario& scenario, Signals& signals) {
            idioms::bench::startHandWrittenHedges(io, scenario, signals,
                                                  kHedgeDelay);
          },
          kCopyTime);
  }
  return std::nullopt;
}

// The seed of the one generator that all the jittered retries written by
// hand draw from, as a program keeps one per thread.
std::uint64_t seedOnce() {
  std::random_device device;
  return (std::uint64_t{device()} << 32U) ^ device();
}

// Refuses a command line: the reason and the usage on one line of standard
// error; returns the exit status 2.
int refuse(const std::string& reason) {
  std::cerr << "async_retry_bench: " << reason
            << "; usage: async_retry_bench [--once SIDE COUNT] [Google "
               "Benchmark options], SIDE one of async-retry, hand-written, "
               "jittered-async-retry, hand-written-jittered, async-hedge, "
               "hand-written-hedge\n";
  return 2;
}

// `--once SIDE COUNT`: one batch of one side, checked, and its time.
int runOnce(const std::vector<std::string_view>& arguments) {
  if (arguments.size() != 3) {
    return refuse("--once takes a side and a count");
  }
  std::optional<Side> side;
  for (const SideName& known : kSides) {
    if (arguments[1] == known.name) {
      side = known.side;
    }
  }
  if (!side) {
    return refuse("unknown side '" + std::string(arguments[1]) + "'");
  }
  constexpr int kMaxCount = 1000000;
  int count = 0;
  for (const char digit : arguments[2]) {
    if (digit < '0' || digit > '9' || count > kMaxCount) {
      count = -1;
      break;
    }
    count = count * 10 + (digit - '0');
  }
  if (count < 1 || count > kMaxCount) {
    return refuse("COUNT must be a whole number from 1 to 1000000, not '" +
                  std::string(arguments[2]) + "'");
  }
  std::mt19937_64 random(seedOnce());
  const std::optional<double> seconds = timeSide(*side, count, random);
  if (!seconds) {
    return EXIT_FAILURE;
  }
  std::cout << arguments[1] << ": " << count << " operations in "
            << *seconds * 1e3 << " ms\n";
  return EXIT_SUCCESS;
}

// Live heap bytes per pending retry, counted by operator new: `start`
// starts `count` of them on a fresh io_context, all are run into their
// first wait (1 s long), and the heap is read before the io_context frees
// them.
template <class Start>
double bytesPerPending(int count, Start start) {
  countingHeap = true;
  const long long before = liveBytes.load();
  long long pending = 0;
  {
    asio::io_context io(1);
    RetryScenario scenario(io);
    const auto started = start(io, scenario, count);
    io.poll();  // every first attempt fails, and its wait begins
    pending = liveBytes.load() - before;
    countingHeap = false;
    benchmark::DoNotOptimize(started);
  }
  return static_cast<double>(pending) / count;
}

// What the run measured.
struct Figures {
  int size = 10000;
  Rounds rounds;
  // The kinds of batch, as `rounds` numbers them.
  std::size_t bareTimers = 0;
  std::size_t timersOnStrands = 0;
  std::size_t retries = 0;
  std::size_t cancellableRetries = 0;
  std::size_t handWritten = 0;
  std::size_t jitteredRetries = 0;
  std::size_t handWrittenJittered = 0;
  std::size_t hedges = 0;
  std::size_t handWrittenHedges = 0;
  // The copies that the hedge batches started and cancelled, over all
  // their rounds.
  idioms::bench::CopyTally libraryCopies;
  idioms::bench::CopyTally handWrittenCopies;
};

// Adds one kind of batch per side to `figures.rounds`. The jittered
// hand-written retries draw from `random`, which must outlive the rounds.
void addKinds(Figures& figures, std::mt19937_64& random) {
  const int size = figures.size;
  Rounds& rounds = figures.rounds;
  figures.bareTimers = rounds.add("bare timers", [size] {
    std::vector<std::unique_ptr<TimerChain<false>>> chains(
        static_cast<std::size_t>(size));
    return timeBatch<RetryScenario>(
        "bare timers", size,
        [&chains](asio::io_context& io, RetryScenario& scenario, Signals&) {
          idioms::bench::startChains(io, scenario, kRetryWait, chains);
        });
  });
  figures.timersOnStrands = rounds.add("bare timers on strands", [size] {
    std::vector<std::unique_ptr<TimerChain<true>>> chains(
        static_cast<std::size_t>(size));
    return timeBatch<RetryScenario>(
        "bare timers on strands", size,
        [&chains](asio::io_context& io, RetryScenario& scenario, Signals&) {
          idioms::bench::startChains(io, scenario, kRetryWait, chains);
        });
  });
  figures.retries = rounds.add("async retry", [size] {
    return timeBatch<RetryScenario>(
        "async retry", size,
        [size](asio::io_context& io, RetryScenario& scenario, Signals&) {
          startRetries(io, scenario, size, kRetryWait);
        });
  });
  const auto side = [size, &random](Side kind) {
    return [size, &random, kind] { return timeSide(kind, size, random); };
  };
  figures.cancellableRetries =
      rounds.add("async retry with a bound slot", side(Side::asyncRetry));
  figures.handWritten =
      rounds.add("hand-written callback", side(Side::handWritten));
  figures.jitteredRetries =
      rounds.add("jittered async retry", side(Side::jitteredAsyncRetry));
  figures.handWrittenJittered =
      rounds.add("hand-written jittered", side(Side::handWrittenJittered));
  figures.hedges = rounds.add("async hedge", [size, &figures] {
    return timeBatch<HedgeScenario>(
        "async hedge", size,
        [](asio::io_context& io, HedgeScenario& scenario, Signals& signals) {
          idioms::bench::startAsyncHedges(io, scenario, signals, kHedgeDelay);
        },
        kCopyTime, &figures.libraryCopies);
  });
  figures.handWrittenHedges = rounds.add("hand-written hedge", [size,
                                                                &figures] {
    return timeBatch<HedgeScenario>(
        "hand-written hedge", size,
        [](asio::io_context& io, HedgeScenario& scenario, Signals& signals) {
          idioms::bench::startHandWrittenHedges(io, scenario, signals,
                                                kHedgeDelay);
        },
        kCopyTime, &figures.handWrittenCopies);
  });
}

// The bytes per pending operation over every allocation, of both sides of
// R1 (each retry in its first wait, 1 s long) and of H1 (each call with
// both copies in flight: the second sent after 1 ms, each taking 10 s).
struct AllBytes {
  double retry = 0;
  double handWrittenRetry = 0;
  double hedge = 0;
  double handWrittenHedge = 0;
};

std::optional<AllBytes> measureAllBytes(int size) {
  using idioms::bench::heapBytesPerPending;
  const auto inFirstWait = [size](const RetryScenario& scenario) {
    return scenario.allInFirstWait(size);
  };
  const auto hedged = [size](const HedgeScenario& scenario) {
    return scenario.allHedged(size);
  };
  const std::optional<double> retry = heapBytesPerPending<RetryScenario>(
      "async retry", size,
      [](asio::io_context& io, RetryScenario& scenario, Signals& signals) {
        idioms::bench::startAsyncRetries(io, scenario, signals,
                                         scenarioPolicy(1s));
      },
      inFirstWait);
  const std::optional<double> handWrittenRetry =
      heapBytesPerPending<RetryScenario>(
          "hand-written callback", size,
          [](asio::io_context& io, RetryScenario& scenario, Signals& signals) {
            idioms::bench::startHandWrittenRetries(io, scenario, signals,
                                                   FixedWaits(1s));
          },
          inFirstWait);
  const std::optional<double> hedge = heapBytesPerPending<HedgeScenario>(
      "async hedge", size,
      [](asio::io_context& io, HedgeScenario& scenario, Signals& signals) {
        idioms::bench::startAsyncHedges(io, scenario, signals, kHedgeDelay);
      },
      hedged, 10s);
  const std::optional<double> handWrittenHedge =
      heapBytesPerPending<HedgeScenario>(
          "hand-written hedge", size,
          [](asio::io_context& io, HedgeScenario& scenario, Signals& signals) {
            idioms::bench::startHandWrittenHedges(io, scenario, signals,
                                                  kHedgeDelay);
          },
          hedged, 10s);
  if (!retry || !handWrittenRetry || !hedge || !handWrittenHedge) {
    return std::nullopt;
  }
  return AllBytes{*retry, *handWrittenRetry, *hedge, *handWrittenHedge};
}

// The share of the hedged calls that sent both copies, and that of the
// losers that were cancelled (rather than found done), in percent.
struct HedgeShares {
  double bothCopies = 0;
  double losersCancelled = 0;
};

HedgeShares hedgeShares(const idioms::bench::CopyTally& tally,
                        std::size_t batches, int size) {
  const double calls = static_cast<double>(batches) * size;
  const double losers = static_cast<double>(tally.started) - calls;
  HedgeShares shares;
  if (calls > 0) {
    shares.bothCopies = losers / calls * 100;
  }
  if (losers > 0) {
    shares.losersCancelled =
        static_cast<double>(tally.cancelled) / losers * 100;
  }
  return shares;
}

// Runs async_retry_coroutine_bench and passes on what it prints; returns
// whether it succeeded.
bool runCoroutineBench() {
  std::cout.flush();
  idioms_testing::ProcessOptions options;
  options.stdinSource = idioms_testing::StdinSource::devNull;
  options.stderrTarget = idioms_testing::StderrTarget::inherit;
  const idioms_testing::ProcessResult result = idioms_testing::runProcess(
      IDIOMS_ASYNC_RETRY_COROUTINE_BENCH_PATH, options);
  std::cout << result.out;
  if (result.exitCode != 0) {
    std::cerr << "async_retry_bench: async_retry_coroutine_bench failed\n";
    return false;
  }
  return true;
}

// Runs the benchmark and prints the figures; returns the exit status.
int run(int argc, char** argv) {
  // Freed memory stays with the process between batches, as it does in a
  // long-running server, so that no batch pays for faulting in fresh pages
  // that the one before returned to the system. (Called before any thread
  // starts.)
  mallopt(M_TRIM_THRESHOLD, 1 << 30);  // NOLINT(concurrency-mt-unsafe)
  mallopt(M_MMAP_THRESHOLD, 1 << 30);  // NOLINT(concurrency-mt-unsafe)
  const std::vector<std::string_view> given(argv + 1, argv + argc);
  if (!given.empty() && given.front() == "--once") {
    return runOnce(given);
  }

  Figures figures;
  const bool quick = shortForm();
  if (quick) {
    figures.size = 1000;
  }
  std::mt19937_64 random(seedOnce());
  addKinds(figures, random);

  const Rounds& rounds = figures.rounds;
  if (!runInRounds(
          argc, argv, "async_operations_in_rounds", figures.rounds,
          quick ? 3 : 30, figures.cancellableRetries,
          [&](benchmark::State& state) {
            state.counters["floor_ms"] = rounds.medianMs(figures.bareTimers);
            state.counters["strand_floor_ms"] =
                rounds.medianMs(figures.timersOnStrands);
            state.counters["retry_ms"] = rounds.medianMs(figures.retries);
            state.counters["hand_written_ms"] =
                rounds.medianMs(figures.handWritten);
            state.counters["hedge_ms"] = rounds.medianMs(figures.hedges);
          })) {
    return EXIT_FAILURE;
  }

  const int size = figures.size;
  const double retryBytes = bytesPerPending(
      size, [](asio::io_context& io, RetryScenario& scenario, int n) {
        startRetries(io, scenario, n, 1s);
        return 0;
      });
  const double floorBytes = bytesPerPending(
      size, [](asio::io_context& io, RetryScenario& scenario, int n) {
        std::vector<std::unique_ptr<TimerChain<false>>> chains(
            static_cast<std::size_t>(n));
        idioms::bench::startChains(io, scenario, 1s, chains);
        return chains;
      });
  const std::optional<AllBytes> allBytes = measureAllBytes(size);
  if (!allBytes) {
    return EXIT_FAILURE;
  }

  const double floorMs = rounds.medianMs(figures.bareTimers);
  const double strandFloorMs = rounds.medianMs(figures.timersOnStrands);
  const double retryMs = rounds.medianMs(figures.retries);
  const double cancellableMs = rounds.medianMs(figures.cancellableRetries);
  const double handWrittenMs = rounds.medianMs(figures.handWritten);
  const double jitteredMs = rounds.medianMs(figures.jitteredRetries);
  const double handJitteredMs = rounds.medianMs(figures.handWrittenJittered);
  const double hedgeMs = rounds.medianMs(figures.hedges);
  const double handHedgeMs = rounds.medianMs(figures.handWrittenHedges);
  const std::size_t batches = rounds.seconds(figures.hedges).size();
  const HedgeShares libraryShares =
      hedgeShares(figures.libraryCopies, batches, size);
  const HedgeShares handWrittenShares =
      hedgeShares(figures.handWrittenCopies, batches, size);
  std::cout
      << "concurrent operations: " << size << ", each " << kFailures
      << " failures and " << kFailures << " waits of 1 ms\n"
      << "bare timers, median batch: " << floorMs << " ms\n"
      << "bare timers on strands, median batch: " << strandFloorMs << " ms\n"
      << "async retry, median batch: " << retryMs << " ms\n"
      << "async retry / bare timers: " << retryMs / floorMs
      << goalAtMost(retryMs / floorMs, 1.25) << "\n"
      << "async retry / bare timers on strands: " << retryMs / strandFloorMs
      << "\n"
      << "bytes per pending retry: " << retryBytes << "\n"
      << "bytes per pending bare timer chain: " << floorBytes << "\n"
      << "hand-written callback, median batch: " << handWrittenMs << " ms\n"
      << "async retry with a bound slot, median batch: " << cancellableMs
      << " ms\n"
      << "async retry / hand-written callback: "
      << cancellableMs / handWrittenMs
      << goalAtMost(cancellableMs / handWrittenMs, 1) << "\n"
      << "hand-written jittered, median batch: " << handJitteredMs << " ms\n"
      << "jittered async retry, median batch: " << jitteredMs << " ms\n"
      << "jittered async retry / hand-written jittered: "
      << jitteredMs / handJitteredMs
      << goalAtMost(jitteredMs / handJitteredMs, 1) << "\n"
      << "bytes per pending retry, all allocations: " << allBytes->retry
      << goalAtMost(allBytes->retry, 512)
      << "   (hand-written callback: " << allBytes->handWrittenRetry << ")\n"
      << "hedged calls: " << size << ", the second copy after "
      << kHedgeDelay.count() << " ms, each copy " << kCopyTime.count()
      << " ms\n"
      << "hand-written hedge, median batch: " << handHedgeMs << " ms\n"
      << "async hedge, median batch: " << hedgeMs << " ms\n"
      << "async hedge / hand-written hedge: " << hedgeMs / handHedgeMs << "\n"
      << std::fixed << std::setprecision(1)
      << "calls that sent both copies: async hedge " << libraryShares.bothCopies
      << "%, hand-written " << handWrittenShares.bothCopies << "%\n"
      << "losing copies cancelled before they ended: async hedge "
      << libraryShares.losersCancelled << "%, hand-written "
      << handWrittenShares.losersCancelled << "%\n"
      << std::defaultfloat << std::setprecision(6)
      << "bytes per pending hedge, all allocations: " << allBytes->hedge
      << "   (hand-written hedge: " << allBytes->handWrittenHedge << ")\n";
  return runCoroutineBench() ? EXIT_SUCCESS : EXIT_FAILURE;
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
