#include "idioms/retry/budget.hpp"

namespace idioms {
inline namespace v2 {

RetryBudget::~RetryBudget() = default;

}  // namespace v2
}  // namespace idioms
