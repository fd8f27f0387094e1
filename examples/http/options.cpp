/*
 * Turns argv into an Options in one pass from left to right. parseOptions finds an option's row in
 * kNumbers, readNumber checks its text against that row, and store writes the checked value to the
 * matching field. The first refusal ends the pass, so fields set by earlier arguments stay changed
 * in the caller's Options.
 */
#include "options.hpp"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace http {
namespace {

struct Bounds {
  std::string_view name;
  unsigned long long low;
  unsigned long long high;
};

constexpr Bounds kTimeout{"--timeout", 1, 3'600'000};
constexpr Bounds kAttempts{"--attempts", 1, 100};
constexpr Bounds kMaxHint{"--max-hint", 1, 3'600'000};
constexpr Bounds kMaxBody{"--max-body", 1, 1ULL << 30};
constexpr Bounds kNumbers[] = {kTimeout, kAttempts, kMaxHint, kMaxBody};

// Reads `text` as a value of `bounds` into `value`; returns why it is
// refused, or an empty string.
std::string readNumber(const Bounds& bounds, const std::string& text,
                       unsigned long long& value) {
  if (text.empty() ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return "bad value for " + std::string(bounds.name) + ": '" + text + "'";
  }
  // strtoull reports overflow through errno but does not reset it, so an old ERANGE would refuse a
  // good value. The digits-only test above matters too: strtoull would accept "-1" and wrap it to
  // a huge number.
  errno = 0;
  value = std::strtoull(text.c_str(), nullptr, 10);
  if (errno == ERANGE || value > bounds.high) {
    return std::string(bounds.name) + " must be at most " +
           std::to_string(bounds.high);
  }
  if (value < bounds.low) {
    return std::string(bounds.name) + " must be at least " +
           std::to_string(bounds.low);
  }
  return "";
}

void store(std::string_view name, unsigned long long value, Options& options) {
  if (name == kTimeout.name) {
    options.timeout = std::chrono::milliseconds(value);
  } else if (name == kAttempts.name) {
    options.attempts = static_cast<std::uint32_t>(value);
  } else if (name == kMaxHint.name) {
    options.maxHint = std::chrono::milliseconds(value);
  } else {
    // Takes every name not matched above, which is only --max-body; a new row in kNumbers needs
    // its own branch, or it would overwrite this field.
    options.maxBody = static_cast<std::size_t>(value);
  }
}

}  // namespace

std::string parseOptions(int argc, char** argv, Options& options) {
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--help") {
      options.help = true;
      continue;
    }
    if (argument.rfind('-', 0) != 0) {
      if (!options.url.empty()) {
        return "unexpected argument '" + argument + "'";
      }
      options.url = argument;
      continue;
    }
    const std::size_t equals = argument.find('=');
    const std::string name = argument.substr(0, equals);
    const Bounds* bounds = nullptr;
    for (const Bounds& candidate : kNumbers) {
      bounds = candidate.name == name ? &candidate : bounds;
    }
    if (bounds == nullptr) {
      return "unknown option " + name;
    }
    std::string text;
    if (equals != std::string::npos) {
      text = argument.substr(equals + 1);
    } else if (i + 1 < argc) {
      // The next argument is the value whatever it looks like: "--timeout --help" is refused as a
      // bad value '--help'. Advancing i keeps it from being read again as a URL.
      text = argv[++i];
    } else {
      return "missing value for " + name;
    }
    unsigned long long value = 0;
    if (std::string reason = readNumber(*bounds, text, value);
        !reason.empty()) {
      return reason;
    }
    store(bounds->name, value, options);
  }
  if (options.url.empty() && !options.help) {
    return "no URL";
  }
  return "";
}

}  // namespace http
