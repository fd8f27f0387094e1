// The work of one batch of hedged calls, the same for the library and for
// the hedge written by hand: each call sends one copy at once and a second
// after the hedge delay unless the first has ended; a copy succeeds when a
// timer of its own, longer than the delay, goes off, so that both copies
// run in (nearly) every call, and the first one wins. The loser is
// cancelled through the slot bound to its handler, which the copy's timer
// honours, and completes with operation_aborted, unless its timer had gone
// off already (a thread that lags behind finds both timers due at once): it
// then succeeds too, after the winner. The scenario counts the copies and
// the calls, so that a batch that did not do its work fails instead of
// being timed.

#ifndef IDIOMS_BENCH_ASYNC_HEDGE_SCENARIO_HPP
#define IDIOMS_BENCH_ASYNC_HEDGE_SCENARIO_HPP

#include <asio/associated_cancellation_slot.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/error.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <memory>
#include <ostream>
#include <system_error>
#include <utility>

#include "idioms/retry/hedge_policy.hpp"

namespace idioms::bench {

// When the second copy goes out, and how long a copy takes: longer, so that
// the second copy starts before the first has ended.
constexpr std::chrono::milliseconds kHedgeDelay{1};
constexpr std::chrono::milliseconds kCopyTime{2};

// The copies that batches of hedged calls started, and those of them that
// were cancelled, summed over the batches.
struct CopyTally {
  long long started = 0;
  long long cancelled = 0;
};

// One batch of hedged calls on `io`: the copies the sides start, and the
// ends of the calls they report.
class HedgeScenario {
 public:
  // With `tally`, adds the copies this batch started and cancelled to it as
  // it goes, for figures over many batches.
  HedgeScenario(asio::io_context& io, std::chrono::nanoseconds copyTime,
                CopyTally* tally = nullptr)
      : io_(io), copyTime_(copyTime), tally_(tally) {}
  HedgeScenario(const HedgeScenario&) = delete;
  HedgeScenario& operator=(const HedgeScenario&) = delete;
  HedgeScenario(HedgeScenario&&) = delete;
  HedgeScenario& operator=(HedgeScenario&&) = delete;
  ~HedgeScenario() {
    if (tally_ != nullptr) {
      tally_->started += copiesStarted_;
      tally_->cancelled += copiesCancelled_;
    }
  }

  // Starts one copy of a call: it completes `handler` with success after
  // the copy's time, or with operation_aborted at once when the slot bound
  // to `handler` is emitted.
  template <class Handler>
  void copy(Handler&& handler) {
    ++copiesStarted_;
    auto timer = std::make_unique<asio::steady_timer>(io_, copyTime_);
    asio::steady_timer& waiting = *timer;
    const auto slot = asio::get_associated_cancellation_slot(handler);
    waiting.async_wait(asio::bind_cancellation_slot(
        slot,
        [this, timer = std::move(timer),
         h = std::forward<Handler>(handler)](std::error_code code) mutable {
          ++copiesEnded_;
          if (code == asio::error::operation_aborted) {
            ++copiesCancelled_;
          }
          timer.reset();
          h(code);
        }));
  }

  // Records the end of one call.
  void ended(std::error_code code) {
    if (code) {
      ++wrong_;
    } else {
      ++succeeded_;
    }
  }

  // Whether each of `calls` calls succeeded once after sending one or two
  // copies, all of which ended, with no winner cancelled; and whether most
  // calls sent both, as the delay shorter than a copy makes them do: a side
  // that seldom hedges is not doing the scenario's work.
  [[nodiscard]] bool allSucceeded(int calls) const {
    const int hedged = copiesStarted_ - calls;
    return succeeded_ == calls && wrong_ == 0 && hedged >= 0 &&
           hedged <= calls && 2 * hedged >= calls &&
           copiesEnded_ == copiesStarted_ && copiesCancelled_ <= hedged;
  }

  // Whether each of `calls` calls has both copies in flight, and none ended.
  [[nodiscard]] bool allHedged(int calls) const {
    return copiesStarted_ == 2 * calls && copiesEnded_ == 0 &&
           succeeded_ == 0 && wrong_ == 0;
  }

  [[nodiscard]] int copiesStarted() const { return copiesStarted_; }

  // What happened, for the message of a batch that went wrong.
  void describe(std::ostream& out) const {
    out << succeeded_ << " succeeded, " << wrong_ << " failed, "
        << copiesStarted_ << " copies started, " << copiesEnded_ << " ended, "
        << copiesCancelled_ << " cancelled";
  }

 private:
  asio::io_context& io_;
  std::chrono::nanoseconds copyTime_;
  CopyTally* tally_;
  int copiesStarted_ = 0;
  int copiesEnded_ = 0;
  int copiesCancelled_ = 0;
  int succeeded_ = 0;
  int wrong_ = 0;
};

// asyncHedge's policy for the scenario: two copies, the second after
// `delay`. Its options are the defaults: no classifier, so that a failed
// copy ends the call, as one does in the hedge written by hand.
inline HedgePolicy scenarioHedgePolicy(std::chrono::nanoseconds delay) {
  HedgePolicy policy;
  policy.maxAttempts = 2;
  policy.delay = HedgeDelay::fixed(delay);
  return policy;
}

}  // namespace idioms::bench

#endif  // IDIOMS_BENCH_ASYNC_HEDGE_SCENARIO_HPP
