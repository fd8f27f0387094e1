// The parts of an attempt's log line that describe what the server sent,
// or how far the attempt got before its time ran out.

#ifndef HTTP_GET_REPORT_HPP
#define HTTP_GET_REPORT_HPP

#include <chrono>
#include <string>

#include "get.hpp"

namespace http {

// ", Retry-After: TEXT" with the header made printable, then what becomes
// of the hint: " (read as no hint)", or " (capped to N ms)" when it is
// longer than `maxHint`. Empty when the answer had no Retry-After.
std::string describeHint(const Response& response,
                         std::chrono::milliseconds maxHint);

// Where an attempt that ran out of time stalled, after libcurl's message:
// " while connecting", before a connection was ready for the request;
// " while waiting for the headers (...)", before the final answer's headers
// had all come; " while reading the body (...)" after them. The
// parentheses hold the status once it is known and the bytes received in
// that phase.
std::string describeStall(const Response& response);

}  // namespace http

#endif  // HTTP_GET_REPORT_HPP
