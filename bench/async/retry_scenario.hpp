// The work of one batch of retries, the same for every side that the
// asynchronous benchmarks compare: each retry makes four attempts, of which
// the first three fail with a code that the classifier calls transient, and
// waits between them; each attempt completes by a post to the io_context, as
// a real one would through the reactor. The scenario also counts what the
// sides did, so that a batch whose retries did not all do their work fails
// instead of being timed.

#ifndef IDIOMS_BENCH_ASYNC_RETRY_SCENARIO_HPP
#define IDIOMS_BENCH_ASYNC_RETRY_SCENARIO_HPP

#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <system_error>
#include <utility>

#include "idioms/retry/network_errors.hpp"
#include "idioms/retry/policy.hpp"

namespace idioms::bench {

constexpr std::uint32_t kFailures = 3;  // then the fourth attempt succeeds
constexpr std::uint32_t kAttempts = kFailures + 1;
// The wait after each failed attempt, jittered or not.
constexpr std::chrono::milliseconds kRetryWait{1};

// One batch of retries on `io`: the attempts the sides start, and the ends
// they report.
class RetryScenario {
 public:
  explicit RetryScenario(asio::io_context& io) : io_(io) {}

  // Starts attempt number `number` of a retry, which completes `handler`
  // with connection_refused for the first kFailures and with success after,
  // through a post.
  template <class Handler>
  void attempt(std::uint32_t number, Handler&& handler) {
    ++attempts_;
    asio::post(io_, [number, h = std::forward<Handler>(handler)]() mutable {
      h(number <= kFailures ? std::error_code(asio::error::connection_refused)
                            : std::error_code());
    });
  }

  // The same attempt as an Asio initiating function, completed through any
  // token with void(std::error_code): for coroutines.
  template <class Token>
  auto asyncAttempt(std::uint32_t number, Token&& token) {
    return asio::async_initiate<Token, void(std::error_code)>(
        [scenario = this](auto handler, std::uint32_t n) {
          scenario->attempt(n, std::move(handler));
        },
        token, number);
  }

  // Records the end of one retry: its code, and whether the side saw the
  // attempt count it should have (for a side that reports one).
  void ended(std::error_code code, bool rightAttempts = true) {
    if (!code && rightAttempts) {
      ++succeeded_;
    } else {
      ++wrong_;
    }
  }

  // Whether each of `retries` retries ended once, with success, after its
  // four attempts.
  [[nodiscard]] bool allSucceeded(int retries) const {
    return succeeded_ == retries && wrong_ == 0 &&
           attempts_ == static_cast<long long>(retries) * kAttempts;
  }

  // Whether each of `retries` is in its first wait: one attempt each, and
  // none ended.
  [[nodiscard]] bool allInFirstWait(int retries) const {
    return attempts_ == retries && succeeded_ == 0 && wrong_ == 0;
  }

  // What happened, for the message of a batch that went wrong.
  void describe(std::ostream& out) const {
    out << succeeded_ << " succeeded, " << wrong_
        << " ended wrongly (a set code or a wrong attempt count), " << attempts_
        << " attempts";
  }

 private:
  asio::io_context& io_;
  long long attempts_ = 0;
  int succeeded_ = 0;
  int wrong_ = 0;
};

// The classification every side uses: the library's own classifier for the
// usual transient network errors, which calls connection_refused transient.
// The code written by hand calls the same classifier, so that both pay for
// the same decision.
inline const ErrorClassifier& transientNetworkErrors() {
  static const ErrorClassifier classifier = retryOnTransientNetworkErrors();
  return classifier;
}

// asyncRetry's policy for the scenario: kAttempts attempts and waits of
// `wait`, fixed or jittered (Jitter::full: uniform in [0, wait]).
inline RetryPolicy scenarioPolicy(std::chrono::nanoseconds wait,
                                  Jitter jitter = Jitter::none) {
  RetryPolicy policy;
  policy.maxAttempts = kAttempts;
  policy.backoff = jitter == Jitter::none ? fixedWait(wait)
                                          : Backoff{wait, 1.0, wait, jitter};
  return policy;
}

// asyncRetry's options for the scenario: the classifier, and no seed, so
// that a jittered run draws a seed of its own as a caller's would.
inline RetryOptions scenarioOptions() {
  RetryOptions options;
  options.retryOnError = transientNetworkErrors();
  return options;
}

}  // namespace idioms::bench

#endif  // IDIOMS_BENCH_ASYNC_RETRY_SCENARIO_HPP
