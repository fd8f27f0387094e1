// libFuzzer target: RetryMachine driven by decoded scripts of inputs.

#include <cstddef>
#include <cstdint>

#include "retry_machine_check.hpp"
#include "violations.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  fuzzing::trapOn(fuzzing::checkRetryMachine(data, size));
  return 0;
}
