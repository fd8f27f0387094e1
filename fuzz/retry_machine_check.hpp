// Drives a RetryMachine with a script decoded from a fuzzer's input and
// checks every answer against the documented rules: the script's driver
// knows each failure's verdict and the policy's waits (a BackoffSchedule of
// the same seed), so it can tell what the machine must answer to each
// input, misfits included.

#ifndef IDIOMS_FUZZ_RETRY_MACHINE_CHECK_HPP
#define IDIOMS_FUZZ_RETRY_MACHINE_CHECK_HPP

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <idioms/retry/backoff.hpp>
#include <idioms/retry/cancel.hpp>
#include <idioms/retry/machine.hpp>
#include <idioms/retry/policy.hpp>
#include <idioms/retry/report.hpp>
#include <limits>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "byte_reader.hpp"
#include "retry_setup.hpp"
#include "verdicts.hpp"
#include "violations.hpp"

namespace fuzzing {

// Replays a script decoded from bytes against one RetryMachine and predicts the exact answer to
// each input. The model is a small state machine, held in phase_, with counters for attempts and
// waits and a second backoff schedule that must draw in step with the machine's own. stepOnce()
// plans an input, moves the clock and steps the machine; answer() then works out which action and
// events were due and advances the model, and checkState() compares the machine's report with it.
// The first mismatch ends the run, as later predictions would rest on a wrong state.
class RetryMachineRun {
 public:
  // Members are initialised in declaration order: the policy and then the flags are read from the
  // bytes, and shadow_ needs both of them.
  RetryMachineRun(const std::uint8_t* data, std::size_t size)
      : bytes_(data, size),
        policy_(readRetryPolicy(bytes_)),
        flags_(readRetryFlags(bytes_)),
        shadow_(policy_.backoff, flags_.seed) {
    // The machine gets the seed that shadow_ was built with. Only then can the model name each
    // backoff wait exactly.
    options_.seed = flags_.seed;
    options_.rethrowOnGiveUp = flags_.rethrowOnGiveUp;
    if (flags_.classifies) {
      options_.retryOn = classifyException;
      options_.retryOnError = classifyCode;
    }
    if (flags_.cancellable) {
      options_.cancel = source_.token();
    }
    // The observer captures this object's address, so the object must not be moved or copied
    // between here and run().
    options_.observer = [this](const idioms::RetryEvent& event) {
      events_.push_back(event);
    };
    // A policy of 0 attempts counts as 1. The negative durations below count as 0, which leaves -1
    // free to mean that there is no time budget.
    maxAttempts_ = std::max<std::uint32_t>(policy_.maxAttempts, 1);
    if (policy_.maxElapsed) {
      maxElapsed_ = std::max<std::int64_t>(policy_.maxElapsed->count(), 0);
    }
    minAttemptTime_ = std::max<std::int64_t>(policy_.minAttemptTime.count(), 0);
    maxRetryAfter_ = std::max<std::int64_t>(policy_.maxRetryAfter.count(), 0);
    cap_ = std::max<std::int64_t>(policy_.backoff.cap.count(), 0);
  }

  // Runs the script to its end, or to the first broken rule.
  std::string run() && {
    idioms::RetryMachine machine(policy_, options_);
    for (int steps = 0; steps < kMostSteps && !bytes_.empty() && !seen_.any();
         ++steps) {
      stepOnce(machine);
    }
    return std::move(seen_).first();
  }

 private:
  using Kind = idioms::RetryInput::Kind;
  using Action = idioms::RetryAction::Kind;
  // A start leads from idle to attempting, a transient failure to waiting, and a finished wait
  // back to attempting. A start after a cancel goes straight to done, which is never left.
  enum class Phase { idle, attempting, waiting, done };

  static constexpr int kMostSteps = 400;
  // The longest a driver's clock moves for one wait: a wait of a day or of
  // centuries tells the machine nothing more, and the clock must not wrap.
  static constexpr std::int64_t kLongestClockMove = std::int64_t{1} << 50;
  static constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

  // Requires b to be zero or more, as kMax - b would overflow otherwise. With a five below kMax
  // and b at 10, the result is kMax.
  static std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
    return a > kMax - b ? kMax : a + b;
  }

  // One input as the driver builds it, with what it knows of it.
  struct Planned {
    Kind kind = Kind::start;
    Verdict verdict;           // failures: the verdict it must get
    int code = 0;              // failedWithCode
    bool decided = false;      // failedWithCode with its own verdict
    std::exception_ptr error;  // threw
    std::int64_t lasted = 0;   // waitCut
    idioms::RetryInput input = idioms::RetryInput::start();
  };

  Kind pickKind() {
    const std::uint8_t pick = bytes_.byte();
    // These 48 of the 256 values ignore the phase, so the script also offers inputs the machine
    // has to refuse.
    if (pick >= 208) {
      return static_cast<Kind>(pick % 8U);  // anything, fitting or not
    }
    switch (phase_) {
      case Phase::idle:
        // A cancel fits even before the start; the start that follows must then end the run at
        // once.
        return pick % 6U == 0 ? Kind::cancel : Kind::start;
      case Phase::attempting: {
        // Four of the six slots are failures, so runs tend to go through waits and retries before
        // they end.
        static constexpr Kind kEnds[] = {Kind::succeeded,      Kind::failed,
                                         Kind::failedWithCode, Kind::threw,
                                         Kind::failed,         Kind::cancel};
        return kEnds[pick % 6U];
      }
      case Phase::waiting:
        // Three picks in five let the wait run its course. A pick of 11 leaves 1 and cuts the wait
        // short.
        return pick % 5U == 0   ? Kind::cancel
               : pick % 5U == 1 ? Kind::waitCut
                                : Kind::waited;
      // Once the run is done only a cancel fits, so the kind is drawn freely and most draws test a
      // refusal.
      case Phase::done:
        break;
    }
    return static_cast<Kind>(pick % 8U);
  }

  // Builds the input and records the verdict the machine is expected to reach, which
  // failedAttempt() later turns into the action due.
  Planned plan(Kind kind) {
    Planned planned;
    planned.kind = kind;
    switch (kind) {
      case Kind::start:
        planned.input = idioms::RetryInput::start();
        break;
      case Kind::succeeded:
        planned.input = idioms::RetryInput::succeeded();
        break;
      case Kind::failed:
        planned.verdict = readVerdict(bytes_);
        planned.input = idioms::RetryInput::failed(planned.verdict.decision());
        break;
      case Kind::failedWithCode: {
        planned.code = bytes_.byte() % 64;  // 0: a clear code, a misfit
        const std::error_code code(planned.code, std::generic_category());
        // A code may carry its own decision. The expected verdict is then the one read here,
        // whether or not the options have a classifier.
        planned.decided = bytes_.flag();
        if (planned.decided) {
          planned.verdict = readVerdict(bytes_);
          planned.input =
              idioms::RetryInput::failedWith(code, planned.verdict.decision());
        } else {
          // Left to the options, the code gets the classifier's verdict, or counts as permanent
          // when there is no classifier.
          planned.verdict = flags_.classifies ? verdictOfCode(planned.code)
                                              : Verdict{Verdict::Kind::stop, 0};
          planned.input = idioms::RetryInput::failedWith(code);
        }
        break;
      }
      case Kind::threw: {
        ThrownFailure thrown = readThrown(bytes_);
        planned.error = thrown.error;
        planned.verdict = flags_.classifies ? thrown.verdict
                                            : Verdict{Verdict::Kind::stop, 0};
        planned.input = idioms::RetryInput::threw(thrown.error);
        break;
      }
      case Kind::waited:
        planned.input = idioms::RetryInput::waited();
        break;
      case Kind::waitCut:
        // Read independently of the wait in progress, so the reported time can be longer than the
        // wait that was asked for.
        planned.lasted = bytes_.duration();
        planned.input = idioms::RetryInput::waitCut(
            std::chrono::nanoseconds(planned.lasted));
        break;
      case Kind::cancel:
        planned.input = idioms::RetryInput::cancel();
        break;
    }
    return planned;
  }

  // Says from the phase alone, or from a clear code or a null exception, whether the machine must
  // refuse. It has to be asked before answer() moves the phase on.
  [[nodiscard]] bool misfits(const Planned& planned) const {
    switch (planned.kind) {
      case Kind::start:
        return phase_ != Phase::idle;
      case Kind::succeeded:
      case Kind::failed:
        return phase_ != Phase::attempting;
      case Kind::failedWithCode:
        return phase_ != Phase::attempting || planned.code == 0;
      case Kind::threw:
        return phase_ != Phase::attempting || !planned.error;
      case Kind::waited:
      case Kind::waitCut:
        return phase_ != Phase::waiting;
      // A cancel is accepted in each phase, including before the start and after the end.
      case Kind::cancel:
        return false;
    }
    return true;
  }

  // Whether an attempt still fits the time budget `more` from now: elapsed
  // + more + the least an attempt needs, at most the budget, in exact
  // arithmetic (subtracting, as the sum may not fit in 64 bits).
  [[nodiscard]] bool roomFor(std::int64_t more) const {
    // With a budget of 100, 40 elapsed and a least attempt time of 10, a wait of 50 leaves exactly
    // 10 and fits, while 51 leaves 9 and does not. The least is raised to 1, so an attempt with no
    // time left never fits. Callers ask budgeted() first, because -1 is no usable budget here.
    const std::int64_t elapsed = std::max<std::int64_t>(now_ - start_, 0);
    const std::int64_t needed = std::max<std::int64_t>(minAttemptTime_, 1);
    if (elapsed > maxElapsed_ || more > maxElapsed_ - elapsed) {
      return false;
    }
    return needed <= maxElapsed_ - elapsed - more;
  }
  // A budget of 0 still counts as one; only the -1 default means none.
  [[nodiscard]] bool budgeted() const { return maxElapsed_ >= 0; }
  [[nodiscard]] bool cancelled() const {
    return cancelInput_ || (flags_.cancellable && source_.cancelled());
  }

  void moveClock(const Planned& planned) {
    std::int64_t move = bytes_.clockStep();
    // With a wait of 500 and a step of 20, the clock moves by 500 or by 520. A wait beyond the
    // limit moves it by the limit only, which does no harm, as the sum of waits is taken from
    // wait_ and not from the clock.
    if (planned.kind == Kind::waited && phase_ == Phase::waiting) {
      // Mostly on time; a late clock is the rest of the step.
      move = bytes_.flag() ? std::min(wait_, kLongestClockMove) + move
                           : std::min(wait_, kLongestClockMove);
    }
    now_ += move;
  }

  // Plays one input. The clock moves before the first report is taken, so that the reports before
  // and after a refusal are made for the same moment and their elapsed times can be compared.
  void stepOnce(idioms::RetryMachine& machine) {
    if (flags_.cancellable && bytes_.byte() % 16U == 15) {
      source_.cancel();  // the token fires between two steps
    }
    const Planned planned = plan(pickKind());
    moveClock(planned);
    const bool misfit = misfits(planned);
    const idioms::RetryReport before =
        machine.report(std::chrono::nanoseconds(now_));
    const bool doneBefore = machine.done();
    const auto waitBefore = machine.waitInProgress();
    // The observer only appends, so clearing here leaves exactly the events of this step for the
    // checks.
    events_.clear();
    idioms::RetryAction action;
    try {
      // A logic_error is the machine's refusal; other exceptions pass through to
      // checkRetryMachine(). A refusal returns before answer(), so the phase and the counters stay
      // as they were.
      action = machine.step(std::chrono::nanoseconds(now_), planned.input);
    } catch (const std::logic_error&) {
      seen_.expect(misfit, "an input that fits was refused with logic_error");
      const idioms::RetryReport after =
          machine.report(std::chrono::nanoseconds(now_));
      seen_.expect(
          events_.empty() && after.attempts == before.attempts &&
              after.waited == before.waited && after.reason == before.reason &&
              after.elapsed == before.elapsed && machine.done() == doneBefore &&
              machine.waitInProgress() == waitBefore,
          "a refused input changed the machine");
      return;
    }
    seen_.expect(!misfit, "an input that does not fit was taken");
    // The model has no prediction for a misfit that was accepted, so the step ends here.
    if (seen_.any()) {
      return;
    }
    answer(machine, planned, action);
    checkState(machine);
  }

  // Takes the next event in order. The index moves on even when the event is missing, so callers
  // must compare it with the size before they look at the event just taken: with one event and a
  // second expected, it becomes 2 and nothing may be read.
  void expectEvent(idioms::RetryEvent::Kind kind, std::uint32_t attempt,
                   const char* what) {
    seen_.expect(nextEvent_ < events_.size() &&
                     events_[nextEvent_].kind == kind &&
                     events_[nextEvent_].attempt == attempt,
                 what);
    ++nextEvent_;
  }

  void expectDone(const idioms::RetryAction& action, idioms::StopReason reason,
                  const char* what) {
    seen_.expect(action.kind == Action::done, what);
    // The mismatch is already recorded and will end the run, so the phase is left alone.
    if (action.kind != Action::done) {
      return;
    }
    const bool success = reason == idioms::StopReason::succeeded;
    // The final event carries the number of attempts made, which is 0 for a run cancelled before
    // its start.
    expectEvent(success ? idioms::RetryEvent::Kind::succeeded
                        : idioms::RetryEvent::Kind::gaveUp,
                attempts_, "the final event is missing or wrong");
    if (nextEvent_ <= events_.size()) {
      seen_.expect(events_[nextEvent_ - 1].reason == reason,
                   "the final event names another reason");
    }
    phase_ = Phase::done;
    reason_ = reason;
  }

  void expectAttempt(const idioms::RetryAction& action,
                     const idioms::RetryMachine& machine) {
    seen_.expect(action.kind == Action::startAttempt,
                 "no attempt started where one should");
    if (action.kind != Action::startAttempt) {
      return;
    }
    // Counted before the comparisons, as attempt numbers start at 1 and the machine has already
    // begun this one.
    ++attempts_;
    phase_ = Phase::attempting;
    seen_.expect(attempts_ <= maxAttempts_, "more attempts than maxAttempts");
    const idioms::Attempt context = machine.attempt();
    seen_.expect(context.number == attempts_, "the attempt has another number");
    if (budgeted()) {
      const std::int64_t left =
          std::max<std::int64_t>(maxElapsed_ - (now_ - start_), 0);
      seen_.expect(context.timeLeft && context.timeLeft->count() == left,
                   "the attempt's time left is not what the budget leaves");
      // The first attempt is exempt and may start even with a budget of 0. A retry needs some time
      // left and no less than minAttemptTime: with a least time of 10, 9 left is too little.
      seen_.expect(attempts_ == 1 || (left > 0 && left >= minAttemptTime_),
                   "a retry started with less than minAttemptTime left");
    }
    if (policy_.attemptTimeout) {
      // An upper bound and not an exact value, since what is left of the budget can make the
      // timeout shorter.
      seen_.expect(
          context.timeout &&
              context.timeout->count() <=
                  std::max<std::int64_t>(policy_.attemptTimeout->count(), 0),
          "the attempt's timeout is longer than attemptTimeout");
    }
    if (context.timeout && context.timeLeft) {
      seen_.expect(*context.timeout <= *context.timeLeft,
                   "the attempt's timeout outlasts the time budget");
    }
  }

  // The wait after a transient failure, or the end it must come to instead.
  void expectWaitOrEnd(const idioms::RetryAction& action,
                       const Verdict& verdict) {
    std::int64_t wait = 0;
    // A server's hint replaces the backoff and is held to 0..maxRetryAfter: with a limit of 60, a
    // hint of 90 gives 60 and one of -5 gives 0. Nothing is drawn from shadow_ here, and if the
    // machine drew, later waits would disagree.
    if (verdict.kind == Verdict::Kind::retryAfter) {
      wait = std::clamp<std::int64_t>(verdict.hint, 0, maxRetryAfter_);
    } else {
      // One draw for each transient failure without a hint keeps this schedule level with the
      // machine's. An extra or missing draw would shift the waits that follow.
      wait = shadow_.next().count();
      seen_.expect(wait >= 0 && wait <= cap_,
                   "the backoff drew a wait outside [0, cap]");
    }
    // The wait must leave room for the attempt after it. If it does not, the run has to end now
    // instead of sleeping first and giving up later.
    if (budgeted() && !roomFor(wait)) {
      expectDone(action, idioms::StopReason::deadlineReached,
                 "a wait past the time budget was asked for");
      return;
    }
    seen_.expect(action.kind == Action::wait && action.wait.count() == wait,
                 "the wait is not the one the policy names");
    expectEvent(idioms::RetryEvent::Kind::waiting, attempts_,
                "no waiting event before the wait");
    if (nextEvent_ <= events_.size()) {
      seen_.expect(events_[nextEvent_ - 1].wait == action.wait,
                   "the waiting event names another wait");
    }
    // wait_ is what moveClock() jumps by, what answer() adds to the total, and what checkState()
    // expects to be in progress.
    phase_ = Phase::waiting;
    wait_ = wait;
  }

  // The attemptFailed event must come first, before the waiting or final event that the rest of
  // the method expects.
  void failedAttempt(const idioms::RetryAction& action,
                     const Planned& planned) {
    expectEvent(idioms::RetryEvent::Kind::attemptFailed, attempts_,
                "no attemptFailed event for a failure");
    if (nextEvent_ <= events_.size()) {
      const idioms::RetryEvent& event = events_[nextEvent_ - 1];
      using Failure = idioms::RetryEvent::Failure;
      const Failure failure = planned.kind == Kind::failed ? Failure::value
                              : planned.kind == Kind::threw
                                  ? Failure::exception
                                  : Failure::errorCode;
      seen_.expect(event.failure == failure,
                   "the attemptFailed event names another kind of failure");
      seen_.expect(planned.kind != Kind::threw || event.error == planned.error,
                   "the attemptFailed event lost the exception");
      seen_.expect(planned.kind != Kind::failedWithCode ||
                       event.code.value() == planned.code,
                   "the attemptFailed event lost the code");
    }
    // Overwritten by each failure, so a value or a code clears the exception of an earlier
    // attempt.
    heldError_ = planned.error;
    permanent_ = planned.verdict.kind == Verdict::Kind::stop;
    // The order of these tests is the precedence of the stop reasons: a cancel outranks a
    // permanent verdict, which outranks running out of attempts, and the time budget comes last.
    // With maxAttempts at 3, a third transient failure ends the run without a backoff draw.
    if (cancelled()) {
      expectDone(action, idioms::StopReason::cancelled,
                 "a failure after a cancel did not end the run as cancelled");
    } else if (permanent_) {
      expectDone(action, idioms::StopReason::notRetryable,
                 "a permanent failure did not end the run");
    } else if (attempts_ >= maxAttempts_) {
      expectDone(action, idioms::StopReason::attemptsExhausted,
                 "the last attempt's failure did not end the run");
    } else {
      expectWaitOrEnd(action, planned.verdict);
    }
  }

  // Works out the answer due to an accepted input, and advances the model along the way. It must
  // run before checkState(), which takes the model as up to date.
  void answer(const idioms::RetryMachine& machine, const Planned& planned,
              const idioms::RetryAction& action) {
    nextEvent_ = 0;
    switch (planned.kind) {
      case Kind::cancel:
        // A cancel only asks the driver to interrupt what is running. The phase stays as it is,
        // and the run ends when the attempt's end or the wait's end is reported. With nothing
        // running, the action is none.
        seen_.expect(action.kind == (phase_ == Phase::attempting ||
                                             phase_ == Phase::waiting
                                         ? Action::interrupt
                                         : Action::none),
                     "a cancel got neither interrupt nor none as it should");
        cancelInput_ = true;
        break;
      case Kind::start:
        // Set first, because expectAttempt() measures the time left from it.
        start_ = now_;
        started_ = true;
        if (cancelled()) {
          expectDone(action, idioms::StopReason::cancelled,
                     "a run cancelled before its start started");
        } else {
          expectAttempt(action, machine);
        }
        break;
      case Kind::succeeded:
        // A success leaves nothing to rethrow, even if an earlier attempt threw.
        heldError_ = nullptr;
        expectDone(action, idioms::StopReason::succeeded,
                   "a success did not end the run");
        break;
      case Kind::failed:
      case Kind::failedWithCode:
      case Kind::threw:
        failedAttempt(action, planned);
        break;
      case Kind::waited:
        // Adds the wait that was asked for, however late the clock says it ended.
        waited_ = saturatingAdd(waited_, wait_);
        // A cancel is tested before the budget, so a run that is both cancelled and out of time
        // ends as cancelled. The budget is tested again because the clock may have run past the
        // planned end of the wait.
        if (cancelled()) {
          expectDone(action, idioms::StopReason::cancelled,
                     "an attempt started after a cancel");
        } else if (budgeted() && !roomFor(0)) {
          expectDone(action, idioms::StopReason::deadlineReached,
                     "an attempt started with no time budget left");
        } else {
          expectAttempt(action, machine);
        }
        break;
      case Kind::waitCut:
        // A negative time counts as 0, which also keeps saturatingAdd() within its precondition.
        waited_ =
            saturatingAdd(waited_, std::max<std::int64_t>(planned.lasted, 0));
        // A cut wait ends the run as cancelled by itself, without an earlier cancel input or a
        // fired token.
        expectDone(action, idioms::StopReason::cancelled,
                   "a wait cut short did not end the run as cancelled");
        break;
    }
    // Catches surplus events; the checks above have each taken the one they expected.
    seen_.expect(nextEvent_ == events_.size(),
                 "an event came that was not due");
    // Added up over the whole run, so a second final event in a later step is noticed as well.
    finalEvents_ += static_cast<int>(std::count_if(
        events_.begin(), events_.end(), [](const idioms::RetryEvent& event) {
          return event.kind == idioms::RetryEvent::Kind::succeeded ||
                 event.kind == idioms::RetryEvent::Kind::gaveUp;
        }));
    seen_.expect(finalEvents_ <= 1, "more than one final event");
  }

  // Compares what the machine reports about itself with the model after each accepted input,
  // whatever action was returned.
  void checkState(const idioms::RetryMachine& machine) {
    const idioms::RetryReport report =
        machine.report(std::chrono::nanoseconds(now_));
    seen_.expect(report.attempts == attempts_,
                 "the report counts another number of attempts");
    seen_.expect(report.attempts <= maxAttempts_,
                 "the report counts more attempts than maxAttempts");
    seen_.expect(report.rejected == 0, "attempts rejected with no breaker");
    seen_.expect(report.waited.count() == waited_,
                 "the report's waited is not the sum of the waits");
    // Before the start there is no moment to measure from, so elapsed is checked only afterwards.
    // It keeps following the clock even when the run is done.
    seen_.expect(!started_ || report.elapsed.count() == now_ - start_,
                 "the report's elapsed is not the time since the start");
    seen_.expect(machine.done() == (phase_ == Phase::done),
                 "done() disagrees with the actions");
    seen_.expect(machine.waitInProgress().count() ==
                     (phase_ == Phase::waiting ? wait_ : 0),
                 "waitInProgress() is not the wait asked for");
    seen_.expect(phase_ == Phase::done ? finalEvents_ == 1 : finalEvents_ == 0,
                 "a run is done without exactly one final event");
    if (phase_ != Phase::done) {
      return;
    }
    seen_.expect(report.reason == reason_, "the report names another reason");
    std::exception_ptr rethrown;
    // A permanent exception is due back whatever the flag says, even if a cancel decided the stop
    // reason. Any other exception is due only when the flag is set and the run gave up by itself,
    // for lack of attempts or time.
    if (heldError_ &&
        (permanent_ ||
         (flags_.rethrowOnGiveUp && reason_ != idioms::StopReason::succeeded &&
          reason_ != idioms::StopReason::cancelled))) {
      rethrown = heldError_;
    }
    seen_.expect(
        machine.exceptionToRethrow() == rethrown,
        "exceptionToRethrow() is not the exception that ended the run");
  }

  ByteReader bytes_;
  idioms::RetryPolicy policy_;
  RetryFlags flags_;
  idioms::BackoffSchedule shadow_;  // the machine's waits, drawn alike
  idioms::CancelSource source_;
  idioms::RetryOptions options_;
  std::vector<idioms::RetryEvent> events_;
  // Index of the next event to be matched within the current step; answer() resets it.
  std::size_t nextEvent_ = 0;
  Violations seen_;

  std::uint32_t maxAttempts_ = 1;
  // In nanoseconds, with -1 for no budget; roomFor() may be used only when it is 0 or more.
  std::int64_t maxElapsed_ = -1;
  std::int64_t minAttemptTime_ = 0;
  std::int64_t maxRetryAfter_ = 0;
  std::int64_t cap_ = 0;

  Phase phase_ = Phase::idle;
  std::int64_t now_ = 0;
  std::int64_t start_ = 0;
  bool started_ = false;
  std::uint32_t attempts_ = 0;
  // Holds the latest wait asked for and keeps its value afterwards, so it is meaningful only in
  // the waiting phase.
  std::int64_t wait_ = 0;
  std::int64_t waited_ = 0;
  bool cancelInput_ = false;
  int finalEvents_ = 0;
  // Meaningful only once phase_ is done; the initial value is a placeholder that is not compared
  // before then.
  idioms::StopReason reason_ = idioms::StopReason::succeeded;
  std::exception_ptr heldError_;
  bool permanent_ = false;
};

// Decodes `data` into a policy, options and a script of inputs, runs it, and
// returns the first rule the machine broke, or nothing.
inline std::string checkRetryMachine(const std::uint8_t* data,
                                     std::size_t size) {
  // Refusals are handled inside the run, so whatever arrives here, from building the objects or
  // from a step, becomes a message of its own.
  try {
    return RetryMachineRun(data, size).run();
  } catch (const std::exception& error) {
    return std::string("an exception other than a refusal passed out: ") +
           error.what();
  } catch (...) {
    return "something that is no std::exception passed out";
  }
}

}  // namespace fuzzing

#endif  // IDIOMS_FUZZ_RETRY_MACHINE_CHECK_HPP
