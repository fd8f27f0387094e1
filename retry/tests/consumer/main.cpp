// Calls the installed retry routine with operations of its own and reports
// through the exit status whether it behaved as documented.

#include <chrono>
#include <cstdlib>
#include <retry/retry.hpp>
#include <sstream>

int main() {
  int calls = 0;
  const idioms::Operation connect = [&calls] { return ++calls == 3; };
  const bool connected = idioms::retry(connect, 10, 5);

  std::ostringstream out;
  int pauses = 0;
  const bool gaveUp = !idioms::retry(
      [] { return false; }, 10, 2, out,
      [&pauses](std::chrono::microseconds /*delay*/) { ++pauses; });

  const bool ok = connected && calls == 3 && gaveUp && pauses == 1 &&
                  out.str() ==
                      "\n  retrying operation\n  retrying operation"
                      "\n  operation failed after 2 retries\n";
  return ok ? EXIT_SUCCESS : EXIT_FAILURE;
}
