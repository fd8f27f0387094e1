// Checks http_get's two readers of what a server sends, on any bytes: the
// Retry-After reader and the text it logs.

#ifndef IDIOMS_FUZZ_HTTP_PARSE_CHECK_HPP
#define IDIOMS_FUZZ_HTTP_PARSE_CHECK_HPP

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string>

#include "../examples/http/get.hpp"
#include "byte_reader.hpp"
#include "violations.hpp"

namespace fuzzing {

// What a Retry-After of digits alone must read as: its value, saturated at
// the longest hint however many digits it has.
inline std::int64_t secondsOfDigits(const std::string& digits) {
  const std::int64_t longest = http::kLongestHint.count();
  std::int64_t value = 0;
  for (const char digit : digits) {
    value = value * 10 + (digit - '0');
    if (value > longest) {
      return longest;
    }
  }
  return value;
}

inline bool allDigits(const std::string& text) {
  if (text.empty()) {
    return false;
  }
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

inline void checkRetryAfter(const std::string& text, curl_off_t dateSeconds,
                            Violations& seen) {
  const std::int64_t read = http::readRetryAfter(text, dateSeconds).count();
  seen.expect(read >= 0 && read <= http::kLongestHint.count(),
              "readRetryAfter outside [0, kLongestHint]");
  const std::int64_t expected =
      allDigits(text)
          ? secondsOfDigits(text)
          : std::min<std::int64_t>(std::max<std::int64_t>(dateSeconds, 0),
                                   http::kLongestHint.count());
  seen.expect(read == expected,
              "readRetryAfter is neither the seconds given nor the date's");
}

inline void checkPrintable(const std::string& text, Violations& seen) {
  constexpr std::size_t kShown = 80;
  const std::string shown = http::printable(text);
  // Up to 80 bytes of the text, each kept or masked as '?', then "..." when
  // some of it was left out.
  const bool cut = text.size() > kShown;
  const std::size_t kept = cut ? kShown : text.size();
  seen.expect(shown.size() == kept + (cut ? 3 : 0),
              "printable() is not the first 80 bytes, marked when cut");
  for (std::size_t i = 0; i < shown.size(); ++i) {
    seen.expect(shown[i] >= ' ' && shown[i] <= '~',
                "printable() let a byte through that is no printable ASCII");
  }
  for (std::size_t i = 0; i < kept && i < shown.size(); ++i) {
    const char c = text[i];
    seen.expect(shown[i] == ((c >= ' ' && c <= '~') ? c : '?'),
                "printable() changed a printable byte or kept another");
  }
  if (cut && shown.size() >= 3) {
    seen.expect(shown.compare(shown.size() - 3, 3, "...") == 0,
                "printable() cut the text without marking it");
  }
}

// The input: eight bytes of the date's seconds (a wild value is what a
// broken date could give), then the header's text.
inline std::string checkHttpParsing(const std::uint8_t* data,
                                    std::size_t size) {
  ByteReader bytes(data, size);
  const auto dateSeconds = static_cast<curl_off_t>(bytes.u64());
  const std::size_t head = size < 8 ? size : 8;
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-reinterpret-cast)
  const std::string text(reinterpret_cast<const char*>(data) + head,
                         size - head);
  Violations seen;
  try {
    checkRetryAfter(text, dateSeconds, seen);
    checkPrintable(text, seen);
  } catch (const std::exception& error) {
    return std::string("an exception passed out: ") + error.what();
  }
  return std::move(seen).first();
}

}  // namespace fuzzing

#endif  // IDIOMS_FUZZ_HTTP_PARSE_CHECK_HPP
