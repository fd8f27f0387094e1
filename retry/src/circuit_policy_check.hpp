// The check of a circuit breaker's policy. Internal to retry/src.

#ifndef IDIOMS_RETRY_SRC_CIRCUIT_POLICY_CHECK_HPP
#define IDIOMS_RETRY_SRC_CIRCUIT_POLICY_CHECK_HPP

#include "idioms/retry/circuit_breaker.hpp"

namespace idioms {
inline namespace v3 {
namespace detail {

// Throws std::invalid_argument, naming the field, for a policy that makes
// no sense; returns `policy` otherwise.
CircuitBreakerPolicy checkedCircuitPolicy(CircuitBreakerPolicy policy);

}  // namespace detail
}  // namespace v3
}  // namespace idioms

#endif  // IDIOMS_RETRY_SRC_CIRCUIT_POLICY_CHECK_HPP
