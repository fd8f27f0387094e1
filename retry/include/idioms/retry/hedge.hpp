/// @file
/// Hedged calls on threads: the first attempt at once, another copy when it
/// is slow or fails, the first success wins and the others are cancelled.
///
/// @code
///   idioms::HedgePolicy policy;
///   policy.maxAttempts = 2;
///   policy.delay = idioms::HedgeDelay::fixed(std::chrono::milliseconds(10));
///   const auto result = idioms::hedge(
///       [&](const idioms::Attempt& attempt) { return lookUp(key,
///       attempt.cancel); }, policy);
///   if (result.value) { use(*result.value); }
/// @endcode

#ifndef IDIOMS_RETRY_HEDGE_HPP
#define IDIOMS_RETRY_HEDGE_HPP

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

#include "idioms/retry/attempt.hpp"
#include "idioms/retry/cancel.hpp"
#include "idioms/retry/hedge_machine.hpp"
#include "idioms/retry/hedge_policy.hpp"
#include "idioms/retry/outcome.hpp"
#include "idioms/retry/policy.hpp"

namespace idioms {
inline namespace v3 {

namespace detail {
template <class T>
struct HedgeValueOf {
  /// The value of the attempt that won; empty when none did.
  std::optional<T> value;
};
template <>
struct HedgeValueOf<void> {};

template <class Failure>
struct HedgeLastFailureOf {
  /// What the last failed attempt returned, when the call failed on it.
  std::optional<Failure> last;
};
template <>
struct HedgeLastFailureOf<void> {};
}  // namespace detail

/// What hedge() returns: the winner's value (when attempts return one), the
/// last failure (when attempts return failures as values), the transient
/// exception the call gave up on when it was not rethrown, and the report.
/// By the kind of what an attempt returns, as for retry():
///   bool, void          HedgeResult<void>
///   std::optional<T>    HedgeResult<T>              .value
///   Outcome<T>          HedgeResult<T, T>           .value, .last
///   std::error_code     HedgeResult<void, std::error_code>   .last
template <class T, class Failure = void>
struct HedgeResult : detail::HedgeValueOf<T>,
                     detail::HedgeLastFailureOf<Failure> {
  HedgeReport report;  ///< what the call did and why it stopped
  /// The transient exception given up on, when options.rethrowOnGiveUp is
  /// false.
  std::exception_ptr error;

  /// Whether an attempt succeeded.
  [[nodiscard]] bool succeeded() const {
    return report.reason == StopReason::succeeded;
  }
};

namespace detail {

// How the driver reads what an attempt returned: the input for the machine,
// and where the value goes.
template <class HedgedVoid>
struct HedgeKind {
  static_assert(std::is_same_v<HedgedVoid, bool>,
                "an attempt must return bool, void, std::optional<T>, "
                "idioms::Outcome<T> or std::error_code");
  using Result = HedgeResult<void>;
  static HedgeInput judge(std::uint32_t n, const bool& returned) {
    return returned ? HedgeInput::succeeded(n) : HedgeInput::failed(n);
  }
  static void keep(bool /*won*/, bool&& /*returned*/, Result& /*result*/) {}
};

template <class T>
struct HedgeKind<std::optional<T>> {
  using Result = HedgeResult<T>;
  static HedgeInput judge(std::uint32_t n, const std::optional<T>& returned) {
    return returned ? HedgeInput::succeeded(n) : HedgeInput::failed(n);
  }
  static void keep(bool won, std::optional<T>&& returned, Result& result) {
    if (won) {
      result.value = std::move(returned);
    }
  }
};

template <class T>
struct HedgeKind<Outcome<T>> {
  using Result = HedgeResult<T, T>;
  static HedgeInput judge(std::uint32_t n, const Outcome<T>& returned) {
    return returned.succeeded() ? HedgeInput::succeeded(n)
                                : HedgeInput::failed(n, returned.decision());
  }
  static void keep(bool won, Outcome<T>&& returned, Result& result) {
    if (won) {
      result.value.emplace(std::move(returned).value());
    } else {
      result.last.emplace(std::move(returned).value());
    }
  }
};

template <>
struct HedgeKind<std::error_code> {
  using Result = HedgeResult<void, std::error_code>;
  static HedgeInput judge(std::uint32_t n, const std::error_code& returned) {
    return returned ? HedgeInput::failedWith(n, returned)
                    : HedgeInput::succeeded(n);
  }
  static void keep(bool won, std::error_code&& returned, Result& result) {
    if (!won) {
      result.last = returned;
    }
  }
};

// void: an attempt that returns succeeded.
struct HedgedVoid {};
template <>
struct HedgeKind<void> {
  using Result = HedgeResult<void>;
  static HedgeInput judge(std::uint32_t n, const HedgedVoid& /*returned*/) {
    return HedgeInput::succeeded(n);
  }
  static void keep(bool /*won*/, HedgedVoid&& /*returned*/,
                   Result& /*result*/) {}
};

template <class F>
decltype(auto) callHedged(F& operation, const Attempt& attempt) {
  if constexpr (std::is_invocable_v<F&, const Attempt&>) {
    return std::invoke(operation, attempt);
  } else {
    return std::invoke(operation);
  }
}

template <class F>
using HedgedReturn =
    std::remove_cv_t<std::remove_reference_t<decltype(callHedged(
        std::declval<F&>(), std::declval<const Attempt&>()))>>;

// The threads of one hedged call and what they hand back. The attempts
// write their slot and queue their number under the mutex; the calling
// thread alone steps the machine.
template <class F>
class HedgeRun {
 public:
  using Kind = HedgeKind<HedgedReturn<F>>;
  using Stored = std::conditional_t<std::is_void_v<HedgedReturn<F>>, HedgedVoid,
                                    HedgedReturn<F>>;
  using Result = typename Kind::Result;

  HedgeRun(F& operation, const HedgePolicy& policy, const RetryOptions& options)
      : operation_(operation), options_(options), machine_(policy, options) {}

  Result run() {
    // Wakes the calling thread when options.cancel fires; the machine
    // reads the token itself and asks for the cancels.
    const CancelCallback onCancel(options_.cancel, [this] {
      const std::lock_guard<std::mutex> lock(mutex_);
      woken_ = true;
      changed_.notify_one();
    });
    std::exception_ptr failure;
    HedgeAction action = stepSafely(HedgeInput::start(), failure);
    while (true) {
      apply(action);
      if (action.done) {
        break;
      }
      std::uint32_t ended = 0;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        const auto ready = [this] { return !ended_.empty() || woken_; };
        if (action.timerAt) {
          changed_.wait_until(lock, timePoint(*action.timerAt), ready);
        } else {
          changed_.wait(lock, ready);
        }
        woken_ = false;
        if (!ended_.empty()) {
          ended = ended_.front();
          ended_.pop_front();
        }
      }
      action = ended == 0 ? stepSafely(HedgeInput::timer(), failure)
                          : stepSafely(judge(ended), failure);
    }
    for (std::thread& thread : threads_) {
      if (thread.joinable()) {
        thread.join();
      }
    }
    if (failure) {
      std::rethrow_exception(failure);
    }
    return finish();
  }

 private:
  using Clock = std::chrono::steady_clock;

  static std::chrono::nanoseconds now() {
    return Clock::now().time_since_epoch();
  }
  static Clock::time_point timePoint(std::chrono::nanoseconds at) {
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(at));
  }

  // One step; once a callback has thrown, the call is abandoned (the
  // attempts in flight are cancelled and waited for) and the first
  // exception passes out at the end.
  HedgeAction stepSafely(const HedgeInput& input, std::exception_ptr& failure) {
    if (!failure) {
      try {
        return machine_.step(now(), input);
      } catch (...) {
        failure = std::current_exception();
      }
      return machine_.abandon();
    }
    machine_.step(now(), input);  // only ends now, which change nothing
    return machine_.abandon();
  }

  void apply(const HedgeAction& action) {
    for (std::uint32_t n = 1; n <= machine_.attemptsSent(); ++n) {
      if (action.cancels(n)) {
        sources_[n - 1].cancel();
      }
      if (action.starts(n)) {
        launch(n);
      }
    }
  }

  void launch(std::uint32_t n) {
    attempts_[n - 1] = machine_.attempt(n);
    attempts_[n - 1].cancel = sources_[n - 1].token();
    try {
      threads_[n - 1] = std::thread([this, n] { runAttempt(n); });
    } catch (...) {
      // No thread to run it: the attempt ends as if it had thrown this.
      const std::lock_guard<std::mutex> lock(mutex_);
      errors_[n - 1] = std::current_exception();
      ended_.push_back(n);
    }
  }

  void runAttempt(std::uint32_t n) {
    std::optional<Stored> returned;
    std::exception_ptr error;
    try {
      if constexpr (std::is_void_v<HedgedReturn<F>>) {
        callHedged(operation_, std::as_const(attempts_[n - 1]));
        returned.emplace();
      } else {
        returned.emplace(
            callHedged(operation_, std::as_const(attempts_[n - 1])));
      }
    } catch (...) {
      error = std::current_exception();
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    slots_[n - 1] = std::move(returned);
    errors_[n - 1] = error;
    ended_.push_back(n);
    changed_.notify_one();
  }

  HedgeInput judge(std::uint32_t n) {
    // Written by the attempt's thread before it queued its number, under
    // the mutex; nobody writes it again.
    const std::lock_guard<std::mutex> lock(mutex_);
    if (errors_[n - 1]) {
      return HedgeInput::threw(n, errors_[n - 1]);
    }
    return Kind::judge(n, *slots_[n - 1]);
  }

  Result finish() {
    Result result;
    result.report = machine_.report();
    const std::uint32_t winner = result.report.winner;
    const std::uint32_t last = machine_.lastFailed();
    if (winner != 0 && slots_[winner - 1]) {
      Kind::keep(true, std::move(*slots_[winner - 1]), result);
    } else if (last != 0 && slots_[last - 1]) {
      Kind::keep(false, std::move(*slots_[last - 1]), result);
      if constexpr (std::is_same_v<Stored, std::error_code>) {
        // std::errc::timed_out for an attempt cut short at its timeout.
        result.last = machine_.lastCode();
      }
    }
    if (const std::exception_ptr rethrow = machine_.exceptionToRethrow()) {
      std::rethrow_exception(rethrow);
    }
    if (winner == 0 && result.report.reason != StopReason::cancelled) {
      result.error = machine_.lastError();
    }
    return result;
  }

  F& operation_;
  const RetryOptions& options_;
  HedgeMachine machine_;
  std::mutex mutex_;
  std::condition_variable changed_;
  bool woken_ = false;
  std::deque<std::uint32_t> ended_;
  std::array<CancelSource, HedgePolicy::kMaxAttempts> sources_;
  std::array<Attempt, HedgePolicy::kMaxAttempts> attempts_;
  std::array<std::optional<Stored>, HedgePolicy::kMaxAttempts> slots_;
  std::array<std::exception_ptr, HedgePolicy::kMaxAttempts> errors_;
  std::array<std::thread, HedgePolicy::kMaxAttempts> threads_;
};

}  // namespace detail

/// Runs `operation` as a hedged call and returns the winner's value (if
/// any), the last failure, and a report, as HedgeMachine's rules say: the
/// first attempt at once, the next after policy.delay or at once after a
/// failure that may be retried, the first success wins, a permanent failure
/// ends the call, hedges spend options.budget.
///
/// Threads: each attempt runs on a thread of its own, started for it, so a
/// call starts at most policy.maxAttempts threads (at most 10); the calling
/// thread waits, steps the rules and cancels. `operation` is called as an
/// lvalue from those threads, several at once, and must be safe for that.
/// It takes nothing or `const Attempt&`, and returns what retry()'s
/// operation may return (bool, void, std::optional<T>, Outcome<T>,
/// std::error_code).
///
/// Cancels: each attempt's Attempt::cancel is a token of its own, which is
/// cancelled when another attempt wins, when a permanent failure ends the
/// call, at the attempt's timeout (policy.attemptTimeout or what is left of
/// policy.maxElapsed), and when options.cancel fires. An operation cannot
/// be interrupted from outside: it should watch its token (or hand it on).
/// hedge() returns only after every attempt it started has returned, the
/// losers included, and all its threads are joined.
///
/// Time is real (std::chrono::steady_clock); options.clock and
/// options.seed are not used. What the operation throws is judged by
/// options.retryOn (permanent by default): a permanent exception passes out
/// of hedge() unchanged once every attempt has returned, and a transient
/// one given up on is rethrown (or, with options.rethrowOnGiveUp false,
/// returned in result.error). What the observer, the classifiers or the
/// budget throw also passes out, after the losers are cancelled and have
/// returned; the observer sees one gaveUp event then. std::system_error if
/// a thread cannot be started, as an exception of that attempt.
template <class F>
auto hedge(F&& operation, const HedgePolicy& policy = {},
           const RetryOptions& options = {}) ->
    typename detail::HedgeKind<detail::HedgedReturn<F>>::Result {
  detail::HedgeRun<std::remove_reference_t<F>> run(operation, policy, options);
  return run.run();
}

}  // namespace v3
}  // namespace idioms

#endif  // IDIOMS_RETRY_HEDGE_HPP
