// libFuzzer target: CircuitBreaker driven by decoded scripts of calls.

#include <cstddef>
#include <cstdint>

#include "circuit_breaker_check.hpp"
#include "violations.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  fuzzing::trapOn(fuzzing::checkCircuitBreaker(data, size));
  return 0;
}
