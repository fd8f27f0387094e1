/*
 * Starts a program repeatedly, judges what each process left behind and sums the verdicts into one
 * report. runAndJudge hands the plan to runAll, whose threads share a run counter and call
 * runOnce, which launches the process and passes its result to judgeRun. Each outcome is stored
 * under its run number, and only after all threads have been joined does a single thread count
 * them, so the report does not depend on the order in which runs finish. describe then turns that
 * report into text.
 */
#include "testing/fanout/runs.hpp"

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <exception>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "testing/perturb/trace.hpp"

namespace idioms_testing::fanout {

// The order of the checks decides which reason is reported: a run that was killed and also wrote
// to standard error is described by its signal only.
Verdict judgeRun(const ProcessResult& result) {
  if (result.termSignal != 0) {
    return {"ended by signal " + std::to_string(result.termSignal), {}};
  }
  if (result.exitCode != 0) {
    return {"exit status " + std::to_string(result.exitCode), {}};
  }
  if (!result.err.empty()) {
    return {"wrote to standard error: \"" + escape(result.err) + "\"", {}};
  }
  return checkOutput(result.out);
}

namespace {

// What one run came to; the result is kept only for a failed run.
struct Outcome {
  bool pinned = false;
  Verdict verdict;
  ProcessResult result;
};

Outcome runOnce(const std::string& path, const RunPlan& plan, int run,
                int pinnedCpu) {
  ProcessOptions options;
  options.arguments = plan.arguments;
  Outcome outcome;
  // The test for a positive pinEvery comes first because it also guards the modulo against zero.
  // With pinEvery 3, runs 0, 3 and 6 are pinned.
  outcome.pinned = plan.pinEvery > 0 && run % plan.pinEvery == 0;
  if (outcome.pinned) {
    options.cpu = pinnedCpu;
  }
  if (!plan.perturbLibrary.empty()) {
    options.environment = perturb::environment(
        plan.perturbLibrary, plan.firstSeed + static_cast<std::uint64_t>(run),
        false);
  }
  outcome.result = runProcess(path, options);
  outcome.verdict = judgeRun(outcome.result);
  if (outcome.verdict.ok()) {
    outcome.result = {};
  }
  return outcome;
}

// Runs `plan.runs` runs on `plan.jobs` threads, each thread taking the next
// run number until none is left, and returns the outcomes by run number.
// The first exception a run throws stops the others from starting new runs
// and is thrown again once every thread has ended.
std::vector<Outcome> runAll(const std::string& path, const RunPlan& plan,
                            int pinnedCpu) {
  // Sized in full before any thread starts, so the vector never reallocates and each thread can
  // write its own element without a lock.
  std::vector<Outcome> outcomes(static_cast<std::size_t>(plan.runs));
  std::atomic<int> next{0};
  std::atomic<bool> stop{false};
  std::mutex errorMutex;
  std::exception_ptr error;
  const auto work = [&] {
    try {
      // The counter hands each number to one thread only and may pass plan.runs: with 3 runs and 2
      // jobs, 0 to 2 are run, and drawing 3 and 4 ends the two threads.
      for (int run = next++; run < plan.runs && !stop; run = next++) {
        outcomes[static_cast<std::size_t>(run)] =
            runOnce(path, plan, run, pinnedCpu);
      }
    } catch (...) {
      const std::lock_guard<std::mutex> lock(errorMutex);
      if (!error) {
        error = std::current_exception();
      }
      stop = true;
    }
  };

  std::vector<std::thread> jobs;
  try {
    // Counts from 1 because the calling thread does a share of the work itself; with one job no
    // thread is created.
    for (int job = 1; job < plan.jobs; ++job) {
      jobs.emplace_back(work);
    }
  } catch (...) {
    // Threads already started must be joined before the exception leaves, since destroying a
    // joinable std::thread ends the process.
    stop = true;
    for (std::thread& job : jobs) {
      job.join();
    }
    throw;
  }
  work();
  for (std::thread& job : jobs) {
    job.join();
  }
  // Read without the mutex, as the joins above have ended every other thread that could write it.
  if (error) {
    std::rethrow_exception(error);
  }
  return outcomes;
}

}  // namespace

RunReport runAndJudge(const std::string& path, const RunPlan& plan) {
  const int pinnedCpu = plan.pinEvery > 0 ? firstAllowedCpu() : 0;
  std::vector<Outcome> outcomes = runAll(path, plan, pinnedCpu);

  RunReport report;
  for (int run = 0; run < plan.runs; ++run) {
    Outcome& outcome = outcomes[static_cast<std::size_t>(run)];
    ++report.runs;
    report.pinnedRuns += outcome.pinned ? 1 : 0;
    if (outcome.verdict.ok()) {
      OrderingCount& count = report.orderings[outcome.verdict.signature];
      // Runs are visited in ascending order, so the first one to reach a new entry has the lowest
      // number.
      if (count.runs++ == 0) {
        count.firstRun = run;
      }
      continue;
    }
    ++report.failures;
    if (report.firstFailures.size() < plan.keptFailures) {
      std::optional<std::uint64_t> seed;
      if (!plan.perturbLibrary.empty()) {
        // Must stay the same sum as in runOnce, or the reported seed would not repeat the run:
        // firstSeed 100 and run 7 give 107 in both.
        seed = plan.firstSeed + static_cast<std::uint64_t>(run);
      }
      report.firstFailures.push_back({run, outcome.pinned, seed,
                                      std::move(*outcome.verdict.error),
                                      std::move(outcome.result)});
    }
  }
  return report;
}

int firstAllowedCpu() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (::sched_getaffinity(0, sizeof cpus, &cpus) != 0) {
    throw std::system_error(errno, std::generic_category(),
                            "sched_getaffinity");
  }
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(static_cast<std::size_t>(cpu), &cpus)) {
      return cpu;
    }
  }
  throw std::runtime_error("no CPU is allowed for this process");
}

int allowedCpuCount() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  if (::sched_getaffinity(0, sizeof cpus, &cpus) != 0) {
    // Unlike firstAllowedCpu, a failed query here falls back to one CPU instead of throwing.
    return 1;
  }
  return std::max(1, CPU_COUNT(&cpus));
}

std::string describe(const RunReport& report) {
  std::ostringstream text;
  text << "runs: " << report.runs << " (" << report.pinnedRuns
       << " on one CPU)\nfailures: " << report.failures
       << "\ndistinct orderings: " << report.orderings.size() << '\n';
  for (const FailedRun& failure : report.firstFailures) {
    text << "run " << failure.run << (failure.pinned ? " (one CPU)" : "");
    if (failure.seed) {
      text << " (seed " << *failure.seed << ')';
    }
    text << ": " << failure.reason << "\n  stdout: \""
         << escape(failure.result.out) << "\"\n  stderr: \""
         << escape(failure.result.err) << "\"\n";
  }
  return text.str();
}

}  // namespace idioms_testing::fanout
