// Reading a tool's command line: options as `--name value` or
// `--name=value`, with --help taking no value, and the decimal numbers they
// carry. Every refusal is a std::invalid_argument whose message says what is
// wrong, to be shown as "NAME: MESSAGE; usage: ...".

#ifndef IDIOMS_TOOLS_COMMAND_LINE_HPP
#define IDIOMS_TOOLS_COMMAND_LINE_HPP

#include <charconv>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <vector>

namespace idioms::tools {

// One option read from the command line: its name with the leading "--",
// and its value (empty for --help).
struct Option {
  std::string_view name;
  std::string_view value;
};

// Yields the options of a command line one at a time. Every argument must be
// an option; each option but --help takes a value, either after "=" in the
// same argument or as the next argument. Views `arguments`, which must
// outlive the reader, and the strings that `valueOptions` views.
class OptionReader {
 public:
  // `valueOptions` names (with "--") the options that take a value; any
  // other name but --help is refused.
  OptionReader(const std::vector<std::string_view>& arguments,
               std::vector<std::string_view> valueOptions);

  // Returns the next option, or nothing after the last. Throws
  // std::invalid_argument with "unexpected argument 'x'" for an argument
  // that does not start with "--", "--help takes no value", "unknown option
  // --x" and "missing value for --x".
  std::optional<Option> next();

 private:
  const std::vector<std::string_view>& arguments_;
  std::vector<std::string_view> valueOptions_;
  std::size_t index_ = 0;
};

// Returns the refusal of `text` as the value of `option`: "bad value for
// OPTION: 'TEXT'".
std::invalid_argument badValue(std::string_view option, std::string_view text);

// Returns `text` read as a decimal integer of type T, or nothing. No sign
// for an unsigned T, no "+", no spaces, nothing after the digits, nothing
// beyond T's range.
template <typename T>
std::optional<T> readInteger(std::string_view text) {
  T value{};
  const char* const end = text.data() + text.size();
  const auto [rest, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc{} || rest != end) {
    return std::nullopt;
  }
  return value;
}

// Returns `text` read as by readInteger, or throws badValue(option, text).
template <typename T>
T parseInteger(std::string_view option, std::string_view text) {
  const std::optional<T> value = readInteger<T>(text);
  if (!value) {
    throw badValue(option, text);
  }
  return *value;
}

// Returns `text` read as a finite decimal number, or throws
// badValue(option, text). A sign is allowed, spaces and "inf" or "nan" are
// not.
double parseDecimal(std::string_view option, std::string_view text);

}  // namespace idioms::tools

#endif  // IDIOMS_TOOLS_COMMAND_LINE_HPP
