// GETs a URL with libcurl and retries what is worth retrying: an answer of
// 503 (unavailable) or 429 (too many requests) after the server's
// Retry-After hint, in seconds or as an HTTP date, up to a cap; other 5xx
// answers and failures to connect or to hear back in time after growing,
// jittered waits. 2xx and every other answer are final. A GET changes nothing
// on the server, so sending it again is safe; a POST, say, is not.
//
//   http_get [--timeout MS] [--attempts N] [--max-hint MS] URL
//
// --timeout bounds each attempt (5000 by default), --attempts counts them
// all (4), --max-hint caps a Retry-After hint (10000). Prints each attempt,
// each wait, and then the last answer: its status and body. Exits 0 on a
// 2xx answer, 1 otherwise.

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <idioms/retry.hpp>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#if defined(LIBCURL_VERSION_NUM) && LIBCURL_VERSION_NUM < 0x074200
#error "http_get needs libcurl 7.66 or later (CURLINFO_RETRY_AFTER)"
#endif

using namespace std::chrono_literals;

namespace {

// A larger body is refused (a permanent failure), so that a broken or
// hostile server cannot exhaust the memory.
constexpr std::size_t kMaxBody = 1 << 20;
// A longer Retry-After is read as this before the policy cuts it to its
// cap, so that converting it to a duration cannot overflow.
constexpr std::chrono::hours kLongestHint{24};

// What one attempt got.
struct Response {
  CURLcode error = CURLE_OK;          // CURLE_OK when an answer came
  long status = 0;                    // the HTTP status; 0 without an answer
  std::chrono::seconds retryAfter{};  // the server's hint; 0 without one
  std::string body;
};

struct CleanupEasy {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
using Easy = std::unique_ptr<CURL, CleanupEasy>;

// libcurl's write callback: appends to the std::string at `body`, and stops
// the transfer (CURLE_WRITE_ERROR) past kMaxBody.
std::size_t appendBody(char* data, std::size_t size, std::size_t count,
                       void* body) {
  auto& text = *static_cast<std::string*>(body);
  const std::size_t bytes = size * count;
  if (bytes > kMaxBody - text.size()) {
    return 0;
  }
  text.append(data, bytes);
  return bytes;
}

// A failure to reach the server or to hear back in time: another attempt
// may well get through. Every other error (a malformed URL, an unsupported
// protocol, a certificate that does not verify, a body too large) comes
// back the same every time.
bool isTransient(CURLcode error) {
  switch (error) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_CONNECT:
    case CURLE_OPERATION_TIMEDOUT:
    case CURLE_GOT_NOTHING:
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_PARTIAL_FILE:
      return true;
    default:
      return false;
  }
}

// GETs with `easy` (its URL and callbacks set), bounded by the attempt's
// timeout, prints what came (never a header or the body), and judges it for
// idioms::retry as the file's comment says. The response comes back in any
// case: the caller reads the last one after giving up.
idioms::Outcome<Response> getOnce(CURL* easy, const idioms::Attempt& attempt) {
  Response response;
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &response.body);
  // 0 would mean no timeout at all: a timeout that rounds to 0 is 1 ms.
  long timeoutMs = 0;
  if (attempt.timeout) {
    timeoutMs = static_cast<long>(std::max<std::int64_t>(
        1, std::chrono::ceil<std::chrono::milliseconds>(*attempt.timeout)
               .count()));
  }
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeoutMs);

  const auto start = std::chrono::steady_clock::now();
  response.error = curl_easy_perform(easy);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  std::cout << "attempt " << attempt.number << ": " << took.count() << " ms, ";
  if (response.error != CURLE_OK) {
    std::cout << curl_easy_strerror(response.error) << '\n';
    return isTransient(response.error)
               ? idioms::fail(std::move(response))
               : idioms::fail(std::move(response),
                              idioms::RetryDecision::stop());
  }

  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response.status);
  // libcurl reads Retry-After in both forms, a number of seconds or an HTTP
  // date, and gives seconds from now; 0 without the header.
  curl_off_t hint = 0;
  curl_easy_getinfo(easy, CURLINFO_RETRY_AFTER, &hint);
  response.retryAfter = std::chrono::seconds(std::clamp<curl_off_t>(
      hint, 0, std::chrono::seconds(kLongestHint).count()));
  std::cout << "HTTP " << response.status;
  if (response.retryAfter.count() > 0) {
    std::cout << ", retry after " << response.retryAfter.count() << " s";
  }
  std::cout << '\n';

  const long status = response.status;
  if (status >= 200 && status < 300) {
    return idioms::succeed(std::move(response));
  }
  if ((status == 503 || status == 429) && response.retryAfter.count() > 0) {
    const auto wait = response.retryAfter;
    return idioms::fail(std::move(response),
                        idioms::RetryDecision::retryAfter(wait));
  }
  if (status >= 500 || status == 429) {
    return idioms::fail(std::move(response));
  }
  return idioms::fail(std::move(response), idioms::RetryDecision::stop());
}

// Returns the positive number `text` spells, or nullopt.
std::optional<long> parsePositive(const char* text) {
  char* end = nullptr;
  const long value = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || value <= 0) {
    return std::nullopt;
  }
  return value;
}

struct Arguments {
  std::chrono::milliseconds timeout = 5s;
  std::uint32_t attempts = 4;
  std::chrono::milliseconds maxHint = 10s;
  std::string url;
};

std::optional<Arguments> parse(int argc, char** argv) {
  Arguments arguments;
  for (int i = 1; i < argc; ++i) {
    const std::string_view option = argv[i];
    if (i + 1 < argc && (option == "--timeout" || option == "--attempts" ||
                         option == "--max-hint")) {
      const auto value = parsePositive(argv[++i]);
      if (!value) {
        return std::nullopt;
      }
      if (option == "--timeout") {
        arguments.timeout = std::chrono::milliseconds(*value);
      } else if (option == "--attempts") {
        arguments.attempts =
            static_cast<std::uint32_t>(std::min<long>(*value, 100));
      } else {
        arguments.maxHint = std::chrono::milliseconds(*value);
      }
    } else if (arguments.url.empty() && !option.empty() && option[0] != '-') {
      arguments.url = option;
    } else {
      return std::nullopt;
    }
  }
  if (arguments.url.empty()) {
    return std::nullopt;
  }
  return arguments;
}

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

}  // namespace

int main(int argc, char** argv) {
  const auto arguments = parse(argc, argv);
  if (!arguments) {
    std::cerr << "usage: http_get [--timeout MS] [--attempts N] "
                 "[--max-hint MS] URL\n";
    return EXIT_FAILURE;
  }
  const CurlLibrary curl;
  const Easy easy(curl.ok() ? curl_easy_init() : nullptr);
  if (!easy) {
    std::cerr << "libcurl could not be set up\n";
    return EXIT_FAILURE;
  }
  curl_easy_setopt(easy.get(), CURLOPT_URL, arguments->url.c_str());
  curl_easy_setopt(easy.get(), CURLOPT_WRITEFUNCTION, appendBody);
  // Timeouts without signals, which a program with threads cannot use.
  curl_easy_setopt(easy.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy.get(), CURLOPT_PROTOCOLS_STR, "http,https");

  idioms::RetryPolicy policy;
  policy.maxAttempts = arguments->attempts;
  policy.backoff = {200ms, 2.0, 2s, idioms::Jitter::full};
  policy.maxElapsed = 60s;
  policy.attemptTimeout = arguments->timeout;
  policy.maxRetryAfter = arguments->maxHint;

  idioms::RetryOptions options;
  // An event holds attempt numbers, waits and reasons, never the response:
  // nothing the server sent reaches the log.
  options.observer = [](const idioms::RetryEvent& event) {
    if (event.kind == idioms::RetryEvent::Kind::waiting) {
      std::cout << "wait: "
                << std::chrono::duration_cast<std::chrono::milliseconds>(
                       event.wait)
                       .count()
                << " ms before attempt " << event.attempt + 1 << '\n';
    }
  };

  const auto result = idioms::retry(
      [&easy](const idioms::Attempt& attempt) {
        return getOnce(easy.get(), attempt);
      },
      policy, options);

  std::cout << "attempts: " << result.report.attempts << '\n'
            << "waited: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   result.report.waited)
                   .count()
            << " ms\n"
            << "reason: " << idioms::toString(result.report.reason) << '\n';
  // The answer that was accepted, or the last one after giving up.
  const Response* last = result.value  ? &*result.value
                         : result.last ? &*result.last
                                       : nullptr;
  if (last != nullptr && last->error != CURLE_OK) {
    std::cout << "error: " << curl_easy_strerror(last->error) << '\n';
  } else if (last != nullptr) {
    std::cout << "status: " << last->status << '\n' << "body: " << last->body;
    if (last->body.empty() || last->body.back() != '\n') {
      std::cout << '\n';
    }
  }
  return result.succeeded() ? EXIT_SUCCESS : EXIT_FAILURE;
}
