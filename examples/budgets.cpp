// A retry budget shared by the calls to one server: while the server keeps
// failing, the budget runs low and refuses retries, so that the client sends
// little more than its first attempts.

#include <chrono>
#include <cstdlib>
#include <idioms/retry.hpp>
#include <iostream>
#include <vector>

using namespace std::chrono_literals;

int main() {
  // [snippet shared-budget]
  // One budget for every call to one server; it must outlive the calls.
  idioms::TokenBucketBudget budget({/*maxTokens=*/10, /*tokenRatio=*/0.1});
  idioms::RetryOptions options;
  options.budget = &budget;
  idioms::RetryPolicy policy;
  policy.maxAttempts = 3;
  policy.backoff = idioms::fixedWait(1ms);

  // The server is down: each failure takes a token, and retries go ahead
  // only while more than half of the 10 tokens remain.
  for (int call = 1; call <= 3; ++call) {
    const auto report =
        idioms::retry([] { return false; }, policy, options).report;
    std::cout << "call " << call << ": " << idioms::toString(report.reason)
              << " after " << report.attempts << " attempts, "
              << budget.tokens() << " tokens left\n";
  }
  // call 1: attemptsExhausted after 3 attempts, 7 tokens left
  // call 2: budgetExhausted after 2 attempts, 5 tokens left
  // call 3: budgetExhausted after 1 attempts, 4 tokens left
  // [end snippet]

  // Successes give back tokenRatio each: ten of them, one token.
  for (int call = 0; call < 10; ++call) {
    (void)idioms::retry([] { return true; }, policy, options);
  }
  bool ok = budget.tokens() == 5;

  // [snippet ratio-budget]
  // At most 10% more attempts than requests over the last 30 s, plus 5
  // retries a second for a client with few requests.
  idioms::RatioBudget ratio({/*retryRatio=*/0.1, /*minRetriesPerSecond=*/5,
                             /*window=*/30s});
  options.budget = &ratio;
  // [end snippet]
  const auto report =
      idioms::retry([] { return false; }, policy, options).report;
  ok = ok && report.attempts == 3;

  std::cout << (ok ? "budgets: as documented\n" : "budgets: UNEXPECTED\n");
  return ok ? EXIT_SUCCESS : EXIT_FAILURE;
}
