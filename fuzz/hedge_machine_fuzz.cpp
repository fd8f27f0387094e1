// libFuzzer target: HedgeMachine driven by decoded scripts of inputs.

#include <cstddef>
#include <cstdint>

#include "hedge_machine_check.hpp"
#include "violations.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data,
                                      std::size_t size) {
  fuzzing::trapOn(fuzzing::checkHedgeMachine(data, size));
  return 0;
}
