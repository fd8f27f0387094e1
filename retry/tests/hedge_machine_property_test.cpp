// The hedge core against a model of the bookkeeping a driver does: random
// policies (maxAttempts beyond the cap of 10 too, fixed, immediate and
// adaptive delays, time budget, attempt timeout, retryAfter cap) and options
// (observer, classifiers, a retry budget that answers from a script) drive
// random sequences of attempt ends, timers (due, early and stale) and
// cancels at random non-decreasing times, with inputs that do not fit mixed
// in. The model keeps the attempts the machine started and those still in
// flight, and after each step checks the rules a driver relies on:
//
// - never more attempts in flight, nor sent, than maxAttempts cut to 10;
//   attempts start in order, each once, and none after the call is decided
//   or cancelled, or after the budget refused one;
// - a fixed delay is kept: a copy that a timer sends goes out no sooner
//   than the delay after the one before, unless a retryAfter hint set its
//   time; a transient failure sends the next copy at once, and one with a
//   hint holds it back (checked without a time budget: with one, the
//   machine stops sending as soon as the delay's next copy would fall past
//   the budget, even for a failure that comes before that);
// - the first success wins: the winner is the first attempt reported
//   succeeded, and every other in flight is asked to cancel;
// - a permanent failure decides the call (notRetryable), likewise;
// - every hedge is paid for by a retry the budget granted, and the first
//   attempt by none;
// - no hedge goes out once the time budget is spent;
// - `done` exactly when the call is decided and every started attempt has
//   ended; one final event, when it is decided;
// - an early timer changes nothing;
// - an input that does not fit throws std::logic_error and changes nothing:
//   a twin machine given only the inputs that fit must answer each of them
//   exactly as this one does.
//
// A failure prints the case's seed and its steps; set
// IDIOMS_HEDGE_MACHINE_PROPERTY_SEED to replay that case alone.

#include <gtest/gtest.h>

#include <algorithm>
#include <bitset>
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "idioms/retry/decision.hpp"
#include "idioms/retry/hedge_machine.hpp"
#include "idioms/retry/hedge_policy.hpp"
#include "idioms/retry/latency_tracker.hpp"
#include "idioms/retry/policy.hpp"
#include "idioms/retry/report.hpp"
#include "property/property_cases.hpp"
#include "property/scripted_budget.hpp"

namespace {

using idioms::HedgeAction;
using idioms::HedgeDelay;
using idioms::HedgeInput;
using idioms::HedgeMachine;
using idioms::HedgePolicy;
using idioms::HedgeReport;
using idioms::LatencyTracker;
using idioms::RetryDecision;
using idioms::RetryEvent;
using idioms::RetryOptions;
using idioms::StopReason;
using idioms_property::Random;
using idioms_property::ScriptedBudget;
using std::chrono::nanoseconds;

constexpr std::int64_t kMs = 1'000'000;

// The bit of attempt number `attempt`; none for a number no attempt has
// (0 names none, as in the inputs that are no attempt's end, and there are
// at most 16).
std::uint16_t bitOf(std::uint32_t attempt) {
  return attempt >= 1 && attempt <= 16
             ? static_cast<std::uint16_t>(1U << (attempt - 1))
             : std::uint16_t{0};
}

int countOf(std::uint16_t bits) {
  return static_cast<int>(std::bitset<16>(bits).count());
}

std::string bitsOf(std::uint16_t bits) {
  std::string out = "{";
  for (std::uint32_t n = 1; n <= 16; ++n) {
    if ((bits & bitOf(n)) != 0) {
      out += (out.size() > 1 ? "," : "") + std::to_string(n);
    }
  }
  return out + "}";
}

// The classifiers' rule for codes and thrown ints: multiples of 3 are
// permanent, the others transient.
bool transientValue(int value) { return value % 3 != 0; }

// One input as the driver makes it, with what the model needs of it.
struct Input {
  HedgeInput::Kind kind = HedgeInput::Kind::start;
  std::uint32_t attempt = 0;
  int verdict = 0;  // failed: 0 retry, 1 stop, 2 retryAfter
  std::int64_t hint = 0;
  int value = 1;  // the code of failedWith, the int thrown
  bool nullError = false;

  [[nodiscard]] HedgeInput make() const {
    switch (kind) {
      case HedgeInput::Kind::start:
        return HedgeInput::start();
      case HedgeInput::Kind::succeeded:
        return HedgeInput::succeeded(attempt);
      case HedgeInput::Kind::failed:
        return HedgeInput::failed(
            attempt, verdict == 0 ? RetryDecision::retry()
                     : verdict == 1
                         ? RetryDecision::stop()
                         : RetryDecision::retryAfter(nanoseconds(hint)));
      case HedgeInput::Kind::failedWithCode:
        return HedgeInput::failedWith(
            attempt, std::error_code(value, std::generic_category()));
      case HedgeInput::Kind::threw:
        return HedgeInput::threw(
            attempt, nullError ? nullptr : std::make_exception_ptr(value));
      case HedgeInput::Kind::timer:
        return HedgeInput::timer();
      case HedgeInput::Kind::cancel:
        break;
    }
    return HedgeInput::cancel();
  }

  [[nodiscard]] bool isEnd() const {
    return kind == HedgeInput::Kind::succeeded ||
           kind == HedgeInput::Kind::failed ||
           kind == HedgeInput::Kind::failedWithCode ||
           kind == HedgeInput::Kind::threw;
  }
};

std::string describe(const Input& input) {
  const char* const names[] = {"start", "succeeded", "failed", "failedWith",
                               "threw", "timer",     "cancel"};
  std::ostringstream out;
  out << names[static_cast<int>(input.kind)];
  if (input.isEnd()) {
    out << "#" << input.attempt;
  }
  if (input.kind == HedgeInput::Kind::failed) {
    out << "["
        << (input.verdict == 0   ? "retry"
            : input.verdict == 1 ? "stop"
                                 : "after " + std::to_string(input.hint))
        << "]";
  }
  if (input.kind == HedgeInput::Kind::failedWithCode ||
      input.kind == HedgeInput::Kind::threw) {
    out << "("
        << (input.nullError ? std::string("null") : std::to_string(input.value))
        << ")";
  }
  return out.str();
}

std::string describe(const HedgeAction& action) {
  std::ostringstream out;
  out << "start " << bitsOf(action.start) << " cancel " << bitsOf(action.cancel)
      << " timer "
      << (action.timerAt ? std::to_string(action.timerAt->count()) : "none")
      << (action.done ? " done" : "");
  return out.str();
}

bool sameAction(const HedgeAction& a, const HedgeAction& b) {
  return a.start == b.start && a.cancel == b.cancel && a.timerAt == b.timerAt &&
         a.done == b.done;
}

bool sameReport(const HedgeReport& a, const HedgeReport& b) {
  return a.attempts == b.attempts && a.winner == b.winner &&
         a.cancelled == b.cancelled && a.elapsed == b.elapsed &&
         a.reason == b.reason && a.rejected == b.rejected;
}

// The settings of one case as the model reads them.
struct Settings {
  std::uint32_t cap = 1;  // maxAttempts, cut to [1, 10]
  std::optional<std::int64_t> maxElapsed;
  std::optional<std::int64_t> attemptTimeout;
  std::optional<std::int64_t> fixedDelay;  // ns, for a fixed delay alone
  std::int64_t maxRetryAfter = 0;
  bool classifiesCodes = false;
  bool classifiesExceptions = false;
  bool budgeted = false;
};

// What the driver knows of the call, and what the rules make of it.
class Model {
 public:
  explicit Model(const Settings& settings) : settings_(settings) {}

  // Whether `input` fits: the start once and first, an end only of an
  // attempt in flight, and a failure that names what failed.
  [[nodiscard]] bool fits(const Input& input) const {
    if ((input.kind == HedgeInput::Kind::start) == started_) {
      return false;
    }
    if (input.isEnd() && (input.attempt < 1 || input.attempt > sent_ ||
                          (inFlight_ & bitOf(input.attempt)) == 0)) {
      return false;
    }
    if (input.kind == HedgeInput::Kind::failedWithCode && input.value == 0) {
      return false;
    }
    return !(input.kind == HedgeInput::Kind::threw && input.nullError);
  }

  // Whether ending attempt `n` this way is a permanent failure, as the
  // attempt's own verdict or the classifiers judge it.
  [[nodiscard]] bool permanent(const Input& input) const {
    switch (input.kind) {
      case HedgeInput::Kind::failed:
        return input.verdict == 1;
      case HedgeInput::Kind::failedWithCode:
        return !settings_.classifiesCodes || !transientValue(input.value);
      case HedgeInput::Kind::threw:
        return !settings_.classifiesExceptions || !transientValue(input.value);
      default:
        return false;
    }
  }

  // Checks the step's answer against the rules, then takes it in; returns
  // what broke them, or "".
  std::string check(std::int64_t now, const Input& input,
                    const HedgeAction& action, const HedgeMachine& machine,
                    const ScriptedBudget& budget,
                    const std::vector<RetryEvent>& events) {
    std::ostringstream broken;
    const bool wasDecided = decided_;
    const int grantedBefore = granted_;
    if (input.kind == HedgeInput::Kind::start) {
      started_ = true;
      start_ = now;
    }
    if (input.isEnd()) {
      inFlight_ &= static_cast<std::uint16_t>(~bitOf(input.attempt));
    }
    // What the rules decide, when they decide it at this step.
    std::optional<StopReason> decides;
    if (!decided_ && input.kind == HedgeInput::Kind::succeeded) {
      decides = StopReason::succeeded;
      winner_ = input.attempt;
    } else if (!decided_ && !cancelled_ && input.isEnd() &&
               (timedOut_ & bitOf(input.attempt)) == 0 && permanent(input)) {
      decides = StopReason::notRetryable;
    }
    if (input.kind == HedgeInput::Kind::cancel && !decided_) {
      cancelled_ = true;
    }
    // The budget's log, read from where it was at the last step.
    const std::string& log = budget.log();
    for (std::size_t at = logRead_; at < log.size();) {
      const std::size_t space = log.find(' ', at);
      const std::string call = log.substr(at, log.find('@', at) - at);
      granted_ += call == "retry" ? 1 : 0;
      refused_ = refused_ || call == "refused";
      at = space + 1;
    }
    logRead_ = log.size();

    // The attempts this step starts: the next numbers, in order.
    const std::uint16_t starts = action.start;
    const std::uint32_t sentNow = machine.attemptsSent();
    std::uint16_t expectedStarts = 0;
    for (std::uint32_t n = sent_ + 1; n <= sentNow && n <= 16; ++n) {
      expectedStarts |= bitOf(n);
    }
    if (starts != expectedStarts) {
      broken << " started " << bitsOf(starts) << " but attemptsSent went "
             << sent_ << " -> " << sentNow;
    }
    if (sentNow > settings_.cap) {
      broken << " " << sentNow << " attempts sent, more than " << settings_.cap;
    }
    if (starts != 0 && (wasDecided || cancelled_ || machine.decided())) {
      broken << " an attempt started after the call was decided or cancelled";
    }
    if (starts != 0 && refusedBefore_) {
      broken << " an attempt started after the budget refused a hedge";
    }
    broken << pacingFault(now, input, starts, wasDecided);
    const int hedgesNow = countOf(starts) - ((starts & bitOf(1)) != 0 ? 1 : 0);
    if (settings_.budgeted && hedgesNow != granted_ - grantedBefore) {
      broken << " " << hedgesNow << " hedges sent for "
             << granted_ - grantedBefore << " retries the budget granted";
    }
    if (settings_.maxElapsed && hedgesNow > 0 &&
        now - start_ >= *settings_.maxElapsed) {
      broken << " a hedge sent at " << now - start_
             << " ns into a time budget of " << *settings_.maxElapsed;
    }
    for (std::uint32_t n = sent_ + 1; n <= sentNow && n <= 16; ++n) {
      broken << contextFault(machine, n, now);
    }
    sent_ = sentNow;
    if (starts != 0) {
      lastStart_ = now;
      hinted_ = false;
    }
    inFlight_ |= starts;
    if (countOf(inFlight_) > static_cast<int>(settings_.cap)) {
      broken << " " << countOf(inFlight_) << " attempts in flight, more than "
             << settings_.cap;
    }
    if (machine.inFlight() != inFlight_) {
      broken << " inFlight() " << bitsOf(machine.inFlight()) << " vs "
             << bitsOf(inFlight_);
    }

    // Cancels: only of attempts in flight; before the decision and the
    // call's cancel, only at their timeout.
    if ((action.cancel & ~inFlight_) != 0) {
      broken << " cancels " << bitsOf(action.cancel)
             << " of attempts not in flight";
    }
    cancelAsked_ |= action.cancel;
    if (!decided_ && !decides && !cancelled_) {
      timedOut_ |= action.cancel;
    }

    if (decides) {
      decided_ = true;
      if (!machine.decided()) {
        broken << " not decided by "
               << (*decides == StopReason::succeeded ? "a success"
                                                     : "a permanent failure");
      } else if (machine.report().reason != *decides) {
        broken << " decided as " << idioms::toString(machine.report().reason);
      }
      if (*decides == StopReason::succeeded &&
          machine.report().winner != winner_) {
        broken << " winner " << machine.report().winner << " vs the first "
               << "success, " << winner_;
      }
      if ((inFlight_ & ~cancelAsked_) != 0) {
        broken << " attempts " << bitsOf(inFlight_ & ~cancelAsked_)
               << " left in flight uncancelled";
      }
    } else if (machine.decided() && !decided_) {
      decided_ = true;
      // Decided with no success and no permanent failure: every attempt
      // failed, or the call was cancelled.
      const StopReason reason = machine.report().reason;
      const bool reasonFits =
          (reason == StopReason::cancelled && cancelled_) ||
          (reason == StopReason::budgetExhausted && refused_) ||
          (reason == StopReason::deadlineReached && settings_.maxElapsed) ||
          (reason == StopReason::attemptsExhausted && sent_ == settings_.cap);
      if (!reasonFits) {
        broken << " decided as " << idioms::toString(reason) << " with "
               << sent_ << " of " << settings_.cap << " sent, refused "
               << refused_ << " [" << log << "], cancelled " << cancelled_;
      }
      if (inFlight_ != 0 && !cancelled_) {
        broken << " decided with no success while " << bitsOf(inFlight_)
               << " were in flight";
      }
    }
    if (decided_ && machine.report().winner != winner_) {
      broken << " the winner changed to " << machine.report().winner;
    }
    if (machine.decided() != decided_) {
      broken << " decided() " << machine.decided();
    }
    if (decided_ && (inFlight_ & ~cancelAsked_) != 0) {
      broken << " " << bitsOf(inFlight_ & ~cancelAsked_)
             << " in flight after the decision, never asked to cancel";
    }
    if (cancelled_ && (inFlight_ & ~cancelAsked_) != 0) {
      broken << " " << bitsOf(inFlight_ & ~cancelAsked_)
             << " in flight after the cancel, never asked to cancel";
    }
    const bool over = decided_ && inFlight_ == 0;
    if (action.done != over || machine.done() != over) {
      broken << " done " << action.done << "/" << machine.done() << " vs "
             << over;
    }
    if (settings_.budgeted) {
      const bool requested = log.rfind("request@", 0) == 0 &&
                             log.find("request@", 1) == std::string::npos;
      if (started_ && !requested) {
        broken << " the budget heard of the request not once and first";
      }
      const std::size_t success = log.find("success@");
      if ((winner_ != 0) != (success != std::string::npos) ||
          (success != std::string::npos &&
           log.find("success@", success + 1) != std::string::npos)) {
        broken << " the budget heard of successes [" << log << "] with winner "
               << winner_;
      }
    }
    if (!events.empty()) {
      const auto finals = std::count_if(
          events.begin(), events.end(), [](const RetryEvent& event) {
            return event.kind == RetryEvent::Kind::succeeded ||
                   event.kind == RetryEvent::Kind::gaveUp;
          });
      if (finals != (decided_ ? 1 : 0)) {
        broken << " " << finals << " final events";
      }
    }
    refusedBefore_ = refused_;
    return broken.str();
  }

  [[nodiscard]] std::uint16_t inFlight() const { return inFlight_; }
  [[nodiscard]] std::uint32_t sent() const { return sent_; }
  [[nodiscard]] bool started() const { return started_; }
  [[nodiscard]] bool done() const { return decided_ && inFlight_ == 0; }

 private:
  // Whether this step's starts keep the pace the delay and the failures
  // set; the model's counts are those from before the step's starts.
  std::string pacingFault(std::int64_t now, const Input& input,
                          std::uint16_t starts, bool wasDecided) {
    std::ostringstream broken;
    if (input.kind == HedgeInput::Kind::timer && settings_.fixedDelay &&
        starts != 0 && !hinted_ && now < lastStart_ + *settings_.fixedDelay) {
      broken << " a copy sent " << now - lastStart_
             << " ns after the one before, sooner than the delay";
    }
    const bool failure =
        input.isEnd() && input.kind != HedgeInput::Kind::succeeded;
    const bool timedOut = (timedOut_ & bitOf(input.attempt)) != 0;
    if (!failure || wasDecided || cancelled_ ||
        (!timedOut && permanent(input))) {
      return broken.str();
    }
    const bool hint = !timedOut && input.kind == HedgeInput::Kind::failed &&
                      input.verdict == 2 && input.hint > 0 &&
                      settings_.maxRetryAfter > 0;
    hinted_ = hinted_ || hint;
    const bool mayStillSend =
        sent_ < settings_.cap && !refusedBefore_ && !settings_.maxElapsed;
    if (mayStillSend && !hint && starts == 0 && !refused_) {
      broken << " a transient failure sent no copy at once";
    }
    if (hint && starts != 0) {
      broken << " a copy sent at once despite a retryAfter hint";
    }
    return broken.str();
  }

  // What attempt n, just started, must be told of its time.
  [[nodiscard]] std::string contextFault(const HedgeMachine& machine,
                                         std::uint32_t n,
                                         std::int64_t now) const {
    const idioms::Attempt context = machine.attempt(n);
    std::optional<nanoseconds> timeLeft;
    if (settings_.maxElapsed) {
      timeLeft = nanoseconds(
          std::max<std::int64_t>(*settings_.maxElapsed - (now - start_), 0));
    }
    std::optional<nanoseconds> timeout = timeLeft;
    if (settings_.attemptTimeout) {
      timeout =
          timeLeft ? std::min(*timeLeft, nanoseconds(*settings_.attemptTimeout))
                   : nanoseconds(*settings_.attemptTimeout);
    }
    if (context.number != n || context.timeLeft != timeLeft ||
        context.timeout != timeout) {
      return " attempt " + std::to_string(n) + " has the wrong context";
    }
    return "";
  }

  Settings settings_;
  bool started_ = false;
  std::int64_t start_ = 0;
  std::uint32_t sent_ = 0;
  std::uint16_t inFlight_ = 0;
  std::uint16_t cancelAsked_ = 0;
  std::uint16_t timedOut_ = 0;
  bool decided_ = false;
  bool cancelled_ = false;
  std::uint32_t winner_ = 0;
  int granted_ = 0;
  bool refused_ = false;
  bool refusedBefore_ = false;
  std::size_t logRead_ = 0;
  std::int64_t lastStart_ = 0;
  bool hinted_ = false;  // a retryAfter hint set the next copy's time
};

std::optional<std::int64_t> orZero(const std::optional<nanoseconds>& value) {
  if (!value) {
    return std::nullopt;
  }
  return std::max<std::int64_t>(value->count(), 0);
}

// An input for the call as the model sees it: mostly one that fits, now and
// then (and with `misfit`) one that does not.
Input randomInput(Random& random, const Model& model, bool misfit,
                  std::int64_t& now, const std::optional<nanoseconds>& timer) {
  Input input;
  if (!model.started()) {
    input.kind = misfit ? HedgeInput::Kind::timer : HedgeInput::Kind::start;
    return input;
  }
  if (misfit) {
    // Most of these do not fit (a second start, the end of an attempt not
    // in flight, a failure that names nothing); those that happen to fit
    // are played as any other input.
    const HedgeInput::Kind kinds[] = {
        HedgeInput::Kind::start, HedgeInput::Kind::succeeded,
        HedgeInput::Kind::failed, HedgeInput::Kind::failedWithCode,
        HedgeInput::Kind::threw};
    input.kind = random.pick(kinds);
    input.attempt = static_cast<std::uint32_t>(random.between(0, 12));
    input.value = 0;
    input.nullError = true;
    return input;
  }
  const std::int64_t how = random.between(0, 99);
  if (how < 50 && model.inFlight() != 0) {
    std::vector<std::uint32_t> flying;
    for (std::uint32_t n = 1; n <= model.sent(); ++n) {
      if ((model.inFlight() & bitOf(n)) != 0) {
        flying.push_back(n);
      }
    }
    input.attempt = flying[static_cast<std::size_t>(
        random.between(0, static_cast<std::int64_t>(flying.size()) - 1))];
    const HedgeInput::Kind ends[] = {
        HedgeInput::Kind::succeeded,      HedgeInput::Kind::failed,
        HedgeInput::Kind::failed,         HedgeInput::Kind::failed,
        HedgeInput::Kind::failedWithCode, HedgeInput::Kind::threw};
    input.kind = random.pick(ends);
    input.verdict = static_cast<int>(random.between(0, 9) < 6 ? 0
                                     : random.percent(50)     ? 1
                                                              : 2);
    input.hint = random.between(-kMs, 8 * kMs);
    input.value = static_cast<int>(random.between(1, 20));
    return input;
  }
  if (how < 92 || !timer) {
    input.kind = HedgeInput::Kind::timer;
    // Mostly when it is due; now and then early, or long after.
    if (timer && random.percent(85)) {
      now = std::max(
          now, timer->count() + random.between(0, 1) * random.between(0, kMs));
    }
    return input;
  }
  input.kind = HedgeInput::Kind::cancel;
  return input;
}

std::string playCase(std::uint64_t seed) {
  Random random(seed);
  HedgePolicy policy;
  policy.maxAttempts = static_cast<std::uint32_t>(random.between(0, 12));
  LatencyTracker tracker(
      {0.9, 16, static_cast<std::uint32_t>(random.between(1, 4))});
  const std::int64_t delayKind = random.between(0, 5);
  if (delayKind == 0) {
    policy.delay = HedgeDelay::allAtOnce();
  } else if (delayKind == 1) {
    policy.delay =
        HedgeDelay::adaptive(&tracker, nanoseconds(random.between(0, kMs)),
                             nanoseconds(random.between(0, 6 * kMs)));
  } else {
    policy.delay =
        HedgeDelay::fixed(nanoseconds(random.between(-kMs, 6 * kMs)));
  }
  if (random.percent(50)) {
    policy.maxElapsed = nanoseconds(random.between(-kMs, 30 * kMs));
  }
  if (random.percent(50)) {
    policy.attemptTimeout = nanoseconds(random.between(-kMs, 10 * kMs));
  }
  policy.maxRetryAfter = nanoseconds(random.between(-kMs, 10 * kMs));

  Settings settings;
  settings.cap = std::clamp<std::uint32_t>(policy.maxAttempts, 1, 10);
  if (policy.delay.kind() == HedgeDelay::Kind::fixed) {
    settings.fixedDelay = policy.delay.floor().count();
  }
  settings.maxRetryAfter =
      std::max<std::int64_t>(policy.maxRetryAfter.count(), 0);
  settings.maxElapsed = orZero(policy.maxElapsed);
  settings.attemptTimeout = orZero(policy.attemptTimeout);

  RetryOptions options;
  std::vector<RetryEvent> events;
  const bool observed = random.percent(80);
  if (observed) {
    options.observer = [&events](const RetryEvent& event) {
      events.push_back(event);
    };
  }
  settings.classifiesCodes = random.percent(50);
  if (settings.classifiesCodes) {
    options.retryOnError = [](const std::error_code& code) {
      return transientValue(code.value()) ? RetryDecision::retry()
                                          : RetryDecision::stop();
    };
  }
  settings.classifiesExceptions = random.percent(50);
  if (settings.classifiesExceptions) {
    options.retryOn = [](const std::exception_ptr& error) {
      try {
        std::rethrow_exception(error);
      } catch (int value) {
        return transientValue(value) ? RetryDecision::retry()
                                     : RetryDecision::stop();
      } catch (...) {
        return RetryDecision::stop();
      }
    };
  }
  settings.budgeted = random.percent(50);
  const std::uint64_t script = random.bits();
  ScriptedBudget budget(script);
  ScriptedBudget twinBudget(script);
  RetryOptions twinOptions = options;
  twinOptions.observer = nullptr;
  if (settings.budgeted) {
    options.budget = &budget;
    twinOptions.budget = &twinBudget;
  }
  // The twin's adaptive delay follows a tracker of its own, which hears of
  // the same latencies as the first one, since it sees the same inputs.
  HedgePolicy twinPolicy = policy;
  LatencyTracker twinTracker({0.9, 16, tracker.minSamples()});
  if (delayKind == 1) {
    twinPolicy.delay = HedgeDelay::adaptive(&twinTracker, policy.delay.floor(),
                                            policy.delay.ceiling());
  }
  HedgeMachine machine(policy, options);
  HedgeMachine twin(twinPolicy, twinOptions);
  Model model(settings);

  std::ostringstream log;
  log << "policy: maxAttempts " << policy.maxAttempts << ", delay kind "
      << static_cast<int>(policy.delay.kind()) << " "
      << policy.delay.floor().count() << ".." << policy.delay.ceiling().count()
      << ", maxElapsed "
      << (policy.maxElapsed ? std::to_string(policy.maxElapsed->count())
                            : "none")
      << ", attemptTimeout "
      << (policy.attemptTimeout ? std::to_string(policy.attemptTimeout->count())
                                : "none")
      << ", maxRetryAfter " << policy.maxRetryAfter.count()
      << "; options: observer " << observed << ", retryOnError "
      << settings.classifiesCodes << ", retryOn "
      << settings.classifiesExceptions << ", budget " << settings.budgeted
      << " (script " << script << ")\nsteps:";

  // The machine keeps -1 for "no time" in its timers and deadlines, so the
  // driver's clock reads 0 or later.
  std::int64_t now = random.between(0, 50 * kMs);
  std::optional<nanoseconds> timer;
  int afterDone = 0;
  for (int step = 0; step < 60 && afterDone < 2; ++step) {
    if (random.percent(50)) {
      now += random.between(0, 2 * kMs);
    }
    const bool misfit = random.percent(10);
    const Input input = randomInput(random, model, misfit, now, timer);
    log << "\n  @" << now << " " << describe(input);
    if (!model.fits(input)) {
      const std::size_t eventsBefore = events.size();
      // A copy, to compare with the log after the step: a misfit adds
      // nothing to it.
      // NOLINTNEXTLINE(performance-unnecessary-copy-initialization)
      const std::string budgetBefore = budget.log();
      const HedgeReport reportBefore = machine.report();
      try {
        (void)machine.step(nanoseconds(now), input.make());
        log << " -> accepted an input that does not fit";
        return log.str();
      } catch (const std::logic_error&) {
        log << " -> refused";
      }
      // The step that threw may have changed them: that is the check.
      // cppcheck-suppress knownConditionTrueFalse
      if (events.size() != eventsBefore || budget.log() != budgetBefore ||
          !sameReport(machine.report(), reportBefore)) {
        log << " -> the refused input changed the call";
        return log.str();
      }
      continue;
    }
    const HedgeReport reportBefore = machine.report();
    HedgeAction action;
    HedgeAction twinAction;
    try {
      action = machine.step(nanoseconds(now), input.make());
      twinAction = twin.step(nanoseconds(now), input.make());
    } catch (const std::logic_error& error) {
      log << " -> refused an input that fits: " << error.what();
      return log.str();
    }
    log << " -> " << describe(action);
    std::string broken;
    if (!sameAction(action, twinAction) ||
        !sameReport(machine.report(), twin.report())) {
      broken += " the twin that saw no misfit answered " + describe(twinAction);
    }
    if (input.kind == HedgeInput::Kind::timer && timer &&
        now < timer->count() &&
        (action.start != 0 || action.cancel != 0 || action.timerAt != timer ||
         !sameReport(machine.report(), reportBefore))) {
      broken += " an early timer changed the call";
    }
    broken += model.check(now, input, action, machine, budget, events);
    if (!broken.empty()) {
      log << "\n  ->" << broken;
      return log.str();
    }
    timer = action.timerAt;
    if (model.done()) {
      ++afterDone;
    }
  }
  return "";
}

TEST(HedgeMachineProperty, RandomCallsKeepTheRules) {
  idioms_property::playCases("IDIOMS_HEDGE_MACHINE_PROPERTY_SEED", 20'000,
                             playCase);
}

}  // namespace
