// readRetryAfter and printable, on header values made up here: what the
// server sends is untrusted, so the edges are where a wait could overflow
// or a log line be forged.

#include "get.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <string>

namespace {

using namespace std::chrono_literals;

// 500 years ahead, the seconds libcurl reads from such an HTTP date: more
// nanoseconds than 64 bits hold (about 292 years).
constexpr curl_off_t kCenturiesAhead = 500LL * 31'557'600;
// With kEarliest below, the far ends of the seconds libcurl could hand over; the table expects
// kLongestHint for this one and zero for the other, not a wrapped duration.
constexpr curl_off_t kLatest = std::numeric_limits<curl_off_t>::max();
constexpr curl_off_t kEarliest = std::numeric_limits<curl_off_t>::min();
const std::string kDate = "Fri, 01 Jan 2100 00:00:00 GMT";

// Holds both inputs of readRetryAfter, the header's text and libcurl's seconds, so that a row can
// make them disagree.
struct RetryAfterCase {
  const char* what;
  std::string text;
  curl_off_t dateSeconds;
  std::chrono::seconds expected;
};

// Text made only of digits decides alone: "5" gives 5s although dateSeconds is kLatest. A date
// takes dateSeconds instead, so those rows keep kDate and vary the number: 3 gives 3s, -40 gives
// 0s. The limit lies between 86400, returned as it is, and 86401, which becomes kLongestHint.
TEST(ReadRetryAfter, readsSecondsAndDatesWithinADay) {
  const RetryAfterCase cases[] = {
      {"seconds", "120", 0, 120s},
      {"leading zeros", "0007", 0, 7s},
      {"zero", "0", 0, 0s},
      {"only zeros", "0000000000", 0, 0s},
      {"a day", "86400", 0, 86400s},
      {"a second over a day", "86401", 0, http::kLongestHint},
      {"six digits", "999999", 0, http::kLongestHint},
      {"seven digits after zeros", "0001000000", 0, http::kLongestHint},
      {"more digits than any clock holds", "99999999999999999999999", 0,
       http::kLongestHint},
      {"seconds, whatever libcurl read", "5", kLatest, 5s},
      {"a date ahead", kDate, 3, 3s},
      {"a date passed", kDate, -40, 0s},
      {"a date centuries ahead", kDate, kCenturiesAhead, http::kLongestHint},
      {"a date at the end of time", kDate, kLatest, http::kLongestHint},
      {"a date at the start of time", kDate, kEarliest, 0s},
      {"no header", "", 0, 0s},
      {"neither seconds nor a date", "soon", 0, 0s},
      {"a negative number", "-5", 0, 0s},
      {"a fraction", "1.5", 0, 0s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The counts carry no unit, so this holds only while readRetryAfter returns seconds, like
    // `expected`.
    EXPECT_EQ(http::readRetryAfter(c.text, c.dateSeconds).count(),
              c.expected.count());
  }
}

TEST(Printable, keepsALogLineOneLineAndShort) {
  const std::string eighty(80, 'a');
  // The NUL row passes its length, 3, since a string made from the bare literal would end at "a".
  const struct {
    const char* what;
    std::string text;
    std::string expected;
  } cases[] = {
      {"printable ASCII", "Fri, 01 Jan 2100 00:00:00 GMT",
       "Fri, 01 Jan 2100 00:00:00 GMT"},
      {"a line break", "1\r\nSet-Cookie: x", "1??Set-Cookie: x"},
      {"an escape sequence", "\x1b[2J", "?[2J"},
      {"a tab and DEL", "\t\x7f", "??"},
      {"bytes past ASCII", "\xc3\xa9", "??"},
      {"a NUL", std::string("a\0b", 3), "a?b"},
      {"eighty characters", eighty, eighty},
      {"eighty-one characters", eighty + "b", eighty + "..."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(http::printable(c.text), c.expected);
  }
}

}  // namespace
