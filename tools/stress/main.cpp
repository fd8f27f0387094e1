// Runs the built fanout program many times, checks every run against the
// ordering rules and reports the runs, the failures, how many of the valid
// orderings came up and the most common ones.
//
// Usage: fanout_stress [--perturb] [--seed N] [--jobs N] [--heatmap FILE]
//                      [RUNS [FANOUT]]
//   (RUNS defaults to 10000, or 20000 with --perturb; --help prints the
//   usage and what each option does, and runs nothing)
//
// Plain runs go one at a time, every fourth run confined to one CPU. With
// --perturb every run preloads the perturb_timing library, which delays
// thread starts and writes at random, seeded per run; the runs then go in
// parallel, two per CPU this process may use, since they spend much of
// their time asleep (--jobs sets how many at a time). The seeds are N,
// N+1, ... (--seed N; by default N is drawn at random), and the report
// prints them, so a failed run can be repeated alone. --heatmap writes, for
// gnuplot, how often each piece came at each position.
//
// Exits with 0 when every run obeyed the rules, 1 when one did not or the
// runs could not be made, and 2, with the reason and the usage on one line
// of standard error, for a command line it refuses.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iomanip>
#include <iostream>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "console/finish_output.hpp"
#include "testing/fanout/output_rules.hpp"
#include "testing/fanout/runs.hpp"
#include "testing/perturb/trace.hpp"
#include "testing/process.hpp"
#include "tools/common/run_tool.hpp"
#include "tools/stress/options.hpp"

namespace {

using idioms_testing::fanout::RunReport;

// Every fourth plain run shares one CPU among all threads, where they take
// turns and produce orderings that parallel runs rarely show.
constexpr int kPinEvery = 4;
// A perturbed run sleeps much of its time, so two share a CPU; on 2 CPUs
// that was quicker than one per CPU, and more ran slower on many CPUs.
constexpr int kPerturbedJobsPerCpu = 2;

constexpr std::string_view kName = "fanout_stress";
// The exit status of a run that failed (or could not be made), as contention
// has it; a refused command line exits with idioms::tools::kUsageStatus.
constexpr int kFailedStatus = 1;

// Writes the few orderings that came up most often, with their counts.
void printMostCommon(const RunReport& report) {
  std::vector<std::pair<int, std::string>> byCount;
  for (const auto& [signature, count] : report.orderings) {
    byCount.emplace_back(count.runs, signature);
  }
  std::sort(byCount.rbegin(), byCount.rend());
  const std::size_t shown = std::min<std::size_t>(byCount.size(), 5);
  std::cout << "most common orderings (1-5 messages, T started thread, "
               "/ line break, S started tasks, E blank line):\n";
  for (std::size_t i = 0; i < shown; ++i) {
    std::cout << "  " << byCount[i].second << "  " << byCount[i].first << '\n';
  }
}

// Writes how many of the valid orderings came up, and after how many runs
// the last new one did, with a few points of the growth between. Returns
// false when a run was accepted with an ordering that validOrderings() does
// not hold, which would mean that the checker and the enumeration disagree.
bool printCoverage(const RunReport& report) {
  const std::vector<std::string> valid =
      idioms_testing::fanout::validOrderings();
  const std::set<std::string> validSet(valid.begin(), valid.end());
  std::vector<int> firstRuns;
  bool agree = true;
  for (const auto& [signature, count] : report.orderings) {
    if (validSet.count(signature) == 0) {
      std::cout << "accepted but not among the valid orderings: " << signature
                << '\n';
      agree = false;
      continue;
    }
    firstRuns.push_back(count.firstRun);
  }
  std::sort(firstRuns.begin(), firstRuns.end());

  std::cout << "coverage: " << firstRuns.size() << " of " << valid.size()
            << " valid orderings seen\n";
  const int stoppedAfter = firstRuns.empty() ? 0 : firstRuns.back() + 1;
  std::cout << "coverage stopped growing after " << stoppedAfter << " runs\n";

  std::cout << "coverage by runs:";
  const char* separator = " ";
  for (int step = 1000; step < report.runs; step *= 2) {
    const auto seen =
        std::lower_bound(firstRuns.begin(), firstRuns.end(), step) -
        firstRuns.begin();
    std::cout << separator << step << " -> " << seen;
    separator = ", ";
  }
  std::cout << separator << report.runs << " -> " << firstRuns.size() << '\n';
  return agree;
}

// Writes, as a matrix that gnuplot reads with "matrix columnheaders
// rowheaders", the share of good runs (in percent) in which each piece came
// at each position: one row per piece, one column per position from 1.
void writeHeatmap(const RunReport& report, const std::string& file) {
  using idioms_testing::fanout::kPieceCount;
  std::vector<std::vector<long>> counts(kPieceCount,
                                        std::vector<long>(kPieceCount, 0));
  long goodRuns = 0;
  for (const auto& [signature, count] : report.orderings) {
    const std::vector<std::size_t> pieces =
        idioms_testing::fanout::piecesOf(signature);
    for (std::size_t position = 0; position < pieces.size(); ++position) {
      counts.at(pieces[position]).at(position) += count.runs;
    }
    goodRuns += count.runs;
  }

  std::ofstream out(file);
  out << "piece";
  for (std::size_t position = 1; position <= kPieceCount; ++position) {
    out << '\t' << position;
  }
  out << '\n';
  for (std::size_t piece = 0; piece < kPieceCount; ++piece) {
    out << '"' << idioms_testing::fanout::pieceNames().at(piece) << '"';
    for (const long count : counts[piece]) {
      const double share = goodRuns == 0 ? 0.0
                                         : 100.0 * static_cast<double>(count) /
                                               static_cast<double>(goodRuns);
      out << '\t' << std::fixed << std::setprecision(2) << share;
    }
    out << '\n';
  }
  out.close();
  if (!out) {
    throw std::runtime_error("cannot write " + file);
  }
}

// Runs fanout once with the library tracing its delays and checks that it
// delayed every thread start (the worker's and the five tasks') and every
// piece's write, so that a program linked statically, where a preloaded
// library never loads, or a stream that bypasses fwrite cannot pass for a
// perturbed run. Returns why not, or nothing when it did.
std::optional<std::string> checkPerturbation(const std::string& path,
                                             const std::string& library) {
  constexpr std::size_t kThreads = 6;
  idioms_testing::ProcessOptions probe;
  probe.environment = idioms_testing::perturb::environment(library, 1, true);
  const idioms_testing::ProcessResult result =
      idioms_testing::runProcess(path, probe);
  const idioms_testing::fanout::Verdict verdict =
      idioms_testing::fanout::checkOutput(result.out);
  if (!verdict.ok()) {
    return "a traced run broke the rules: " + *verdict.error;
  }
  std::size_t starts = 0;
  std::size_t writes = 0;
  for (const idioms_testing::perturb::TraceEntry& entry :
       idioms_testing::perturb::parseTrace(result.err)) {
    starts += entry.delay == idioms_testing::perturb::Delay::start ? 1U : 0U;
    writes += entry.delay == idioms_testing::perturb::Delay::write ? 1U : 0U;
  }
  if (starts != kThreads || writes != verdict.signature.size()) {
    return "the perturbation library delayed " + std::to_string(starts) +
           " thread starts and " + std::to_string(writes) +
           " writes of a run, not " + std::to_string(kThreads) + " and " +
           std::to_string(verdict.signature.size()) +
           " (is fanout linked statically?)";
  }
  return std::nullopt;
}

}  // namespace

int main(int argc, char* argv[]) {
  using idioms::stress::kUsage;

  // argv[0], the program's name, may be missing altogether.
  const std::vector<std::string> args(argc > 0 ? argv + 1 : argv, argv + argc);
  idioms::stress::Options options;
  try {
    options = idioms::stress::parseOptions(args);
  } catch (const std::invalid_argument& problem) {
    return idioms::tools::refuseCommandLine(kName, problem.what(), kUsage);
  }
  if (options.help) {
    std::cout << kUsage << '\n' << idioms::stress::kHelp;
    return idioms::console::finishOutput(kName);
  }

  idioms_testing::fanout::RunPlan plan;
  plan.runs = static_cast<int>(options.runs);
  const std::string path = options.fanout.value_or(IDIOMS_FANOUT_PATH);

  if (options.perturb) {
#ifdef IDIOMS_PERTURB_TIMING_PATH
    plan.perturbLibrary = IDIOMS_PERTURB_TIMING_PATH;
#else
    return idioms::tools::refuseCommandLine(
        kName,
        "--perturb: this build has no perturb_timing library (sanitizer "
        "builds leave it out)",
        kUsage);
#endif
    plan.firstSeed = options.seed ? *options.seed : std::random_device{}();
    plan.jobs =
        idioms_testing::fanout::allowedCpuCount() * kPerturbedJobsPerCpu;
  } else {
    plan.pinEvery = kPinEvery;
  }
  if (options.jobs) {
    plan.jobs = static_cast<int>(*options.jobs);
  }

  try {
    if (options.perturb) {
      if (const std::optional<std::string> problem =
              checkPerturbation(path, plan.perturbLibrary)) {
        std::cerr << kName << ": " << *problem << '\n';
        return kFailedStatus;
      }
    }
    const auto start = std::chrono::steady_clock::now();
    const RunReport report = idioms_testing::fanout::runAndJudge(path, plan);
    const std::chrono::duration<double> took =
        std::chrono::steady_clock::now() - start;

    std::cout << "fanout: " << path << '\n';
    if (options.perturb) {
      std::cout << "perturbed by " << plan.perturbLibrary << ", seeds "
                << plan.firstSeed << " to "
                << plan.firstSeed + static_cast<std::uint64_t>(plan.runs - 1)
                << '\n';
    }
    std::cout << "time: " << std::fixed << std::setprecision(1) << took.count()
              << " s, " << plan.jobs << " runs at a time on "
              << idioms_testing::fanout::allowedCpuCount() << " CPUs\n"
              << std::defaultfloat << describe(report);
    if (options.perturb && !report.firstFailures.empty()) {
      std::cout << "repeat a failed run with: PERTURB_SEED=SEED LD_PRELOAD="
                << plan.perturbLibrary << ' ' << path << '\n';
    }
    const bool agree = printCoverage(report);
    printMostCommon(report);
    if (!options.heatmap.empty()) {
      writeHeatmap(report, options.heatmap);
    }
    return report.failures == 0 && agree ? EXIT_SUCCESS : kFailedStatus;
  } catch (const std::exception& failure) {
    std::cerr << kName << ": " << failure.what() << '\n';
    return kFailedStatus;
  }
}
