// How a run is told to preload perturb_timing, and the lines the library
// writes on standard error when asked to trace its delays: the one
// definition that the library, its tests and the stress tool share.
//
// A trace line is "perturb: KIND THREAD MICROSECONDS", KIND one of "start"
// (a new thread's delay before its routine), "creator" (the delay of a
// thread's next write after it started threads) and "write" (the delay
// before a write to stdout), THREAD the thread's number (the initial thread
// 0, the others in the order of pthread_create calls) and MICROSECONDS the
// delay drawn.

#ifndef IDIOMS_TESTING_PERTURB_TRACE_HPP
#define IDIOMS_TESTING_PERTURB_TRACE_HPP

#include <array>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

namespace idioms_testing::perturb {

// The environment variables the library reads: the seed of its delays (a
// decimal number; without it nothing is delayed), and whether to trace.
inline constexpr const char* kSeedVariable = "PERTURB_SEED";
inline constexpr const char* kTraceVariable = "PERTURB_TRACE";

inline constexpr std::string_view kTracePrefix = "perturb: ";

enum class Delay { start, creator, write };

inline constexpr std::array<std::string_view, 3> kDelayNames{"start", "creator",
                                                             "write"};

inline std::string_view nameOf(Delay delay) {
  return kDelayNames.at(static_cast<std::size_t>(delay));
}

// Returns the trace line, line break included, of a delay of `microseconds`
// that thread `thread` takes.
inline std::string traceLine(Delay delay, std::uint64_t thread,
                             std::int64_t microseconds) {
  std::string line(kTracePrefix);
  line += nameOf(delay);
  line += ' ';
  line += std::to_string(thread);
  line += ' ';
  line += std::to_string(microseconds);
  line += '\n';
  return line;
}

// One trace line, read back.
struct TraceEntry {
  Delay delay = Delay::start;
  std::uint64_t thread = 0;
  std::int64_t microseconds = 0;
};

// Returns the entries of the trace lines in `text` (what a run wrote to
// standard error) in their order, skipping every line that is no trace line.
inline std::vector<TraceEntry> parseTrace(std::string_view text) {
  std::vector<TraceEntry> entries;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (line.substr(0, kTracePrefix.size()) != kTracePrefix) {
      continue;
    }
    line.remove_prefix(kTracePrefix.size());
    const std::size_t space = line.find(' ');
    std::optional<Delay> delay;
    for (std::size_t kind = 0; kind < kDelayNames.size(); ++kind) {
      if (line.substr(0, space) == kDelayNames.at(kind)) {
        delay = static_cast<Delay>(kind);
      }
    }
    if (!delay || space == std::string_view::npos) {
      continue;
    }
    TraceEntry entry{*delay, 0, 0};
    const char* const last = line.data() + line.size();
    const auto [afterThread, threadError] =
        std::from_chars(line.data() + space + 1, last, entry.thread);
    if (threadError != std::errc{} || afterThread == last ||
        *afterThread != ' ') {
      continue;
    }
    const auto [afterDelay, delayError] =
        std::from_chars(afterThread + 1, last, entry.microseconds);
    if (delayError == std::errc{} && afterDelay == last) {
      entries.push_back(entry);
    }
  }
  return entries;
}

// Returns the environment entries ("NAME=value") that make a run preload
// `library`, delay with `seed` (nothing is delayed without one) and, when
// `trace`, write its trace lines.
inline std::vector<std::string> environment(const std::string& library,
                                            std::optional<std::uint64_t> seed,
                                            bool trace) {
  std::vector<std::string> entries{"LD_PRELOAD=" + library};
  if (seed) {
    entries.push_back(std::string(kSeedVariable) + '=' + std::to_string(*seed));
  }
  if (trace) {
    entries.push_back(std::string(kTraceVariable) + "=1");
  }
  return entries;
}

}  // namespace idioms_testing::perturb

#endif  // IDIOMS_TESTING_PERTURB_TRACE_HPP
