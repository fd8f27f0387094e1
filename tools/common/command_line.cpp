/*
 * Splits a command line into options and turns their text into numbers, throwing on whatever does
 * not fit. OptionReader keeps one index into the argument list and moves it by one or two per
 * option, so a caller repeats next() until it returns nothing. The names and values it yields are
 * views into the arguments, ready to be passed to parseDecimal, which leaves the wording of a
 * refusal to badValue.
 */
#include "tools/common/command_line.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace idioms::tools {

OptionReader::OptionReader(const std::vector<std::string_view>& arguments,
                           std::vector<std::string_view> valueOptions)
    : arguments_(arguments), valueOptions_(std::move(valueOptions)) {}

std::optional<Option> OptionReader::next() {
  if (index_ == arguments_.size()) {
    return std::nullopt;
  }
  std::string_view name = arguments_[index_++];
  if (name.substr(0, 2) != "--") {
    throw std::invalid_argument("unexpected argument '" + std::string(name) +
                                "'");
  }
  // Only the first "=" splits, so "--b=1=2" gives the name "--b" and the value "1=2".
  const std::size_t equals = name.find('=');
  const bool inlineValue = equals != std::string_view::npos;
  std::string_view value;
  if (inlineValue) {
    value = name.substr(equals + 1);
    name = name.substr(0, equals);
  }
  // Handled before the lookup, so --help need not be listed in valueOptions_ and leaves the next
  // argument unread.
  if (name == "--help") {
    if (inlineValue) {
      throw std::invalid_argument("--help takes no value");
    }
    return Option{name, {}};
  }
  if (std::find(valueOptions_.begin(), valueOptions_.end(), name) ==
      valueOptions_.end()) {
    throw std::invalid_argument("unknown option " + std::string(name));
  }
  if (!inlineValue) {
    if (index_ == arguments_.size()) {
      throw std::invalid_argument("missing value for " + std::string(name));
    }
    value = arguments_[index_++];
  }
  return Option{name, value};
}

std::invalid_argument badValue(std::string_view option, std::string_view text) {
  return std::invalid_argument("bad value for " + std::string(option) + ": '" +
                               std::string(text) + "'");
}

double parseDecimal(std::string_view option, std::string_view text) {
  double value = 0.0;
  const char* const end = text.data() + text.size();
  const auto [rest, error] = std::from_chars(text.data(), end, value);
  // from_chars stops quietly at the first character it cannot use, so `rest` catches "1,5"; it
  // accepts "inf" and "nan", which isfinite then turns away.
  if (text.empty() || error != std::errc{} || rest != end ||
      !std::isfinite(value)) {
    throw badValue(option, text);
  }
  return value;
}

}  // namespace idioms::tools
