// Simulates many clients contending for one record under five backoff
// strategies and writes the mean write calls and completion times as CSV.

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
  std::cerr << "contention: write error: " << reason << '\n';
  return EXIT_FAILURE;
}

}  // namespace

int main(int argc, char* argv[]) {
  using idioms::contention::kUsage;

  // argv[0], the program's name, may be missing altogether.
  const std::vector<std::string_view> arguments(argc > 0 ? argv + 1 : argv,
                                                argv + argc);
  idioms::contention::Options options;
  try {
    options = idioms::contention::parseOptions(arguments);
  } catch (const std::invalid_argument& error) {
    std::cerr << "contention: " << error.what() << "; " << kUsage << '\n';
    return kUsageStatus;
  }

  if (options.help) {
    std::cout << kUsage << '\n';
    return finishOutput();
  }
  try {
    idioms::contention::writeCsv(std::cout, options);
  } catch (const std::exception& error) {
    // Out of memory, for a number of clients far beyond what fits.
    finishOutput();
    std::cerr << "contention: cannot run the simulation: " << error.what()
              << '\n';
    return EXIT_FAILURE;
  }
  return finishOutput();
}
