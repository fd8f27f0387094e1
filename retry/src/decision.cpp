/*
 * Builds a classifier that retries codes matching a listed condition and stops on the others, so
 * an empty list stops on every code.
 */
#include "idioms/retry/decision.hpp"

#include <algorithm>
#include <initializer_list>
#include <system_error>
#include <vector>

namespace idioms {
inline namespace v3 {

ErrorClassifier retryOnErrors(
    std::initializer_list<std::error_condition> transient) {
  // Copied, since the list's backing array may be gone by the time the classifier runs.
  return [conditions = std::vector<std::error_condition>(transient)](
             const std::error_code& code) {
    const bool isTransient =
        std::any_of(conditions.begin(), conditions.end(),
                    [&code](const std::error_condition& condition) {
                      return code == condition;
                    });
    return isTransient ? RetryDecision::retry() : RetryDecision::stop();
  };
}

}  // namespace v3
}  // namespace idioms
