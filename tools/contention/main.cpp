// Simulates many clients contending for one record under five backoff
// strategies and writes the mean write calls and completion times as CSV.
// When standard error is a terminal, a run that takes more than a few
// seconds shows how far it has got there.

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <iostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "tools/contention/progress.hpp"
#include "tools/contention/report.hpp"

namespace {

constexpr int kUsageStatus = 2;

// How long a run goes before it shows its progress.
constexpr std::chrono::seconds kQuietFor{3};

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
  idioms::contention::Progress progress(std::cerr, kQuietFor);
  idioms::contention::RowDone onRow;
  if (::isatty(STDERR_FILENO) == 1) {
    onRow = [&progress](std::size_t done, std::size_t total) {
      progress.rowDone(done, total);
    };
  }
  try {
    idioms::contention::writeCsv(std::cout, options, onRow);
    progress.finish();
  } catch (const std::exception& error) {
    // Out of memory, for a number of clients far beyond what fits.
    progress.finish();
    finishOutput();
    std::cerr << "contention: cannot run the simulation: " << error.what()
              << '\n';
    return EXIT_FAILURE;
  }
  return finishOutput();
}
