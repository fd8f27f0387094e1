// Calls the installed greeting library, and idioms::retry directly, which
// greeting's interface brings along; reports through the exit status whether
// both behaved as documented.

#include <chrono>
#include <cstdlib>
#include <greeting/greeting.hpp>
#include <idioms/retry.hpp>
#include <sstream>

int main() {
  int calls = 0;
  std::ostringstream log;
  const bool greeted =
      greeting::greetPatiently([&calls] { return ++calls == 2; }, log);
  const bool direct = idioms::retry([] { return true; }, 0, 1, log,
                                    [](std::chrono::microseconds /*delay*/) {});
  const bool ok = greeted && direct && calls == 2 &&
                  log.str() ==
                      "\n  retrying operation\n  operation succeeded\n"
                      "\n  operation succeeded\n";
  return ok ? EXIT_SUCCESS : EXIT_FAILURE;
}
