/*
 * Turns the command line into checked Options and prints the measurements of a run as CSV.
 * parseOptions bounds each count as it is read and then weighs the run as a whole, because two
 * counts within their limits can still multiply to far too much. writeCsv checks no limits itself:
 * it takes the client counts in order, measures the strategies for each, and writes a row as soon
 * as its means are known.
 */
#include "tools/contention/report.hpp"

#include <cstddef>
#include <cstdint>
#include <ios>
#include <locale>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "tools/common/command_line.hpp"
#include "tools/contention/simulation.hpp"

namespace idioms::contention {
namespace {

// Returns `text` read as a decimal count from 1 to `most`, or throws
// std::invalid_argument naming `option`.
std::size_t parseCount(std::string_view option, std::string_view text,
                       std::size_t most) {
  const auto count = tools::parseInteger<std::size_t>(option, text);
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

// An empty piece, as in "5,,6" or after the comma of "5,", reaches parseCount as empty text and is
// refused there.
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

// Throws std::invalid_argument unless the run of `options` takes at most
// kMostWork: each limit alone lets through runs of months.
void checkWork(const Options& options) {
  // The sum is a double, so a long list cannot make it wrap round to a small number.
  double work = 0.0;
  for (const std::size_t clients : options.clients) {
    const auto count = static_cast<double>(clients);
    work += count * count * static_cast<double>(options.trials);
  }
  if (work > kMostWork) {
    std::ostringstream reason;
    // Fixed notation without decimals prints 124000000000 where the default format would give
    // 1.24e+11.
    reason.imbue(std::locale::classic());
    reason.setf(std::ios::fixed, std::ios::floatfield);
    reason.precision(0);
    reason << "the run's work would be " << work
           << " (clients squared x trials, summed over the client counts), "
              "more than the 10000000000 allowed (about 20 minutes of "
              "simulation)";
    throw std::invalid_argument(reason.str());
  }
}

}  // namespace

Options parseOptions(const std::vector<std::string_view>& arguments) {
  Options options;
  tools::OptionReader reader(arguments, {"--clients", "--trials", "--seed"});
  while (const std::optional<tools::Option> option = reader.next()) {
    if (option->name == "--help") {
      options.help = true;
    } else if (option->name == "--clients") {
      options.clients = parseClientList(option->value);
    } else if (option->name == "--trials") {
      options.trials = parseCount(option->name, option->value, kMaxTrials);
    } else {
      // What is left here is --seed; another name given to the reader needs a branch of its own,
      // or its value would be read as the seed.
      options.seed =
          tools::parseInteger<std::uint64_t>(option->name, option->value);
    }
  }
  // This waits for the loop's end because --trials may follow --clients or be overridden.
  checkWork(options);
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
      // Replacing the text keeps the locale and precision set above.
      row.str("");
      row << clients << ',' << strategy.name << ',' << measurement.calls << ','
          << measurement.completionMs << '\n';
      out << row.str();
      // Calling an empty std::function would throw std::bad_function_call.
      if (onRow) {
        onRow(++done, total);
      }
    }
  }
}

}  // namespace idioms::contention
