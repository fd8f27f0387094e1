// Retries a flaky "connect" with the fixed-pause routine: it fails twice and
// succeeds on its third call. A second run, with the progress lines going to
// a string and a pause that only counts, shows how a test drives the same
// routine without sleeping.

#include <chrono>
#include <cstdlib>
#include <idioms/retry.hpp>
#include <iostream>
#include <sstream>

int main() {
  // [snippet fixed-pause]
  int calls = 0;
  const idioms::Operation connect = [&calls] { return ++calls == 3; };
  const bool connected = idioms::retry(connect, /*delayMs=*/10,
                                       /*maxRetries=*/5);
  // [end snippet]

  // [snippet fixed-pause-test]
  std::ostringstream log;
  int pauses = 0;
  const bool gaveUp = !idioms::retry(
      [] { return false; }, /*delayMs=*/10, /*maxRetries=*/2, log,
      [&pauses](std::chrono::microseconds /*delay*/) { ++pauses; });
  // [end snippet]

  const bool ok = connected && calls == 3 && gaveUp && pauses == 1 &&
                  log.str() ==
                      "\n  retrying operation\n  retrying operation"
                      "\n  operation failed after 2 retries\n";
  std::cout << (ok ? "connect: as documented\n" : "connect: UNEXPECTED\n");
  return ok ? EXIT_SUCCESS : EXIT_FAILURE;
}
