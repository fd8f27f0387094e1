// The blocking driver of a RetryMachine: it calls the operation on the
// calling thread, reads each attempt's outcome, and waits on the run's
// clock. The rules are all the machine's; this only does what it says.
// Internal: included by <idioms/retry/retry_loop.hpp>.

#ifndef IDIOMS_RETRY_DETAIL_BLOCKING_DRIVER_HPP
#define IDIOMS_RETRY_DETAIL_BLOCKING_DRIVER_HPP

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>

#include "idioms/retry/attempt.hpp"
#include "idioms/retry/clock.hpp"
#include "idioms/retry/decision.hpp"
#include "idioms/retry/machine.hpp"
#include "idioms/retry/outcome.hpp"
#include "idioms/retry/report.hpp"
#include "idioms/retry/result.hpp"

namespace idioms {
inline namespace v3 {
namespace detail {

// How the driver reads what an attempt returned: what the machine is told,
// and where the value goes. One specialisation per kind; all share the
// driver. Values are emplaced, never assigned, so that T needs only to be
// move-constructible.
template <class Returned>
struct AttemptKind {
  static_assert(std::is_same_v<Returned, bool>,
                "an attempt must return bool, void, std::optional<T>, "
                "idioms::Outcome<T> or std::error_code");
  using Result = RetryResult<void>;
  static RetryAction judge(bool outcome, Result& /*result*/,
                           RetryMachine& machine,
                           std::chrono::nanoseconds now) {
    return machine.step(
        now, outcome ? RetryInput::succeeded() : RetryInput::failed());
  }
};

template <class T>
struct AttemptKind<std::optional<T>> {
  using Result = RetryResult<T>;
  static RetryAction judge(std::optional<T>&& outcome, Result& result,
                           RetryMachine& machine,
                           std::chrono::nanoseconds now) {
    if (!outcome) {
      return machine.step(now, RetryInput::failed());
    }
    result.value.emplace(std::move(*outcome));
    return machine.step(now, RetryInput::succeeded());
  }
};

template <class T>
struct AttemptKind<Outcome<T>> {
  using Result = RetryResult<T, T>;
  static RetryAction judge(Outcome<T>&& outcome, Result& result,
                           RetryMachine& machine,
                           std::chrono::nanoseconds now) {
    if (!outcome.succeeded()) {
      const RetryDecision decision = outcome.decision();
      result.last.emplace(std::move(outcome).value());
      return machine.step(now, RetryInput::failed(decision));
    }
    result.value.emplace(std::move(outcome).value());
    result.last.reset();
    return machine.step(now, RetryInput::succeeded());
  }
};

template <>
struct AttemptKind<std::error_code> {
  using Result = RetryResult<void, std::error_code>;
  static RetryAction judge(const std::error_code& code, Result& result,
                           RetryMachine& machine,
                           std::chrono::nanoseconds now) {
    if (code) {
      result.last = code;
      return machine.step(now, RetryInput::failedWith(code));
    }
    result.last.reset();
    return machine.step(now, RetryInput::succeeded());
  }
};

template <>
struct AttemptKind<void> {
  using Result = RetryResult<void>;
};

// Calls the operation with the attempt's context when it takes one.
template <class F>
decltype(auto) callAttempt(F& operation, const RetryMachine& machine) {
  if constexpr (std::is_invocable_v<F&, const Attempt&>) {
    return std::invoke(operation, machine.attempt());
  } else {
    return std::invoke(operation);
  }
}

template <class F>
using ReturnedBy =
    std::remove_cv_t<std::remove_reference_t<decltype(callAttempt(
        std::declval<F&>(), std::declval<const RetryMachine&>()))>>;

// The time for a step: read from the clock only when the machine needs it,
// since a read costs a failed attempt more than the machine's own step.
inline std::chrono::nanoseconds timeFor(const RetryMachine& machine,
                                        Clock& clock) {
  return machine.needsTime() ? clock.now() : std::chrono::nanoseconds{};
}

// Runs one attempt and tells the machine how it ended. Only the operation
// is inside the try: what the observer or the classifiers throw must pass
// out, never be taken for a failed attempt.
template <class F, class Result>
RetryAction runAttempt(F& operation, Result& result, RetryMachine& machine,
                       Clock& clock) {
  using Returned = ReturnedBy<F>;
  if constexpr (std::is_void_v<Returned>) {
    try {
      callAttempt(operation, machine);
    } catch (...) {
      const std::exception_ptr error = std::current_exception();
      return machine.step(timeFor(machine, clock), RetryInput::threw(error));
    }
    return machine.step(timeFor(machine, clock), RetryInput::succeeded());
  } else {
    std::optional<Returned> returned;
    try {
      returned.emplace(callAttempt(operation, machine));
    } catch (...) {
      const std::exception_ptr error = std::current_exception();
      return machine.step(timeFor(machine, clock), RetryInput::threw(error));
    }
    return AttemptKind<Returned>::judge(std::move(*returned), result, machine,
                                        timeFor(machine, clock));
  }
}

// Waits what the machine asked for on `clock`, waking at once on a cancel,
// and tells the machine how the wait ended.
inline RetryAction waitFor(std::chrono::nanoseconds wait, RetryMachine& machine,
                           Clock& clock, const CancelToken& cancel,
                           bool realTime) {
  // A zero wait on real time is no wait at all. On an injected clock it is
  // still handed over, since that clock may count it.
  if (wait.count() == 0) {
    if (!realTime && !clock.sleepFor(wait, cancel)) {
      return machine.step(clock.now(), RetryInput::waitCut({}));
    }
    return machine.step(timeFor(machine, clock), RetryInput::waited());
  }
  const std::chrono::nanoseconds before = clock.now();
  if (!clock.sleepFor(wait, cancel)) {
    const std::chrono::nanoseconds now = clock.now();
    return machine.step(now, RetryInput::waitCut(now - before));
  }
  return machine.step(timeFor(machine, clock), RetryInput::waited());
}

template <class F>
typename AttemptKind<ReturnedBy<F>>::Result driveBlocking(
    F& operation, RetryMachine& machine, Clock& clock,
    const CancelToken& cancel, bool realTime) {
  typename AttemptKind<ReturnedBy<F>>::Result result;
  RetryAction action = machine.step(clock.now(), RetryInput::start());
  while (action.kind != RetryAction::Kind::done) {
    // The blocking form sends no cancel of its own, so the machine never
    // asks it to interrupt anything: every action here is one of these.
    if (action.kind == RetryAction::Kind::startAttempt) {
      action = runAttempt(operation, result, machine, clock);
    } else {
      action = waitFor(action.wait, machine, clock, cancel, realTime);
    }
  }
  result.report = machine.report(clock.now());
  if (const std::exception_ptr error = machine.exceptionToRethrow()) {
    std::rethrow_exception(error);
  }
  result.error = machine.takeError();
  return result;
}

}  // namespace detail
}  // namespace v3
}  // namespace idioms

#endif  // IDIOMS_RETRY_DETAIL_BLOCKING_DRIVER_HPP
