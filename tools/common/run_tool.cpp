#include "tools/common/run_tool.hpp"

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <functional>
#include <iostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace idioms::tools {

std::vector<std::string_view> programArguments(int argc, char* argv[]) {
  return {argc > 0 ? argv + 1 : argv, argv + argc};
}

int refuseCommandLine(std::string_view name, std::string_view reason,
                      std::string_view usage) {
  std::cerr << name << ": " << reason << "; " << usage << '\n';
  return kUsageStatus;
}

int finishOutput(std::string_view name) {
  errno = 0;
  std::cout.flush();
  if (std::cout) {
    return EXIT_SUCCESS;
  }
  const int error = errno;
  const std::string reason =
      error != 0 ? std::generic_category().message(error) : "unknown error";
  std::cerr << name << ": write error: " << reason << '\n';
  return EXIT_FAILURE;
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
    finishOutput(name);
    std::cerr << name << ": cannot run the simulation: " << error.what()
              << '\n';
    return EXIT_FAILURE;
  }
  return finishOutput(name);
}

}  // namespace idioms::tools
