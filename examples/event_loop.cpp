// Many retries at once on one thread, driven by an event loop of its own:
// a timer list and nothing but the standard library. The retry rules all
// come from idioms::RetryMachine; the loop only starts what it is told to
// start and reports how it ended, which is all any event loop has to do.
//
// Each of 100 clients calls a flaky service whose answers take 1 to 3 ms
// and fail one time in three; a client gives up after four attempts. The
// outcomes are drawn from a generator seeded per client, so the summary is
// the same on every run.

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <idioms/retry.hpp>
#include <iostream>
#include <map>
#include <memory>
#include <queue>
#include <random>
#include <thread>
#include <utility>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// A single-threaded loop: tasks run at their time, in order; run() returns
// when none is left.
class EventLoop {
 public:
  void at(Clock::time_point when, std::function<void()> task) {
    timers_.push(Timer{when, next_++, std::move(task)});
  }

  void run() {
    while (!timers_.empty()) {
      Timer timer = timers_.top();
      timers_.pop();
      std::this_thread::sleep_until(timer.when);
      timer.task();
    }
  }

 private:
  struct Timer {
    Clock::time_point when;
    std::uint64_t order;  // keeps tasks due at the same time in order
    std::function<void()> task;
    bool operator>(const Timer& other) const {
      return when != other.when ? when > other.when : order > other.order;
    }
  };
  std::priority_queue<Timer, std::vector<Timer>, std::greater<>> timers_;
  std::uint64_t next_ = 0;
};

// [snippet event-loop-driver]
// Drives one retry on the loop: each action of the machine becomes a call
// of the attempt or a timer, and each end of one becomes the next input.
// `startAttempt` begins an attempt and calls its completion with whether it
// succeeded, later, from the loop.
class LoopRetry {
 public:
  using Completion = std::function<void(bool succeeded)>;
  using StartAttempt = std::function<void(const idioms::Attempt&, Completion)>;

  LoopRetry(EventLoop& loop, const idioms::RetryPolicy& policy,
            const idioms::RetryOptions& options, StartAttempt startAttempt,
            std::function<void(const idioms::RetryReport&)> done)
      : loop_(loop),
        machine_(policy, options),
        startAttempt_(std::move(startAttempt)),
        done_(std::move(done)) {}

  void start() { apply(machine_.step(now(), idioms::RetryInput::start())); }

 private:
  static std::chrono::nanoseconds now() {
    return Clock::now().time_since_epoch();
  }

  void apply(const idioms::RetryAction& action) {
    switch (action.kind) {
      case idioms::RetryAction::Kind::startAttempt:
        startAttempt_(machine_.attempt(), [this](bool succeeded) {
          apply(machine_.step(now(), succeeded ? idioms::RetryInput::succeeded()
                                               : idioms::RetryInput::failed()));
        });
        break;
      case idioms::RetryAction::Kind::wait:
        loop_.at(Clock::now() + action.wait, [this] {
          apply(machine_.step(now(), idioms::RetryInput::waited()));
        });
        break;
      case idioms::RetryAction::Kind::done:
        done_(machine_.report(now()));
        break;
      case idioms::RetryAction::Kind::interrupt:
      case idioms::RetryAction::Kind::none:
        break;  // this loop never cancels a retry
    }
  }

  EventLoop& loop_;
  idioms::RetryMachine machine_;
  StartAttempt startAttempt_;
  std::function<void(const idioms::RetryReport&)> done_;
};
// [end snippet]

}  // namespace

int main() {
  constexpr int kClients = 100;
  EventLoop loop;
  idioms::RetryPolicy policy;
  policy.maxAttempts = 4;
  policy.backoff = {std::chrono::milliseconds(2), 2.0,
                    std::chrono::milliseconds(20), idioms::Jitter::full};
  idioms::RetryOptions options;

  std::vector<std::unique_ptr<std::mt19937>> services;
  std::vector<std::unique_ptr<LoopRetry>> retries;
  std::map<idioms::StopReason, int> reasons;
  std::uint32_t attempts = 0;
  for (int client = 0; client < kClients; ++client) {
    services.push_back(
        std::make_unique<std::mt19937>(static_cast<std::uint32_t>(client)));
    std::mt19937& service = *services.back();
    auto callService = [&loop, &service](const idioms::Attempt&,
                                         LoopRetry::Completion completion) {
      const auto latency = std::chrono::milliseconds(1 + service() % 3);
      const bool succeeded = service() % 3 != 0;
      loop.at(Clock::now() + latency, [completion = std::move(completion),
                                       succeeded] { completion(succeeded); });
    };
    retries.push_back(std::make_unique<LoopRetry>(
        loop, policy, options, callService,
        [&reasons, &attempts](const idioms::RetryReport& report) {
          ++reasons[report.reason];
          attempts += report.attempts;
        }));
  }
  for (const auto& retry : retries) {
    retry->start();
  }
  const Clock::time_point began = Clock::now();
  loop.run();
  const auto took = Clock::now() - began;

  std::cout << kClients << " retries on one thread, " << attempts
            << " attempts:";
  for (const auto& [reason, count] : reasons) {
    std::cout << ' ' << count << ' ' << idioms::toString(reason);
  }
  std::cout << '\n';
  // Sequential retries would take at least the sum of their attempts'
  // latencies; run together they take about the longest one.
  const bool concurrent = took < std::chrono::milliseconds(attempts);
  std::cout << (concurrent ? "they ran concurrently\n"
                           : "they did not overlap\n");
  return reasons[idioms::StopReason::succeeded] > 0 && concurrent
             ? EXIT_SUCCESS
             : EXIT_FAILURE;
}
