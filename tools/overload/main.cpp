// Simulates a server under a passing overload and clients that retry
// against it under eight strategies, or (--scenario shards) a client of
// shards one of which goes down under three arrangements of circuit
// breakers, and writes what each second saw as CSV.

#include <iostream>

#include "tools/common/run_tool.hpp"
#include "tools/overload/report.hpp"

int main(int argc, char* argv[]) {
  // A run may fail for want of memory: the largest run that the options
  // allow queues a few million attempts, a few hundred megabytes.
  return idioms::tools::runTool("overload", idioms::overload::kUsage, argc,
                                argv, idioms::overload::parseOptions,
                                [](const idioms::overload::Options& options) {
                                  idioms::overload::writeCsv(std::cout,
                                                             options);
                                });
}
