// Retries a flaky fetch with the general form: growing, jittered waits, a
// time budget, one transient exception type, a value that comes back, and a
// shutdown that cancels a wait from another thread.

#include <chrono>
#include <cstdlib>
#include <idioms/retry.hpp>
#include <iostream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

using namespace std::chrono_literals;

namespace {

// Thrown when the service is too busy to answer: worth another try.
class ServiceBusy : public std::runtime_error {
 public:
  ServiceBusy() : std::runtime_error("service busy") {}
};

// A service that is busy twice, then has no answer yet, then answers.
class ConfigService {
 public:
  std::optional<std::string> fetch() {
    ++calls_;
    if (calls_ <= 2) {
      throw ServiceBusy();
    }
    if (calls_ == 3) {
      return std::nullopt;
    }
    return "timeout=30";
  }

 private:
  int calls_ = 0;
};

}  // namespace

int main() {
  // [snippet general-form]
  idioms::RetryPolicy policy;
  policy.maxAttempts = 6;
  policy.backoff = {10ms, 2.0, 200ms, idioms::Jitter::full};
  policy.maxElapsed = 2s;

  idioms::RetryOptions options;
  options.retryOn = idioms::retryOnExceptions<ServiceBusy>();
  // The observer sees attempt numbers, waits and reasons, never the
  // operation's arguments.
  options.observer = [](const idioms::RetryEvent& event) {
    if (event.kind == idioms::RetryEvent::Kind::attemptFailed) {
      std::cout << "attempt " << event.attempt << " failed"
                << (event.error ? " (threw)" : "") << '\n';
    }
  };

  // Fetching is safe to repeat: it changes nothing on the service.
  ConfigService service;
  const auto config =
      idioms::retry([&service] { return service.fetch(); }, policy, options);
  std::cout << "config: " << config.value.value_or("(none)") << " after "
            << config.report.attempts << " attempts\n";
  // [end snippet]

  // A worker that would wait a minute between attempts; shutdown cancels
  // it, and the wait ends at once.
  // [snippet cancel-worker]
  idioms::CancelSource shutdown;
  idioms::RetryOptions patient;
  patient.cancel = shutdown.token();
  idioms::RetryPolicy slow;
  slow.backoff = idioms::fixedWait(1min);
  idioms::RetryReport workerReport;
  std::thread worker([&] {
    workerReport = idioms::retry([] { return false; }, slow, patient).report;
  });
  std::this_thread::sleep_for(20ms);
  shutdown.cancel();
  worker.join();
  std::cout << "worker stopped: " << idioms::toString(workerReport.reason)
            << " after " << workerReport.attempts << " attempt\n";
  // [end snippet]

  const bool ok = config.value == "timeout=30" && config.report.attempts == 4 &&
                  workerReport.reason == idioms::StopReason::cancelled &&
                  workerReport.elapsed < 30s;
  return ok ? EXIT_SUCCESS : EXIT_FAILURE;
}
