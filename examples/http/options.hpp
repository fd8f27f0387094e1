// http_get's command line.

#ifndef HTTP_GET_OPTIONS_HPP
#define HTTP_GET_OPTIONS_HPP

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>

namespace http {

inline constexpr const char* kUsage =
    "http_get [--timeout MS] [--attempts N] [--max-hint MS] "
    "[--max-body BYTES] URL";

struct Options {
  std::chrono::milliseconds timeout{5000};   // per attempt
  std::uint32_t attempts = 4;                // in all
  std::chrono::milliseconds maxHint{10000};  // the longest Retry-After waited
  std::size_t maxBody = 1 << 20;             // bytes; a longer body is refused
  std::string url;
  bool help = false;
};

// Reads the command line into `options`. Returns an empty string, or why it
// is refused, naming the option ("--timeout must be at most 3600000",
// "bad value for --attempts: 'x'", "unknown option --x", "no URL"). Each
// number is a whole decimal number within its bounds: --timeout and
// --max-hint 1 to 3600000 ms, --attempts 1 to 100, --max-body 1 to
// 1073741824 bytes.
std::string parseOptions(int argc, char** argv, Options& options);

}  // namespace http

#endif  // HTTP_GET_OPTIONS_HPP
