/*
 * Starts the program one process after another, turns each result into a verdict, and adds that
 * verdict to a report. Good runs are counted by their signature; bad ones are counted too, but
 * only the first few keep their output, so memory stays bounded however long the plan is. The
 * report is plain data until describe turns it into text.
 */
#include "runs.hpp"

#include <sched.h>

#include <cerrno>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace idioms::fanout {

// The signal is tested first so that a killed run is reported by its signal and not by an exit
// status.
Verdict judgeRun(const testing::ProcessResult& result) {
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

RunReport runAndJudge(const std::string& path, const RunPlan& plan) {
  testing::ProcessOptions options;
  options.arguments = plan.arguments;
  // Looked up once and only when some run is to be pinned, so a plan with pinEvery 0 cannot fail
  // here.
  const int pinnedCpu = plan.pinEvery > 0 ? firstAllowedCpu() : 0;

  RunReport report;
  for (int run = 0; run < plan.runs; ++run) {
    // With pinEvery 3, runs 0, 3, 6 and so on are pinned: 25 of 75. The test for a positive value
    // also prevents a division by zero.
    const bool pinned = plan.pinEvery > 0 && run % plan.pinEvery == 0;
    if (pinned) {
      options.cpu = pinnedCpu;
    } else {
      // The same options serve every run, so without the reset a run after a pinned one would stay
      // pinned.
      options.cpu.reset();
    }
    testing::ProcessResult result = testing::runProcess(path, options);
    Verdict verdict = judgeRun(result);
    ++report.runs;
    report.pinnedRuns += pinned ? 1 : 0;
    if (verdict.ok()) {
      ++report.orderings[verdict.signature];
      continue;
    }
    ++report.failures;
    if (report.firstFailures.size() < plan.keptFailures) {
      report.firstFailures.push_back(
          {run, pinned, std::move(*verdict.error), std::move(result)});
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

std::string describe(const RunReport& report) {
  std::ostringstream text;
  text << "runs: " << report.runs << " (" << report.pinnedRuns
       << " on one CPU)\nfailures: " << report.failures
       << "\ndistinct orderings: " << report.orderings.size() << '\n';
  for (const FailedRun& failure : report.firstFailures) {
    text << "run " << failure.run << (failure.pinned ? " (one CPU)" : "")
         << ": " << failure.reason << "\n  stdout: \""
         << escape(failure.result.out) << "\"\n  stderr: \""
         << escape(failure.result.err) << "\"\n";
  }
  return text.str();
}

}  // namespace idioms::fanout
