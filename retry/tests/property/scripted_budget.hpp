// A retry budget for the property tests of the retry and hedge cores: its
// answers to tryRetry follow a script of bits, and it writes down every call
// it gets, so that a test's model can say which calls it must get and what
// each answers.

#ifndef IDIOMS_RETRY_TESTS_SCRIPTED_BUDGET_HPP
#define IDIOMS_RETRY_TESTS_SCRIPTED_BUDGET_HPP

#include <chrono>
#include <cstdint>
#include <string>

#include "idioms/retry/budget.hpp"

namespace idioms_property {

class ScriptedBudget final : public idioms::RetryBudget {
 public:
  explicit ScriptedBudget(std::uint64_t script) : script_(script) {}

  void recordRequest(std::chrono::nanoseconds now) noexcept override {
    write("request", now);
  }
  void recordSuccess(std::chrono::nanoseconds now) noexcept override {
    write("success", now);
  }
  void recordFailure(std::chrono::nanoseconds now) noexcept override {
    write("failure", now);
  }
  bool tryRetry(std::chrono::nanoseconds now) noexcept override {
    const bool yes = answer(asked_++, script_);
    write(yes ? "retry" : "refused", now);
    return yes;
  }

  // The answer to the `index`-th tryRetry of `script`: yes seven times in
  // eight.
  static bool answer(int index, std::uint64_t script) {
    return ((script >> (index % 61)) & 7U) != 0;
  }
  // The calls so far, as "what@time " each.
  [[nodiscard]] const std::string& log() const { return log_; }
  [[nodiscard]] int asked() const { return asked_; }

 private:
  void write(const char* what, std::chrono::nanoseconds now) {
    log_ += std::string(what) + "@" + std::to_string(now.count()) + " ";
  }

  std::uint64_t script_;
  int asked_ = 0;
  std::string log_;
};

}  // namespace idioms_property

#endif  // IDIOMS_RETRY_TESTS_SCRIPTED_BUDGET_HPP
