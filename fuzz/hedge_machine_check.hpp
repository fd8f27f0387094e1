// Drives a HedgeMachine with a script decoded from a fuzzer's input and
// checks its answers against the documented rules. The script's driver
// keeps its own view of the call (which attempts it started and has not
// seen end, which it was told to cancel, when each times out) and reports
// only what a driver may, or, now and then, an input that does not fit.

#ifndef IDIOMS_FUZZ_HEDGE_MACHINE_CHECK_HPP
#define IDIOMS_FUZZ_HEDGE_MACHINE_CHECK_HPP

#include <algorithm>
#include <array>
#include <bitset>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <idioms/retry/cancel.hpp>
#include <idioms/retry/hedge_machine.hpp>
#include <idioms/retry/latency_tracker.hpp>
#include <idioms/retry/policy.hpp>
#include <idioms/retry/report.hpp>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "byte_reader.hpp"
#include "hedge_setup.hpp"
#include "retry_setup.hpp"
#include "verdicts.hpp"
#include "violations.hpp"

namespace fuzzing {

// Replays a script decoded from bytes against one HedgeMachine and compares each answer with a
// model of the call kept beside it. The constructor takes the policy and flags from the front of
// the bytes, and run() spends the rest in stepOnce(), which plans an input, moves the clock,
// predicts whether the input fits and steps the machine. An accepted step passes through
// checkStarts(), checkCancels(), checkDecision() and checkState(), which share the in-flight,
// cancel-asked and timed-out masks. Their order matters: new attempts enter the model before
// cancels are judged, and cancels are recorded before the decision is.
class HedgeMachineRun {
 public:
  // The initialisers run in the order the members are declared, so bytes_ and tracker_ must stay
  // ahead of policy_, and policy_ ahead of flags_. Swapping the last two would give the same input
  // another meaning.
  HedgeMachineRun(const std::uint8_t* data, std::size_t size)
      : bytes_(data, size),
        policy_(readHedgePolicy(bytes_, tracker_)),
        flags_(readRetryFlags(bytes_)) {
    idioms::RetryOptions options;
    options.rethrowOnGiveUp = flags_.rethrowOnGiveUp;
    // Without classifiers the options leave both hooks unset, and plan() then expects a code or an
    // exception to be permanent.
    if (flags_.classifies) {
      options.retryOn = classifyException;
      options.retryOnError = classifyCode;
    }
    if (flags_.cancellable) {
      options.cancel = source_.token();
    }
    // The observer holds this object's address, so the object must stay where it was built for as
    // long as the machine can send events.
    options.observer = [this](const idioms::RetryEvent& event) {
      events_.push_back(event);
    };
    // The machine sits in an optional because its options are only complete at this point, after
    // the member initialisers have run.
    machine_.emplace(policy_, options);
    // The model applies the same bounds it expects of the machine: a policy asking for 0 attempts
    // counts as 1, and one asking for 13 counts as kMaxAttempts.
    maxAttempts_ = std::clamp<std::uint32_t>(policy_.maxAttempts, 1,
                                             idioms::HedgePolicy::kMaxAttempts);
    // A negative budget becomes 0, one already spent, so that it cannot be mistaken for the -1
    // that stands for no budget at all. The attempt timeout below follows the same rule.
    if (policy_.maxElapsed) {
      maxElapsed_ = std::max<std::int64_t>(policy_.maxElapsed->count(), 0);
    }
    if (policy_.attemptTimeout) {
      attemptTimeout_ =
          std::max<std::int64_t>(policy_.attemptTimeout->count(), 0);
    }
  }

  // Stops at the step limit, at the end of the bytes or after the first broken rule, since a model
  // that has parted from the machine would only give follow-on errors. The script may end in the
  // middle of a call. Callable on an rvalue only, as it moves seen_ out.
  std::string run() && {
    for (int steps = 0; steps < kMostSteps && !bytes_.empty() && !seen_.any();
         ++steps) {
      stepOnce();
    }
    return std::move(seen_).first();
  }

 private:
  using Kind = idioms::HedgeInput::Kind;
  static constexpr int kMostSteps = 400;
  // In nanoseconds this is about 13 days. Even 400 timer jumps of this length add up to roughly
  // 4.5e17, well below the 9.2e18 that 64 bits hold.
  static constexpr std::int64_t kLongestClockMove = std::int64_t{1} << 50;
  static constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

  // Attempt 1 is bit 0 and attempt 16 is bit 15. The number must be in 1..16, as 0 would make the
  // shift count wrap to a huge value; callers check the range first.
  static std::uint16_t bitOf(std::uint32_t attempt) {
    return static_cast<std::uint16_t>(1U << (attempt - 1));
  }
  static std::size_t count(std::uint16_t bits) {
    return std::bitset<16>(bits).count();
  }

  // An input together with what the checks need to know about it afterwards. The attempt stays 0
  // for kinds that name none.
  struct Planned {
    Kind kind = Kind::start;
    std::uint32_t attempt = 0;
    Verdict verdict;
    int code = 0;
    std::exception_ptr error;
    idioms::HedgeInput input = idioms::HedgeInput::start();
  };

  // An attempt number: mostly one in flight, now and then any, which is a
  // misfit unless it happens to be in flight.
  std::uint32_t pickAttempt() {
    // One pick in eight, or each pick while nothing is in flight, gives a number from 0 to 17,
    // which reaches past both ends of the valid range 1..16.
    const std::uint8_t pick = bytes_.byte();
    if (pick >= 224 || inFlight_ == 0) {
      return pick % 18U;
    }
    // Walks to the nth set bit. With attempts 2 and 5 in flight, a pick of 7 gives nth = 1:
    // attempt 2 lowers it to 0 and attempt 5 is returned. The && keeps nth from falling on
    // attempts that are not in flight.
    std::size_t nth = pick % count(inFlight_);
    for (std::uint32_t n = 1; n <= 16; ++n) {
      if ((inFlight_ & bitOf(n)) != 0 && nth-- == 0) {
        return n;
      }
    }
    // Not reached while something is in flight, because nth is smaller than the number of set
    // bits.
    return 0;
  }

  Kind pickKind() {
    const std::uint8_t pick = bytes_.byte();
    // These 24 of the 256 values choose a kind without looking at the state, which is how inputs
    // that do not fit get into the script.
    if (pick >= 232) {
      return static_cast<Kind>(pick % 7U);
    }
    if (!started_) {
      return Kind::start;
    }
    // The 232 picks left divide evenly by 8, so each slot is equally likely; failed and timer hold
    // two slots and come up twice as often.
    static constexpr Kind kUsual[] = {
        Kind::succeeded, Kind::failed, Kind::failedWithCode, Kind::threw,
        Kind::failed,    Kind::timer,  Kind::timer,          Kind::cancel};
    return kUsual[pick % 8U];
  }

  // Reads the bytes a kind needs in a fixed order, the attempt first. pickAttempt() looks at
  // inFlight_, so planning has to come before the step changes that mask.
  Planned plan(Kind kind) {
    Planned planned;
    planned.kind = kind;
    switch (kind) {
      case Kind::start:
        planned.input = idioms::HedgeInput::start();
        break;
      case Kind::succeeded:
        planned.attempt = pickAttempt();
        planned.input = idioms::HedgeInput::succeeded(planned.attempt);
        break;
      case Kind::failed:
        planned.attempt = pickAttempt();
        planned.verdict = readVerdict(bytes_);
        // The decision travels inside this input, so the expected verdict does not depend on
        // whether the options have classifiers.
        planned.input = idioms::HedgeInput::failed(planned.attempt,
                                                   planned.verdict.decision());
        break;
      case Kind::failedWithCode:
        planned.attempt = pickAttempt();
        // Gives 0 to 63. A byte such as 128 gives 0, a clear error code, which misfits() counts as
        // an input to be refused.
        planned.code = bytes_.byte() % 64;
        // With no classifier to ask, the model expects the code to be permanent, so one such
        // failure should decide the call.
        planned.verdict = flags_.classifies ? verdictOfCode(planned.code)
                                            : Verdict{Verdict::Kind::stop, 0};
        planned.input = idioms::HedgeInput::failedWith(
            planned.attempt,
            std::error_code(planned.code, std::generic_category()));
        break;
      case Kind::threw: {
        planned.attempt = pickAttempt();
        ThrownFailure thrown = readThrown(bytes_);
        planned.error = thrown.error;
        planned.verdict = flags_.classifies ? thrown.verdict
                                            : Verdict{Verdict::Kind::stop, 0};
        planned.input =
            idioms::HedgeInput::threw(planned.attempt, thrown.error);
        break;
      }
      case Kind::timer:
        planned.input = idioms::HedgeInput::timer();
        break;
      case Kind::cancel:
        planned.input = idioms::HedgeInput::cancel();
        break;
    }
    return planned;
  }

  // Predicts from the model alone whether the machine must refuse the input. stepOnce() asks
  // before stepping, while the model still shows the state the input meets.
  [[nodiscard]] bool misfits(const Planned& planned) const {
    // One comparison covers two misfits: a start when the call has already started, and anything
    // else when it has not.
    if ((planned.kind == Kind::start) == started_) {
      return true;
    }
    const bool isEnd =
        planned.kind == Kind::succeeded || planned.kind == Kind::failed ||
        planned.kind == Kind::failedWithCode || planned.kind == Kind::threw;
    // The range is tested before bitOf() because the shift is only valid for 1..16. An attempt
    // that was told to cancel stays in flight until its end is reported, so its late end still
    // fits.
    if (isEnd && (planned.attempt < 1 || planned.attempt > 16 ||
                  (inFlight_ & bitOf(planned.attempt)) == 0)) {
      return true;
    }
    return (planned.kind == Kind::failedWithCode && planned.code == 0) ||
           (planned.kind == Kind::threw && !planned.error);
  }

  void moveClock(const Planned& planned) {
    std::int64_t move = bytes_.clockStep();
    // With now at 100, a timer at 160 and a step of 7, the clock moves by 60 or by 67. A timer
    // already due, or too far off, leaves the plain step in place, so a timer input can also
    // arrive early.
    if (planned.kind == Kind::timer && timerAt_ && *timerAt_ > now_ &&
        *timerAt_ - now_ <= kLongestClockMove) {
      // The timer goes off when asked, or late by the step read.
      move = *timerAt_ - now_ + (bytes_.flag() ? move : 0);
    }
    now_ += move;
  }

  // A cancel reaches the call as an input or through the token. The token counts only when the
  // options were given it.
  [[nodiscard]] bool cancelled() const {
    return cancelInput_ || (flags_.cancellable && source_.cancelled());
  }

  // When attempt `n`, started now, must be cancelled by a timer; -1 for
  // never.
  [[nodiscard]] std::int64_t deadlineOfNew() const {
    // Takes the smaller of the attempt timeout and the budget left. With a budget of 100, a start
    // at 0 and now at 30, a timeout of 50 gives a deadline of 80, while a timeout of 90 is cut to
    // the 70 left and gives 100.
    std::int64_t limit = attemptTimeout_;
    if (maxElapsed_ >= 0) {
      const std::int64_t left =
          std::max<std::int64_t>(maxElapsed_ - (now_ - start_), 0);
      // A limit of -1 means no timeout, and a plain minimum would choose it over the real time
      // left.
      limit = limit < 0 ? left : std::min(limit, left);
    }
    if (limit < 0) {
      return -1;
    }
    // Compares by subtracting, since the sum itself could overflow; a deadline past the range is
    // held at kMax.
    return now_ > kMax - limit ? kMax : now_ + limit;
  }

  void stepOnce() {
    // About one step in sixteen fires the token before the input is delivered. The extra byte is
    // read only when the options hold a token.
    if (flags_.cancellable && bytes_.byte() % 16U == 15) {
      source_.cancel();
    }
    const Planned planned = plan(pickKind());
    moveClock(planned);
    const bool misfit = misfits(planned);
    // Taken before the step so that a refusal can be shown to have left the machine as it was.
    const std::uint32_t sentBefore = machine_->attemptsSent();
    const std::uint16_t inFlightBefore = machine_->inFlight();
    const bool decidedBefore = machine_->decided();
    // Already true for a token fired at the top of this step. It stays false for the start step
    // itself, so a first attempt sent under a fired token is not reported by checkStarts();
    // checkState() then demands that it be cancelled.
    const bool cancelledBefore = cancelled() && started_;
    events_.clear();
    idioms::HedgeAction action;
    try {
      // Only logic_error counts as a refusal. Other exceptions leave run() and are reported by
      // checkHedgeMachine(). After a refusal the model stays as it was, apart from the clock.
      action = machine_->step(std::chrono::nanoseconds(now_), planned.input);
    } catch (const std::logic_error&) {
      seen_.expect(misfit, "an input that fits was refused with logic_error");
      seen_.expect(events_.empty() && machine_->attemptsSent() == sentBefore &&
                       machine_->inFlight() == inFlightBefore &&
                       machine_->decided() == decidedBefore,
                   "a refused input changed the machine");
      return;
    }
    seen_.expect(!misfit, "an input that does not fit was taken");
    if (seen_.any()) {
      return;
    }
    // start_ has to be set before checkStarts(), which measures deadlines and hedge waits from it.
    if (planned.kind == Kind::start) {
      started_ = true;
      start_ = now_;
    }
    bool ended = false;
    bool endTimedOut = false;
    // The ended attempt leaves the mask before the checks run, so a cancel naming it is an error.
    // Whether a timer had cut it is noted for checkDecision().
    if (planned.attempt >= 1 && planned.attempt <= 16 &&
        planned.kind != Kind::timer && planned.kind != Kind::cancel &&
        planned.kind != Kind::start) {
      ended = true;
      endTimedOut = (timedOut_ & bitOf(planned.attempt)) != 0;
      inFlight_ =
          static_cast<std::uint16_t>(inFlight_ & ~bitOf(planned.attempt));
    }
    if (planned.kind == Kind::cancel) {
      cancelInput_ = true;
    }
    checkStarts(action, sentBefore, decidedBefore, cancelledBefore);
    checkCancels(action, planned, ended, decidedBefore);
    checkDecision(planned, ended, endTimedOut, decidedBefore);
    checkState(action);
  }

  // Compares the starts with the counter, the budget and the events, and adds each new attempt to
  // the model with its deadline.
  void checkStarts(const idioms::HedgeAction& action, std::uint32_t sentBefore,
                   bool decidedBefore, bool cancelledBefore) {
    const std::uint32_t sent = machine_->attemptsSent();
    seen_.expect(sent >= sentBefore, "attemptsSent() went down");
    seen_.expect(sent <= maxAttempts_, "more attempts sent than maxAttempts");
    seen_.expect(action.start == 0 || (!decidedBefore && !cancelledBefore),
                 "an attempt started after the call was decided or cancelled");
    std::size_t hedgesStarted = 0;
    for (std::uint32_t n = 1; n <= 16; ++n) {
      if (!action.starts(n)) {
        continue;
      }
      // Numbers are handed out in order: if 2 were sent before and 4 are sent now, only 3 and 4
      // may start.
      seen_.expect(n > sentBefore && n <= sent,
                   "a start names an attempt that was not just sent");
      seen_.expect((inFlight_ & bitOf(n)) == 0, "an attempt started twice");
      if (n > 16 || seen_.any()) {
        return;
      }
      inFlight_ = static_cast<std::uint16_t>(inFlight_ | bitOf(n));
      deadline_[n - 1] = deadlineOfNew();
      // Attempt 1 is the call itself and is exempt from the budget check. With a budget of 0 it
      // may still start, but no hedge may.
      if (n >= 2) {
        ++hedgesStarted;
        seen_.expect(maxElapsed_ < 0 || now_ - start_ < maxElapsed_,
                     "a hedge was sent after the time budget had passed");
      }
    }
    // Each event must name an attempt started in this step, and the totals must agree, so a hedge
    // without its event is caught too.
    std::size_t hedgeEvents = 0;
    for (const idioms::RetryEvent& event : events_) {
      if (event.kind == idioms::RetryEvent::Kind::hedgeSent) {
        ++hedgeEvents;
        seen_.expect(event.attempt >= 2 && action.starts(event.attempt),
                     "a hedgeSent event for an attempt that did not start");
        seen_.expect(
            event.wait.count() == now_ - start_,
            "a hedgeSent event's wait is not the time since the start");
      }
    }
    seen_.expect(hedgeEvents == hedgesStarted,
                 "not one hedgeSent event for each hedge started");
  }

  void checkCancels(const idioms::HedgeAction& action, const Planned& planned,
                    bool ended, bool decidedBefore) {
    if (ended) {
      seen_.expect(!action.cancels(planned.attempt),
                   "a cancel names the attempt whose end this step reported");
    }
    seen_.expect((action.cancel & ~inFlight_) == 0,
                 "a cancel names an attempt that is not in flight");
    // Only a timer step on an undecided, uncancelled call must cut exactly the attempts that are
    // due. Other steps may cancel for reasons that have nothing to do with timeouts.
    const bool timerCuts =
        planned.kind == Kind::timer && !decidedBefore && !cancelled();
    for (std::uint32_t n = 1; n <= 16; ++n) {
      const std::uint16_t bit = bitOf(n);
      // A timer step cuts the attempts that were in flight as it came; one
      // it sends has its timeout counted from now.
      if ((inFlight_ & bit) == 0 || action.starts(n)) {
        continue;
      }
      // The deadline itself counts as due: an attempt due at 80 must be cut by a timer step at 80,
      // but not by one at 79.
      const bool due = deadline_[n - 1] >= 0 && deadline_[n - 1] <= now_;
      if (timerCuts && (cancelAsked_ & bit) == 0) {
        seen_.expect(due == action.cancels(n),
                     due ? "an attempt past its timeout was not cancelled"
                         : "an attempt was cancelled before its timeout");
        // Remembered so that the failure this attempt reports later is not taken for a permanent
        // one.
        if (action.cancels(n)) {
          timedOut_ = static_cast<std::uint16_t>(timedOut_ | bit);
        }
      }
    }
    // Updated after the loop, which needs the older mask to tell a first cancel from one already
    // asked for.
    cancelAsked_ = static_cast<std::uint16_t>(cancelAsked_ | action.cancel);
  }

  void checkDecision(const Planned& planned, bool ended, bool endTimedOut,
                     bool decidedBefore) {
    const bool decided = machine_->decided();
    seen_.expect(decided || !decidedBefore, "a decided call became undecided");
    const bool success = ended && planned.kind == Kind::succeeded;
    // A stop verdict decides the call only if the attempt failed by itself. After its timeout, or
    // once the call is cancelled, the failure may be just the result of being cut off.
    const bool permanent = ended && planned.kind != Kind::succeeded &&
                           !endTimedOut && !cancelled() &&
                           planned.verdict.kind == Verdict::Kind::stop;
    // Losers may still report their ends after the decision, but those steps must send no events.
    if (decidedBefore) {
      seen_.expect(events_.empty(), "an event came after the call was decided");
      return;
    }
    if (success || permanent) {
      seen_.expect(decided,
                   success ? "a success did not decide the call"
                           : "a permanent failure did not decide the call");
    }
    if (!decided) {
      seen_.expect(finalEvents() == 0,
                   "a final event before the call was decided");
      return;
    }
    const idioms::HedgeReport report = machine_->report();
    using idioms::StopReason;
    // Success is tested first and does not look at cancelled(), so a success that arrives after a
    // cancel, but before the decision, still wins.
    if (success) {
      seen_.expect(report.reason == StopReason::succeeded &&
                       report.winner == planned.attempt,
                   "the first success is not the winner");
    } else if (permanent) {
      seen_.expect(report.reason == StopReason::notRetryable,
                   "a permanent failure ended the call for another reason");
    } else {
      // Without a winner or a permanent failure, an attempt still running could yet succeed. With
      // two in flight, one transient failure must leave the call open.
      seen_.expect(
          inFlight_ == 0,
          "the call was decided with attempts in flight and no winner");
      if (cancelled()) {
        seen_.expect(report.reason == StopReason::cancelled,
                     "a cancelled call ended for another reason");
      } else {
        // The model does not predict which of the two reasons applies; it checks that the one
        // given was possible. With maxAttempts 3 and only 2 sent, attemptsExhausted is wrong.
        seen_.expect(report.reason == StopReason::attemptsExhausted ||
                         report.reason == StopReason::deadlineReached,
                     "the call gave up for a reason it cannot have");
        seen_.expect(report.reason != StopReason::attemptsExhausted ||
                         report.attempts == maxAttempts_,
                     "attemptsExhausted before maxAttempts were sent");
        seen_.expect(
            report.reason != StopReason::deadlineReached || maxElapsed_ >= 0,
            "deadlineReached with no time budget");
      }
    }
    // Together with the checks for steps before and after the decision, this allows one final
    // event for the whole call.
    seen_.expect(finalEvents() == 1,
                 "not exactly one final event as the call was decided");
    for (const idioms::RetryEvent& event : events_) {
      if (event.kind == idioms::RetryEvent::Kind::succeeded) {
        seen_.expect(report.reason == StopReason::succeeded &&
                         event.attempt == report.winner,
                     "the succeeded event does not name the winner");
      }
      if (event.kind == idioms::RetryEvent::Kind::gaveUp) {
        seen_.expect(event.reason == report.reason,
                     "the gaveUp event names another reason");
      }
    }
    // Every loser still in flight is to be cancelled as the call is decided.
    seen_.expect(
        (inFlight_ & ~cancelAsked_) == 0,
        "an attempt left in flight was not cancelled as the call was decided");
    // Set once, in the step that decides the call, and null when a value or a code was the cause.
    // checkState() compares it from then on.
    permanentError_ = permanent ? planned.error : nullptr;
  }

  [[nodiscard]] std::size_t finalEvents() const {
    return static_cast<std::size_t>(std::count_if(
        events_.begin(), events_.end(), [](const idioms::RetryEvent& event) {
          return event.kind == idioms::RetryEvent::Kind::succeeded ||
                 event.kind == idioms::RetryEvent::Kind::gaveUp;
        }));
  }

  void checkState(const idioms::HedgeAction& action) {
    seen_.expect(machine_->inFlight() == inFlight_,
                 "inFlight() is not the attempts started and not ended");
    seen_.expect(count(machine_->inFlight()) <= maxAttempts_,
                 "more attempts in flight than maxAttempts");
    const bool decided = machine_->decided();
    // A call won by attempt 2 while attempt 1 still runs is decided but not done; it is done when
    // the end of attempt 1 comes in.
    seen_.expect(action.done == machine_->done() &&
                     machine_->done() == (decided && inFlight_ == 0),
                 "done is not 'decided and nothing in flight'");
    seen_.expect(!decided || !action.timerAt,
                 "a timer asked for after the decision");
    // The driver steps the machine again when an attempt ends or a timer fires. With neither to
    // come, nothing would move the call forward.
    seen_.expect(
        decided || inFlight_ != 0 || action.timerAt || !started_,
        "an undecided call with nothing in flight and no timer would hang");
    if (cancelled() && started_) {
      seen_.expect((inFlight_ & ~cancelAsked_) == 0,
                   "an attempt of a cancelled call was not cancelled");
    }
    const idioms::HedgeReport report = machine_->report();
    seen_.expect(report.attempts == machine_->attemptsSent(),
                 "the report counts another number of attempts");
    seen_.expect(report.rejected == 0, "attempts rejected with no breaker");
    if (decided) {
      seen_.expect((report.winner != 0) ==
                       (report.reason == idioms::StopReason::succeeded),
                   "a winner without a success, or a success without one");
      seen_.expect(report.cancelled <= report.attempts,
                   "more attempts cancelled than sent");
      // Steps can follow the decision while losers end, so elapsed is held between zero and the
      // time since the start, not to an exact value.
      seen_.expect(report.elapsed.count() >= 0 &&
                       report.elapsed.count() <= now_ - start_,
                   "the report's elapsed is outside the call");
      const std::exception_ptr rethrown = machine_->exceptionToRethrow();
      if (report.reason == idioms::StopReason::succeeded ||
          report.reason == idioms::StopReason::cancelled) {
        seen_.expect(!rethrown,
                     "an exception to rethrow after a success or a cancel");
      }
      // Only a permanent exception is pinned down. After a give-up on transient failures, this
      // check accepts an exception or none.
      if (permanentError_) {
        seen_.expect(
            rethrown == permanentError_,
            "the permanent exception that ended the call is not rethrown");
      }
    }
    // Kept for the next step, where moveClock() can jump to it.
    timerAt_ = action.timerAt
                   ? std::optional<std::int64_t>(action.timerAt->count())
                   : std::nullopt;
  }

  ByteReader bytes_;
  idioms::LatencyTracker tracker_;
  idioms::HedgePolicy policy_;
  RetryFlags flags_;
  idioms::CancelSource source_;
  std::vector<idioms::RetryEvent> events_;
  std::optional<idioms::HedgeMachine> machine_;
  Violations seen_;

  std::uint32_t maxAttempts_ = 1;
  // In nanoseconds, as is the timeout below; -1 means the policy sets none, while 0 is a real
  // limit.
  std::int64_t maxElapsed_ = -1;
  std::int64_t attemptTimeout_ = -1;

  bool started_ = false;
  bool cancelInput_ = false;
  std::int64_t now_ = 0;
  std::int64_t start_ = 0;
  std::optional<std::int64_t> timerAt_;
  std::uint16_t inFlight_ = 0;     // started, and no end reported yet
  std::uint16_t cancelAsked_ = 0;  // the machine asked to cancel them
  std::uint16_t timedOut_ = 0;     // cancelled by a timer at their timeout
  // Indexed by attempt number less one, with -1 for no deadline. An entry means something only
  // once its attempt has started.
  std::array<std::int64_t, 16> deadline_{};
  std::exception_ptr permanentError_;
};

// Turns anything thrown while building or running the script into a message, so that it is
// reported like a broken rule.
inline std::string checkHedgeMachine(const std::uint8_t* data,
                                     std::size_t size) {
  try {
    return HedgeMachineRun(data, size).run();
  } catch (const std::exception& error) {
    return std::string("an exception other than a refusal passed out: ") +
           error.what();
  } catch (...) {
    return "something that is no std::exception passed out";
  }
}

}  // namespace fuzzing

#endif  // IDIOMS_FUZZ_HEDGE_MACHINE_CHECK_HPP
