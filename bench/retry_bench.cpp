// Measures the retry library: what one failed attempt costs with no wait, in
// the fixed-pause routine, in the general form and in the retry core alone
// side by side; what one
// wait of a BackoffSchedule costs for each jitter kind; and how far the real
// pause overruns the time it was asked for.
//
// With IDIOMS_BENCH_SHORT set to anything but "" or "0", every benchmark runs
// only briefly (--benchmark_min_time=0.01, few pauses): enough to show that
// the benchmarks still work, not enough for figures to rely on. Flags given on
// the command line come after that one and so take precedence.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <streambuf>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "bench/harness/short_form.hpp"
#include "bench/harness/statistics.hpp"
#include "idioms/retry.hpp"
#include "testing/cout_capture.hpp"

namespace {

using idioms::bench::maximum;
using idioms::bench::median;
using idioms::bench::shortForm;

// Takes every character and drops it, reporting success. A stream over it
// does the whole work of an insertion (the sentry, the call into the
// buffer) without storing the text; a plain std::streambuf would fail the
// first write instead, leaving the stream bad and later insertions nearly
// free.
class NullBuffer : public std::streambuf {
 protected:
  int_type overflow(int_type character) override {
    return traits_type::not_eof(character);
  }
  std::streamsize xsputn(const char_type* /*text*/,
                         std::streamsize count) override {
    return count;
  }
};

// Failed attempts per call of retry: enough that the work done once per
// call (copying the operation, the failure line) is spread thin.
constexpr std::uint32_t kAttemptsPerCall = 10000;

// One failed attempt with no pause, through the given `pause`: the
// operation is called, fails, "\n  retrying operation" goes to a stream
// that drops it and the pause of 0 ms is taken.
void failedAttempt(benchmark::State& state, const idioms::Pause& pause) {
  NullBuffer sink;
  std::ostream out(&sink);
  const idioms::Operation alwaysFails = [] { return false; };
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        idioms::retry(alwaysFails, 0, kAttemptsPerCall, out, pause));
  }
  // Shown as the time per attempt: iterations x attempts per call, divided
  // into the time taken, and inverted.
  state.counters["per_attempt"] = benchmark::Counter(
      kAttemptsPerCall, benchmark::Counter::kIsIterationInvariantRate |
                            benchmark::Counter::kInvert);
}

// The pause that the form of retry without a stream uses: with 0 ms,
// std::this_thread::sleep_for returns without a system call.
void failedAttemptSleepFor(benchmark::State& state) {
  failedAttempt(state, [](std::chrono::microseconds delay) {
    std::this_thread::sleep_for(delay);
  });
}

// No pause at all, to show what the call of sleep_for adds.
void failedAttemptNoPause(benchmark::State& state) {
  failedAttempt(state, [](std::chrono::microseconds /*delay*/) {});
}

// One failed attempt of the general form, with no wait, no observer and no
// output: what the loop itself costs an attempt, to set beside the
// fixed-pause routine above (which adds its progress line). `alwaysFails`
// returns one kind of failure; the kinds share the loop and should cost
// alike.
template <class AlwaysFails>
void generalFailedAttempt(benchmark::State& state, AlwaysFails alwaysFails) {
  idioms::RetryPolicy policy;
  policy.maxAttempts = kAttemptsPerCall;
  policy.backoff = idioms::fixedWait(std::chrono::nanoseconds(0));
  idioms::RetryOptions options;
  options.retryOnError = [](const std::error_code& /*code*/) {
    return idioms::RetryDecision::retry();
  };
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        idioms::retry(alwaysFails, policy, options).report);
  }
  state.counters["per_attempt"] = benchmark::Counter(
      kAttemptsPerCall, benchmark::Counter::kIsIterationInvariantRate |
                            benchmark::Counter::kInvert);
}

void registerGeneralFailedAttempts(bool quick) {
  const std::error_code refused =
      std::make_error_code(std::errc::connection_refused);
  for (auto* general : {
           benchmark::RegisterBenchmark("retry_failed_attempt/general_form",
                                        [](benchmark::State& state) {
                                          generalFailedAttempt(
                                              state, [] { return false; });
                                        }),
           benchmark::RegisterBenchmark(
               "retry_failed_attempt/general_form_optional",
               [](benchmark::State& state) {
                 generalFailedAttempt(state,
                                      [] { return std::optional<int>(); });
               }),
           benchmark::RegisterBenchmark(
               "retry_failed_attempt/general_form_outcome",
               [](benchmark::State& state) {
                 generalFailedAttempt(state, [] { return idioms::fail(0); });
               }),
           benchmark::RegisterBenchmark(
               "retry_failed_attempt/general_form_error_code",
               [refused](benchmark::State& state) {
                 generalFailedAttempt(state, [refused] { return refused; });
               }),
           benchmark::RegisterBenchmark(
               "retry_failed_attempt/general_form_with_context",
               [](benchmark::State& state) {
                 generalFailedAttempt(state,
                                      [](const idioms::Attempt& attempt) {
                                        return attempt.number == 0;
                                      });
               }),
       }) {
    general->Unit(benchmark::kMicrosecond);
    if (!quick) {
      general->Repetitions(5)->DisplayAggregatesOnly(true);
    }
  }
}

// The retry core's own share of a failed attempt: the machine told of a
// failure, then of the end of its zero wait, with no operation, no clock
// and no driver around it. Two steps per attempt, as every driver makes.
void machineFailedAttempt(benchmark::State& state) {
  idioms::RetryPolicy policy;
  policy.maxAttempts = kAttemptsPerCall;
  policy.backoff = idioms::fixedWait(std::chrono::nanoseconds(0));
  const idioms::RetryOptions options;
  const std::chrono::nanoseconds now{};
  for (auto _ : state) {
    idioms::RetryMachine machine(policy, options);
    idioms::RetryAction action = machine.step(now, idioms::RetryInput::start());
    while (action.kind == idioms::RetryAction::Kind::startAttempt) {
      action = machine.step(now, idioms::RetryInput::failed());
      if (action.kind == idioms::RetryAction::Kind::wait) {
        action = machine.step(now, idioms::RetryInput::waited());
      }
    }
    benchmark::DoNotOptimize(machine.report(now));
  }
  state.counters["per_attempt"] = benchmark::Counter(
      kAttemptsPerCall, benchmark::Counter::kIsIterationInvariantRate |
                            benchmark::Counter::kInvert);
}

// One wait of a BackoffSchedule of the jitter kind range(0), growing to a
// cap so that both the growth and the saturated path are timed.
void scheduleNext(benchmark::State& state) {
  const auto jitter = static_cast<idioms::Jitter>(state.range(0));
  idioms::BackoffSchedule schedule(
      {std::chrono::milliseconds(10), 2.0, std::chrono::seconds(2), jitter},
      12345);
  std::int64_t calls = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(schedule.next());
    // Starts again now and then, so that the run is not all at the cap.
    if (++calls % 16 == 0) {
      schedule.reset();
    }
  }
}

// One real pause of range(0) ms, taken the way retrydemo takes it: retry on
// std::cout with the real sleep, two attempts of an operation that always
// fails, so exactly one pause between them. The overshoot is the time the
// call took beyond the pause asked for; it includes the two attempts and
// their output, which cost well under a microsecond.
void realPause(benchmark::State& state) {
  const auto delayMs = static_cast<std::uint32_t>(state.range(0));
  const std::chrono::milliseconds requested(delayMs);
  const idioms::Operation alwaysFails = [] { return false; };
  NullBuffer sink;
  // The form of retry that writes to std::cout, without flooding the
  // benchmark's report.
  const idioms_testing::CoutRedirect redirect(&sink);
  std::vector<double> overshootUs;
  overshootUs.reserve(static_cast<std::size_t>(state.max_iterations));
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(idioms::retry(alwaysFails, delayMs, 2));
    const auto elapsed = std::chrono::steady_clock::now() - start;
    overshootUs.push_back(
        std::chrono::duration<double, std::micro>(elapsed - requested).count());
  }
  state.counters["overshoot_median_us"] = median(overshootUs);
  state.counters["overshoot_worst_us"] = maximum(overshootUs);
}

void registerBenchmarks(bool quick) {
  // The full form repeats each measurement and reports the spread of the
  // repetitions besides their mean and median.
  for (auto* attempt :
       {benchmark::RegisterBenchmark("retry_failed_attempt/sleep_for_pause",
                                     failedAttemptSleepFor),
        benchmark::RegisterBenchmark("retry_failed_attempt/no_pause",
                                     failedAttemptNoPause)}) {
    attempt->Unit(benchmark::kMicrosecond);
    if (!quick) {
      attempt->Repetitions(5)->DisplayAggregatesOnly(true);
    }
  }

  registerGeneralFailedAttempts(quick);
  auto* machine = benchmark::RegisterBenchmark("retry_failed_attempt/machine",
                                               machineFailedAttempt);
  machine->Unit(benchmark::kMicrosecond);
  if (!quick) {
    machine->Repetitions(5)->DisplayAggregatesOnly(true);
  }

  struct JitterCase {
    const char* name;
    idioms::Jitter jitter;
  };
  for (const JitterCase& jitterCase :
       {JitterCase{"none", idioms::Jitter::none},
        JitterCase{"full", idioms::Jitter::full},
        JitterCase{"equal", idioms::Jitter::equal},
        JitterCase{"decorrelated", idioms::Jitter::decorrelated}}) {
    benchmark::RegisterBenchmark(
        (std::string("backoff_next/") + jitterCase.name).c_str(), scheduleNext)
        ->Arg(static_cast<std::int64_t>(jitterCase.jitter));
  }

  // A fixed number of pauses for each length, so that the median and the
  // worst case are over a known sample: about 0.2 s, 0.5 s and 1 s in all.
  struct PauseCase {
    int delayMs;
    benchmark::IterationCount pauses;
  };
  const std::vector<PauseCase> cases =
      quick ? std::vector<PauseCase>{{1, 5}, {10, 2}, {100, 1}}
            : std::vector<PauseCase>{{1, 200}, {10, 50}, {100, 10}};
  for (const PauseCase& pauseCase : cases) {
    benchmark::RegisterBenchmark("retry_real_pause", realPause)
        ->ArgName("delay_ms")
        ->Arg(pauseCase.delayMs)
        ->Iterations(pauseCase.pauses)
        ->UseRealTime()
        ->Unit(benchmark::kMillisecond);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const bool quick = shortForm();
  // Google Benchmark keeps pointers into the arguments, so the flag added
  // for the short form lives until main returns.
  std::string shortFlag = quick ? "--benchmark_min_time=0.01" : "";
  std::vector<char*> arguments(argv, argv + argc);
  if (!shortFlag.empty()) {
    arguments.insert(arguments.begin() + 1, shortFlag.data());
  }
  int count = static_cast<int>(arguments.size());
  arguments.push_back(nullptr);

  registerBenchmarks(quick);
  benchmark::Initialize(&count, arguments.data());
  if (benchmark::ReportUnrecognizedArguments(count, arguments.data())) {
    return EXIT_FAILURE;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return EXIT_SUCCESS;
}
