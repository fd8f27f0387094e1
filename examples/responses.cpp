// Retries a request whose failures come back as responses, not exceptions:
// the attempt judges each response itself. A 503 with a Retry-After hint is
// retried after the hint, other 5xx answers after the policy's wait, and a
// 4xx is final. After giving up, the last response is still there to read.

#include <chrono>
#include <cstdlib>
#include <idioms/retry.hpp>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

using namespace std::chrono_literals;

namespace {

struct Response {
  int status = 0;
  std::chrono::seconds retryAfter{};  // 0 when the server gave no hint
  std::string body;
};

// A server that answers from a script, one response a request.
class ScriptedServer {
 public:
  explicit ScriptedServer(std::vector<Response> script)
      : script_(std::move(script)) {}

  Response get(std::chrono::nanoseconds /*timeout*/) {
    return script_.at(next_++ % script_.size());
  }

 private:
  std::vector<Response> script_;
  std::size_t next_ = 0;
};

// Gets one response, retrying as the response itself says.
idioms::RetryResult<Response, Response> getWithRetries(ScriptedServer& server) {
  idioms::RetryPolicy policy;
  policy.maxAttempts = 4;
  policy.backoff = {10ms, 2.0, 100ms, idioms::Jitter::full};
  policy.maxElapsed = 10s;
  policy.attemptTimeout = 2s;
  policy.maxRetryAfter = 3s;  // a longer hint is cut to 3 s

  // [snippet outcome-attempt]
  return idioms::retry(
      [&server](const idioms::Attempt& attempt) {
        Response response = server.get(*attempt.timeout);
        if (response.status == 503 && response.retryAfter.count() > 0) {
          const auto hint = response.retryAfter;
          return idioms::fail(std::move(response),
                              idioms::RetryDecision::retryAfter(hint));
        }
        if (response.status >= 500) {
          return idioms::fail(std::move(response));
        }
        if (response.status >= 400) {
          // The request itself is wrong: asking again cannot help.
          return idioms::fail(std::move(response),
                              idioms::RetryDecision::stop());
        }
        return idioms::succeed(std::move(response));
      },
      policy);
  // [end snippet]
}

}  // namespace

int main() {
  // Busy with a hint of 1 s, failing once, then the answer.
  ScriptedServer recovering(
      {{503, 1s, "busy"}, {500, {}, "oops"}, {200, {}, "hello"}});
  const auto ok = getWithRetries(recovering);
  std::cout << "recovering: " << idioms::toString(ok.report.reason) << " after "
            << ok.report.attempts << " attempts, body " << ok.value->body
            << '\n';

  // A 404 is final: one attempt, and the response comes back in `last`.
  ScriptedServer missing({{404, {}, "no such page"}});
  const auto notFound = getWithRetries(missing);
  std::cout << "missing: " << idioms::toString(notFound.report.reason)
            << " after " << notFound.report.attempts << " attempt, status "
            << notFound.last->status << ", body " << notFound.last->body
            << '\n';

  // [snippet outcome-last]
  // Down for good: the attempts run out, and the last 500 is still there.
  ScriptedServer down({{500, {}, "down"}});
  const auto gaveUp = getWithRetries(down);
  std::cout << "down: " << idioms::toString(gaveUp.report.reason) << " after "
            << gaveUp.report.attempts << " attempts, last status "
            << gaveUp.last->status << '\n';
  // [end snippet]

  const bool asExpected = ok.succeeded() && ok.report.attempts == 3 &&
                          ok.report.waited >= 1s && !notFound.succeeded() &&
                          notFound.report.attempts == 1 &&
                          gaveUp.report.attempts == 4;
  return asExpected ? EXIT_SUCCESS : EXIT_FAILURE;
}
