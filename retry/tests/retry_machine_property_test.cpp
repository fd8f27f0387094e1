// The retry core against a model of it written here: random policies
// (attempts, backoff, time budget, attempt timeout, least attempt time,
// retryAfter cap) and options (seed, observer, classifiers, a retry budget
// that answers from a script, a cancel token) drive random sequences of
// inputs at random non-decreasing times, with inputs that do not fit mixed
// in. After each step the machine and the model must agree on the action,
// the observer's events, the calls the budget got, the report and the
// attempt's context; an input that does not fit must throw
// std::logic_error and change nothing, which the model, never told of it,
// checks on every step after. Beside the model, each step checks outright
// that no wait leaves less of the time budget than an attempt needs, that
// attempts never pass maxAttempts, and that a run sends exactly one final
// event. A failure prints the case's seed and its steps; set
// IDIOMS_RETRY_MACHINE_PROPERTY_SEED to replay that case alone.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "idioms/retry/backoff.hpp"
#include "idioms/retry/cancel.hpp"
#include "idioms/retry/decision.hpp"
#include "idioms/retry/machine.hpp"
#include "idioms/retry/policy.hpp"
#include "idioms/retry/report.hpp"
#include "property/property_cases.hpp"
#include "property/scripted_budget.hpp"

namespace {

using idioms::Attempt;
using idioms::Backoff;
using idioms::BackoffSchedule;
using idioms::CancelSource;
using idioms::Jitter;
using idioms::RetryAction;
using idioms::RetryDecision;
using idioms::RetryEvent;
using idioms::RetryInput;
using idioms::RetryMachine;
using idioms::RetryOptions;
using idioms::RetryPolicy;
using idioms::RetryReport;
using idioms::StopReason;
using idioms_property::Random;
using idioms_property::ScriptedBudget;
using std::chrono::nanoseconds;

constexpr std::int64_t kMs = 1'000'000;

// A failure's verdict as the test draws it, from which both the input (or
// the classifier) and the model take their decision.
struct Verdict {
  enum class Kind { stop, retry, retryAfter } kind = Kind::retry;
  std::int64_t wait = 0;  // ns, for retryAfter; may be negative

  [[nodiscard]] RetryDecision decision() const {
    switch (kind) {
      case Kind::stop:
        return RetryDecision::stop();
      case Kind::retryAfter:
        return RetryDecision::retryAfter(nanoseconds(wait));
      case Kind::retry:
        break;
    }
    return RetryDecision::retry();
  }
};

// The classifiers' rule, the same for codes and for thrown ints: the value
// names the verdict, so that the model can tell what the classifier says.
Verdict verdictOfValue(int value) {
  switch (value % 3) {
    case 0:
      return {Verdict::Kind::stop, 0};
    case 1:
      return {Verdict::Kind::retry, 0};
    default:
      return {Verdict::Kind::retryAfter, (value - 6) * kMs / 2};
  }
}

// What the model expects of one observer event; reason only for the final
// ones, the error and the code only for failures of those kinds.
struct Event {
  RetryEvent::Kind kind;
  std::uint32_t attempt;
  RetryEvent::Failure failure;
  std::int64_t wait;
  StopReason reason;
  std::exception_ptr error;
  int code;

  bool operator==(const Event& other) const {
    const bool final =
        kind == RetryEvent::Kind::succeeded || kind == RetryEvent::Kind::gaveUp;
    return kind == other.kind && attempt == other.attempt &&
           failure == other.failure && wait == other.wait &&
           (!final || reason == other.reason) && error == other.error &&
           code == other.code;
  }
};

Event eventOf(const RetryEvent& event) {
  return {
      event.kind,
      event.attempt,
      event.failure,
      event.wait.count(),
      event.reason,
      event.error,
      event.failure == RetryEvent::Failure::errorCode ? event.code.value() : 0};
}

std::string describe(const std::vector<Event>& events) {
  std::ostringstream out;
  for (const Event& event : events) {
    out << idioms::toString(event.kind) << "#" << event.attempt << "/f"
        << static_cast<int>(event.failure) << "/w" << event.wait;
    if (event.kind == RetryEvent::Kind::gaveUp ||
        event.kind == RetryEvent::Kind::succeeded) {
      out << "/" << idioms::toString(event.reason);
    }
    out << " ";
  }
  return out.str();
}

// One input as the driver makes it, with what the model needs to know of it.
struct Input {
  RetryInput::Kind kind = RetryInput::Kind::start;
  Verdict verdict;          // failed, and failedWith with a decision
  bool decided = false;     // failedWith: a decision beside the code
  int value = 0;            // failedWith: the code; threw: the int thrown
  std::int64_t lasted = 0;  // waitCut
  std::exception_ptr error;

  [[nodiscard]] RetryInput make() const {
    const std::error_code code(value, std::generic_category());
    switch (kind) {
      case RetryInput::Kind::start:
        return RetryInput::start();
      case RetryInput::Kind::succeeded:
        return RetryInput::succeeded();
      case RetryInput::Kind::failed:
        return RetryInput::failed(verdict.decision());
      case RetryInput::Kind::failedWithCode:
        return decided ? RetryInput::failedWith(code, verdict.decision())
                       : RetryInput::failedWith(code);
      case RetryInput::Kind::threw:
        return RetryInput::threw(error);
      case RetryInput::Kind::waited:
        return RetryInput::waited();
      case RetryInput::Kind::waitCut:
        return RetryInput::waitCut(nanoseconds(lasted));
      case RetryInput::Kind::cancel:
        break;
    }
    return RetryInput::cancel();
  }
};

std::string describe(const Input& input) {
  const char* const names[] = {"start", "succeeded", "failed",  "failedWith",
                               "threw", "waited",    "waitCut", "cancel"};
  std::ostringstream out;
  out << names[static_cast<int>(input.kind)];
  if (input.kind == RetryInput::Kind::failed ||
      (input.kind == RetryInput::Kind::failedWithCode && input.decided)) {
    out << "[verdict " << static_cast<int>(input.verdict.kind) << " wait "
        << input.verdict.wait << "]";
  }
  if (input.kind == RetryInput::Kind::failedWithCode ||
      input.kind == RetryInput::Kind::threw) {
    out << "(" << input.value
        << (input.error || input.kind != RetryInput::Kind::threw ? "" : " null")
        << ")";
  }
  if (input.kind == RetryInput::Kind::waitCut) {
    out << "(" << input.lasted << ")";
  }
  return out.str();
}

// The settings of one case, as the model reads them (negatives as 0).
struct Settings {
  std::uint32_t maxAttempts = 1;
  std::optional<std::int64_t> maxElapsed;
  std::optional<std::int64_t> attemptTimeout;
  std::int64_t minAttemptTime = 0;
  std::int64_t maxRetryAfter = 0;
  bool classifiesCodes = false;
  bool classifiesExceptions = false;
  bool budgeted = false;
  std::uint64_t script = 0;
  bool rethrowOnGiveUp = true;
};

// The machine as its header describes it.
class Model {
 public:
  Model(const Settings& settings, const Backoff& backoff, std::uint64_t seed)
      : settings_(settings), schedule_(backoff, seed) {}

  enum class Phase { idle, attempting, waiting, done };

  // Whether `input` fits now; one that does not must change nothing.
  [[nodiscard]] bool fits(const Input& input) const {
    switch (input.kind) {
      case RetryInput::Kind::start:
        return phase_ == Phase::idle;
      case RetryInput::Kind::succeeded:
      case RetryInput::Kind::failed:
        return phase_ == Phase::attempting;
      case RetryInput::Kind::failedWithCode:
        return phase_ == Phase::attempting && input.value != 0;
      case RetryInput::Kind::threw:
        return phase_ == Phase::attempting && input.error != nullptr;
      case RetryInput::Kind::waited:
      case RetryInput::Kind::waitCut:
        return phase_ == Phase::waiting;
      case RetryInput::Kind::cancel:
        return true;
    }
    return false;
  }

  RetryAction step(std::int64_t now, const Input& input) {
    switch (input.kind) {
      case RetryInput::Kind::start:
        start_ = now;
        return startNext(now);
      case RetryInput::Kind::succeeded:
        holdsError_ = false;
        budget("success", now);
        phase_ = Phase::done;
        reason_ = StopReason::succeeded;
        emit(RetryEvent::Kind::succeeded);
        return {RetryAction::Kind::done, {}};
      case RetryInput::Kind::failed:
      case RetryInput::Kind::failedWithCode:
      case RetryInput::Kind::threw:
        return failed(now, input);
      case RetryInput::Kind::waited:
        waited_ += length_;
        return startNext(now);
      case RetryInput::Kind::waitCut:
        waited_ += std::max<std::int64_t>(input.lasted, 0);
        return stop(StopReason::cancelled);
      case RetryInput::Kind::cancel:
        cancelled_ = true;
        return {phase_ == Phase::attempting || phase_ == Phase::waiting
                    ? RetryAction::Kind::interrupt
                    : RetryAction::Kind::none,
                {}};
    }
    return {};
  }

  void tokenFired() { tokenFired_ = true; }

  [[nodiscard]] RetryReport report(std::int64_t now) const {
    RetryReport report;
    report.attempts = attempts_;
    report.waited = nanoseconds(waited_);
    report.elapsed = nanoseconds(now - start_);
    report.reason = reason_;
    return report;
  }

  // The context attempt() must give once the run has started.
  [[nodiscard]] Attempt attempt() const {
    Attempt context;
    context.number = attempts_;
    if (phase_ != Phase::attempting) {
      return context;
    }
    context.timeLeft = timeLeft_;
    context.timeout = timeLeft_;
    if (settings_.attemptTimeout) {
      context.timeout =
          timeLeft_
              ? std::min(*timeLeft_, nanoseconds(*settings_.attemptTimeout))
              : nanoseconds(*settings_.attemptTimeout);
    }
    return context;
  }

  // The exception the driver must let out once done, or null.
  [[nodiscard]] std::exception_ptr toRethrow() const {
    if (!holdsError_ || phase_ != Phase::done) {
      return nullptr;
    }
    if (permanent_) {
      return lastError_;
    }
    const bool gaveUp =
        reason_ != StopReason::succeeded && reason_ != StopReason::cancelled;
    return settings_.rethrowOnGiveUp && gaveUp ? lastError_ : nullptr;
  }

  // Where the time budget's edge lies for the next step: the time at
  // which an attempt started after `wait` would have exactly the least time
  // it needs; none without a time budget.
  [[nodiscard]] std::optional<std::int64_t> edgeBefore(
      std::int64_t wait) const {
    if (!settings_.maxElapsed) {
      return std::nullopt;
    }
    return start_ + *settings_.maxElapsed - wait -
           std::max<std::int64_t>(settings_.minAttemptTime, 1);
  }
  // The backoff's next wait, drawn from a copy of the schedule.
  [[nodiscard]] std::int64_t nextBackoff() const {
    BackoffSchedule copy = schedule_;
    return copy.next().count();
  }
  [[nodiscard]] Phase phase() const { return phase_; }
  [[nodiscard]] const std::vector<Event>& events() const { return events_; }
  [[nodiscard]] const std::string& budgetLog() const { return budgetLog_; }

 private:
  [[nodiscard]] bool cancelled() const { return cancelled_ || tokenFired_; }

  // Whether an attempt after `more` ns from `now` still has the least time
  // it needs of the budget: at least minAttemptTime, and at least 1 ns.
  [[nodiscard]] bool roomAfter(std::int64_t now, std::int64_t more) const {
    const std::int64_t needed =
        std::max<std::int64_t>(settings_.minAttemptTime, 1);
    return std::max<std::int64_t>(now - start_, 0) + more + needed <=
           *settings_.maxElapsed;
  }

  RetryAction startNext(std::int64_t now) {
    if (cancelled()) {
      return stop(StopReason::cancelled);
    }
    if (settings_.maxElapsed) {
      if (attempts_ > 0 && !roomAfter(now, 0)) {
        return stop(StopReason::deadlineReached);
      }
      timeLeft_ = nanoseconds(
          std::max<std::int64_t>(*settings_.maxElapsed - (now - start_), 0));
    }
    if (attempts_ == 0) {
      budget("request", now);
    }
    ++attempts_;
    phase_ = Phase::attempting;
    return {RetryAction::Kind::startAttempt, {}};
  }

  RetryAction failed(std::int64_t now, const Input& input) {
    Verdict verdict = input.verdict;
    lastCode_ = 0;
    holdsError_ = false;
    if (input.kind == RetryInput::Kind::failedWithCode) {
      lastCode_ = input.value;
      failure_ = RetryEvent::Failure::errorCode;
      if (!input.decided) {
        verdict = settings_.classifiesCodes ? verdictOfValue(input.value)
                                            : Verdict{Verdict::Kind::stop, 0};
      }
    } else if (input.kind == RetryInput::Kind::threw) {
      failure_ = RetryEvent::Failure::exception;
      holdsError_ = true;
      lastError_ = input.error;
      verdict = settings_.classifiesExceptions
                    ? verdictOfValue(input.value)
                    : Verdict{Verdict::Kind::stop, 0};
    } else {
      failure_ = RetryEvent::Failure::value;
    }
    emit(RetryEvent::Kind::attemptFailed);
    permanent_ = verdict.kind == Verdict::Kind::stop;
    if (cancelled()) {
      return stop(StopReason::cancelled);
    }
    if (permanent_) {
      return stop(StopReason::notRetryable);
    }
    budget("failure", now);
    if (attempts_ >= settings_.maxAttempts) {
      return stop(StopReason::attemptsExhausted);
    }
    const std::int64_t wait =
        verdict.kind == Verdict::Kind::retryAfter
            ? std::clamp<std::int64_t>(verdict.wait, 0, settings_.maxRetryAfter)
            : schedule_.next().count();
    if (settings_.maxElapsed && !roomAfter(now, wait)) {
      return stop(StopReason::deadlineReached);
    }
    if (settings_.budgeted) {
      const bool yes = ScriptedBudget::answer(asked_++, settings_.script);
      budget(yes ? "retry" : "refused", now);
      if (!yes) {
        return stop(StopReason::budgetExhausted);
      }
    }
    length_ = wait;
    phase_ = Phase::waiting;
    emit(RetryEvent::Kind::waiting, wait);
    return {RetryAction::Kind::wait, nanoseconds(wait)};
  }

  RetryAction stop(StopReason reason) {
    reason_ = reason;
    phase_ = Phase::done;
    emit(RetryEvent::Kind::gaveUp);
    return {RetryAction::Kind::done, {}};
  }

  void emit(RetryEvent::Kind kind, std::int64_t wait = 0) {
    const bool isFailure = kind == RetryEvent::Kind::attemptFailed;
    const RetryEvent::Failure failure =
        isFailure ? failure_ : RetryEvent::Failure::none;
    events_.push_back(
        {kind, attempts_, failure, wait, reason_,
         isFailure && holdsError_ ? lastError_ : nullptr,
         failure == RetryEvent::Failure::errorCode ? lastCode_ : 0});
  }

  void budget(const char* what, std::int64_t now) {
    if (settings_.budgeted) {
      budgetLog_ += std::string(what) + "@" + std::to_string(now) + " ";
    }
  }

  Settings settings_;
  BackoffSchedule schedule_;
  Phase phase_ = Phase::idle;
  std::int64_t start_ = 0;
  std::uint32_t attempts_ = 0;
  std::int64_t waited_ = 0;
  std::int64_t length_ = 0;
  std::optional<nanoseconds> timeLeft_;
  bool cancelled_ = false;
  bool tokenFired_ = false;
  bool permanent_ = false;
  bool holdsError_ = false;
  std::exception_ptr lastError_;
  int lastCode_ = 0;
  RetryEvent::Failure failure_ = RetryEvent::Failure::none;
  StopReason reason_ = StopReason::succeeded;
  int asked_ = 0;
  std::vector<Event> events_;
  std::string budgetLog_;
};

// A duration the policy may hold: mostly in [low, high] ms, now and then
// negative, which the policy reads as 0.
std::int64_t durationOf(Random& random, std::int64_t lowMs,
                        std::int64_t highMs) {
  return random.percent(5) ? -random.between(1, 3 * kMs)
                           : random.between(lowMs * kMs, highMs * kMs);
}

Verdict randomVerdict(Random& random) {
  const std::int64_t how = random.between(0, 9);
  if (how < 2) {
    return {Verdict::Kind::stop, 0};
  }
  if (how < 4) {
    return {Verdict::Kind::retryAfter, random.between(-kMs, 25 * kMs)};
  }
  return {Verdict::Kind::retry, 0};
}

// A valid input for the phase the model is in, or, with `misfit`, one that
// does not fit it.
Input randomInput(Random& random, Model::Phase phase, bool misfit) {
  Input input;
  const RetryInput::Kind every[] = {
      RetryInput::Kind::start,  RetryInput::Kind::succeeded,
      RetryInput::Kind::failed, RetryInput::Kind::failedWithCode,
      RetryInput::Kind::threw,  RetryInput::Kind::waited,
      RetryInput::Kind::waitCut};
  if (misfit) {
    input.kind = random.pick(every);
  } else if (phase == Model::Phase::idle) {
    input.kind =
        random.percent(85) ? RetryInput::Kind::start : RetryInput::Kind::cancel;
  } else if (phase == Model::Phase::attempting) {
    const RetryInput::Kind ends[] = {
        RetryInput::Kind::succeeded,      RetryInput::Kind::failed,
        RetryInput::Kind::failed,         RetryInput::Kind::failed,
        RetryInput::Kind::failedWithCode, RetryInput::Kind::failedWithCode,
        RetryInput::Kind::threw,          RetryInput::Kind::threw,
        RetryInput::Kind::cancel};
    input.kind = random.pick(ends);
  } else if (phase == Model::Phase::waiting) {
    const std::int64_t how = random.between(0, 9);
    input.kind = how < 8   ? RetryInput::Kind::waited
                 : how < 9 ? RetryInput::Kind::waitCut
                           : RetryInput::Kind::cancel;
  } else {
    input.kind = RetryInput::Kind::cancel;
  }
  input.verdict = randomVerdict(random);
  input.decided = random.percent(30);
  // A misfit is as often a clear code or a null exception as a wrong kind.
  const bool empty = misfit && random.percent(50);
  input.value = empty ? 0 : static_cast<int>(random.between(1, 20));
  if (input.kind == RetryInput::Kind::threw && !empty) {
    input.error = std::make_exception_ptr(input.value);
  }
  input.lasted = random.between(-kMs, 5 * kMs);
  return input;
}

std::string differences(const RetryReport& mine, const RetryReport& model) {
  std::ostringstream out;
  if (mine.attempts != model.attempts) {
    out << " attempts " << mine.attempts << " vs " << model.attempts;
  }
  if (mine.rejected != 0) {
    out << " rejected " << mine.rejected << " with no breaker";
  }
  if (mine.waited != model.waited) {
    out << " waited " << mine.waited.count() << " vs " << model.waited.count();
  }
  if (mine.elapsed != model.elapsed) {
    out << " elapsed " << mine.elapsed.count() << " vs "
        << model.elapsed.count();
  }
  if (mine.reason != model.reason) {
    out << " reason " << idioms::toString(mine.reason) << " vs "
        << idioms::toString(model.reason);
  }
  return out.str();
}

std::string differences(const Attempt& mine, const Attempt& model) {
  std::ostringstream out;
  const auto text = [](const std::optional<nanoseconds>& value) {
    return value ? std::to_string(value->count()) : std::string("none");
  };
  if (mine.number != model.number) {
    out << " attempt number " << mine.number << " vs " << model.number;
  }
  if (mine.timeLeft != model.timeLeft) {
    out << " timeLeft " << text(mine.timeLeft) << " vs "
        << text(model.timeLeft);
  }
  if (mine.timeout != model.timeout) {
    out << " timeout " << text(mine.timeout) << " vs " << text(model.timeout);
  }
  return out.str();
}

const char* nameOf(RetryAction::Kind kind) {
  const char* const names[] = {"startAttempt", "wait", "interrupt", "none",
                               "done"};
  return names[static_cast<int>(kind)];
}

// Plays one case; returns "" or its steps up to where the machine and the
// model parted, or where a property failed.
std::string playCase(std::uint64_t seed) {
  Random random(seed);
  RetryPolicy policy;
  policy.maxAttempts = static_cast<std::uint32_t>(random.between(0, 6));
  const Jitter jitters[] = {Jitter::none, Jitter::full, Jitter::equal,
                            Jitter::decorrelated};
  const double multipliers[] = {1.0, 1.5, 2.0, 3.0};
  policy.backoff =
      Backoff{nanoseconds(random.between(0, 5 * kMs)), random.pick(multipliers),
              nanoseconds(random.between(kMs, 20 * kMs)), random.pick(jitters)};
  if (random.percent(60)) {
    policy.maxElapsed = nanoseconds(durationOf(random, 0, 50));
  }
  if (random.percent(50)) {
    policy.attemptTimeout = nanoseconds(durationOf(random, 0, 10));
  }
  if (random.percent(50)) {
    policy.minAttemptTime = nanoseconds(durationOf(random, 0, 10));
  }
  policy.maxRetryAfter = nanoseconds(durationOf(random, 0, 20));

  Settings settings;
  settings.maxAttempts = std::max<std::uint32_t>(policy.maxAttempts, 1);
  const auto orZero = [](const std::optional<nanoseconds>& value)
      -> std::optional<std::int64_t> {
    if (!value) {
      return std::nullopt;
    }
    return std::max<std::int64_t>(value->count(), 0);
  };
  settings.maxElapsed = orZero(policy.maxElapsed);
  settings.attemptTimeout = orZero(policy.attemptTimeout);
  settings.minAttemptTime =
      std::max<std::int64_t>(policy.minAttemptTime.count(), 0);
  settings.maxRetryAfter =
      std::max<std::int64_t>(policy.maxRetryAfter.count(), 0);

  RetryOptions options;
  const std::uint64_t jitterSeed = random.bits();
  // With no jitter the seed plays no part, and a run may go without one.
  if (policy.backoff.jitter != Jitter::none || random.percent(50)) {
    options.seed = jitterSeed;
  }
  std::vector<Event> seen;
  const bool observed = random.percent(80);
  if (observed) {
    options.observer = [&seen](const RetryEvent& event) {
      seen.push_back(eventOf(event));
    };
  }
  settings.classifiesCodes = random.percent(50);
  if (settings.classifiesCodes) {
    options.retryOnError = [](const std::error_code& code) {
      return verdictOfValue(code.value()).decision();
    };
  }
  settings.classifiesExceptions = random.percent(50);
  if (settings.classifiesExceptions) {
    options.retryOn = [](const std::exception_ptr& error) {
      try {
        std::rethrow_exception(error);
      } catch (int value) {
        return verdictOfValue(value).decision();
      } catch (...) {
        return RetryDecision::stop();
      }
    };
  }
  settings.budgeted = random.percent(50);
  settings.script = random.bits();
  ScriptedBudget budget(settings.script);
  if (settings.budgeted) {
    options.budget = &budget;
  }
  CancelSource source;
  const bool tokened = random.percent(25);
  if (tokened) {
    options.cancel = source.token();
  }
  settings.rethrowOnGiveUp = random.percent(50);
  options.rethrowOnGiveUp = settings.rethrowOnGiveUp;

  RetryMachine machine(policy, options);
  Model model(settings, policy.backoff, jitterSeed);

  std::ostringstream log;
  log << "policy: maxAttempts " << policy.maxAttempts << ", backoff "
      << policy.backoff.initial.count() << "x" << policy.backoff.multiplier
      << " cap " << policy.backoff.cap.count() << " jitter "
      << static_cast<int>(policy.backoff.jitter) << ", maxElapsed "
      << (policy.maxElapsed ? std::to_string(policy.maxElapsed->count())
                            : "none")
      << ", attemptTimeout "
      << (policy.attemptTimeout ? std::to_string(policy.attemptTimeout->count())
                                : "none")
      << ", minAttemptTime " << policy.minAttemptTime.count()
      << ", maxRetryAfter " << policy.maxRetryAfter.count()
      << "; options: seed "
      << (options.seed ? std::to_string(*options.seed) : "none")
      << ", observer " << observed << ", retryOnError "
      << settings.classifiesCodes << ", retryOn "
      << settings.classifiesExceptions << ", budget " << settings.budgeted
      << " (script " << settings.script << "), token " << tokened
      << ", rethrowOnGiveUp " << settings.rethrowOnGiveUp << "\nsteps:";

  std::int64_t now = random.between(-50 * kMs, 50 * kMs);
  std::int64_t start = now;
  std::int64_t lastWait = 0;
  int afterDone = 0;
  for (int step = 0; step < 40 && afterDone < 2; ++step) {
    // The clock moves on: not at all, a little, by the wait asked for, or
    // onto the time budget's edge (a nanosecond before, at or after it) for
    // the backoff's next wait or for the attempt after the wait.
    const std::int64_t how = random.between(0, 6);
    const std::optional<std::int64_t> edge = model.edgeBefore(
        model.phase() == Model::Phase::attempting ? model.nextBackoff() : 0);
    if (how == 6 && edge && model.phase() != Model::Phase::idle) {
      now = std::max(now, *edge + random.between(-1, 1));
    } else if (how == 0 && model.phase() == Model::Phase::waiting) {
      now += lastWait + random.between(0, 1) * random.between(0, kMs);
    } else if (how < 3) {
      now += random.between(0, 3 * kMs);
    } else if (how == 3) {
      now += random.between(0, 2);
    }
    if (tokened && !source.cancelled() && random.percent(5)) {
      log << "\n  token fires";
      source.cancel();
      model.tokenFired();
    }
    const bool misfit = random.percent(12);
    Input input = randomInput(random, model.phase(), misfit);
    // A retryAfter hint now and then names the wait that ends on the time
    // budget's edge.
    if (const std::optional<std::int64_t> hinted = model.edgeBefore(0);
        hinted && input.verdict.kind == Verdict::Kind::retryAfter &&
        random.percent(50)) {
      input.verdict.wait = *hinted - now + random.between(-1, 1);
    }
    log << "\n  @" << now << " " << describe(input);
    if (!model.fits(input)) {
      const std::size_t eventsBefore = seen.size();
      // A copy, to compare with the log after the step: a misfit adds
      // nothing to it.
      // NOLINTNEXTLINE(performance-unnecessary-copy-initialization)
      const std::string budgetBefore = budget.log();
      try {
        (void)machine.step(nanoseconds(now), input.make());
        log << " -> accepted an input that does not fit";
        return log.str();
      } catch (const std::logic_error&) {
        log << " -> refused";
      }
      // The step that threw may have changed them: that is the check.
      // cppcheck-suppress knownConditionTrueFalse
      if (seen.size() != eventsBefore || budget.log() != budgetBefore) {
        log << " -> the refused input reached the observer or the budget";
        return log.str();
      }
      const std::string changed =
          differences(machine.report(nanoseconds(now)), model.report(now));
      if (!changed.empty() ||
          machine.done() != (model.phase() == Model::Phase::done)) {
        log << " -> the refused input changed the run:" << changed;
        return log.str();
      }
      continue;
    }
    if (input.kind == RetryInput::Kind::start) {
      start = now;
    }
    RetryAction action;
    try {
      action = machine.step(nanoseconds(now), input.make());
    } catch (const std::logic_error& error) {
      log << " -> refused an input that fits: " << error.what();
      return log.str();
    }
    const RetryAction expected = model.step(now, input);
    log << " -> " << nameOf(action.kind);
    if (action.kind == RetryAction::Kind::wait) {
      log << " " << action.wait.count();
      lastWait = action.wait.count();
    }
    std::ostringstream differs;
    if (action.kind != expected.kind ||
        (action.kind == RetryAction::Kind::wait &&
         action.wait != expected.wait)) {
      differs << " action vs the model's " << nameOf(expected.kind) << " "
              << expected.wait.count();
    }
    // The rules themselves, beside the model that could share a mistake.
    if (action.kind == RetryAction::Kind::wait && settings.maxElapsed &&
        std::max<std::int64_t>(now - start, 0) + action.wait.count() +
                std::max<std::int64_t>(settings.minAttemptTime, 1) >
            *settings.maxElapsed) {
      differs << " a wait that leaves too little of the time budget";
    }
    const RetryReport report = machine.report(nanoseconds(now));
    if (report.attempts > settings.maxAttempts) {
      differs << " more attempts than maxAttempts";
    }
    if (observed) {
      const auto finals =
          std::count_if(seen.begin(), seen.end(), [](const Event& event) {
            return event.kind == RetryEvent::Kind::succeeded ||
                   event.kind == RetryEvent::Kind::gaveUp;
          });
      if (finals != (machine.done() ? 1 : 0)) {
        differs << " " << finals << " final events";
      }
      if (!(seen == model.events())) {
        differs << " events [" << describe(seen) << "] vs the model's ["
                << describe(model.events()) << "]";
      }
    }
    if (machine.done() != (model.phase() == Model::Phase::done)) {
      differs << " done() " << machine.done();
    }
    if (budget.log() != model.budgetLog()) {
      differs << " budget calls [" << budget.log() << "] vs the model's ["
              << model.budgetLog() << "]";
    }
    differs << differences(report, model.report(now));
    if (model.phase() != Model::Phase::idle) {
      differs << differences(machine.attempt(), model.attempt());
    }
    if (machine.exceptionToRethrow() != model.toRethrow()) {
      differs << " exceptionToRethrow differs";
    }
    if (!differs.str().empty()) {
      log << "\n  ->" << differs.str();
      return log.str();
    }
    if (model.phase() == Model::Phase::done) {
      ++afterDone;
    }
  }
  return "";
}

TEST(RetryMachineProperty, RandomRunsAgreeWithTheModel) {
  idioms_property::playCases("IDIOMS_RETRY_MACHINE_PROPERTY_SEED", 20'000,
                             playCase);
}

}  // namespace
