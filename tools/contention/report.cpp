#include "tools/contention/report.hpp"

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <ios>
#include <locale>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "tools/contention/simulation.hpp"

namespace idioms::contention {
namespace {

// Returns `text` read as a decimal number of type T, or throws
// std::invalid_argument naming `option`. No sign, no spaces, nothing after
// the digits, nothing beyond T's range.
template <typename T>
T parseNumber(std::string_view option, std::string_view text) {
  T value{};
  const char* const end = text.data() + text.size();
  const auto [rest, error] = std::from_chars(text.data(), end, value);
  if (text.empty() || error != std::errc{} || rest != end) {
    throw std::invalid_argument("bad value for " + std::string(option) + ": '" +
                                std::string(text) + "'");
  }
  return value;
}

// As parseNumber, for a count from 1 to `most`.
std::size_t parseCount(std::string_view option, std::string_view text,
                       std::size_t most) {
  const auto count = parseNumber<std::size_t>(option, text);
  if (count == 0) {
    throw std::invalid_argument(std::string(option) + " must be at least 1");
  }
  if (count > most) {
    throw std::invalid_argument(std::string(option) + " must be at most " +
                                std::to_string(most) + ", not " +
                                std::to_string(count) +
                                ": a run that large would take days");
  }
  return count;
}

std::vector<std::size_t> parseClientList(std::string_view text) {
  std::vector<std::size_t> clients;
  for (;;) {
    const std::size_t comma = text.find(',');
    clients.push_back(
        parseCount("--clients", text.substr(0, comma), kMaxClients));
    if (comma == std::string_view::npos) {
      return clients;
    }
    text.remove_prefix(comma + 1);
  }
}

}  // namespace

Options parseOptions(const std::vector<std::string_view>& arguments) {
  Options options;
  for (std::size_t index = 0; index < arguments.size(); ++index) {
    std::string_view name = arguments[index];
    if (name.substr(0, 2) != "--") {
      throw std::invalid_argument("unexpected argument '" + std::string(name) +
                                  "'");
    }
    const std::size_t equals = name.find('=');
    const bool inlineValue = equals != std::string_view::npos;
    std::string_view value;
    if (inlineValue) {
      value = name.substr(equals + 1);
      name = name.substr(0, equals);
    }
    if (name == "--help") {
      if (inlineValue) {
        throw std::invalid_argument("--help takes no value");
      }
      options.help = true;
      continue;
    }
    if (name != "--clients" && name != "--trials" && name != "--seed") {
      throw std::invalid_argument("unknown option " + std::string(name));
    }
    if (!inlineValue) {
      if (index + 1 == arguments.size()) {
        throw std::invalid_argument("missing value for " + std::string(name));
      }
      value = arguments[++index];
    }

    if (name == "--clients") {
      options.clients = parseClientList(value);
    } else if (name == "--trials") {
      options.trials = parseCount(name, value, kMaxTrials);
    } else {
      options.seed = parseNumber<std::uint64_t>(name, value);
    }
  }
  return options;
}

void writeCsv(std::ostream& out, const Options& options, const RowDone& onRow) {
  // Each row is formatted in the classic locale, whatever the stream's, so
  // that the decimal point is always a point and numbers never get grouped.
  std::ostringstream row;
  row.imbue(std::locale::classic());
  row.setf(std::ios::fixed, std::ios::floatfield);
  row.precision(2);

  out << kCsvHeader << '\n';
  const std::size_t total = options.clients.size() * strategies().size();
  std::size_t done = 0;
  for (const std::size_t clients : options.clients) {
    for (const Strategy& strategy : strategies()) {
      const Measurement measurement =
          measure(strategy, clients, options.trials, options.seed);
      row.str("");
      row << clients << ',' << strategy.name << ',' << measurement.calls << ','
          << measurement.completionMs << '\n';
      out << row.str();
      if (onRow) {
        onRow(++done, total);
      }
    }
  }
}

}  // namespace idioms::contention
