#include "get.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <string>
#include <string_view>
#include <utility>

namespace http {
namespace {

// Where libcurl's callbacks put what one attempt receives.
struct Sink {
  Response* response;
  std::size_t maxBody;
};

// libcurl's write callback: appends to the body, and stops the transfer
// (CURLE_WRITE_ERROR) past the limit, so that a broken or hostile server
// cannot exhaust the memory.
std::size_t appendBody(char* data, std::size_t size, std::size_t count,
                       void* sink) {
  auto& to = *static_cast<Sink*>(sink);
  std::string& body = to.response->body;
  const std::size_t bytes = size * count;
  if (bytes > to.maxBody - body.size()) {
    to.response->bodyTooLarge = true;
    return 0;
  }
  body.append(data, bytes);
  return bytes;
}

bool startsWithNoCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(),
                    [](char a, char b) {
                      return std::tolower(static_cast<unsigned char>(a)) ==
                             std::tolower(static_cast<unsigned char>(b));
                    });
}

// libcurl's header callback: keeps the Retry-After of the final answer (a
// status line starts each answer, an interim 1xx one included).
std::size_t readHeader(char* data, std::size_t size, std::size_t count,
                       void* sink) {
  const std::size_t bytes = size * count;
  std::string_view line(data, bytes);
  Response& response = *static_cast<Sink*>(sink)->response;
  if (startsWithNoCase(line, "HTTP/")) {
    response.retryAfterText.clear();
  } else if (startsWithNoCase(line, "retry-after:")) {
    line.remove_prefix(std::string_view("retry-after:").size());
    const auto first = line.find_first_not_of(" \t");
    const auto last = line.find_last_not_of(" \t\r\n");
    response.retryAfterText =
        first == std::string_view::npos
            ? std::string()
            : std::string(line.substr(first, last - first + 1));
  }
  return bytes;
}

// A failure to reach the server or to hear back in time, or an answer cut
// short: another attempt may well get through. Every other error (a
// malformed URL, an unsupported protocol, a certificate that does not
// verify, a body too large) comes back the same every time.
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

// Prints the hint as the server sent it, and what becomes of it.
void printHint(const Response& response, std::chrono::milliseconds maxHint) {
  if (response.retryAfterText.empty()) {
    return;
  }
  std::cout << ", Retry-After: " << printable(response.retryAfterText);
  if (response.retryAfter.count() == 0) {
    std::cout << " (read as no hint)";
  } else if (response.retryAfter > maxHint) {
    std::cout << " (capped to " << maxHint.count() << " ms)";
  }
}

}  // namespace

std::chrono::seconds readRetryAfter(const std::string& text,
                                    curl_off_t dateSeconds) {
  if (!text.empty() &&
      text.find_first_not_of("0123456789") == std::string::npos) {
    const auto digits = text.find_first_not_of('0');
    if (digits == std::string::npos) {
      return std::chrono::seconds(0);
    }
    // Six digits hold more than kLongestHint; more are not read at all.
    if (text.size() - digits > 6) {
      return kLongestHint;
    }
    return std::min(std::chrono::seconds(std::stol(text.substr(digits))),
                    kLongestHint);
  }
  return std::chrono::seconds(std::clamp<curl_off_t>(
      dateSeconds, 0, std::chrono::seconds(kLongestHint).count()));
}

std::string printable(const std::string& text) {
  constexpr std::size_t kLongest = 80;
  std::string shown = text.substr(0, kLongest);
  for (char& c : shown) {
    if (c < ' ' || c > '~') {
      c = '?';
    }
  }
  return text.size() > kLongest ? shown + "..." : shown;
}

void prepare(CURL* easy, const std::string& url) {
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, appendBody);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, readHeader);
  // Timeouts without signals, which a program with threads cannot use.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
}

idioms::Outcome<Response> getOnce(CURL* easy, const Limits& limits,
                                  const idioms::Attempt& attempt) {
  Response response;
  Sink sink{&response, limits.maxBody};
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &sink);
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
  // The status is known once the headers came, even when the body failed.
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response.status);
  std::cout << "attempt " << attempt.number << ": " << took.count() << " ms, ";
  if (response.bodyTooLarge) {
    std::cout << "HTTP " << response.status << ", body over the limit of "
              << limits.maxBody << " bytes\n";
    return idioms::fail(std::move(response), idioms::RetryDecision::stop());
  }
  if (response.error != CURLE_OK) {
    std::cout << curl_easy_strerror(response.error) << '\n';
    return isTransient(response.error)
               ? idioms::fail(std::move(response))
               : idioms::fail(std::move(response),
                              idioms::RetryDecision::stop());
  }

  // libcurl reads an HTTP date into seconds from now; a number of seconds
  // is read from the header itself, which also holds one too long for
  // libcurl.
  curl_off_t dateSeconds = 0;
  curl_easy_getinfo(easy, CURLINFO_RETRY_AFTER, &dateSeconds);
  response.retryAfter = readRetryAfter(response.retryAfterText, dateSeconds);
  std::cout << "HTTP " << response.status;
  printHint(response, limits.maxHint);
  std::cout << '\n';

  // [snippet http-get-judge]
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
  // [end snippet]
}

}  // namespace http
