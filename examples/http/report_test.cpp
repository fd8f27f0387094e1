// describeHint: what the log says becomes of a server's Retry-After, on
// answers made up here.

#include "report.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "get.hpp"

namespace {

using namespace std::chrono_literals;

// The cap is compared across units and has to be exceeded: 2s against 2000ms adds nothing, while
// against 1999ms it adds "(capped to 1999 ms)". The rows with a zero hint expect "(read as no
// hint)" unless the text is empty, and the line break in the forged row has to come out as '?'.
TEST(DescribeHint, namesTheCapOnlyWhenItCutTheHint) {
  const struct {
    const char* what;
    std::string text;
    std::chrono::seconds hint;
    std::chrono::milliseconds maxHint;
    std::string expected;
  } cases[] = {
      {"no header", "", 0s, 1000ms, ""},
      {"below the cap", "1", 1s, 2000ms, ", Retry-After: 1"},
      {"exactly the cap", "2", 2s, 2000ms, ", Retry-After: 2"},
      {"a millisecond over the cap", "2", 2s, 1999ms,
       ", Retry-After: 2 (capped to 1999 ms)"},
      {"a day, cut", "999999", http::kLongestHint, 10000ms,
       ", Retry-After: 999999 (capped to 10000 ms)"},
      {"a date, cut", "Fri, 01 Jan 2100 00:00:00 GMT", http::kLongestHint,
       300ms,
       ", Retry-After: Fri, 01 Jan 2100 00:00:00 GMT (capped to 300 ms)"},
      {"no wait", "soon", 0s, 1000ms, ", Retry-After: soon (read as no hint)"},
      {"a forged log line", "0\nattempt 2: 1 ms, HTTP 200", 0s, 1000ms,
       ", Retry-After: 0?attempt 2: 1 ms, HTTP 200 (read as no hint)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    http::Response response;
    // Text and hint are set by hand, so a row tests the wording alone and does not depend on
    // readRetryAfter.
    response.retryAfterText = c.text;
    response.retryAfter = c.hint;
    EXPECT_EQ(http::describeHint(response, c.maxHint), c.expected);
  }
}

}  // namespace
