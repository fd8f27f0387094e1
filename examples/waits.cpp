// The waits between attempts: a policy of one's own, the schedule of waits as
// an object for code that schedules its own attempts, and an observer that
// shows the waits a run chose, on simulated time so that it takes no time.

#include <chrono>
#include <cstdlib>
#include <idioms/retry.hpp>
#include <iostream>
#include <vector>

using namespace std::chrono_literals;

int main() {
  bool ok = true;

  // [snippet custom-policy]
  idioms::RetryPolicy policy;
  policy.maxAttempts = 6;  // the first attempt and up to 5 retries
  // 50 ms, 100 ms, 200 ms... up to 1 s, each drawn uniformly from [0, v].
  policy.backoff = {50ms, 2.0, 1s, idioms::Jitter::full};
  policy.maxElapsed = 5s;      // the whole call, waits included
  policy.attemptTimeout = 2s;  // handed to each attempt as Attempt::timeout
  policy.maxRetryAfter = 10s;  // a server's longer hint is cut to 10 s
  // [end snippet]

  // [snippet backoff-schedule]
  // The nominal waits, without jitter: v(n) = min(cap, initial × 2^(n−1)).
  idioms::BackoffSchedule nominal({100ms, 2.0, 1s, idioms::Jitter::none},
                                  /*seed=*/1);
  for (int failure = 1; failure <= 5; ++failure) {
    std::cout << nominal.next() / 1ms << " ms ";  // whole milliseconds
  }
  std::cout << '\n';  // 100 ms 200 ms 400 ms 800 ms 1000 ms
  nominal.reset();    // after a success, the next wait is the first again
  // [end snippet]
  const std::vector<std::chrono::nanoseconds> expected{100ms, 200ms, 400ms,
                                                       800ms, 1s};
  for (const auto wait : expected) {
    ok = ok && nominal.next() == wait;
  }

  // Each kind of jitter stays within its bounds around v(n).
  idioms::BackoffSchedule full({100ms, 2.0, 1s, idioms::Jitter::full}, 7);
  idioms::BackoffSchedule equal({100ms, 2.0, 1s, idioms::Jitter::equal}, 7);
  for (const auto v : expected) {
    const auto fullWait = full.next();
    const auto equalWait = equal.next();
    ok = ok && fullWait >= 0ns && fullWait <= v && equalWait >= v / 2 &&
         equalWait <= v;
  }

  // [snippet observe-waits]
  idioms::ManualClock clock;  // simulated time: the waits take no time
  idioms::RetryOptions options;
  options.clock = &clock;
  options.seed = 42;  // the same jitter on every run
  options.observer = [](const idioms::RetryEvent& event) {
    if (event.kind == idioms::RetryEvent::Kind::waiting) {
      // A duration divided by 1ms is its count of whole milliseconds.
      std::cout << "wait " << event.wait / 1ms << " ms before attempt "
                << event.attempt + 1 << '\n';
    }
  };
  const auto result = idioms::retry([] { return false; }, policy, options);
  std::cout << idioms::toString(result.report.reason) << " after "
            << result.report.attempts << " attempts, "
            << result.report.waited / 1ms << " ms waited\n";
  // [end snippet]

  ok = ok && result.report.reason == idioms::StopReason::attemptsExhausted &&
       result.report.attempts == 6 &&
       result.report.waited <= 50ms + 100ms + 200ms + 400ms + 800ms &&
       clock.now() == result.report.waited;
  std::cout << (ok ? "waits: as documented\n" : "waits: UNEXPECTED\n");
  return ok ? EXIT_SUCCESS : EXIT_FAILURE;
}
