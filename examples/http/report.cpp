/*
 * Words the tail of an attempt's log line from a filled Response, without changing it. The hint's
 * text goes through printable before it joins the line, and the stall is found by checking the
 * phases in the order they happen, so the first one not finished is named.
 */
#include "report.hpp"

#include <chrono>
#include <string>

#include "get.hpp"

namespace http {
namespace {

// "HTTP 200, " once the status is known, so that a log shows which answer
// stalled; nothing before it.
std::string statusPrefix(long status) {
  return status == 0 ? std::string() : "HTTP " + std::to_string(status) + ", ";
}

}  // namespace

std::string describeHint(const Response& response,
                         std::chrono::milliseconds maxHint) {
  if (response.retryAfterText.empty()) {
    return "";
  }
  std::string text = ", Retry-After: " + printable(response.retryAfterText);
  // Zero also covers a header that literally says "0", not just text that could not be read.
  if (response.retryAfter.count() == 0) {
    text += " (read as no hint)";
  } else if (response.retryAfter > maxHint) {
    text += " (capped to " + std::to_string(maxHint.count()) + " ms)";
  }
  return text;
}

std::string describeStall(const Response& response) {
  const Progress& progress = response.progress;
  if (!progress.connected) {
    return " while connecting";
  }
  if (!progress.headersDone) {
    return " while waiting for the headers (" + statusPrefix(response.status) +
           std::to_string(progress.headerBytes) + " bytes of headers so far)";
  }
  // Both earlier phases are over here, so the count is of body bytes kept.
  return " while reading the body (" + statusPrefix(response.status) +
         std::to_string(response.body.size()) + " bytes of body so far)";
}

}  // namespace http
