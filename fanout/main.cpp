// Hands five messages to other threads in two stages: first to one worker
// thread that writes them all, then to one asynchronous task per message.
// Every text is written with a single insertion into std::cout. The C++
// standard promises only that threads inserting into the synchronised
// std::cout at the same time do not race, not that their characters do not
// interleave. What keeps each text whole here is libstdc++ with glibc: one
// insertion into the synchronised std::cout is one fwrite to C's stdout,
// made under that stream's lock. The process tests check that this holds,
// so messages may swap places but never tear.

#include <cstddef>
#include <cstdlib>
#include <functional>
#include <future>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "console/finish_output.hpp"

namespace {

using Messages = std::vector<std::string>;

// Flushes standard output and returns the exit status for a run that
// otherwise went well: 1, with the reason on standard error, when a write
// failed.
int finishOutput() { return idioms::console::finishOutput("fanout"); }

// Reports a thread or task that the system could not start. What did start
// has finished by now; its output is flushed first so that nothing it wrote
// is lost, and a write error is reported as well.
int reportStartFailure(const std::system_error& failure) {
  finishOutput();
  std::cerr << "fanout: cannot start thread: " << failure.code().message()
            << '\n';
  return EXIT_FAILURE;
}

}  // namespace

int main() {
  const Messages messages{"\n  msg #1", "\n  msg #2", "\n  msg #3",
                          "\n  msg #4", "\n  msg #5"};

  // Takes the list by value: the worker owns its copy, so main's list stays
  // untouched for the second stage.
  // NOLINTNEXTLINE(performance-unnecessary-value-param)
  const auto printAll = [](Messages list) {
    for (const std::string& message : list) {
      std::cout << message;
    }
  };
  const std::function<void(Messages)> printAllTask = printAll;

  // The worker gets copies of the wrapper and the list, never main's own:
  // stage two still needs the list, and nothing is shared but std::cout.
  std::thread worker;
  try {
    worker = std::thread(printAllTask, messages);
  } catch (const std::system_error& failure) {
    return reportStartFailure(failure);
  }
  std::cout << "\n  started thread";
  worker.join();
  std::cout << "\n";

  // Asked for explicitly: a deferred task would run only inside its get(),
  // one after another in list order, and stage two would show nothing
  // running side by side.
  std::vector<std::future<void>> futures;
  futures.reserve(messages.size());
  std::optional<std::system_error> startFailure;
  for (const std::string& message : messages) {
    const auto printOne = [message] { std::cout << message; };
    try {
      futures.push_back(std::async(std::launch::async, printOne));
    } catch (const std::system_error& failure) {
      startFailure = failure;
      break;
    }
  }
  if (!startFailure) {
    std::cout << "\n  started one thread for each item";
  }

  // Every future is waited on before the blank line, which therefore always
  // comes last; an error a task raised passes out of main unchanged.
  // Indexed on purpose, with the size read on every pass: the loop takes
  // each future by its place in the list, as this program shows it, and a
  // range-for would hide that.
  // NOLINTNEXTLINE(modernize-loop-convert)
  for (std::size_t index = 0; index < futures.size(); ++index) {
    futures[index].get();
  }
  if (startFailure) {
    return reportStartFailure(*startFailure);
  }
  std::cout << "\n\n";
  return finishOutput();
}
