// Drives a CircuitBreaker with a script decoded from a fuzzer's input
// (admissions, reports, dropped permits, clock steps, and now and then a
// change by hand) on one thread, and checks the rules the caller relies on:
// a half-open breaker never has more trials out, or used, than
// halfOpenTrials; an open or isolated breaker rejects; a closed or disabled
// one admits; a permit is reported once.

#ifndef IDIOMS_FUZZ_CIRCUIT_BREAKER_CHECK_HPP
#define IDIOMS_FUZZ_CIRCUIT_BREAKER_CHECK_HPP

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <idioms/retry/circuit_breaker.hpp>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "byte_reader.hpp"
#include "retry_setup.hpp"
#include "violations.hpp"

namespace fuzzing {

// Decodes a policy from the front of the input and turns the remaining bytes into steps run
// against a breaker built from it. Beside the breaker, the run keeps a small model: the permits
// held, the clock, and the half-open period with its reported trials. The observer moves the model
// to a new period when the breaker half-opens, and each step ends by comparing a snapshot with the
// model. The first broken rule, or an exception that escapes, comes back as text, while a refused
// policy gives an empty string.
inline idioms::CircuitBreakerPolicy readBreakerPolicy(ByteReader& bytes) {
  idioms::CircuitBreakerPolicy policy;
  // Some of these make no sense on purpose (a zero count, a rate of 0):
  // the constructor must refuse them with std::invalid_argument.
  policy.failureThreshold =
      bytes.flag() ? idioms::FailureThreshold::rate(bytes.byte() / 255.0)
                   : idioms::FailureThreshold::consecutive(bytes.upTo(8));
  if (bytes.flag()) {
    policy.window = idioms::CircuitWindow::lastCalls(bytes.upTo(40));
  } else {
    const std::uint32_t buckets = bytes.upTo(10);
    // The remainder keeps the length below 2^40 in magnitude, so multiplying by at most 10 cannot
    // overflow. Multiplying by the bucket count also makes the window divide evenly: a duration of
    // 1500 with 3 buckets gives 4500 ns, 1500 for each.
    policy.window = idioms::CircuitWindow::lastTime(
        std::chrono::nanoseconds(bytes.duration() % (std::int64_t{1} << 40) *
                                 buckets),
        buckets);
  }
  policy.minimumCalls = bytes.upTo(30);
  if (bytes.flag()) {
    policy.slowCall = idioms::SlowCallThreshold{
        std::chrono::nanoseconds(bytes.duration()), bytes.byte() / 255.0};
  }
  policy.halfOpenTrials = bytes.upTo(6);
  policy.closeAfter = bytes.upTo(6);
  policy.maxHalfOpen = readOptionalDuration(bytes);
  policy.breakDuration = readBackoff(bytes);
  policy.seed = bytes.u64();
  return policy;
}

// The observer captures this, so a run must stay at one address from construction until its
// breaker is gone.
class CircuitBreakerRun {
 public:
  // The policy is read through bytes_, which works only because bytes_ is declared, and so
  // initialized, before policy_.
  CircuitBreakerRun(const std::uint8_t* data, std::size_t size)
      : bytes_(data, size), policy_(readBreakerPolicy(bytes_)) {
    // Must be set before run() builds the breaker from policy_. Resetting trialsReported_ here,
    // together with the new period number, makes trials of earlier periods stop counting.
    policy_.observer = [this](const idioms::CircuitEvent& event) {
      if (event.kind == idioms::CircuitEvent::Kind::halfOpened) {
        ++halfOpenPeriod_;
        halfOpenedAt_ = event.now.count();
        trialsReported_ = 0;
      }
      if (event.kind == idioms::CircuitEvent::Kind::opened) {
        // Full jitter may draw a break of 0: within [0, cap] is the rule.
        seen_.expect(event.duration.count() >= 0 &&
                         event.duration <= policy_.breakDuration.cap,
                     "a break outside [0, cap]");
      }
    };
  }

  // Callable once, on an rvalue, because it moves the findings out.
  std::string run() && {
    try {
      breaker_ = std::make_unique<idioms::CircuitBreaker>(policy_);
    } catch (const std::invalid_argument&) {
      return {};  // a policy that makes no sense, refused as it should be
    }
    // The reader yields zeros for ever once exhausted, so the empty() test is what ends a short
    // script; the last step may still read some of those zeros.
    for (int steps = 0; steps < kMostSteps && !bytes_.empty() && !seen_.any();
         ++steps) {
      stepOnce();
      checkSnapshot();
    }
    // The permits go before the breaker, which must outlive them.
    held_.clear();
    return std::move(seen_).first();
  }

 private:
  static constexpr int kMostSteps = 600;
  static constexpr std::size_t kMostPermits = 48;

  struct Held {
    idioms::CircuitPermit permit;
    std::uint64_t period = 0;  // the half-open period it was admitted in
    bool spent = false;        // reported: a second report must throw
  };

  [[nodiscard]] bool isCurrentTrial(const Held& held) const {
    return held.permit.trial() && held.period == halfOpenPeriod_;
  }
  // Spent permits stay in held_ but no longer count here, and a dropped permit stops counting
  // because it leaves held_.
  [[nodiscard]] std::uint32_t trialsOut() const {
    return static_cast<std::uint32_t>(
        std::count_if(held_.begin(), held_.end(), [this](const Held& held) {
          return !held.spent && isCurrentTrial(held);
        }));
  }

  // The snapshot taken just before the call, at the same time, decides which answer is right.
  void admit() {
    const idioms::CircuitSnapshot before =
        breaker_->snapshot(std::chrono::nanoseconds(now_));
    // Worked out before admit(), which can half-open the breaker and so change halfOpenedAt_. The
    // limit is inclusive: half-opened at 50 with a maxHalfOpen of 100, the period has expired at
    // 150.
    const bool expired = policy_.maxHalfOpen &&
                         now_ - halfOpenedAt_ >= policy_.maxHalfOpen->count();
    idioms::CircuitAdmission admission =
        breaker_->admit(std::chrono::nanoseconds(now_));
    using idioms::CircuitState;
    switch (before.state) {
      case CircuitState::closed:
      case CircuitState::disabled:
        seen_.expect(admission.admitted(),
                     "a closed or disabled breaker rejected");
        break;
      case CircuitState::isolated:
        seen_.expect(
            !admission.admitted() && admission.rejection().retryAfter ==
                                         std::chrono::nanoseconds::max(),
            "an isolated breaker admitted, or named an end");
        break;
      case CircuitState::open:
        if (before.timeLeftOpen.count() > 0) {
          seen_.expect(
              !admission.admitted() &&
                  admission.rejection().retryAfter == before.timeLeftOpen,
              "an open breaker admitted, or named another end");
        } else {
          seen_.expect(admission.admitted() && admission.permit().trial(),
                       "the first call after a break was not a trial");
        }
        break;
      case CircuitState::halfOpen:
        if (expired) {
          seen_.expect(!admission.admitted(),
                       "a trial admitted after maxHalfOpen");
        } else {
          // The new permit is not yet in held_, so the sum covers earlier trials only. With
          // halfOpenTrials 3, one trial out and one reported give 2 < 3 and the call must be
          // admitted; the next finds 3 < 3 false and must be rejected.
          seen_.expect(
              admission.admitted() ==
                  (trialsOut() + trialsReported_ < policy_.halfOpenTrials),
              admission.admitted()
                  ? "a half-open breaker admitted more than halfOpenTrials"
                  : "a half-open breaker with a trial free rejected");
        }
        break;
    }
    if (admission.admitted()) {
      // The period is read after admit(), so a trial that itself half-opened the breaker is filed
      // under the new period.
      held_.push_back({std::move(admission.permit()), halfOpenPeriod_, false});
    }
  }

  void report(std::uint8_t how) {
    if (held_.empty()) {
      return;
    }
    // Spent permits can be picked too, which is how second reports get tried.
    Held& held = held_[bytes_.byte() % held_.size()];
    // Judged before the report, so that nothing the report does to the permit or the period can
    // alter the answer.
    const bool trial = isCurrentTrial(held);
    const std::chrono::nanoseconds at(now_);
    bool refused = false;
    try {
      switch (how) {
        case 0:
          held.permit.succeeded(at);
          break;
        case 1:
          held.permit.failed(at);
          break;
        default:
          held.permit.ignored();
          break;
      }
    } catch (const std::logic_error&) {
      refused = true;
    }
    if (how == 2) {
      // Ignoring a spent permit does nothing; neither throws.
      seen_.expect(!refused, "ignored() threw");
    } else {
      seen_.expect(refused == held.spent,
                   held.spent ? "a permit was reported twice"
                              : "a permit holding a call refused its report");
    }
    // An ignored trial gives its place back, so only successes and failures of the current period
    // use one up.
    if (!held.spent && how != 2 && trial) {
      ++trialsReported_;
    }
    // Set after ignored() as well: a later success or failure on that permit is then expected to
    // throw.
    held.spent = true;
  }

  // Destroys a permit, perhaps an unreported one; checkSnapshot() then expects its trial to be no
  // longer in flight.
  void drop() {
    if (!held_.empty()) {
      held_.erase(held_.begin() +
                  static_cast<std::ptrdiff_t>(bytes_.byte() % held_.size()));
    }
  }

  void byHand() {
    const std::chrono::nanoseconds at(now_);
    switch (bytes_.byte() % 3U) {
      case 0:
        breaker_->isolate(at);
        break;
      case 1:
        breaker_->close(at);
        break;
      default:
        breaker_->disable(at);
        break;
    }
  }

  void stepOnce() {
    const std::uint8_t pick = bytes_.byte();
    switch (pick % 16U) {
      case 0:
      case 1:
      case 2:
      case 3:
        // Spent permits take up room as well, so at 48 admissions pause until a drop.
        if (held_.size() < kMostPermits) {
          admit();
        }
        break;
      case 4:
      case 5:
        report(0);
        break;
      case 6:
      case 7:
        report(1);
        break;
      case 8:
        report(2);
        break;
      case 9:
        drop();
        break;
      case 10:
        // Of the 16 byte values that lead here only 250 passes, so changes by hand stay rare.
        if (pick >= 240) {
          byHand();
        }
        break;
      default:
        // A step is at most about 4.3e12 ns, so 600 of them stay near 2.6e15, far below the 64-bit
        // limit.
        now_ += bytes_.clockStep();
        break;
    }
  }

  void checkSnapshot() {
    const idioms::CircuitSnapshot snapshot =
        breaker_->snapshot(std::chrono::nanoseconds(now_));
    // A NaN rate fails too, since its comparisons are false.
    seen_.expect(snapshot.failureRate >= 0.0 && snapshot.failureRate <= 1.0 &&
                     snapshot.slowRate >= 0.0 && snapshot.slowRate <= 1.0,
                 "a rate outside [0, 1]");
    if (snapshot.state == idioms::CircuitState::halfOpen) {
      seen_.expect(snapshot.trialsInFlight <= policy_.halfOpenTrials,
                   "more trials in flight than halfOpenTrials");
      seen_.expect(snapshot.trialsInFlight == trialsOut(),
                   "trialsInFlight is not the trials admitted and unreported");
    }
    // Zero is allowed: a break that has run out can still read as open until the next admission.
    if (snapshot.state == idioms::CircuitState::open) {
      seen_.expect(snapshot.timeLeftOpen.count() >= 0 &&
                       snapshot.timeLeftOpen <= policy_.breakDuration.cap,
                   "an open breaker's time left outside [0, cap]");
    }
  }

  ByteReader bytes_;
  idioms::CircuitBreakerPolicy policy_;
  Violations seen_;
  std::unique_ptr<idioms::CircuitBreaker> breaker_;
  // Declared after breaker_ so that the permits are destroyed first even when an exception skips
  // the clear() in run().
  std::vector<Held> held_;
  std::int64_t now_ = 0;
  // Permits admitted before any half-opening also carry 0, which is why isCurrentTrial() asks for
  // trial() as well.
  std::uint64_t halfOpenPeriod_ = 0;
  std::int64_t halfOpenedAt_ = 0;
  std::uint32_t trialsReported_ = 0;  // in the current half-open period
};

inline std::string checkCircuitBreaker(const std::uint8_t* data,
                                       std::size_t size) {
  try {
    return CircuitBreakerRun(data, size).run();
  } catch (const std::exception& error) {
    return std::string("an unexpected exception passed out: ") + error.what();
  } catch (...) {
    return "something that is no std::exception passed out";
  }
}

}  // namespace fuzzing

#endif  // IDIOMS_FUZZ_CIRCUIT_BREAKER_CHECK_HPP
