/*
 * Takes a tool from argv to its exit status. Parsing comes first, then either the usage text or
 * the run, and finishOutput closes each path that got past parsing. Its result is the status
 * unless the run threw.
 */
#include "tools/common/run_tool.hpp"

#include <cstdlib>
#include <exception>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "console/finish_output.hpp"

namespace idioms::tools {

using console::finishOutput;

std::vector<std::string_view> programArguments(int argc, char* argv[]) {
  // With argc 0 both ends are argv, which gives an empty list; argv + 1 would start past the end.
  return {argc > 0 ? argv + 1 : argv, argv + argc};
}

int refuseCommandLine(std::string_view name, std::string_view reason,
                      std::string_view usage) {
  std::cerr << name << ": " << reason << "; " << usage << '\n';
  return kUsageStatus;
}

int runTool(
    std::string_view name, std::string_view usage, int argc, char* argv[],
    const std::function<bool(const std::vector<std::string_view>&)>& parse,
    const std::function<void()>& run) {
  bool help = false;
  try {
    help = parse(programArguments(argc, argv));
  } catch (const std::invalid_argument& error) {
    return refuseCommandLine(name, error.what(), usage);
  }

  if (help) {
    std::cout << usage << '\n';
    return finishOutput(name);
  }
  try {
    run();
  } catch (const std::exception& error) {
    // Called first so that a write error is reported ahead of the run's own; its result is dropped
    // because the status is a failure either way.
    finishOutput(name);
    std::cerr << name << ": cannot run the simulation: " << error.what()
              << '\n';
    return EXIT_FAILURE;
  }
  return finishOutput(name);
}

}  // namespace idioms::tools
