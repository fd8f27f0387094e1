// libFuzzer target: http_get's readers of Retry-After and of logged text.

#include <cstddef>
#include <cstdint>

#include "http_parse_check.hpp"
#include "violations.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  fuzzing::trapOn(fuzzing::checkHttpParsing(data, size));
  return 0;
}
