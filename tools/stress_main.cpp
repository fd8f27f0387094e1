// Runs the built fanout program many times, a share of the runs confined to
// one CPU, checks every run against the ordering rules and reports the runs,
// the failures and how many distinct orderings came up.
//
// Usage: fanout_stress [RUNS [FANOUT]]   (RUNS defaults to 10000)

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

#include "runs.hpp"

namespace {

constexpr int kDefaultRuns = 10000;
// Every fourth run shares one CPU among all threads, where they take turns
// and produce orderings that parallel runs rarely show.
constexpr int kPinEvery = 4;

// Parses a positive run count, or returns 0 when `text` is not one.
int parseRuns(const std::string& text) {
  try {
    std::size_t used = 0;
    const int runs = std::stoi(text, &used);
    return used == text.size() && runs > 0 ? runs : 0;
  } catch (const std::exception&) {
    return 0;
  }
}

// Writes the few orderings that came up most often, with their counts.
void printMostCommon(const idioms::fanout::RunReport& report) {
  std::vector<std::pair<int, std::string>> byCount;
  for (const auto& [signature, count] : report.orderings) {
    byCount.emplace_back(count, signature);
  }
  std::sort(byCount.rbegin(), byCount.rend());
  const std::size_t shown = std::min<std::size_t>(byCount.size(), 5);
  std::cout << "most common orderings (1-5 messages, T started thread, "
               "/ line break, S started tasks, E blank line):\n";
  for (std::size_t i = 0; i < shown; ++i) {
    std::cout << "  " << byCount[i].second << "  " << byCount[i].first << '\n';
  }
}

}  // namespace

int main(int argc, char* argv[]) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() > 2) {
    std::cerr << "usage: fanout_stress [RUNS [FANOUT]]\n";
    return 2;
  }
  idioms::fanout::RunPlan plan;
  plan.runs = args.empty() ? kDefaultRuns : parseRuns(args[0]);
  plan.pinEvery = kPinEvery;
  if (plan.runs == 0) {
    std::cerr << "fanout_stress: RUNS must be a positive number, not \""
              << args[0] << "\"\n";
    return 2;
  }
  const std::string path = args.size() == 2 ? args[1] : FANOUT_PATH;

  try {
    const idioms::fanout::RunReport report =
        idioms::fanout::runAndJudge(path, plan);
    std::cout << "fanout: " << path << '\n' << describe(report);
    printMostCommon(report);
    return report.failures == 0 ? EXIT_SUCCESS : EXIT_FAILURE;
  } catch (const std::exception& failure) {
    std::cerr << "fanout_stress: " << failure.what() << '\n';
    return 2;
  }
}
