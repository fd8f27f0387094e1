// One GET with libcurl, judged for idioms::retry: what is worth another
// attempt, after which wait, and what is final.

#ifndef HTTP_GET_GET_HPP
#define HTTP_GET_GET_HPP

#include <curl/curl.h>

#include <chrono>
#include <cstddef>
#include <idioms/retry.hpp>
#include <string>

namespace http {

// How far one attempt got, as libcurl's callbacks saw it: enough to say
// where an attempt that ran out of time stalled.
struct Progress {
  bool connected = false;    // a connection was ready to take the request
  bool headersDone = false;  // the final answer's headers had all come
  // Bytes of the header lines that came whole, interim 1xx answers
  // included; libcurl hands over no part of a line.
  std::size_t headerBytes = 0;
};

// What one attempt got.
struct Response {
  CURLcode error = CURLE_OK;  // CURLE_OK when a whole answer came
  // libcurl's message for error, and for a timeout the phase that stalled,
  // fit for a log line; empty when error is CURLE_OK.
  std::string failure;
  long status = 0;  // the HTTP status; 0 without an answer
  Progress progress;
  // The Retry-After header as the server sent it (empty without one), and
  // the wait it asks for: 0 without a hint that can be read.
  std::string retryAfterText;
  std::chrono::seconds retryAfter{};
  bool bodyTooLarge = false;  // the body passed the limit: error is set
  std::string body;
};

// A longer Retry-After is read as this (a day) before the policy cuts it to
// its cap, so that no hint, however many digits it has, overflows a
// duration or is mistaken for no hint.
inline constexpr std::chrono::seconds kLongestHint = std::chrono::hours(24);

// Reads a Retry-After header, `text` as the server sent it: a number of
// seconds, however long (saturated at kLongestHint), or else the seconds
// from now that libcurl read from an HTTP date, `dateSeconds`. Returns 0
// when there is no hint to follow.
std::chrono::seconds readRetryAfter(const std::string& text,
                                    curl_off_t dateSeconds);

// Returns `text` fit for a log line: at most 80 characters, and every byte
// that is not printable ASCII shown as '?', so that a server cannot write
// lines of its own into the log.
std::string printable(const std::string& text);

// What getOnce needs besides the attempt.
struct Limits {
  std::size_t maxBody;                // bytes of body kept at most
  std::chrono::milliseconds maxHint;  // the policy's maxRetryAfter, to log
};

// Sets `easy` up for getOnce: the URL, the callbacks, timeouts without
// signals, HTTP and HTTPS only.
void prepare(CURL* easy, const std::string& url);

// GETs with `easy`, bounded by the attempt's timeout, prints what came (the
// status and the Retry-After hint, never another header or the body; after
// a timeout, the phase that stalled and the bytes received in it), and
// judges it: 2xx succeeds; 503 and 429 with a hint are retried after it,
// other 5xx, 429 and failures to connect or to hear back in time after the
// policy's wait; a body over limits.maxBody and every other answer are
// final. The response comes back in any case: the caller reads the last one
// after giving up.
idioms::Outcome<Response> getOnce(CURL* easy, const Limits& limits,
                                  const idioms::Attempt& attempt);

}  // namespace http

#endif  // HTTP_GET_GET_HPP
