// A budget of retries shared by many calls, so that retries cannot multiply
// the load on a server that is already overloaded.

#ifndef IDIOMS_RETRY_BUDGET_HPP
#define IDIOMS_RETRY_BUDGET_HPP

#include <chrono>

#include "idioms/retry_export.hpp"

namespace idioms {
inline namespace v2 {

// What a retry loop asks of a budget shared by many calls. Safe from any
// thread; never blocks.
class IDIOMS_RETRY_EXPORT RetryBudget {
 public:
  RetryBudget() = default;
  RetryBudget(const RetryBudget&) = delete;
  RetryBudget& operator=(const RetryBudget&) = delete;
  RetryBudget(RetryBudget&&) = delete;
  RetryBudget& operator=(RetryBudget&&) = delete;
  virtual ~RetryBudget();

  // A call's first attempt is about to start; first attempts are never
  // refused.
  virtual void recordRequest(std::chrono::nanoseconds now) noexcept = 0;
  // An attempt succeeded.
  virtual void recordSuccess(std::chrono::nanoseconds now) noexcept = 0;
  // An attempt failed, whatever the kind of failure.
  virtual void recordFailure(std::chrono::nanoseconds now) noexcept = 0;
  // A retry is about to be scheduled: returns whether it may go ahead, and
  // takes what it costs when it may.
  virtual bool tryRetry(std::chrono::nanoseconds now) noexcept = 0;
};

}  // namespace v2
}  // namespace idioms

#endif  // IDIOMS_RETRY_BUDGET_HPP
