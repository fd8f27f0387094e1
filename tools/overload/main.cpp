// Simulates a server under a passing overload and clients that retry
// against it under five strategies, and writes what each second saw as CSV.

#include <cerrno>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "report.hpp"

namespace {

constexpr int kUsageStatus = 2;

// Flushes standard output and returns the exit status: 0 when everything
// written arrived, 1 (with the reason on standard error) when a write failed,
// so that output lost on a full disk or a closed stream is never reported as
// success.
int finishOutput() {
  errno = 0;
  std::cout.flush();
  if (std::cout) {
    return EXIT_SUCCESS;
  }
  const int error = errno;
  const std::string reason =
      error != 0 ? std::generic_category().message(error) : "unknown error";
  std::cerr << "overload: write error: " << reason << '\n';
  return EXIT_FAILURE;
}

}  // namespace

int main(int argc, char* argv[]) {
  using idioms::overload::kUsage;

  // argv[0], the program's name, may be missing altogether.
  const std::vector<std::string_view> arguments(argc > 0 ? argv + 1 : argv,
                                                argv + argc);
  idioms::overload::Options options;
  try {
    options = idioms::overload::parseOptions(arguments);
  } catch (const std::invalid_argument& error) {
    std::cerr << "overload: " << error.what() << "; " << kUsage << '\n';
    return kUsageStatus;
  }

  if (options.help) {
    std::cout << kUsage << '\n';
    return finishOutput();
  }
  try {
    idioms::overload::writeCsv(std::cout, options);
  } catch (const std::exception& error) {
    // Out of memory: the largest run that the options allow queues a few
    // million attempts, a few hundred megabytes.
    finishOutput();
    std::cerr << "overload: cannot run the simulation: " << error.what()
              << '\n';
    return EXIT_FAILURE;
  }
  return finishOutput();
}
