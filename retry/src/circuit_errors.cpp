// The error category of a circuit breaker's rejections.

#include <string>
#include <system_error>

#include "idioms/retry/circuit_breaker.hpp"

namespace idioms {
inline namespace v3 {
namespace {

class CircuitCategory final : public std::error_category {
 public:
  [[nodiscard]] const char* name() const noexcept override {
    return "idioms.circuit";
  }
  [[nodiscard]] std::string message(int value) const override {
    // The value may be any int put into a std::error_code of this category, so unknown numbers get
    // a text too.
    return value == static_cast<int>(CircuitErrc::open)
               ? "rejected by an open circuit breaker"
               : "unknown circuit breaker error";
  }
};

}  // namespace

const std::error_category& circuitCategory() noexcept {
  // One object serves every call, since std::error_category compares by address: codes from two
  // instances would never be equal.
  static const CircuitCategory category;
  return category;
}

}  // namespace v3
}  // namespace idioms
