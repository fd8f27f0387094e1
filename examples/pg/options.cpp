/*
 * Walks argv once and fills the caller's Options. Words without a leading "--" can only be the
 * connection string, and the rest are looked up by name in one table that holds each number's
 * field and bounds. The first problem ends the walk and comes back as text, with whatever was read
 * before it already stored. A help flag does not end the walk, so a bad argument after it is still
 * refused.
 */
#include "options.hpp"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

namespace pg {
namespace {

struct NumberOption {
  std::string_view name;
  int Options::*field;
  long low;
  long high;
};

constexpr NumberOption kNumbers[] = {
    {"--threads", &Options::threads, 1, 64},
    {"--accounts", &Options::accounts, 2, 10000},
    {"--transfers", &Options::transfers, 1, 10000},
    {"--reconnect-seconds", &Options::reconnectSeconds, 1, 600},
    {"--statement-timeout", &Options::statementTimeoutMs, 1, 600000},
};

// Reads `text` as option's value into `options`; returns why it is refused,
// or an empty string.
std::string readNumber(const NumberOption& option, const std::string& text,
                       Options& options) {
  // strtol alone would skip leading blanks, take a sign and stop quietly at trailing letters, so
  // "-5", " 5" and "5x" are turned away here.
  if (text.empty() ||
      text.find_first_not_of("0123456789") != std::string::npos) {
    return "bad value for " + std::string(option.name) + ": '" + text + "'";
  }
  errno = 0;
  const long value = std::strtol(text.c_str(), nullptr, 10);
  // ERANGE catches digits too many for a long. Every upper bound in the table fits an int, so the
  // cast below loses nothing.
  if (errno == ERANGE || value > option.high) {
    return std::string(option.name) + " must be at most " +
           std::to_string(option.high);
  }
  if (value < option.low) {
    return std::string(option.name) + " must be at least " +
           std::to_string(option.low);
  }
  options.*option.field = static_cast<int>(value);
  return "";
}

}  // namespace

std::string parseOptions(int argc, char** argv, Options& options) {
  bool haveConninfo = false;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--help") {
      options.help = true;
      continue;
    }
    if (argument.rfind("--", 0) != 0) {
      if (haveConninfo) {
        return "unexpected argument '" + argument + "'";
      }
      options.conninfo = argument;
      haveConninfo = true;
      continue;
    }
    // Without "=", `equals` is npos and substr takes the whole argument as the name.
    const std::size_t equals = argument.find('=');
    const std::string name = argument.substr(0, equals);
    const NumberOption* option = nullptr;
    for (const NumberOption& candidate : kNumbers) {
      option = candidate.name == name ? &candidate : option;
    }
    if (option == nullptr) {
      return "unknown option " + name;
    }
    std::string value;
    if (equals != std::string::npos) {
      value = argument.substr(equals + 1);
    } else if (i + 1 < argc) {
      // The next word is taken whatever it looks like: "--threads --help" is refused as a bad
      // value.
      value = argv[++i];
    } else {
      return "missing value for " + name;
    }
    if (std::string reason = readNumber(*option, value, options);
        !reason.empty()) {
      return reason;
    }
  }
  return "";
}

}  // namespace pg
