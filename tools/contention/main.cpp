// Simulates many clients contending for one record under five backoff
// strategies and writes the mean write calls and completion times as CSV.
// When standard error is a terminal, a run that takes more than a few
// seconds shows how far it has got there.

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <exception>
#include <iostream>

#include "tools/common/run_tool.hpp"
#include "tools/contention/progress.hpp"
#include "tools/contention/report.hpp"

namespace {

// How long a run goes before it shows its progress.
constexpr std::chrono::seconds kQuietFor{3};

void run(const idioms::contention::Options& options) {
  idioms::contention::Progress progress(std::cerr, kQuietFor);
  idioms::contention::RowDone onRow;
  if (::isatty(STDERR_FILENO) == 1) {
    onRow = [&progress](std::size_t done, std::size_t total) {
      progress.rowDone(done, total);
    };
  }
  try {
    idioms::contention::writeCsv(std::cout, options, onRow);
  } catch (const std::exception&) {
    // Out of memory, for a number of clients far beyond what fits: the line
    // is blanked before the error is reported.
    progress.finish();
    throw;
  }
  progress.finish();
}

}  // namespace

int main(int argc, char* argv[]) {
  return idioms::tools::runTool("contention", idioms::contention::kUsage, argc,
                                argv, idioms::contention::parseOptions, run);
}
