#include "get.hpp"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <iostream>
#include <string>
#include <string_view>
#include <utility>

#include "report.hpp"

namespace http {
namespace {

// Where libcurl's callbacks put what one attempt receives.
struct Sink {
  Response* response = nullptr;
  std::size_t maxBody = 0;
  bool interim = false;  // the headers coming are those of a 1xx answer
};

// libcurl's callback once a connection is ready for the request, new or
// reused: past it, a stall is the server's answer, not the connection.
int markConnected(void* sink, char* /*remoteAddress*/, char* /*localAddress*/,
                  int /*remotePort*/, int /*localPort*/) {
  static_cast<Sink*>(sink)->response->progress.connected = true;
  return CURL_PREREQFUNC_OK;
}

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

// Whether `statusLine` ("HTTP/1.1 100 Continue") starts an interim answer,
// after which the final answer's status line and headers are still to come.
bool isInterim(std::string_view statusLine) {
  const auto space = statusLine.find(' ');
  return space != std::string_view::npos && space + 1 < statusLine.size() &&
         statusLine[space + 1] == '1';
}

// libcurl's header callback, called once for each whole line: keeps the
// Retry-After of the final answer (a status line starts each answer, an
// interim 1xx one included), and counts how far the headers got.
std::size_t readHeader(char* data, std::size_t size, std::size_t count,
                       void* sink) {
  const std::size_t bytes = size * count;
  std::string_view line(data, bytes);
  auto& to = *static_cast<Sink*>(sink);
  Response& response = *to.response;
  response.progress.headerBytes += bytes;
  if (startsWithNoCase(line, "HTTP/")) {
    response.retryAfterText.clear();
    to.interim = isInterim(line);
  } else if (line == "\r\n" || line == "\n") {
    // The empty line that ends an answer's headers.
    response.progress.headersDone = !to.interim;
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
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, markConnected);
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
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, &sink);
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
  // The status is known once its line came, even when the rest failed.
  curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &response.status);
  std::cout << "attempt " << attempt.number << ": " << took.count() << " ms, ";
  if (response.bodyTooLarge) {
    std::cout << "HTTP " << response.status << ", body over the limit of "
              << limits.maxBody << " bytes\n";
    return idioms::fail(std::move(response), idioms::RetryDecision::stop());
  }
  if (response.error != CURLE_OK) {
    response.failure = curl_easy_strerror(response.error);
    if (response.error == CURLE_OPERATION_TIMEDOUT) {
      response.failure += describeStall(response);
    }
    std::cout << response.failure << '\n';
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
  std::cout << "HTTP " << response.status
            << describeHint(response, limits.maxHint) << '\n';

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
