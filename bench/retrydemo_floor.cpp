// The floor that retrydemo is measured against: retrydemo's bytes, in the
// same order, and its six pauses of 500 ms in the same places, with nothing
// between the program and the system. Each text is one write(2) call, each
// pause one nanosleep call (the call std::this_thread::sleep_for makes), and
// the program is linked statically.
//
// The first run fails five times and pauses after each failure but the
// last; the second fails twice, pausing after each, and succeeds. The bytes
// equal retrydemo's, which the benchmark checks. Exits with 1 when a write
// fails, 0 otherwise.

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <string_view>

namespace {

// One text to write, and whether a pause follows it.
struct Step {
  std::string_view text;
  bool pauseAfter;
};

constexpr std::string_view kRetrying = "\n  retrying operation";
constexpr std::array<Step, 9> kSteps{{
    {kRetrying, true},
    {kRetrying, true},
    {kRetrying, true},
    {kRetrying, true},
    {kRetrying, false},
    {"\n  operation failed after 5 retries\n", false},
    {kRetrying, true},
    {kRetrying, true},
    {"\n  operation succeeded\n", false},
}};

// Pauses for 500 ms, going on after a signal handler interrupts the sleep.
void pauseHalfASecond() {
  timespec remaining{0, 500'000'000};
  while (nanosleep(&remaining, &remaining) != 0 && errno == EINTR) {
  }
}

}  // namespace

int main() {
  bool ok = true;
  for (const Step& step : kSteps) {
    const ssize_t written =
        ::write(STDOUT_FILENO, step.text.data(), step.text.size());
    ok = ok && written == static_cast<ssize_t>(step.text.size());
    if (step.pauseAfter) {
      pauseHalfASecond();
    }
  }
  return ok ? EXIT_SUCCESS : EXIT_FAILURE;
}
