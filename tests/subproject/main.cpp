// Calls the retry routine of a parent project's idioms subproject and reports
// through the exit status whether it behaved as documented.

#include <chrono>
#include <cstdlib>
#include <idioms/retry.hpp>
#include <sstream>

int main() {
  int calls = 0;
  std::ostringstream log;
  const bool connected =
      idioms::retry([&calls] { return ++calls == 2; }, 0, 5, log,
                    [](std::chrono::microseconds /*delay*/) {});
  const bool ok =
      connected && calls == 2 &&
      log.str() == "\n  retrying operation\n  operation succeeded\n";
  return ok ? EXIT_SUCCESS : EXIT_FAILURE;
}
