// GETs a URL with libcurl and retries what is worth retrying: an answer of
// 503 (unavailable) or 429 (too many requests) after the server's
// Retry-After hint, in seconds or as an HTTP date, up to a cap; other 5xx
// answers and failures to connect, to hear back in time or to get the whole
// body after growing, jittered waits. 2xx and every other answer are final,
// and so is a body larger than the limit. A GET changes nothing on the
// server, so sending it again is safe; a POST, say, is not.
//
//   http_get [--timeout MS] [--attempts N] [--max-hint MS] [--max-body BYTES]
//            URL
//
// --timeout bounds each attempt (5000 by default), --attempts counts them
// all (4), --max-hint caps a Retry-After hint (10000), --max-body limits the
// body kept in memory (1048576 bytes). Prints each attempt (with the hint
// as the server sent it, or where it stalled when its time ran out), each
// wait, and then the last answer: its status and body. Exits 0 on a 2xx
// answer, 1 otherwise, 2 when the command line is refused.

#include <curl/curl.h>

#include <chrono>
#include <cstdlib>
#include <idioms/retry.hpp>
#include <iostream>
#include <memory>

#include "get.hpp"
#include "options.hpp"

#if defined(LIBCURL_VERSION_NUM) && LIBCURL_VERSION_NUM < 0x075000
#error "http_get needs libcurl 7.80 or later (CURLOPT_PREREQFUNCTION)"
#endif

using namespace std::chrono_literals;

namespace {

struct CleanupEasy {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using Easy = std::unique_ptr<CURL, CleanupEasy>;

// Calls curl_global_init and, at the end of main, curl_global_cleanup.
class CurlLibrary {
 public:
  CurlLibrary() : ok_(curl_global_init(CURL_GLOBAL_DEFAULT) == CURLE_OK) {}
  ~CurlLibrary() {
    if (ok_) {
      curl_global_cleanup();
    }
  }
  CurlLibrary(const CurlLibrary&) = delete;
  CurlLibrary& operator=(const CurlLibrary&) = delete;
  CurlLibrary(CurlLibrary&&) = delete;
  CurlLibrary& operator=(CurlLibrary&&) = delete;
  [[nodiscard]] bool ok() const { return ok_; }

 private:
  bool ok_;
};

long long milliseconds(std::chrono::nanoseconds duration) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(duration)
      .count();
}

// Prints the answer that was accepted, or the last one after giving up.
void printLast(const http::Response& last, std::size_t maxBody) {
  if (last.bodyTooLarge) {
    std::cout << "error: the body of the HTTP " << last.status
              << " answer is larger than the limit of " << maxBody
              << " bytes (--max-body)\n";
  } else if (last.error != CURLE_OK) {
    std::cout << "error: " << last.failure << '\n';
  } else {
    std::cout << "status: " << last.status << '\n' << "body: " << last.body;
    if (last.body.empty() || last.body.back() != '\n') {
      std::cout << '\n';
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  http::Options options;
  if (const std::string reason = http::parseOptions(argc, argv, options);
      !reason.empty()) {
    std::cerr << "http_get: " << reason << "; usage: " << http::kUsage << '\n';
    return 2;
  }
  if (options.help) {
    std::cout << "usage: " << http::kUsage << '\n';
    return EXIT_SUCCESS;
  }
  const CurlLibrary curl;
  const Easy easy(curl.ok() ? curl_easy_init() : nullptr);
  if (!easy) {
    std::cerr << "libcurl could not be set up\n";
    return EXIT_FAILURE;
  }
  http::prepare(easy.get(), options.url);

  idioms::RetryPolicy policy;
  policy.maxAttempts = options.attempts;
  policy.backoff = {200ms, 2.0, 2s, idioms::Jitter::full};
  policy.maxElapsed = 60s;
  policy.attemptTimeout = options.timeout;
  policy.maxRetryAfter = options.maxHint;

  idioms::RetryOptions retryOptions;
  // An event holds attempt numbers, waits and reasons, never the response:
  // of what the server sent, only the status and the hint reach the log.
  retryOptions.observer = [](const idioms::RetryEvent& event) {
    if (event.kind == idioms::RetryEvent::Kind::waiting) {
      std::cout << "wait: " << milliseconds(event.wait) << " ms before attempt "
                << event.attempt + 1 << '\n';
    }
  };

  const http::Limits limits{options.maxBody, options.maxHint};
  const auto result = idioms::retry(
      [&easy, &limits](const idioms::Attempt& attempt) {
        return http::getOnce(easy.get(), limits, attempt);
      },
      policy, retryOptions);

  std::cout << "attempts: " << result.report.attempts << '\n'
            << "waited: " << milliseconds(result.report.waited) << " ms\n"
            << "reason: " << idioms::toString(result.report.reason) << '\n';
  if (result.value) {
    printLast(*result.value, options.maxBody);
  } else if (result.last) {
    printLast(*result.last, options.maxBody);
  }
  return result.succeeded() ? EXIT_SUCCESS : EXIT_FAILURE;
}
