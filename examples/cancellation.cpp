// Time budgets and cancellation: a budget for the whole call and a timeout
// for each attempt, on simulated time so that the figures are exact; and a
// cancel handed on to a blocking call that the loop itself cannot interrupt.

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <idioms/retry.hpp>
#include <iostream>
#include <mutex>
#include <thread>

using namespace std::chrono_literals;

namespace {

// A blocking read on which nothing ever arrives; close() ends it at once.
class Channel {
 public:
  // Waits for a message until `timeout` has passed or the channel is closed;
  // returns whether one came (never, here).
  bool read(std::chrono::nanoseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    closedChanged_.wait_for(lock, timeout, [this] { return closed_; });
    return false;
  }

  void close() {
    {
      const std::lock_guard<std::mutex> lock(mutex_);
      closed_ = true;
    }
    closedChanged_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable closedChanged_;
  bool closed_ = false;
};

}  // namespace

int main() {
  bool ok = true;

  // [snippet time-budget]
  idioms::ManualClock clock;  // simulated time, so that the figures are exact
  idioms::RetryOptions options;
  options.clock = &clock;
  idioms::RetryPolicy policy;
  policy.maxAttempts = 10;
  policy.backoff = idioms::fixedWait(1s);
  policy.maxElapsed = 10s;     // for the whole call, from the first attempt
  policy.attemptTimeout = 3s;  // for each attempt, within what is left
  const auto result = idioms::retry(
      [&clock](const idioms::Attempt& attempt) {
        // A duration divided by 1s is its count of whole seconds.
        std::cout << "attempt " << attempt.number << ": "
                  << *attempt.timeLeft / 1s << " s left, timeout "
                  << *attempt.timeout / 1s << " s\n";
        clock.advance(*attempt.timeout);  // a call that runs into its timeout
        return false;
      },
      policy, options);
  std::cout << idioms::toString(result.report.reason) << " after "
            << result.report.attempts << " attempts, "
            << result.report.elapsed / 1s << " s\n";
  // attempt 1: 10 s left, timeout 3 s
  // attempt 2: 6 s left, timeout 3 s
  // attempt 3: 2 s left, timeout 2 s
  // deadlineReached after 3 attempts, 10 s
  // [end snippet]
  ok = ok && result.report.reason == idioms::StopReason::deadlineReached &&
       result.report.attempts == 3 && result.report.elapsed == 10s;

  Channel channel;
  idioms::RetryReport report;
  // [snippet cancel-callback]
  idioms::CancelSource shutdown;
  idioms::RetryOptions cancellable;
  cancellable.cancel = shutdown.token();
  idioms::RetryPolicy patient;
  patient.attemptTimeout = 1min;
  const auto readMessage = [&channel](const idioms::Attempt& attempt) {
    // The loop cannot interrupt a call that blocks: hand the cancel on to
    // what can end it.
    const idioms::CancelCallback onCancel(attempt.cancel,
                                          [&channel] { channel.close(); });
    return channel.read(*attempt.timeout);
  };
  std::thread worker([&] {
    report = idioms::retry(readMessage, patient, cancellable).report;
  });
  std::this_thread::sleep_for(20ms);
  shutdown.cancel();  // closes the channel: the read returns at once
  worker.join();
  std::cout << "worker: " << idioms::toString(report.reason) << '\n';
  // [end snippet]
  ok = ok && report.reason == idioms::StopReason::cancelled &&
       report.elapsed < 30s;

  std::cout << (ok ? "cancellation: as documented\n"
                   : "cancellation: UNEXPECTED\n");
  return ok ? EXIT_SUCCESS : EXIT_FAILURE;
}
