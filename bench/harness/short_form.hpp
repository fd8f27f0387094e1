// Whether the benchmarks run in their short form, which only proves that
// they still work: set IDIOMS_BENCH_SHORT to anything but "" or "0".

#ifndef IDIOMS_BENCH_HARNESS_SHORT_FORM_HPP
#define IDIOMS_BENCH_HARNESS_SHORT_FORM_HPP

#include <cstdlib>
#include <string>

namespace idioms::bench {

// Reads the environment: call it before the program starts threads of its own.
inline bool shortForm() {
  // NOLINTNEXTLINE(concurrency-mt-unsafe)
  const char* value = std::getenv("IDIOMS_BENCH_SHORT");
  const std::string text = value == nullptr ? "" : value;
  return !text.empty() && text != "0";
}

}  // namespace idioms::bench

#endif  // IDIOMS_BENCH_HARNESS_SHORT_FORM_HPP
